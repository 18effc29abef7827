// The workspace agent over real sockets: its routes in order, project start and stop with a
// stand-in code-server behind the proxy, the refusals in the request's language, and the
// requests a hostile page or a neighbour could send, none of which may get through.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/upstream_client.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_security.h"
#include "remote/workspace_agent_service.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/secret_store.h"
#include "support/fake_code_server.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using ::testing::HasSubstr;

namespace {

// The map keeps one value per name, the last one received, and looks names up by exact spelling.
// Reading an absent header with [] gives an empty string.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// SetUp prepares the settings, the controller and a project folder but no agent. Each test calls
// startAgent itself, after changing the settings or options it needs, and host(), request() and
// raw() work only from then on.
class WorkspaceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFakeCodeServer(bin_.file("code-server"));
    // The environment belongs to the whole process, and one test switches the mode to "exit", so
    // it is put back before each test.
    g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
    g_unsetenv("FAKE_CODE_SERVER_LOG");
    settings_ = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
    runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
    controller_ = makeController({bin_.file("code-server")});
    webFolder_ = home_.path() + "/workspace/acme/web";
    // The .git folder one level down makes the project count as cloned, which is why the overview
    // reports needsClone as false.
    std::filesystem::create_directories(webFolder_ + "/site/.git");
  }

  void TearDown() override {
    // The agent goes first, so no request can start an editor while the controller is stopping
    // them.
    if (agent_) agent_->dispose();
    runUntilComplete(controller_->stopAllLocal());
  }

  // The candidates are a parameter so that a test can name a file that does not exist and get a
  // controller without code-server. settings_ has to be set before this is called, as the
  // controller shares it.
  std::shared_ptr<CodeServerControllerService> makeController(std::vector<std::string> candidates) {
    CodeServerControllerOptions options;
    options.configurationDirectory = home_.path() + "/.config/corvane-platform";
    options.executableCandidates = std::move(candidates);
    options.firstPort = test::freeTcpPort();
    options.readinessInterval = 50ms;
    options.stopGrace = 2s;
    return std::make_shared<CodeServerControllerService>(settings_, nullptr, options);
  }

  // The agent on a free port with a snapshot of one cloned project, "web".
  void startAgent(WorkspaceAgentOptions options = {}) {
    // No session or workspace service is handed over: the one project is already cloned, so a
    // start has nothing to fetch.
    WorkspaceAgentServices services;
    services.controller = controller_;
    services.settings = settings_;
    services.secrets = secrets_;
    // Overrides whatever port the caller's options hold. The system picks a free one, and port()
    // tells which once the agent runs.
    options.port = 0;
    agent_ = std::make_shared<WorkspaceAgentService>(services, options);
    workspace::DeveloperWorkspaceSnapshot snapshot;
    snapshot.workspaceRoot = home_.path() + "/workspace";
    snapshot.tools = test::remoteDevelopmentToolsInstalled();
    workspace::WorkspaceProject web;
    web.id = "p-web";
    web.name = "Web";
    web.slug = "web";
    web.path = webFolder_;
    web.health = workspace::WorkspaceHealth::ready;
    snapshot.projects.push_back(web);
    runUntilComplete(agent_->startLocalRemoteDevelopment(snapshot));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(agent_->isRunning());
  }

  // Asks the running agent each time, since a test that replaces the agent also gets a new port.
  std::string host() const { return "127.0.0.1:" + std::to_string(agent_->port()); }

  Reply request(std::string method, std::string target, std::map<std::string, std::string> headers = {},
                std::string body = {}) {
    net::RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    // Three cases for Host: not in the map, the agent's own address is sent; in the map with a
    // value, that value is sent; in the map but empty, no Host goes out at all, because the loop
    // below skips empty values.
    if (headers.count("Host") == 0) head.headers.set("Host", host());
    for (auto& [name, value] : headers) {
      if (!value.empty()) head.headers.set(name, value);
    }
    auto response = runUntilComplete(client_.fetch(
        net::Upstream{"127.0.0.1", static_cast<std::uint16_t>(agent_->port())}, std::move(head), std::move(body)));
    Reply reply{response.head.status, response.body, {}};
    for (const auto& [name, value] : response.head.headers) reply.headers[name] = value;
    return reply;
  }

  // Sends the bytes as they are and reads the whole answer (the agent closes after it).
  std::string raw(const std::string& text) {
    // The lambda captures nothing and takes its data as parameters. A coroutine keeps copies of
    // its parameters in its own frame, while captures would stay in the temporary lambda object.
    return runUntilComplete([](std::uint16_t port, std::string bytes) -> runtime::Task<std::string> {
      std::string address = "127.0.0.1";
      auto socket = co_await net::Socket::connect(std::move(address), port, 5s);
      co_await socket->writeAll(bytes);
      // Closes only the sending side: the agent sees the end of the request, and the answer can
      // still be read.
      socket->shutdownWrite();
      std::string all;
      char buffer[4096];
      // Puts a limit on the wait, so an agent that keeps the connection open cannot hang the test.
      socket->setDeadline(5s);
      for (;;) {
        const auto n = co_await socket->readSome(buffer, sizeof buffer);
        // Zero bytes read means the other side has closed, which marks the end of the answer.
        if (n == 0) break;
        all.append(buffer, n);
      }
      co_return all;
    }(static_cast<std::uint16_t>(agent_->port()), text));
  }

  test::TempHome home_;
  test::TempDir bin_;
  std::shared_ptr<RemoteDevelopmentConfigService> settings_;
  std::shared_ptr<CodeServerControllerService> controller_;
  // Kept in memory, so the access key stays out of the machine's real keyring and a test can read
  // it back through entries().
  std::shared_ptr<runtime::InMemorySecretStore> secrets_ = std::make_shared<runtime::InMemorySecretStore>();
  std::shared_ptr<WorkspaceAgentService> agent_;
  net::UpstreamClient client_;
  std::string webFolder_;
};

}  // namespace

