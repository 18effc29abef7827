// The browser sign-in, end to end over loopback sockets: the service opens its one-shot
// listener, the test browser follows the authorization URL to the stand-in identity
// provider, which redirects it back to the listener; the service then redeems the code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/http_types.h"
#include "runtime/loop.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace std::chrono_literals;
using runtime::FormFields;
using runtime::runUntilComplete;
using session::AuthSessionService;
using test::FakePlatform;
using test::PlatformSessionHarness;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Shared by the tests for confirmed and unconfirmed callbacks: the browser shows the same sentence
// either way, and only errorMessage() tells the two apart.
constexpr const char* kCompletionSentence =
    "Die Anmeldung wurde abgeschlossen. Dieses Fenster kann jetzt geschlossen werden.";
// The 66 unreserved characters (26 + 26 + 10 + 4) that PKCE allows in a code verifier; the state
// is held to the same set.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";

// Returns the first value under the name. The marker for an absent field makes a failed comparison
// readable and lets the log test skip fields that a form does not have.
std::string field(const FormFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "(missing)";
}

// Keeps order and duplicates, so comparing the result with a list also catches an extra, repeated
// or moved parameter.
std::vector<std::string> names(const FormFields& fields) {
  std::vector<std::string> out;
  for (const auto& entry : fields) out.push_back(entry.first);
  return out;
}

// Empty text passes too, which is why the callers check the length as well.
bool fromAlphabet(const std::string& text) { return text.find_first_not_of(kAlphabet) == std::string::npos; }

// Asks the store directly and not the service, so the tests see what was written and not what is
// held in memory.
std::optional<std::string> secret(PlatformSessionHarness& h, const char* key) {
  return runUntilComplete(h.secrets->read(key));
}

// The redirect URI the service announced, so tests can check its listener afterwards.
std::string redirectUriOf(const test::TestBrowser& browser) {
  if (browser.openedUrls().empty()) return "(nothing opened)";
  const std::string& url = browser.openedUrls().front();
  // Decoding the query as a form undoes the percent-encoding, so the result can be requested as it
  // stands. If there were no '?', npos + 1 would wrap to 0 and the whole text would be decoded.
  return field(runtime::decodeForm(url.substr(url.find('?') + 1)), "redirect_uri");
}

// Whatever status comes back counts as an answer; only a transport error means that nobody listens
// there any more.
bool listenerAnswers(const std::string& redirectUri) {
  runtime::HttpClient client;
  try {
    runUntilComplete(client.send(runtime::HttpRequest::get(redirectUri).withTimeout(2s)));
    return true;
  } catch (const runtime::HttpTransportError&) {
    return false;
  }
}

// Replaces the log sink of the whole process while it lives and puts the previous one back on
// destruction. The sink holds a pointer to this object, so a capture must stay in place for as
// long as it is installed.
class LogCapture {
 public:
  LogCapture() {
    previous_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& text) { records.push_back(text); });
  }
  ~LogCapture() { runtime::AppLogger::setSinkForTesting(previous_); }
  std::vector<std::string> records;

 private:
  runtime::AppLogger::Sink previous_;
};

bool signIn(PlatformSessionHarness& h) {
  bool ok = runUntilComplete(h.service->startSignIn());
  runUntilComplete(h.browser->settle());
  return ok;
}

}  // namespace

