// The token life cycle against the stand-in: refresh when due, one shared refresh for
// concurrent requests, the forced refresh after a 401, platform sessions, restore, the
// workspace bootstrap exchange and sign-out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"
#include "runtime/when_all.h"
#include "session/auth_session_service.h"
#include "session/backend_request_exception.h"
#include "support/fake_platform.h"
#include "support/test_keyring.h"

using namespace lumora;
using namespace std::chrono_literals;
using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;
using runtime::runUntilComplete;
using session::AuthSessionService;
using session::BackendRequestException;
using test::FakePlatform;
using test::PlatformSessionHarness;
using ::testing::HasSubstr;

namespace {

// Reads the store and not the service, so a token kept only in memory does not pass for a stored
// one.
std::optional<std::string> secret(PlatformSessionHarness& h, const char* key) {
  return runUntilComplete(h.secrets->read(key));
}

// Runs the call and returns the message of the BackendRequestException it throws.
template <typename T>
std::string backendFailure(runtime::Task<T> task) {
  // Catches this one type only: a different exception escapes and fails the test, and a call that
  // succeeds returns the marker, which matches no expected message.
  try {
    runUntilComplete(std::move(task));
  } catch (const BackendRequestException& error) {
    return error.message();
  }
  return "(no BackendRequestException)";
}

// Drops the fetched list so that the calls fit a vector of Task<void> for whenAll. The shared
// pointer is taken by value, so the coroutine keeps the service alive while it is suspended.
runtime::Task<void> fetchClone(std::shared_ptr<AuthSessionService> service) {
  co_await service->fetchProjectCloneRepositories("p-1");
}

}  // namespace

TEST(AuthTokens, RefreshesOnlyWhenTheTokenExpiresWithinFiveMinutes) {
  struct Case {
    const char* name;
    // With one-hour tokens, 54 minutes leave 6, above the limit of five, and nothing is refreshed;
    // 56 minutes leave 4 and cause one refresh.
    std::chrono::seconds clockAhead;
    // May be empty. When "exp" is erased or turned into text, no expiry can be read and the token
    // is used as it is, even with the clock a year ahead.
    std::function<void(Json&)> editClaims;
    int expectedRefreshes;
  };
  // Tokens live an hour; the services' clock runs ahead to bring the expiry close.
  const std::vector<Case> cases = {
      {"6 minutes left", 54min, nullptr, 0},
      {"4 minutes left", 56min, nullptr, 1},
      {"expired", 2h, nullptr, 1},
      {"no exp", std::chrono::hours(24 * 365), [](Json& claims) { claims.erase("exp"); }, 0},
      {"exp as text", std::chrono::hours(24 * 365), [](Json& claims) { claims["exp"] = "1700000000"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformSessionHarness h;
    // Set before the sign-in, because the claims have to be changed in the tokens issued for it.
    h.platform.identity.editClaims = c.editClaims;
    h.signInWithStoredSession();
    ASSERT_TRUE(h.service->isSignedIn());
    const auto before = h.service->accessToken();

    *h.clockOffset = c.clockAhead;
    // Only a trigger: the expiry is looked at when a request is about to use the token, not by a
    // timer.
    runUntilComplete(h.service->fetchProjectCloneRepositories("p-1"));
    EXPECT_EQ(h.platform.identity.refreshGrants, c.expectedRefreshes);
    // Ties the two together: the access token changes exactly when a refresh was expected.
    EXPECT_EQ(h.service->accessToken() != before, c.expectedRefreshes > 0);
    if (c.expectedRefreshes > 0) {
      // The rotated refresh token replaced the old one in memory and in the store.
      EXPECT_EQ(secret(h, AuthSessionService::kRefreshTokenKey), h.service->refreshToken());
      EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), h.service->accessToken());
    }
  }
}