TEST(WorkspaceAgentSecurity, NamesOriginsSegmentsAndPaths) {
  struct AuthorityCase {
    std::string value;
    std::optional<std::string> normal;
  };
  // An authority is trimmed, put into lower case and loses the dot at the end of its name: "
  // LocalHost:9400 " becomes "localhost:9400". User information, a port that is not a number,
  // several colons without brackets, a path and an empty text are refused, so two spellings of one
  // host compare equal and odd ones match nothing.
  for (const auto& c : std::vector<AuthorityCase>{{"127.0.0.1:9400", "127.0.0.1:9400"},
                                                  {" LocalHost:9400 ", "localhost:9400"},
                                                  {"host.example.:443", "host.example:443"},
                                                  {"[::1]:9400", "[::1]:9400"},
                                                  {"evil.example@127.0.0.1", std::nullopt},
                                                  {"127.0.0.1:94x0", std::nullopt},
                                                  {"a:b:c", std::nullopt},
                                                  {"", std::nullopt},
                                                  {"host/path", std::nullopt}}) {
    EXPECT_EQ(normalizedAuthority(c.value), c.normal) << c.value;
  }
  EXPECT_EQ(originAuthority("http://127.0.0.1:9400"), "127.0.0.1:9400");
  // A lone slash at the end is accepted, and no port is filled in here. "null", other schemes and
  // a longer path give no authority.
  EXPECT_EQ(originAuthority("https://Dev.Example/"), "dev.example");
  EXPECT_FALSE(originAuthority("null"));
  EXPECT_FALSE(originAuthority("file://x"));
  EXPECT_FALSE(originAuthority("http://evil.example/path"));

  // The NUL case passes its length, 3; otherwise the string would end after "a", which is a good
  // segment.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a\nb", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafePathSegment(bad)) << bad;
  }
  EXPECT_TRUE(isSafePathSegment("web-shop_2.0"));
  EXPECT_TRUE(isPathBelow("/home/u/workspace/web", "/home/u/workspace"));
  // This path begins with the root's text but leads out of it through "..", so comparing prefixes
  // would not be enough. The root itself does not count as below.
  EXPECT_FALSE(isPathBelow("/home/u/workspace/../.ssh", "/home/u/workspace"));
  EXPECT_FALSE(isPathBelow("/home/u/workspace", "/home/u/workspace"));
  EXPECT_FALSE(isPathBelow("/etc", "/home/u/workspace"));

  // The value loses the blank before the semicolon, and names are compared whole, so a longer name
  // with the same beginning is not taken for the key.
  EXPECT_EQ(cookieValue("a=1; kestrix_agent_key=xyz ; b=2", "kestrix_agent_key"), "xyz");
  EXPECT_FALSE(cookieValue("kestrix_agent_keyx=1", "kestrix_agent_key"));
  EXPECT_TRUE(keysMatch("abc", "abc"));
  EXPECT_FALSE(keysMatch("abc", "abd"));
  // Two empty keys do not match, so a request without a key cannot equal a key that was not set.
  EXPECT_FALSE(keysMatch("", ""));
  EXPECT_TRUE(isLoopbackPeer("127.0.0.1"));
  // This is the form in which a socket serving both IPv6 and IPv4 reports an IPv4 peer.
  EXPECT_TRUE(isLoopbackPeer("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackPeer("192.168.1.20"));

  // An Origin stands for one port: the scheme's default when none is written.
  AllowedHosts allowed;
  allowed.add("127.0.0.1", 9400);
  allowed.add("localhost", 9400);
  allowed.addAuthority("c1.dev.example");
  allowed.addAuthority("lan.example:8443");
  for (const auto& [origin, expected] :
       std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:9400", true},
                                                 {"http://LOCALHOST:9400/", true},
                                                 {"http://localhost", false},
                                                 {"https://127.0.0.1", false},
                                                 {"http://127.0.0.1:80", false},
                                                 {"https://c1.dev.example", true},
                                                 {"https://c1.dev.example:443", true},
                                                 {"https://c1.dev.example:9400", false},
                                                 {"https://lan.example:8443", true},
                                                 {"https://lan.example", false},
                                                 {"null", false}}) {
    EXPECT_EQ(allowed.containsOrigin(origin), expected) << origin;
  }
  EXPECT_TRUE(allowed.contains("127.0.0.1:9400"));
  // contains() takes an authority as a Host field would carry it, without a scheme, so here the
  // name without a port matches the entry as it was added.
  EXPECT_TRUE(allowed.contains("c1.dev.example"));
}

