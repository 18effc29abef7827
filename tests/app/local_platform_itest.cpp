// The local platform as a newcomer and the app meet it: the sign-in page, what survives a
// restart of the platform, the homepage's manifests and package, the remote-development
// hand-over, and the program's own start and stop.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "local_platform.h"
#include "runtime/crypto.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

using namespace lumora;
using localplatform::LocalPlatform;
using localplatform::LocalPlatformOptions;
using runtime::FormFields;
using runtime::HttpRequest;
using runtime::HttpResponse;
using runtime::Json;
using runtime::runUntilComplete;
using testing::HasSubstr;

namespace {

// "&amp;" is replaced last, so "&amp;lt;" ends as the text "&lt;" and not as "<". Each search
// resumes one character after the last replacement, so "&amp;amp;" is decoded once, to "&amp;".
std::string unescapeHtml(std::string text) {
  const std::pair<const char*, const char*> entities[] = {{"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
                                                          {"&lt;", "<"},    {"&gt;", ">"},  {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), plain);
    }
  }
  return text;
}

// The hidden fields of the sign-in form, as a browser would send them back.
FormFields hiddenFields(const std::string& page) {
  FormFields fields;
  // Matches only this exact order of attributes. A value ends at the first quote, which works
  // because the page escapes quotes inside values.
  const std::regex input(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
  for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
    fields.emplace_back(unescapeHtml((*it)[1]), unescapeHtml((*it)[2]));
  }
  return fields;
}

// Blocks until the answer is there, running the loop meanwhile. Each call has a client of its own,
// so nothing carries over between requests. Redirects are followed: the status and body are those
// of the last page reached, which the sign-in and ticket tests depend on.
HttpResponse send(HttpRequest request) {
  runtime::HttpClient client;
  return runUntilComplete(client.send(std::move(request)));
}

// Parameters are taken by value because a coroutine keeps them in its frame, where references to a
// caller's locals could dangle. `received` may be null when the caller does not need the query.
runtime::Task<runtime::HttpServerResponse> answerWith(std::shared_ptr<std::optional<FormFields>> received,
                                                      std::string text, runtime::HttpServerRequest request) {
  if (received) *received = request.query;
  co_return runtime::HttpServerResponse::text(200, text);
}

// The app's side of a sign-in: a loopback listener for the redirect and the PKCE pair.
struct NativeClient {
  NativeClient() {
    // The lambda copies the shared pointer instead of capturing `this`, so the handler does not
    // depend on the address of this object. Members are initialised before the constructor body
    // runs, so `received` is already set although it is declared last.
    callback.route("GET", "/auth/callback", [received = received](runtime::HttpServerRequest request) {
      return answerWith(received, "signed in", std::move(request));
    });
  }

  // Holds the port the listener really got, so it differs between instances.
  std::string redirectUri() const { return callback.baseUrl() + "/auth/callback"; }

  // Only the hash of the verifier travels here. The verifier itself is first sent with the token
  // request, where the backend checks it against this challenge.
  FormFields authorizeQuery(const std::string& state = "st-1") const {
    return {{"client_id", "lumora-toolbox-native"},
            {"redirect_uri", redirectUri()},
            {"response_type", "code"},
            {"scope", "openid profile email offline_access"},
            {"state", state},
            {"code_challenge", runtime::base64UrlEncode(runtime::sha256(verifier))},
            {"code_challenge_method", "S256"}};
  }

  runtime::HttpServer callback{"127.0.0.1", 0};
  // PKCE allows 43 to 128 characters; 64 lies within that.
  std::string verifier = std::string(64, 'v');
  // The outer pointer is never null; the optional inside stays empty until a redirect reaches the
  // listener. Tests read `*received` to ask whether one came.
  std::shared_ptr<std::optional<FormFields>> received = std::make_shared<std::optional<FormFields>>();
};