TEST(AuthTokens, ConcurrentRequestsShareOneRefresh) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // Holds the first refresh open long enough for the other two calls to reach it while it is still
  // running.
  h.platform.identity.tokenDelay = 100ms;
  *h.clockOffset = 58min;
  // Counted beforehand so that the check below sees only what the three calls add.
  const int cloneRequestsBefore = h.platform.count("GET", "/my/local-app/projects/p-1/clone-repositories");

  std::vector<runtime::Task<void>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(fetchClone(h.service));
  runUntilComplete(runtime::whenAll(std::move(calls)));

  // The later callers wait for the refresh under way. Were each to start its own, there would be
  // up to three grants, all with the same refresh token.
  EXPECT_EQ(h.platform.identity.refreshGrants, 1);
  EXPECT_EQ(h.platform.count("GET", "/my/local-app/projects/p-1/clone-repositories") - cloneRequestsBefore, 3);
  // All three went out with the refreshed token.
  for (std::size_t i = h.platform.requests.size() - 3; i < h.platform.requests.size(); ++i) {
    EXPECT_EQ(h.platform.requests[i].authorization, "Bearer " + *h.service->accessToken());
  }
}

TEST(AuthTokens, A401WithARefreshTokenForcesOneRefreshAndOneRepeat) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  const auto oldRefresh = h.service->refreshToken();
  // The tokens still have most of their hour left, so the expiry check finds nothing to do and
  // only the 401 can bring about the refresh.
  h.platform.revokeBearerTokens();
  const int before = h.platform.count("GET", "/my/organizations");

  runUntilComplete(h.service->refreshOrganizations());
  EXPECT_EQ(h.platform.identity.refreshGrants, 1);
  // Two requests: the refused one and its repeat with the new token.
  EXPECT_EQ(h.platform.count("GET", "/my/organizations") - before, 2);
  EXPECT_NE(h.service->refreshToken(), oldRefresh);

  // A second 401 on the repeat is the answer: no further refresh, no third try.
  h.platform.overrideRoute("GET", "/my/organizations", [](const HttpServerRequest&) {
    return std::optional(HttpServerResponse::json(401, {{"message", "Unauthorized"}}));
  });
  // This route refuses fresh tokens too. The call adds one refresh and two requests, taking the
  // totals from 1 to 2 and from 2 to 4, and then reports the message of the last 401.
  EXPECT_EQ(backendFailure(h.service->refreshOrganizations()), "Unauthorized");
  EXPECT_EQ(h.platform.identity.refreshGrants, 2);
  EXPECT_EQ(h.platform.count("GET", "/my/organizations") - before, 4);
}

TEST(AuthTokens, A401WithoutARefreshTokenIsNotRepeated) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  auto tokens = h.platform.issueOidcTokens();
  // Leaves a valid session that has nothing to redeem once the backend turns its token down.
  tokens.refreshToken.clear();
  h.storeTokens(tokens);
  runUntilComplete(h.service->restoreSession());
  ASSERT_TRUE(h.service->isSignedIn());
  h.platform.revokeBearerTokens();
  const int before = h.platform.count("GET", "/my/organizations");

  EXPECT_EQ(backendFailure(h.service->refreshOrganizations()), "Unauthorized");
  // One request only: with no way to a new token, a repeat would carry the one just refused. A
  // platform session, tested next, does repeat.
  EXPECT_EQ(h.platform.count("GET", "/my/organizations") - before, 1);
  EXPECT_TRUE(h.platform.identity.tokenForms.empty());
}