TEST(AuthSignIn, CompletesOverRealSocketsAndStoresTheSession) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  int notifications = 0;
  h.service->signalChanged().connect([&] { ++notifications; });

  ASSERT_TRUE(signIn(h)) << h.service->errorMessage().value_or("");

  // The authorization request: exactly these parameters, in this order.
  ASSERT_EQ(h.platform.identity.authorizeQueries.size(), 1u);
  const auto& query = h.platform.identity.authorizeQueries[0];
  EXPECT_EQ(names(query), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                    "code_challenge", "code_challenge_method", "state"}));
  EXPECT_EQ(field(query, "client_id"), "lumora-toolbox-native");
  // The port is matched as any number; only the loopback address and the path are fixed.
  EXPECT_THAT(field(query, "redirect_uri"), MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/auth/callback)"));
  EXPECT_EQ(field(query, "response_type"), "code");
  EXPECT_EQ(field(query, "scope"), "openid profile email offline_access");
  EXPECT_EQ(field(query, "code_challenge_method"), "S256");
  EXPECT_EQ(field(query, "state").size(), 32u);
  EXPECT_TRUE(fromAlphabet(field(query, "state")));
  ASSERT_EQ(h.browser->openedUrls().size(), 1u);
  EXPECT_TRUE(h.browser->openedUrls()[0].starts_with(h.platform.authorizeUrl() + "?client_id="));

  // The code exchange carried the verifier behind the challenge (the stand-in checked it too).
  ASSERT_EQ(h.platform.identity.tokenForms.size(), 1u);
  const auto& form = h.platform.identity.tokenForms[0];
  EXPECT_EQ(names(form), (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"}));
  const std::string verifier = field(form, "code_verifier");
  // 64 characters lie within the 43 to 128 that PKCE permits for a verifier.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_TRUE(fromAlphabet(verifier));
  // With S256 the challenge is the unpadded base64url text of the verifier's SHA-256. Computing it
  // again from the token form ties the two requests to one sign-in.
  EXPECT_EQ(runtime::base64UrlEncode(runtime::sha256(verifier)), field(query, "code_challenge"));
  // OAuth wants the redirect URI of the authorization request repeated unchanged in the exchange,
  // port included.
  EXPECT_EQ(field(form, "redirect_uri"), field(query, "redirect_uri"));
  EXPECT_EQ(h.platform.identity.authorizationCodeGrants, 1);

  // The browser ended on the completion page.
  const auto& page = h.browser->lastPage();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->header("Content-Type").value_or(""), HasSubstr("text/html"));
  EXPECT_THAT(page->body, HasSubstr("<body style=\"font-family:sans-serif;padding:24px;\">"));
  EXPECT_THAT(page->body, HasSubstr("<h2>Lumora</h2>"));
  EXPECT_THAT(page->body, HasSubstr(std::string("<p>") + kCompletionSentence + "</p>"));

  // Signed in, account data loaded, session stored with the ID token as bearer.
  EXPECT_TRUE(h.service->isSignedIn());
  EXPECT_FALSE(h.service->isLoading());
  EXPECT_EQ(h.service->errorMessage(), std::nullopt);
  EXPECT_EQ(h.service->user()->name, "Ada Lovelace");
  EXPECT_EQ(h.service->organizations().size(), 2u);
  EXPECT_EQ(h.service->selectedOrganizationId(), "org-1");
  EXPECT_EQ(h.service->projects().size(), 2u);
  // Only a lower bound, so the service may signal more often without breaking the test.
  EXPECT_GE(notifications, 2);
  // Together with the next line this compares three places: both store keys and the token in
  // memory hold the same text.
  EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), secret(h, AuthSessionService::kIdTokenKey));
  EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), h.service->accessToken());
  EXPECT_TRUE(secret(h, AuthSessionService::kRefreshTokenKey).has_value());
  EXPECT_EQ(h.preferences->getString(AuthSessionService::kSessionTypeKey), "oidc");
  // The backend saw the ID token as bearer.
  EXPECT_EQ(h.platform.requests.back().authorization, "Bearer " + *h.service->accessToken());

  // Tokens are kept out of the preference file; the listener is gone.
  const std::string preferencesFile = test::readFile(h.preferences->filePath());
  EXPECT_THAT(preferencesFile, ::testing::Not(HasSubstr(*h.service->accessToken())));
  EXPECT_FALSE(listenerAnswers(redirectUriOf(*h.browser)));

  // A restart restores the same session from the stores.
  auto restarted = h.makeService(180s);
  // The new service works from the same stores. The unchanged access token below shows that
  // restoring did not need to redeem the refresh token.
  runUntilComplete(restarted->restoreSession());
  EXPECT_TRUE(restarted->isInitialized());
  EXPECT_TRUE(restarted->isSignedIn());
  EXPECT_EQ(restarted->accessToken(), h.service->accessToken());
}