TEST(WorkspaceAgentSecurity, RoutesAreReadWithoutPatternsAndInLinearTime) {
  // The code is two lower-case letters with at most one slash after them. Whether the language is
  // offered is not decided here: "/xx/" has the right form and still ends in a 404 in
  // RoutesInOrder.
  EXPECT_EQ(languagePathCode("/en"), "en");
  EXPECT_EQ(languagePathCode("/de/"), "de");
  for (const char* path : {"/EN", "/eng", "/e", "/en//", "/e/", "en", "", "/1a"}) {
    EXPECT_EQ(languagePathCode(path), std::nullopt) << path;
  }
  // Matches only without a slash at the end. The route answers by redirecting to the path with the
  // slash, so matching that one too would redirect forever.
  EXPECT_EQ(projectRootSlug("/project/web"), "web");
  for (const char* path : {"/project/", "/project/web/", "/project/a/b", "/projects/web", "project/web"}) {
    EXPECT_EQ(projectRootSlug(path), std::nullopt) << path;
  }
  struct ActionCase {
    std::string path;
    std::optional<std::string> slug;
    bool start;
  };
  // The slug is returned still escaped, as in "web%20x"; decoding and checking it come later.
  // Actions live under /projects/ and /api/agent/projects/, not under /api/projects/, and the path
  // has to end right after start or stop.
  for (const auto& c : std::vector<ActionCase>{{"/projects/web/start", "web", true},
                                               {"/api/agent/projects/web%20x/stop", "web%20x", false},
                                               {"/api/agent/projects/web/restart", std::nullopt, false},
                                               {"/projects//start", std::nullopt, false},
                                               {"/projects/a/b/start", std::nullopt, false},
                                               {"/api/projects/web/start", std::nullopt, false},
                                               {"/projects/web/start/", std::nullopt, false}}) {
    const auto action = projectAction(c.path);
    EXPECT_EQ(action ? std::optional<std::string>(action->slug) : std::nullopt, c.slug) << c.path;
    if (action) {
      EXPECT_EQ(action->start, c.start) << c.path;
    }
  }
  EXPECT_EQ(projectSlugInPath("/project/web/static/x.js"), "web");
  // The marker may stand anywhere in the path, and an empty name after it is passed over: the
  // first "/project/" is followed by another slash, so the search goes on and finds "shop".
  EXPECT_EQ(projectSlugInPath("/a/project//project/shop"), "shop");
  EXPECT_EQ(projectSlugInPath("/projects/web"), std::nullopt);
  EXPECT_EQ(projectSlugInPath(std::string(60000, '/')), std::nullopt);
  EXPECT_EQ(projectSlugInPath(std::string(60000, '/') + "project/x"), "x");
  // 6000 repeats make 54000 characters in which each marker is followed by a slash or by the end,
  // so none of them yields a name.
  std::string repeated;
  for (int i = 0; i < 6000; ++i) repeated += "/project/";
  EXPECT_EQ(projectSlugInPath(repeated), std::nullopt);

  EXPECT_TRUE(isDottedQuad("100.64.0.1"));
  // Exactly four parts of one to three digits are needed, with nothing before or after, not even a
  // blank.
  for (const char* text : {"100.64.0", "1.2.3.4.5", "1234.1.1.1", "1..2.3", "a.b.c.d", "", "1.2.3.4 "}) {
    EXPECT_FALSE(isDottedQuad(text)) << text;
  }
  // Browsers read a Location that begins with "//" or "/\" as the name of another host. Such
  // paths, and those without a leading slash, are replaced by "/".
  for (const auto& [path, location] :
       std::vector<std::pair<std::string, std::string>>{{"/project/web/", "/project/web/"},
                                                        {"//evil.example/", "/"},
                                                        {"/\\evil.example/", "/"},
                                                        {"", "/"},
                                                        {"x", "/"}}) {
    EXPECT_EQ(sameSitePath(path), location) << path;
  }
}