// The first match wins. An absent field gives an empty string, the same as a field sent empty.
std::string field(const FormFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

class LocalPlatformTest : public ::testing::Test {
 protected:
  // Each call within a test names the same directory, so a second platform built from it starts on
  // the first one's data, as after a restart.
  LocalPlatformOptions options() const {
    LocalPlatformOptions options;
    options.dataDirectory = data_.path() + "/platform";
    options.appVersion = "0.1.0";
    return options;
  }

  test::TempDir data_;
};

}  // namespace

TEST_F(LocalPlatformTest, TheSignInPageLetsOnlyTheDemoAccountThroughAndCarriesTheRequestAlong) {
  LocalPlatform platform(options());
  NativeClient app;
  const std::string authorize = platform.backendUrl() + "/application/o/authorize/";

  // The state holds a quote, angle brackets and an ampersand, so it breaks if the URL encoding or
  // the HTML escaping goes wrong anywhere on the round trip.
  auto page = send(HttpRequest::get(authorize + "?" + runtime::encodeForm(app.authorizeQuery("a\"<b>&c"))));
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("id=\"sign-in\""));
  FormFields form = hiddenFields(page.body);
  EXPECT_EQ(field(form, "state"), "a\"<b>&c") << "the state must survive the page's escaping";
  EXPECT_EQ(field(form, "redirect_uri"), app.redirectUri());

  struct Attempt {
    const char* what;
    std::string username;
    std::string password;
    std::string redirectUri;
    int status;
  };
  const Attempt attempts[] = {
      {"wrong password", platform.username(), "guess", app.redirectUri(), 401},
      {"empty password", platform.username(), "", app.redirectUri(), 401},
      {"other user", "eve", platform.password(), app.redirectUri(), 401},
      // The form is the browser's to change: a redirect elsewhere is refused like at the start.
      {"redirect swapped", platform.username(), platform.password(), "https://evil.example/cb", 400},
      // A prefix check would let these through; each names another host or place.
      {"user information", platform.username(), platform.password(), "http://127.0.0.1:@evil.example/auth/callback",
       400},
      {"host after the port", platform.username(), platform.password(),
       "http://127.0.0.1:80.evil.example/auth/callback", 400},
      {"no port", platform.username(), platform.password(), "http://127.0.0.1:/auth/callback", 400},
      {"port out of range", platform.username(), platform.password(), "http://127.0.0.1:65536/auth/callback", 400},
      {"other path", platform.username(), platform.password(), app.redirectUri() + "/../../elsewhere", 400},
  };
  for (const auto& attempt : attempts) {
    // Each attempt starts from a fresh copy of the form, so a changed redirect does not leak into
    // the next row or into the good sign-in below.
    FormFields sent = form;
    for (auto& [key, value] : sent) {
      if (key == "redirect_uri") value = attempt.redirectUri;
    }
    sent.emplace_back("username", attempt.username);
    sent.emplace_back("password", attempt.password);
    auto answer = send(std::move(HttpRequest::post(authorize).withForm(sent)));
    EXPECT_EQ(answer.status, attempt.status) << attempt.what;
    // A refused attempt must not redirect to the listener, or the app would take it for an answer.
    EXPECT_FALSE(*app.received) << attempt.what;
  }
  // Only the three 401 rows count as failed sign-ins; the six refused redirects do not.
  EXPECT_EQ(platform.backend().identity.failedSignIns, 3);

  form.emplace_back("username", platform.username());
  form.emplace_back("password", platform.password());
  // The 200 comes from the app's own listener, reached through the redirect, and not from the
  // sign-in page.
  auto done = send(std::move(HttpRequest::post(authorize).withForm(form)));
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_TRUE(*app.received);
  const FormFields callback = **app.received;
  EXPECT_EQ(field(callback, "state"), "a\"<b>&c");

  // The exchange must repeat the redirect URI of the authorize request and prove the challenge
  // with its verifier.
  auto tokens = send(std::move(HttpRequest::post(platform.backendUrl() + "/application/o/token/")
                                   .withForm({{"grant_type", "authorization_code"},
                                              {"client_id", "lumora-toolbox-native"},
                                              {"code", field(callback, "code")},
                                              {"redirect_uri", app.redirectUri()},
                                              {"code_verifier", app.verifier}})));
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const auto accessToken = Json::parse(tokens.body)["access_token"].get<std::string>();
  auto me = send(std::move(
      HttpRequest::get(platform.backendUrl() + "/auth/me").withHeader("Authorization", "Bearer " + accessToken)));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Json::parse(me.body)["username"], platform.username());
}