TEST(AuthSignIn, UnconfirmedCallbacksShowTheCompletionPageButStoreNothing) {
  for (auto mode : {FakePlatform::CallbackMode::wrongState, FakePlatform::CallbackMode::missingCode}) {
    // A new harness for each mode, so nothing stored or recorded in the first round can colour the
    // second.
    PlatformSessionHarness h;
    h.platform.seedDefaultAccount();
    h.platform.identity.callbackMode = mode;

    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->errorMessage(), "Der Authentik-Login wurde nicht bestaetigt.");
    ASSERT_TRUE(h.browser->lastPage().has_value());
    EXPECT_THAT(h.browser->lastPage()->body, HasSubstr(kCompletionSentence));
    // No token request went out: the callback is judged before its code would be redeemed, so a
    // wrong state stops the sign-in even when a code came with it.
    EXPECT_TRUE(h.platform.identity.tokenForms.empty());
    EXPECT_TRUE(h.secrets->entries().empty());
    EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kSessionTypeKey));
    EXPECT_FALSE(h.service->isSignedIn());
    EXPECT_FALSE(h.service->isLoading());
    EXPECT_FALSE(listenerAnswers(redirectUriOf(*h.browser)));
  }
}

TEST(AuthSignIn, TokenResponseShapes) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform::IdentityProvider&)> configure;
    bool succeeds;
    // Also decides whether the ID token key may exist at all: without an ID token the bearer sits
    // under the access token key alone.
    bool bearerIsIdToken;
    bool refreshStored;
  };
  // An ID token wins when there is one; otherwise an access token serves as bearer, under either
  // spelling. A missing refresh token does not fail the sign-in, while the lack of both other
  // tokens does.
  const std::vector<Case> cases = {
      {"id_token and access_token", [](auto&) {}, true, true, true},
      {"only accessToken", [](auto& idp) { idp.sendCamelCaseAccessTokenOnly = true; }, true, false, true},
      {"access_token without id_token", [](auto& idp) { idp.sendIdToken = false; }, true, false, true},
      {"no refresh token", [](auto& idp) { idp.sendRefreshToken = false; }, true, true, false},
      {"no JWT at all",
       [](auto& idp) {
         idp.sendIdToken = false;
         idp.sendAccessToken = false;
       },
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformSessionHarness h;
    h.platform.seedDefaultAccount();
    // Must come before the sign-in, because these switches shape the token answer given during it.
    c.configure(h.platform.identity);

    const bool ok = signIn(h);
    EXPECT_EQ(ok, c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(h.service->errorMessage(), "OIDC-Tokenantwort ohne JWT.");
      EXPECT_FALSE(secret(h, AuthSessionService::kAccessTokenKey).has_value());
      // The checks below need a session, and this case has none.
      continue;
    }
    EXPECT_TRUE(h.service->isSignedIn());
    EXPECT_EQ(h.preferences->getString(AuthSessionService::kSessionTypeKey), "oidc");
    EXPECT_EQ(secret(h, AuthSessionService::kIdTokenKey).has_value(), c.bearerIsIdToken);
    if (c.bearerIsIdToken) {
      EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), secret(h, AuthSessionService::kIdTokenKey));
    }
    EXPECT_EQ(secret(h, AuthSessionService::kRefreshTokenKey).has_value(), c.refreshStored);
  }
}