TEST_F(WorkspaceAgent, RoutesInOrder) {
  startAgent();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  // "/en" and "/de/" name offered languages and redirect, while "/xx/" and "/pt" do not.
  // "/project/web?x=1" gains its slash ahead of the query, for POST as for GET.
  // "/projects/web/start" is a 404 because an action needs POST, and "/project/web/" is one
  // because no editor is running yet.
  for (const auto& c : std::vector<Case>{{"GET", "/en", 301, "/"},
                                         {"GET", "/de/", 301, "/"},
                                         {"GET", "/xx/", 404, ""},
                                         {"GET", "/pt", 404, ""},
                                         {"GET", "/project/web?x=1", 301, "/project/web/?x=1"},
                                         {"POST", "/project/web", 301, "/project/web/"},
                                         {"GET", "/projects/web/start", 404, ""},
                                         {"GET", "/project/web/", 404, ""},
                                         {"GET", "/nothing", 404, ""}}) {
    auto reply = request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    // An empty location in the table means that the header is not checked.
    if (!c.location.empty()) {
      EXPECT_EQ(reply.headers["Location"], c.location) << c.target;
    }
  }
  EXPECT_EQ(Json::parse(request("GET", "/health").body), (Json{{"ok", true}}));
  auto page = request("GET", "/?lang=en");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.headers["Content-Type"], HasSubstr("text/html"));
  auto overview = Json::parse(request("GET", "/api/overview/projects").body);
  ASSERT_EQ(overview["projects"].size(), 1u);
  EXPECT_EQ(overview["projects"][0]["projectSlug"], "web");
  EXPECT_EQ(overview["projects"][0]["status"], "stopped");
  EXPECT_EQ(overview["projects"][0]["needsClone"], false);
}