TEST(AuthTokens, PlatformSessionsAreNeverRefreshedEvenAfterA401) {
  // Marked by the stored session type, or (with no type stored) by the token's claim.
  for (bool typeStored : {true, false}) {
    SCOPED_TRACE(typeStored ? "type stored" : "claim only");
    PlatformSessionHarness h;
    h.platform.seedDefaultAccount();
    // A refresh token is planted on purpose. It shows that the kind of session rules out the
    // refresh, and not merely the lack of something to redeem.
    h.storeTokens({h.platform.issuePlatformToken(), "", "rt-left-over"}, "platform");
    // Without the stored type, the service has to tell the kind of session from the access token
    // itself.
    if (!typeStored) h.preferences->remove(AuthSessionService::kSessionTypeKey);
    runUntilComplete(h.service->restoreSession());
    ASSERT_TRUE(h.service->isSignedIn());

    // Due by the clock and refused by the backend: the request is repeated once with the
    // same token, and the identity provider never hears of it.
    *h.clockOffset = 2h;
    h.platform.revokeBearerTokens();
    const int before = h.platform.count("GET", "/my/organizations");
    EXPECT_EQ(backendFailure(h.service->refreshOrganizations()), "Unauthorized");
    EXPECT_EQ(h.platform.count("GET", "/my/organizations") - before, 2);
    EXPECT_EQ(h.platform.requests.back().authorization,
              h.platform.requests[h.platform.requests.size() - 2].authorization);
    EXPECT_TRUE(h.platform.identity.tokenForms.empty());
    // Not even the provider's configuration is fetched, so the decision falls before a refresh is
    // prepared.
    EXPECT_EQ(h.platform.count("GET", "/auth/oidc/config"), 0);
  }
}

TEST(AuthTokens, ADueRefreshWithoutRefreshTokenSignsOut) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  auto tokens = h.platform.issueOidcTokens();
  tokens.refreshToken.clear();
  h.storeTokens(tokens);
  runUntilComplete(h.service->restoreSession());
  ASSERT_TRUE(h.service->isSignedIn());

  *h.clockOffset = 2h;
  // The hour is long over and there is nothing to redeem, so the caller gets the service's own
  // message for an expired session and not the text of a backend answer.
  EXPECT_EQ(backendFailure(h.service->fetchProjectCloneRepositories("p-1")), "Die Authentik-Session ist abgelaufen.");
  EXPECT_FALSE(h.service->isSignedIn());
  EXPECT_EQ(h.service->accessToken(), std::nullopt);
  // Signing out covers the stores as well as memory; otherwise the next start would pick up the
  // same dead session.
  EXPECT_TRUE(h.secrets->entries().empty());
  EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kSessionTypeKey));
  // This sign-out stays local: the user did not ask for it, so no end-session page appears.
  EXPECT_TRUE(h.browser->openedUrls().empty());
}

TEST(AuthTokens, ARefreshAnswerWithoutRefreshTokenKeepsTheOldOne) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  const auto oldRefresh = h.service->refreshToken();
  // Switched off only after the sign-in, so the session starts with a refresh token and just the
  // answer to the refresh lacks one.
  h.platform.identity.sendRefreshToken = false;
  *h.clockOffset = 58min;

  runUntilComplete(h.service->fetchProjectCloneRepositories("p-1"));
  EXPECT_EQ(h.platform.identity.refreshGrants, 1);
  // Taking the missing field for an empty token would leave nothing to redeem, and the next due
  // refresh would sign the user out.
  EXPECT_EQ(h.service->refreshToken(), oldRefresh);
  EXPECT_EQ(secret(h, AuthSessionService::kRefreshTokenKey), oldRefresh);
}

TEST(AuthTokens, RestoreSignsOutLocallyWhenTheStoredSessionIsDead) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  // The text cannot be read as a token, and no ID or refresh token comes with it, so there is
  // nothing to recover the session from.
  h.storeTokens({"not-a-jwt", "", ""});
  int notifications = 0;
  h.service->signalChanged().connect([&] { ++notifications; });

  runUntilComplete(h.service->restoreSession());
  // Set although restoring failed: it says that the attempt is over, not that there is a session.
  EXPECT_TRUE(h.service->isInitialized());
  EXPECT_FALSE(h.service->isSignedIn());
  EXPECT_TRUE(h.secrets->entries().empty());
  EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kSessionTypeKey));
  EXPECT_TRUE(h.browser->openedUrls().empty());
  EXPECT_GE(notifications, 1);

  // Nothing stored: initialised, signed out, and the backend is not asked.
  PlatformSessionHarness empty;
  runUntilComplete(empty.service->restoreSession());
  EXPECT_TRUE(empty.service->isInitialized());
  EXPECT_FALSE(empty.service->isSignedIn());
  EXPECT_TRUE(empty.platform.requests.empty());
}