TEST(AuthSignIn, FailuresSetTheirMessagesAndCloseTheListener) {
  {
    SCOPED_TRACE("no callback in time");
    // The browser is handed the URL but does not follow it, so no callback arrives and the 300 ms
    // run out. The message is then the general connection one, naming the base URL.
    PlatformSessionHarness h(300ms);
    h.platform.seedDefaultAccount();
    h.browser->follow = false;
    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->errorMessage(),
              "Die Verbindung zum Backend unter " + h.platform.baseUrl() + " konnte nicht hergestellt werden.");
    EXPECT_FALSE(listenerAnswers(redirectUriOf(*h.browser)));
    EXPECT_FALSE(h.service->isLoading());
  }
  {
    SCOPED_TRACE("browser cannot be opened");
    PlatformSessionHarness h;
    // No account is seeded here or in the next case: both sign-ins end before account data would
    // be loaded.
    h.browser->failToOpen = true;
    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->errorMessage(), "Der Authentik-Login konnte nicht im Browser geoeffnet werden.");
    EXPECT_FALSE(listenerAnswers(redirectUriOf(*h.browser)));
  }
  {
    SCOPED_TRACE("identity provider refuses the code");
    PlatformSessionHarness h;
    // The body has an "error" but no "message", so the text falls back to the status: "Backend
    // request failed with status 400." The 403 in the next case carries a "message", and that is
    // shown word for word.
    h.platform.overrideRoute("POST", "/application/o/token/", [](const runtime::HttpServerRequest&) {
      return runtime::HttpServerResponse::json(400, {{"error", "invalid_grant"}});
    });
    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->errorMessage(), "Backend request failed with status 400.");
    EXPECT_TRUE(h.secrets->entries().empty());
  }
  {
    SCOPED_TRACE("account data refused after the token exchange");
    PlatformSessionHarness h;
    h.platform.seedDefaultAccount();
    // The exchange itself succeeds here. The service must still end up signed out, since a session
    // without account data is no use to its callers.
    h.platform.overrideRoute("GET", "/auth/me", [](const runtime::HttpServerRequest&) {
      return runtime::HttpServerResponse::json(403, {{"message", "Konto gesperrt"}});
    });
    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->errorMessage(), "Konto gesperrt");
    EXPECT_FALSE(h.service->isSignedIn());
  }
  {
    SCOPED_TRACE("backend unreachable");
    PlatformSessionHarness h;
    AuthSessionService::Options options;
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused and no timeout has to pass.
    options.compiledBackendUrl = "http://127.0.0.1:1";
    AuthSessionService service(std::make_shared<runtime::HttpClient>(), h.preferences, h.secrets, h.browser, options);
    EXPECT_FALSE(runUntilComplete(service.startSignIn()));
    EXPECT_EQ(service.errorMessage(),
              "Die Verbindung zum Backend unter http://127.0.0.1:1 konnte nicht hergestellt werden.");
    // The backend is needed before there is a URL to open, so the browser is never involved.
    EXPECT_TRUE(h.browser->openedUrls().empty());
  }
}

TEST(AuthSignIn, NoTokenCodeOrVerifierReachesTheLogOrAnErrorMessage) {
  // Declared before the harness and therefore destroyed after it, so lines logged while the
  // harness is torn down still reach this sink.
  LogCapture logs;
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  ASSERT_TRUE(signIn(h));

  // A refresh, a forced refresh after a 401, a failing request and a sign-out add their lines.
  *h.clockOffset = std::chrono::hours(2);
  // Two hours ahead a one-hour token has expired, so this request brings a refresh with it.
  runUntilComplete(h.service->refreshOrganizations());
  *h.clockOffset = std::chrono::seconds(0);
  // The clock is right again and the token not yet due, so it takes the 401 to force the refresh
  // this time.
  h.platform.revokeBearerTokens();
  runUntilComplete(h.service->refreshOrganizations());
  h.platform.overrideRoute("GET", "/my/workspaces", [](const runtime::HttpServerRequest&) {
    return runtime::HttpServerResponse::text(502, "<html>Bad Gateway</html>", "text/html");
  });
  EXPECT_FALSE(runUntilComplete(h.service->selectOrganizationForWorkspacePlatformId("ws-1")));
  // Read before the sign-out, which removes it from the store.
  const auto idToken = secret(h, AuthSessionService::kIdTokenKey);
  runUntilComplete(h.service->logout());

  std::vector<std::string> secrets;
  for (const auto& form : h.platform.identity.tokenForms) {
    for (const char* name : {"code", "code_verifier", "refresh_token"}) {
      if (field(form, name) != "(missing)") secrets.push_back(field(form, name));
    }
  }
  for (const auto& request : h.platform.requests) {
    // Skips the seven characters of "Bearer ", leaving the bare token to search for.
    if (request.authorization) secrets.push_back(request.authorization->substr(7));
  }
  ASSERT_TRUE(idToken.has_value());
  secrets.push_back(*idToken);
  // Keeps the loops below from passing on an empty list. The sign-in gives a code and a verifier,
  // the two refreshes a refresh token each, and the ID token comes on top, which makes five before
  // the bearers are counted.
  ASSERT_GE(secrets.size(), 5u);
  ASSERT_FALSE(logs.records.empty());
  for (const auto& record : logs.records) {
    for (const auto& value : secrets) {
      EXPECT_EQ(record.find(value), std::string::npos) << "log line leaks a credential: " << record;
      // Also no large piece of one (a JWT's payload part, say).
      EXPECT_EQ(record.find(value.substr(0, 24)), std::string::npos) << record;
    }
  }
  // The end-session hint went to the browser only.
  ASSERT_FALSE(h.browser->openedUrls().empty());
  EXPECT_THAT(h.browser->openedUrls().back(), HasSubstr("id_token_hint="));
}