TEST_F(WorkspaceAgent, StartsAndStopsAProjectBehindTheProxy) {
  startAgent();
  // The slug in the path and the id in the body both belong to the project that startAgent put
  // into the snapshot.
  auto started =
      request("POST", "/projects/web/start", {{"Content-Type", "application/json"}}, R"({"projectId":"p-web"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto instance = Json::parse(started.body);
  EXPECT_EQ(instance["status"], "running");
  EXPECT_EQ(instance["workspacePath"], webFolder_);
  EXPECT_EQ(Json::parse(request("GET", "/status").body)["instances"][0]["status"], "running");
  EXPECT_EQ(Json::parse(request("GET", "/api/overview/projects").body)["projects"][0]["status"], "running");

  // The editor: the first visit goes to the project's folder, then the proxy answers.
  auto first = request("GET", "/project/web/");
  EXPECT_EQ(first.status, 302);
  // Has to hold before going on, as the next request uses this header as its target.
  ASSERT_THAT(first.headers["Location"], HasSubstr("/project/web/?folder="));
  EXPECT_EQ(request("GET", first.headers["Location"]).body, "ok");
  EXPECT_EQ(request("GET", "/stable-abc/x").body, "ok") << "the one running code-server takes /stable- paths";
  // "/static/x" names no project; the Referer tells the agent which editor should get it.
  EXPECT_EQ(request("GET", "/static/x", {{"Referer", "http://" + host() + "/project/web/"}}).body, "ok");
  // The agent's checks are the only way in: the editor listens on no TCP port at all.
  EXPECT_THAT(test::tcpPortsListenedOnBy(instance["processId"].get<int>()), ::testing::IsEmpty());
  // rfind with position 0 tests for a prefix: the editor's socket has to lie under the user's
  // runtime directory.
  EXPECT_EQ(instance["socketPath"].get<std::string>().rfind(g_getenv("XDG_RUNTIME_DIR"), 0), 0u);
  // A broken chunked body on its way to the editor is the client's fault: 400, no parser text.
  const auto brokenBody = raw("POST /project/web/upload HTTP/1.1\r\nHost: " + host() +
                              "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n");
  EXPECT_THAT(brokenBody, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(brokenBody, ::testing::Not(HasSubstr("chunk")));
  EXPECT_EQ(request("GET", "/health").status, 200);

  // The start used /projects/ and the stop uses /api/agent/projects/, so this also shows that both
  // prefixes reach the same instance.
  auto stopped = request("POST", "/api/agent/projects/web/stop", {}, R"({"projectId":"p-web"})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Json::parse(stopped.body)["status"], "stopped");
  EXPECT_EQ(request("GET", "/project/web/").status, 404) << "no route once stopped";
}

TEST_F(WorkspaceAgent, RefusalsSpeakTheRequestsLanguage) {
  startAgent();
  // No language is asked for, so the answer is in the default, German.
  auto german = request("POST", "/projects/nope/start");
  EXPECT_EQ(german.status, 409);
  EXPECT_EQ(german.body,
            "Lokale Projektinformationen fehlen. Bitte öffne die Lumora Toolbox und aktualisiere die Projekte.");
  // Portuguese is preferred but not offered, so English is chosen although its weight is only 0.5.
  auto english = request("POST", "/projects/nope/start", {{"Accept-Language", "pt-BR, en;q=0.5"}});
  EXPECT_THAT(english.body, HasSubstr("Local project information is missing."));
  auto byParameter = request("POST", "/projects/nope/start?lang=en");
  EXPECT_EQ(byParameter.body,
            "Local project information is missing. Open the Lumora Toolbox and refresh the projects.");

  // Without code-server, and without the project's other tools, Code-Server comes first.
  agent_->dispose();
  controller_ = makeController({bin_.file("missing")});
  WorkspaceAgentServices services;
  services.controller = controller_;
  services.settings = settings_;
  WorkspaceAgentOptions options;
  options.port = 0;
  agent_ = std::make_shared<WorkspaceAgentService>(services, options);
  // The snapshot's tools keep their defaults, so the other tools are missing as well. Code-Server
  // has to lead the list all the same.
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = home_.path() + "/workspace";
  workspace::WorkspaceProject web;
  web.id = "p-web";
  web.name = "Web";
  web.slug = "web";
  web.path = webFolder_;
  snapshot.projects.push_back(web);
  runUntilComplete(agent_->startLocalRemoteDevelopment(snapshot));
  auto missing = request("POST", "/projects/web/start?lang=en");
  EXPECT_EQ(missing.status, 409);
  EXPECT_THAT(missing.body, HasSubstr("Devtools: Code-Server, "));
  // The first and the last place where the label occurs are the same, so it is there once.
  EXPECT_EQ(missing.body.find("Code-Server"), missing.body.rfind("Code-Server")) << "each label once";
}

TEST_F(WorkspaceAgent, AFailedStartIsA500WithItsReason) {
  startAgent();
  // code-server ends at once, saying why.
  g_setenv("FAKE_CODE_SERVER_MODE", "exit", TRUE);
  auto reply = request("POST", "/projects/web/start", {}, R"({"projectId":"p-web"})");
  EXPECT_EQ(reply.status, 500);
  // The exit code 3 comes from the fake program and is passed on in the reason, in German since
  // the request names no language.
  EXPECT_THAT(reply.body, HasSubstr("Code-Server wurde beim Start beendet (Exit-Code 3)"));
}

TEST_F(WorkspaceAgent, LongHeadersAndPathsAreAnsweredAndTheAgentServesOn) {
  startAgent();
  // The Referers start with the agent's own address, so the long part is really searched for a
  // project and not set aside as another site's.
  const std::string page = "http://" + host();
  struct Case {
    std::string what;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The 8 KiB project path gets a 301 although no such project exists: the redirect looks at the
  // form of the path only. The other targets match no route, and their Referers lead to no running
  // editor, so they end in a 404.
  const std::vector<Case> cases = {
      {"a 60 kB Referer", "/nothing", {{"Referer", page + "/project/" + std::string(60000, 'a')}}, 404},
      {"a 60 kB Referer of slashes", "/nothing", {{"Referer", page + std::string(60000, '/')}}, 404},
      {"a Referer of many project prefixes",
       "/nothing",
       {{"Referer", page +
                        [] {
                          std::string path;
                          for (int i = 0; i < 6000; ++i) path += "/project/";
                          return path;
                        }()}},
       404},
      {"an 8 KiB path", "/project/" + std::string(8100, 'p'), {}, 301},
      {"an 8 KiB path of slashes", std::string(8150, '/'), {}, 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request("GET", c.target, c.headers).status, c.status) << c.what;
    // Asked after each case, so a failure names the request that brought the agent down.
    EXPECT_EQ(request("GET", "/health").status, 200) << "after " << c.what;
  }

  // The same through the tunnel, as the gateway hands them over.
  test::FakeGateway gateway;
  // The gateway has to know the same id and token that the tunnel presents below, or it would not
  // let the tunnel in.
  gateway.allowComputer("c1", "agent-token-0123456789abcdef");
  gateway.listen();
  RemoteDevelopmentTunnelOptions tunnelOptions;
  // The port is known only after startAgent, so the tunnel's options are filled in here.
  tunnelOptions.agentPort = static_cast<std::uint16_t>(agent_->port());
  tunnelOptions.pingInterval = 0ms;
  RemoteDevelopmentTunnelService tunnel(tunnelOptions);
  tunnel.start(gateway.baseUrl(), RemoteDevelopmentTunnelIdentity::computer("c1", "agent-token-0123456789abcdef"));
  runUntilComplete([](RemoteDevelopmentTunnelService* tunnel) -> runtime::Task<void> {
    // Waits at most 400 times 10 ms, about 4 seconds. Running out of tries is not an error here;
    // the check after it reports the state.
    for (int i = 0; i < 400 && tunnel->connectionState() != RemoteDevelopmentTunnelConnectionState::connected; ++i) {
      co_await runtime::sleepFor(10ms);
    }
  }(&tunnel));
  ASSERT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);
  for (const auto& c : cases) {
    // The message names no method, and the statuses have to be those of the direct GET requests.
    Json message = {{"type", "http"}, {"path", c.target}, {"headers", Json::object()}};
    for (const auto& [name, value] : c.headers) message["headers"][name] = value;
    EXPECT_EQ(runUntilComplete(gateway.sendHttp(message)).status, c.status) << c.what;
  }
  // An ordinary request at the end shows that the tunnel and the agent both outlast the long ones.
  auto overview = runUntilComplete(gateway.sendHttp({{"type", "http"}, {"path", "/api/overview/projects"}}));
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(Json::parse(overview.body)["projects"].size(), 1u);
  tunnel.stop();
}

TEST_F(WorkspaceAgent, AnswersNameTheirStatusAndTheOverviewCannotBeFramed) {
  startAgent();
  auto page = request("GET", "/?lang=en");
  // Both headers forbid framing: older browsers know only X-Frame-Options, newer ones follow
  // frame-ancestors.
  EXPECT_EQ(page.headers["X-Frame-Options"], "DENY");
  EXPECT_EQ(page.headers["Content-Security-Policy"], "frame-ancestors 'none'");

  // Reason phrases and two Host fields, as the wire carries them.
  EXPECT_THAT(raw("GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 421 Misdirected Request\r\n"));
  EXPECT_THAT(raw("POST /projects/nope/start HTTP/1.1\r\nHost: " + host() +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 409 Conflict\r\n"));
  // The first Host is the right one, yet the request is refused: with two of them, agent and
  // sender could disagree on which counts.
  EXPECT_THAT(raw("GET /health HTTP/1.1\r\nHost: " + host() + "\r\nHost: evil.example\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 400 "));
  // A broken chunked body is the client's fault, told without the parser's words.
  const auto chunked = raw("POST /projects/web/stop HTTP/1.1\r\nHost: " + host() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n0\r\n\r\n");
  EXPECT_THAT(chunked, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(chunked, ::testing::Not(HasSubstr("chunk")));
}

TEST_F(WorkspaceAgent, HostileRequestsGetNowhere) {
  startAgent();
  const std::string self = "http://" + host();
  struct Attack {
    std::string what;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Attack> attacks = {
      {"a rebound DNS name", "GET", "/health", {{"Host", "evil.example:" + std::to_string(agent_->port())}}, 421},
      {"no Host at all", "GET", "/status", {{"Host", ""}}, 421},
      {"a cross-site start", "POST", "/projects/web/start", {{"Origin", "http://evil.example"}}, 403},
      {"a cross-site text/plain form",
       "POST",
       "/api/agent/projects/web/stop",
       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       403},
      {"an opaque origin", "POST", "/projects/web/start", {{"Origin", "null"}}, 403},
      {"a loopback origin on another port", "POST", "/projects/web/start", {{"Origin", "http://localhost"}}, 403},
      {"a loopback origin over https", "POST", "/projects/web/start", {{"Origin", "https://127.0.0.1"}}, 403},
      {"a foreign WebSocket",
       "GET",
       "/project/web/",
       {{"Origin", "http://evil.example"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"}},
       403},
      {"a traversal slug", "POST", "/projects/%2e%2e/start", {{"Origin", self}}, 400},
      {"an encoded slash", "POST", "/projects/..%2Fetc/start", {}, 400},
  };
  for (const auto& attack : attacks) {
    EXPECT_EQ(request(attack.method, attack.target, attack.headers).status, attack.status) << attack.what;
  }
  // The statuses alone would not show a start that went ahead before its refusal.
  EXPECT_TRUE(controller_->listInstances().empty()) << "nothing was started";
  // The page itself may ask: same origin.
  EXPECT_EQ(request("POST", "/projects/nope/start", {{"Origin", self}}).status, 409);
}

TEST_F(WorkspaceAgent, NeighboursNeedTheKeyInTheLocalNetworkMode) {
  // The network mode is set before the agent starts, so that it starts in this mode.
  runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::allInterfaces));
  WorkspaceAgentOptions options;
  // Every peer counts as a neighbour here; on loopback nothing changes.
  options.isLoopbackPeer = [](const std::string&) { return false; };
  startAgent(options);
  // The machine's own name is an accepted Host in this mode. The 401 below, where a wrong name
  // would give 421, shows that only the key is lacking.
  const std::string lanHost = std::string(g_get_host_name()) + ":" + std::to_string(agent_->port());

  auto refused = request("GET", "/api/overview/projects", {{"Host", lanHost}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("kestrix-cli agent --print-url"));
  auto url = runUntilComplete(agent_->browserOverviewUrl());
  const auto keyAt = url.find("key=");
  ASSERT_NE(keyAt, std::string::npos) << url;
  // Takes everything after "key=", so this relies on the key being the last parameter of the URL.
  const auto key = url.substr(keyAt + 4);
  // "wrong" replaces the first five characters, which keeps the length the same, so the key is
  // refused for its content.
  EXPECT_EQ(request("GET", "/?key=wrong" + key.substr(5), {{"Host", lanHost}}).status, 401);

  auto entry = request("GET", "/?lang=en&key=" + key, {{"Host", lanHost}});
  EXPECT_EQ(entry.status, 302);
  EXPECT_EQ(entry.headers["Location"], "/?lang=en") << "the key leaves the address bar";
  EXPECT_THAT(entry.headers["Set-Cookie"], HasSubstr("HttpOnly; SameSite=Strict"));
  // Only the name and value up to the first semicolon go back, as a browser would send them,
  // without the attributes.
  const std::string cookie = entry.headers["Set-Cookie"].substr(0, entry.headers["Set-Cookie"].find(';'));
  EXPECT_EQ(request("GET", "/api/overview/projects", {{"Host", lanHost}, {"Cookie", cookie}}).status, 200);
  EXPECT_EQ(request("GET", "/api/overview/projects", {{"Host", lanHost}, {"Cookie", "kestrix_agent_key=x"}}).status,
            401);
  EXPECT_EQ(secrets_->entries().at(WorkspaceAgentService::kAccessKeySecret), key) << "kept as a secret";

  // A hand-off path naming another host stays on this one.
  auto offSite = request("GET", "//evil.example/?key=" + key, {{"Host", lanHost}});
  // Sending "//evil.example/" back as it came would lead the browser to that host, so the redirect
  // falls back to "/".
  EXPECT_EQ(offSite.status, 302);
  EXPECT_EQ(offSite.headers["Location"], "/");
}

TEST_F(WorkspaceAgent, AKeyInTheAddressOpenedOnThisMachineLeavesItToo) {
  runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::allInterfaces));
  // The default peer check applies here, so the test's requests count as coming from this machine.
  startAgent();
  auto url = runUntilComplete(agent_->browserOverviewUrl());
  const auto key = url.substr(url.find("key=") + 4);
  auto entry = request("GET", "/?lang=en&key=" + key);
  EXPECT_EQ(entry.status, 302);
  EXPECT_EQ(entry.headers["Location"], "/?lang=en");
  EXPECT_THAT(entry.headers["Set-Cookie"], HasSubstr("HttpOnly"));
  // Even a wrong key is taken out of the address, but it earns no cookie. There is no 401, since
  // this machine may enter without a key.
  auto wrong = request("GET", "/?key=wrong");
  EXPECT_EQ(wrong.status, 302);
  EXPECT_EQ(wrong.headers["Location"], "/");
  // Asks with count() because reading the header with [] would add it to the map.
  EXPECT_EQ(wrong.headers.count("Set-Cookie"), 0u);
  EXPECT_EQ(request("GET", "/?lang=en").status, 200) << "this machine needs no key";
}