TEST(AuthTokens, RestoreMovesAPlainPreferenceTokenIntoTheSecretStore) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  const auto tokens = h.platform.issueOidcTokens();
  // Puts the tokens under their usual key names, but in the plain preference file. No ID token is
  // planted, so the session must restore without one.
  h.preferences->setString(AuthSessionService::kAccessTokenKey, tokens.accessToken);
  h.preferences->setString(AuthSessionService::kRefreshTokenKey, tokens.refreshToken);
  h.preferences->setString(AuthSessionService::kSessionTypeKey, "oidc");

  runUntilComplete(h.service->restoreSession());
  EXPECT_TRUE(h.service->isSignedIn());
  EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), tokens.accessToken);
  EXPECT_EQ(secret(h, AuthSessionService::kRefreshTokenKey), tokens.refreshToken);
  // A copy left here would keep the token readable in the file even though the secret store now
  // has it.
  EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kAccessTokenKey));
  EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kRefreshTokenKey));
}

// Counts what reaches the store, to see which starts ask the secret service at all.
class CountingSecretStore final : public runtime::SecretStore {
 public:
  explicit CountingSecretStore(std::shared_ptr<runtime::SecretStore> inner) : inner_(std::move(inner)) {}
  runtime::Task<std::optional<std::string>> read(std::string key) override {
    // Counted before the call is passed on, so a read that fails counts too.
    ++reads;
    return inner_->read(std::move(key));
  }
  runtime::Task<void> write(std::string key, std::string value) override {
    return inner_->write(std::move(key), std::move(value));
  }
  runtime::Task<void> remove(std::string key) override { return inner_->remove(std::move(key)); }
  int reads = 0;

 private:
  std::shared_ptr<runtime::SecretStore> inner_;
};

TEST(AuthTokens, SignedOutStartsLeaveTheSecretStoreAloneOnceItIsKnownEmpty) {
  // The harness calls the factory while it is being built. This outer pointer is shared with the
  // factory so that the test can reach the store made there.
  auto counting = std::make_shared<std::shared_ptr<CountingSecretStore>>();
  auto secrets = std::make_shared<runtime::InMemorySecretStore>();
  PlatformSessionHarness h(180s, [counting, secrets](std::shared_ptr<runtime::PreferenceStore>) {
    *counting = std::make_shared<CountingSecretStore>(secrets);
    return *counting;
  });
  h.platform.seedDefaultAccount();
  // Data from before the mark: the store is asked, and found empty.
  runUntilComplete(h.service->restoreSession());
  // One read for each of the access, refresh and ID token keys.
  EXPECT_EQ((*counting)->reads, 3);
  EXPECT_EQ(h.preferences->getString(AuthSessionService::kTokensStoredKey), "false");
  auto restarted = h.makeService(180s);
  runUntilComplete(restarted->restoreSession());
  // Still three: the second start decides by the mark alone. If the mark were wrongly "false"
  // while tokens are stored, the session would be missed, so storing and clearing tokens must keep
  // it up to date.
  EXPECT_EQ((*counting)->reads, 3) << "a signed-out start asked the secret service";
  EXPECT_FALSE(restarted->isSignedIn());

  // A sign-in marks the store; the next start finds the session; a sign-out clears the mark.
  h.platform.bootstrap.validTokens = {"boot-1"};
  ASSERT_TRUE(runUntilComplete(restarted->restoreWorkspaceBootstrapSession("boot-1", "host")));
  EXPECT_EQ(h.preferences->getString(AuthSessionService::kTokensStoredKey), "true");
  auto again = h.makeService(180s);
  runUntilComplete(again->restoreSession());
  // Finding the session proves that the mark was set along with the tokens, since a start that
  // reads "false" does not look for them.
  EXPECT_TRUE(again->isSignedIn());
  runUntilComplete(again->logout(false));
  EXPECT_EQ(h.preferences->getString(AuthSessionService::kTokensStoredKey), "false");
  EXPECT_TRUE(secrets->entries().empty());
}