TEST_F(LocalPlatformTest, ARestartKeepsSessionsTokensRepositoriesAndRegisteredComputers) {
  // Copied out of the block because the first platform is gone by the time they are compared.
  std::string password;
  std::string gitToken;
  std::string caFile;
  localplatform::PlatformBackend::IssuedTokens tokens;
  {
    // The block ends this platform before the second one opens the same directory.
    LocalPlatform first(options());
    password = first.password();
    gitToken = first.backend().gitlab.token;
    caFile = first.caFile();
    tokens = first.backend().issueOidcTokens();
    auto registered =
        send(std::move(HttpRequest::post(first.backendUrl() + "/my/organizations/org-acme/computers/register")
                           .withHeader("Authorization", "Bearer " + tokens.accessToken)
                           .withJson({{"deviceId", "device-1"}, {"operatingSystem", "linux"}, {"name", "laptop"}})));
    ASSERT_EQ(registered.status, 201) << registered.body;
    const auto computer = Json::parse(registered.body);
    EXPECT_EQ(computer["computer"]["overviewUrl"], first.gatewayFrontUrl() + "/");
    // A change made at run time, so that a repository merely created anew at the next start would
    // be noticed.
    first.git().addCommit("acme/shop/web", {{"NOTES.md", "kept\n"}});
  }
  // The mask drops special bits such as sticky, leaving the nine access bits. They must equal
  // 0700: the owner has full access, group and others none.
  EXPECT_EQ(std::filesystem::status(options().dataDirectory).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  LocalPlatform second(options());
  EXPECT_EQ(second.password(), password);
  EXPECT_EQ(second.backend().gitlab.token, gitToken);
  EXPECT_EQ(second.caFile(), caFile);
  auto me = send(std::move(
      HttpRequest::get(second.backendUrl() + "/auth/me").withHeader("Authorization", "Bearer " + tokens.accessToken)));
  EXPECT_EQ(me.status, 200) << "a session from before the restart must still work";
  // The refresh token comes from the first run too, so this passes only if refresh tokens were
  // stored.
  auto refreshed = send(std::move(HttpRequest::post(second.backendUrl() + "/application/o/token/")
                                      .withForm({{"grant_type", "refresh_token"},
                                                 {"client_id", "lumora-toolbox-native"},
                                                 {"refresh_token", tokens.refreshToken}})));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(second.backend().computers.agentTokens.count("computer-1"), 1u);
  // The counter starts at 1 and the one registration used it for "computer-1". Had it gone back to
  // 1, the next computer would get an id already taken.
  EXPECT_EQ(second.backend().computers.nextId, 2);

  // The repositories are those of the first run, commits included, and clone with the token.
  test::TempDir checkout;
  second.git().cloneTo("acme/shop/web", checkout.file("web"));
  EXPECT_TRUE(std::filesystem::exists(checkout.file("web/NOTES.md")));
  // The test never wrote this file; it belongs to the repository's starting content, so old and
  // new content are both there.
  EXPECT_TRUE(std::filesystem::exists(checkout.file("web/package.json")));
}

TEST_F(LocalPlatformTest, DamagedStateStopsTheStartInsteadOfBeingOverwritten) {
  { LocalPlatform first(options()); }
  // The first run above has created the data directory, so only the state file is damaged here.
  const std::string state = options().dataDirectory + "/state.json";
  test::writeFile(state, "{not json");
  try {
    LocalPlatform second(options());
    FAIL() << "a damaged state file must stop the start";
  } catch (const std::runtime_error& error) {
    // The message has to name the file, so that whoever starts the platform knows what to repair
    // or remove.
    EXPECT_THAT(error.what(), HasSubstr("state.json"));
  }
  // Compares the exact text, as a failed start must leave the file as it found it.
  EXPECT_EQ(test::readFile(state), "{not json");
}

TEST_F(LocalPlatformTest, HomepageOffersTheTreesVersionAndItsPackageWithItsDigest) {
  auto withPackage = options();
  withPackage.packagePath = data_.file("kestrix_0.1.0_amd64.deb");
  // Starts with the signature of an ar archive, the format of Debian packages. With 8 bytes of
  // signature and 3000 of filler, the manifest has to report 3008 bytes.
  test::writeFile(withPackage.packagePath, std::string("!<arch>\n") + std::string(3000, 'x'));
  LocalPlatform platform(withPackage);

  auto manifest = send(HttpRequest::get(platform.homepageUrl() + "/local-client-version.json"));
  ASSERT_EQ(manifest.status, 200);
  const auto json = Json::parse(manifest.body);
  EXPECT_EQ(json["version"], "0.1.0");
  ASSERT_EQ(json["assets"].size(), 1u);
  const auto& asset = json["assets"][0];
  EXPECT_EQ(asset["installerType"], "deb");
  // The manifest's address is used as it stands, so it must be absolute and point at a running
  // server.
  auto download = send(HttpRequest::get(asset["url"].get<std::string>()));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(runtime::sha256Hex(download.body), asset["sha256"]);
  EXPECT_EQ(download.body.size(), asset["sizeBytes"].get<std::size_t>());

  // The command-line tool and the editor extension download with the digests their manifests give.
  const auto cli = Json::parse(send(HttpRequest::get(platform.homepageUrl() + "/cv-cli-version.json")).body);
  const auto plugin = Json::parse(send(HttpRequest::get(platform.homepageUrl() + "/vscode-plugin-version.json")).body);
  // The address stays a Json value, so one that is null or not a string fails the check below with
  // its value shown.
  const std::pair<Json, std::string> downloads[] = {
      {cli["downloads"]["linux_amd64"]["url"], cli["downloads"]["linux_amd64"]["sha256"].get<std::string>()},
      {plugin["download_url"], plugin["sha256"].get<std::string>()},
  };
  for (const auto& [url, digest] : downloads) {
    ASSERT_TRUE(url.is_string()) << url;
    auto body = send(HttpRequest::get(url.get<std::string>()));
    EXPECT_EQ(body.status, 200) << url;
    EXPECT_EQ(runtime::sha256Hex(body.body), digest) << url;
  }
  // Zip files begin with these two letters.
  EXPECT_TRUE(send(HttpRequest::get(plugin["download_url"].get<std::string>())).body.starts_with("PK"))
      << "the extension is a zip package";
  // Help and web-app links land on a page, never on an error.
  EXPECT_EQ(send(HttpRequest::get(platform.homepageUrl() + "/hilfe")).status, 200);
  EXPECT_EQ(send(HttpRequest::get(platform.frontendUrl() + "/projects/new")).status, 200);
  // The backend, unlike the homepage and the frontend, has no catch-all page.
  EXPECT_EQ(send(HttpRequest::get(platform.backendUrl() + "/nothing/here")).status, 404);
}

TEST_F(LocalPlatformTest, TheRemoteDevelopmentTicketLeadsOnceToAWebAddressOnly) {
  LocalPlatform platform(options());
  const auto tokens = platform.backend().issueOidcTokens();
  // Asks for a ticket as a signed-in user and returns the raw answer, so callers can check
  // refusals as well.
  const auto session = [&](const std::string& returnUrl) {
    return send(std::move(HttpRequest::post(platform.backendUrl() + "/auth/remote-development/session")
                              .withHeader("Authorization", "Bearer " + tokens.accessToken)
                              .withJson({{"returnUrl", returnUrl}})));
  };
  // Only web addresses may be a return target; a script address is refused before any ticket
  // exists.
  EXPECT_EQ(session("javascript:alert(1)").status, 400);

  // The return page is a server of the test, so following the redirect shows where it led.
  runtime::HttpServer overview("127.0.0.1", 0);
  overview.route("GET", "/", [](runtime::HttpServerRequest request) {
    return answerWith(nullptr, "overview", std::move(request));
  });
  auto created = session(overview.baseUrl() + "/");
  ASSERT_EQ(created.status, 201);
  const auto establish = Json::parse(created.body)["establishUrl"].get<std::string>();
  // Sent without a bearer token: the ticket in the address is the only proof. The call uses it up
  // and follows the redirect to the test's server, hence the body "overview".
  auto first = send(HttpRequest::get(establish));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "overview");
  EXPECT_EQ(send(HttpRequest::get(establish)).status, 400) << "a ticket works once";
}