namespace {

// A Secret Service that answers but will not store: its collection stays locked (the user
// cancelled the unlock prompt), it cancels the call, or it fails for a reason of its own.
class RefusingSecretStore final : public runtime::SecretStore {
 public:
  // The callback is expected to throw; if it returned, the write would count as done.
  explicit RefusingSecretStore(std::function<void()> refuse) : refuse_(std::move(refuse)) {}
  runtime::Task<std::optional<std::string>> read(std::string) override { co_return std::nullopt; }
  runtime::Task<void> write(std::string, std::string) override {
    // Suspends once, so the failure surfaces later from the loop, as with a real asynchronous
    // call, and not while write() is being called.
    co_await runtime::yieldToLoop();
    refuse_();
  }
  // Succeeds, so removing keys after the refused write adds no second failure.
  runtime::Task<void> remove(std::string) override { co_return; }

 private:
  std::function<void()> refuse_;
};

}  // namespace

TEST(AuthSignIn, AKeyringThatRefusesToStoreIsNamedAndNotTheBackend) {
  using Failure = AuthSessionService::SignInFailure;
  struct Case {
    const char* name;
    std::function<void()> refuse;
    Failure failure;
    const char* message;
  };
  // The first and last cases share an error domain but not an outcome, so the domain alone cannot
  // decide. The first two differ in exception type and still count as the same cancelled prompt.
  const std::vector<Case> cases = {
      {"unlock prompt cancelled: the collection stays locked",
       [] {
         throw runtime::GioError(g_quark_from_static_string("secret-error"), 2,
                                 "Cannot create an item in a locked collection");
       },
       Failure::keyringPromptCancelled, "abgebrochen"},
      {"prompt dismissed as a cancellation", [] { throw runtime::CancelledError(); }, Failure::keyringPromptCancelled,
       "abgebrochen"},
      {"the service fails for its own reason",
       [] { throw runtime::GioError(g_quark_from_static_string("secret-error"), 1, "protocol"); },
       Failure::credentialsNotStored, "nicht im Schluesselbund gespeichert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store factory ignores the preferences it is given. The reference to the case stays valid
    // because the harness lives inside this round of the loop.
    PlatformSessionHarness h(180s, [&](std::shared_ptr<runtime::PreferenceStore>) {
      return std::make_shared<RefusingSecretStore>(c.refuse);
    });
    h.platform.seedDefaultAccount();
    EXPECT_FALSE(signIn(h));
    EXPECT_EQ(h.service->signInFailure(), c.failure);
    EXPECT_THAT(h.service->errorMessage().value_or(""), HasSubstr(c.message));
    // The messages for connection and status failures contain this word. Here the backend did its
    // part, and naming it would send the user looking in the wrong place.
    EXPECT_THAT(h.service->errorMessage().value_or(""), ::testing::Not(HasSubstr("Backend")));
    EXPECT_FALSE(h.service->isSignedIn());
    EXPECT_FALSE(h.service->isLoading());
  }
}