TEST(AuthTokens, WorkspaceBootstrapExchange) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  h.platform.bootstrap.validTokens = {"boot-1"};

  // A refused token gives false and no exception. The service stays uninitialised and stores
  // nothing, so the caller can still go on to an ordinary restore.
  EXPECT_FALSE(runUntilComplete(h.service->restoreWorkspaceBootstrapSession("wrong", "host-ada-local-client")));
  EXPECT_TRUE(h.secrets->entries().empty());
  EXPECT_FALSE(h.service->isInitialized());

  EXPECT_TRUE(runUntilComplete(h.service->restoreWorkspaceBootstrapSession("boot-1", "host-ada-local-client")));
  EXPECT_EQ(h.platform.bootstrap.exchanges.back(),
            (Json{{"bootstrapToken", "boot-1"}, {"deviceId", "host-ada-local-client"}}));
  // The project list of the selected organization is the last request, so the account data is
  // loaded by the time the call returns.
  EXPECT_EQ(h.platform.requests.back().path, "/my/organizations/org-1/projects");
  EXPECT_TRUE(h.service->isInitialized());
  EXPECT_TRUE(h.service->isSignedIn());
  // The exchange leads to a platform session without a refresh token, so the rules tested above
  // for such sessions apply: it is never refreshed.
  EXPECT_EQ(h.preferences->getString(AuthSessionService::kSessionTypeKey), "platform");
  EXPECT_EQ(secret(h, AuthSessionService::kAccessTokenKey), h.service->accessToken());
  EXPECT_EQ(h.service->refreshToken(), std::nullopt);

  // A 2xx answer that is not JSON is passed on; one that is JSON but no object is a refusal.
  h.platform.overrideRoute("POST", "/auth/workspace-bootstrap/exchange", [](const HttpServerRequest& request) {
    // The bootstrap token travels in the request body, so its text picks the answer: "html" gets
    // the HTML page, any other token the empty array.
    if (request.body.find("html") != std::string::npos) {
      return std::optional(HttpServerResponse::text(200, "<html>proxy</html>", "text/html"));
    }
    return std::optional(HttpServerResponse::json(200, Json::array()));
  });
  EXPECT_FALSE(runUntilComplete(h.service->restoreWorkspaceBootstrapSession("list", "d")));
  EXPECT_THROW(runUntilComplete(h.service->restoreWorkspaceBootstrapSession("html", "d")),
               session::BackendResponseParseError);
}

TEST(AuthTokens, LogoutEndsTheProviderSessionInTheBrowser) {
  PlatformSessionHarness h;
  h.platform.seedDefaultAccount();
  // Kept for the end, because after the sign-out the ID token can no longer be read from the
  // store.
  const auto tokens = h.platform.issueOidcTokens();
  h.storeTokens(tokens);
  runUntilComplete(h.service->restoreSession());
  ASSERT_TRUE(h.service->isSignedIn());

  runUntilComplete(h.service->logout());
  runUntilComplete(h.browser->settle());
  EXPECT_FALSE(h.service->isSignedIn());
  EXPECT_TRUE(h.service->organizations().empty());
  EXPECT_TRUE(h.service->projects().empty());
  EXPECT_EQ(h.service->selectedOrganizationId(), std::nullopt);
  EXPECT_TRUE(h.secrets->entries().empty());
  EXPECT_FALSE(h.preferences->containsKey(AuthSessionService::kSessionTypeKey));

  // The end-session address keeps its own query and adds the client and the ID token hint.
  ASSERT_EQ(h.platform.identity.endSessionQueries.size(), 1u);
  // The comparison includes the order: the address's own "flow" comes first, then the two added
  // fields.
  EXPECT_EQ(h.platform.identity.endSessionQueries[0],
            (runtime::FormFields{
                {"flow", "native"}, {"client_id", "lumora-toolbox-native"}, {"id_token_hint", tokens.idToken}}));
}