TEST(LocalPlatformProgram, StartsOnFreePortsPrintsItsAddressesAndStopsCleanlyOnInterrupt) {
  // Has to be set by whoever runs the tests; without it the program cannot be found and the test
  // stops at the next line.
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  const std::string program = std::string(buildDir) + "/kestrix-local-platform";
  test::TempDir data;

  {
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    // 70000 lies above 65535, the highest port, so the program must give up with exit code 2 and
    // explain itself on stderr. The list has to end with a null pointer.
    const gchar* argv[] = {program.c_str(), "--backend-port", "70000", nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                             &status, nullptr));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(err, HasSubstr("port number"));
    // GLib allocates both texts and leaves freeing them to the caller.
    g_free(out);
    g_free(err);
  }

  // Port 0 everywhere avoids clashes with other programs, so the real addresses must be read from
  // the output further down.
  const gchar* argv[] = {program.c_str(),
                         "--data-dir",
                         data.path().c_str(),
                         "--backend-port",
                         "0",
                         "--git-port",
                         "0",
                         "--gateway-port",
                         "0",
                         nullptr};
  GPid pid = 0;
  gint outFd = -1;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the `waitpid` below
  // would have no exit status to collect. Only stdout is piped; stderr goes where the test's own
  // goes.
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                       nullptr, &pid, nullptr, &outFd, nullptr, nullptr));
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  // Output may arrive in pieces, so the whole text gathered so far is searched after each read.
  while (output.find("Stop with Ctrl+C.") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const auto got = ::read(outFd, buffer, sizeof buffer);
    // Zero means that the program closed its output, for example by exiting early; the assertion
    // after the loop then shows what it printed.
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ASSERT_THAT(output, HasSubstr("Local platform ready")) << output;
  std::smatch backend;
  ASSERT_TRUE(std::regex_search(output, backend, std::regex(R"(backend, sign-in:\s+(http://127\.0\.0\.1:\d+))")));
  // An answer from the printed address shows that the program really serves there.
  auto config = send(HttpRequest::get(backend[1].str() + "/auth/oidc/config?native=1"));
  EXPECT_EQ(config.status, 200);

  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The program has to handle the interrupt and return 0. If the signal itself ended it, WIFEXITED
  // would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // What was printed during the stop is still in the pipe after the exit, so it is read to the end
  // before the check.
  while (true) {
    const auto got = ::read(outFd, buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(outFd);
  g_spawn_close_pid(pid);
  EXPECT_THAT(output, HasSubstr("Local platform stopped"));
  // lighttpd went with it: its group no longer exists.
  std::smatch git;
  // The port was chosen at start, so it is taken from the printed Git server line.
  ASSERT_TRUE(std::regex_search(output, git, std::regex(R"(Git server:\s+https://127\.0\.0\.1:(\d+))")));
  EXPECT_THROW(send(HttpRequest::get("https://127.0.0.1:" + git[1].str() + "/")), std::exception);
}