TEST(AuthTokens, LogoutAlwaysCompletesLocally) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> configure;
  };
  const std::vector<Case> cases = {
      {"configuration unreachable",
       [](FakePlatform& platform) {
         platform.overrideRoute("GET", "/auth/oidc/config", [](const HttpServerRequest&) {
           return std::optional(HttpServerResponse::json(503, {{"message", "down"}}));
         });
       }},
      {"empty logout address", [](FakePlatform& platform) { platform.identity.sendLogoutUrl = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformSessionHarness h;
    h.signInWithStoredSession();
    // Applied after the sign-in, so the session is sound and only the sign-out meets the problem.
    c.configure(h.platform);
    // An exception here would fail the test: trouble in finding the logout address must not reach
    // the caller or keep the session alive.
    runUntilComplete(h.service->logout());
    EXPECT_FALSE(h.service->isSignedIn());
    EXPECT_TRUE(h.secrets->entries().empty());
    EXPECT_TRUE(h.browser->openedUrls().empty());
  }
  // Without the browser flag nothing is opened either.
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  runUntilComplete(h.service->logout(false));
  EXPECT_TRUE(h.browser->openedUrls().empty());
  // Counted over the whole life of this harness: restoring the session and signing out together
  // ask for the configuration once.
  EXPECT_EQ(h.platform.count("GET", "/auth/oidc/config"), 1);
}

// ---- Against a real Secret Service ------------------------------------------------------------

namespace {

// Used both to empty the keyring and to search it. A further token key in the service has to be
// added here, or the checks for left-over tokens would miss it.
constexpr const char* kTokenKeys[] = {AuthSessionService::kAccessTokenKey, AuthSessionService::kRefreshTokenKey,
                                      AuthSessionService::kIdTokenKey};

// The Secret Service of a machine where none runs.
class NoSecretService final : public runtime::SecretStore {
 public:
  // None of the three is a coroutine, so the exception leaves the call itself and there is no task
  // to await. A store that falls back on this error has to guard the call as well as the await.
  runtime::Task<std::optional<std::string>> read(std::string) override { throw unavailable(); }
  runtime::Task<void> write(std::string, std::string) override { throw unavailable(); }
  runtime::Task<void> remove(std::string) override { throw unavailable(); }

 private:
  static runtime::SecretServiceUnavailableError unavailable() {
    return runtime::SecretServiceUnavailableError("The name org.freedesktop.secrets was not provided");
  }
};

// The app's own store over the test keyring, emptied of our tokens first.
PlatformSessionHarness::SecretStoreFactory keyringStore() {
  // The clean-up runs when the harness calls the factory. The keyring is shared between tests, so
  // tokens left by an earlier one would otherwise be found here.
  return [](std::shared_ptr<runtime::PreferenceStore> preferences) {
    runtime::SecretServiceStore service;
    for (const char* key : kTokenKeys) runUntilComplete(service.remove(key));
    return runtime::makeSecretStore(std::move(preferences));
  };
}

// Goes straight to the keyring, past the service and its fallback. It returns key names and not
// values, so a failed expectation prints no token.
std::vector<std::string> tokensInTheKeyring() {
  runtime::SecretServiceStore service;
  std::vector<std::string> found;
  for (const char* key : kTokenKeys) {
    if (runUntilComplete(service.read(key))) found.emplace_back(key);
  }
  return found;
}

// Preference keys, read from the file as the next start would, that could hold a token.
std::vector<std::string> tokenKeysInThePreferenceFile(const PlatformSessionHarness& h) {
  std::vector<std::string> found;
  for (const auto& key : runtime::PreferenceStore(h.storeDir.path()).keys()) {
    // The session type is skipped because it holds a kind such as "oidc" and not a credential. The
    // search is case-sensitive.
    if (key != AuthSessionService::kSessionTypeKey && key.find("token") != std::string::npos) found.push_back(key);
  }
  return found;
}

runtime::Task<void> fetchCloneRecordingFailure(std::shared_ptr<AuthSessionService> service,
                                               std::shared_ptr<std::string> failure) {
  // The failure is kept as text and the task ends normally, so whenAll has no exception to deal
  // with from this call. On success the text stays empty.
  try {
    co_await service->fetchProjectCloneRepositories("p-1");
  } catch (const BackendRequestException& error) {
    *failure = error.message();
  }
}

runtime::Task<void> logoutAfter(std::shared_ptr<AuthSessionService> service, std::chrono::milliseconds delay) {
  // Sleeping first lets the sign-out start while the refresh begun beside it is still waiting for
  // its answer.
  co_await runtime::sleepFor(delay);
  co_await service->logout(false);
}

// A macro because ASSERT_TRUE returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would run on without a keyring. The do-while makes it
// a single statement.
#define REQUIRE_TEST_KEYRING()                         \
  do {                                                 \
    auto& keyring = test::TestKeyring::shared();       \
    ASSERT_TRUE(keyring.running()) << keyring.error(); \
  } while (false)

}  // namespace

TEST(AuthTokensInTheKeyring, SignOutDuringASlowRefreshStaysSignedOut) {
  REQUIRE_TEST_KEYRING();
  PlatformSessionHarness h(180s, keyringStore());
  h.signInWithStoredSession();
  ASSERT_TRUE(h.service->isSignedIn());
  // The token answer takes 300 ms and the sign-out starts after 100 ms, so about 200 ms of the
  // refresh still lie ahead when the session is cleared.
  h.platform.identity.tokenDelay = 300ms;
  *h.clockOffset = 58min;

  auto failure = std::make_shared<std::string>();
  std::vector<runtime::Task<void>> both;
  both.push_back(fetchCloneRecordingFailure(h.service, failure));
  both.push_back(logoutAfter(h.service, 100ms));
  runUntilComplete(runtime::whenAll(std::move(both)));
  ASSERT_EQ(h.platform.identity.refreshGrants, 1) << "the refresh was answered after the sign-out";

  // The answer arrives for a session that is gone and has to be dropped. Storing its tokens would
  // sign the user in again behind the sign-out.
  EXPECT_FALSE(h.service->isSignedIn());
  EXPECT_EQ(h.service->accessToken(), std::nullopt);
  EXPECT_EQ(h.service->refreshToken(), std::nullopt);
  // The request that was waiting for the refresh fails as expired; it neither hangs nor goes out
  // with the new token.
  EXPECT_EQ(*failure, "Die Authentik-Session ist abgelaufen.");
  EXPECT_EQ(tokensInTheKeyring(), std::vector<std::string>{});
  EXPECT_EQ(tokenKeysInThePreferenceFile(h), std::vector<std::string>{});
  EXPECT_FALSE(runtime::PreferenceStore(h.storeDir.path()).containsKey(AuthSessionService::kSessionTypeKey));

  auto restarted = h.makeService(180s);
  // A new service has only the stores to go by, so this would reveal whatever the checks above
  // overlooked.
  runUntilComplete(restarted->restoreSession());
  EXPECT_FALSE(restarted->isSignedIn());
}

TEST(AuthTokensInTheKeyring, ARunWithoutSecretServiceThenOneWithIt) {
  REQUIRE_TEST_KEYRING();
  // The first store throws on each call, so the tokens end up in the second one, which writes them
  // to the preferences.
  PlatformSessionHarness h(180s, [](std::shared_ptr<runtime::PreferenceStore> preferences) {
    return std::make_shared<runtime::FallbackSecretStore>(
        std::make_shared<NoSecretService>(), std::make_shared<runtime::PreferenceSecretStore>(std::move(preferences)));
  });
  // Called only for its clean-up; the store it returns is dropped.
  keyringStore()(h.preferences);  // an empty keyring
  h.signInWithStoredSession();
  ASSERT_TRUE(h.service->isSignedIn());
  ASSERT_EQ(tokenKeysInThePreferenceFile(h).size(), 3u) << "the first run kept its tokens in the file";

  // The next start finds a Secret Service: the session is still there and moves into it.
  h.preferences = std::make_shared<runtime::PreferenceStore>(h.storeDir.path());
  // Both stores are replaced before the new service is made, so it builds on what is in the file
  // and the keyring and not on the memory of the first run.
  h.secretStore = runtime::makeSecretStore(h.preferences);
  auto restarted = h.makeService(180s);
  runUntilComplete(restarted->restoreSession());
  EXPECT_TRUE(restarted->isSignedIn());
  // Read from the keyring itself. Asking through the app's store could hide a token that is still
  // served from the fallback.
  EXPECT_EQ(runUntilComplete(runtime::SecretServiceStore().read(AuthSessionService::kRefreshTokenKey)),
            restarted->refreshToken());
  EXPECT_EQ(tokenKeysInThePreferenceFile(h), std::vector<std::string>{}) << "a token stayed in the clear";

  // Sign-out leaves no token in either place.
  runUntilComplete(restarted->logout(false));
  EXPECT_EQ(tokensInTheKeyring(), std::vector<std::string>{});
  EXPECT_EQ(tokenKeysInThePreferenceFile(h), std::vector<std::string>{});
}

TEST(AuthTokensInTheKeyring, ConcurrentRejectionsOfShortLivedTokensShareOneRefresh) {
  REQUIRE_TEST_KEYRING();
  PlatformSessionHarness h(180s, keyringStore());
  h.signInWithStoredSession();
  ASSERT_TRUE(h.service->isSignedIn());
  // New tokens live 4 minutes, so each is due for a refresh the moment it arrives.
  h.platform.identity.tokenLifetime = 240s;
  // Keeps the refresh open while the other calls come back with their own 401.
  h.platform.identity.tokenDelay = 50ms;
  // Makes the backend refuse the token all three calls start with, so each of them has a reason to
  // ask for a refresh.
  h.platform.revokeBearerTokens();

  std::vector<std::shared_ptr<std::string>> failures;
  std::vector<runtime::Task<void>> calls;
  for (int i = 0; i < 3; ++i) {
    // One text for each call, so a failure in one cannot be overwritten by another.
    failures.push_back(std::make_shared<std::string>());
    calls.push_back(fetchCloneRecordingFailure(h.service, failures.back()));
  }
  runUntilComplete(runtime::whenAll(std::move(calls)));

  // The new token lives 240 seconds, less than the 300 of the refresh limit, so by the clock alone
  // it is due again at once. A call that was refused with the old token must take the new one as
  // it is; checking the expiry again would cost another grant for each caller.
  EXPECT_EQ(h.platform.identity.refreshGrants, 1);
  for (const auto& failure : failures) EXPECT_EQ(*failure, "");
  EXPECT_TRUE(h.service->isSignedIn());
  // The keyring must hold the refresh token that is in use now. An older one would be what the
  // next start tries to redeem.
  EXPECT_EQ(runUntilComplete(runtime::SecretServiceStore().read(AuthSessionService::kRefreshTokenKey)),
            h.service->refreshToken());
}
