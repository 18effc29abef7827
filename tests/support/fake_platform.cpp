/*
 * Supplies the browser and the session services that sign-in tests run against a local platform.
 * Launching a URL records it and loads the page in the background, leaving the outcome in shared
 * state. The harness builds services over one set of stores, so tokens written first are found by
 * a service that restores its session later.
 */
#include "support/fake_platform.h"

#include <exception>
#include <utility>

#include "runtime/loop.h"

namespace lumora::test {

// ---- TestBrowser -----------------------------------------------------------------------------

namespace {

runtime::Task<void> navigate(std::shared_ptr<runtime::HttpClient> client, std::shared_ptr<TestBrowser::State> state,
                             std::string url, GCancellable* cancellable) {
  // Nobody awaits a navigation's result, so a failure is recorded for the test to read instead of
  // being thrown.
  try {
    state->lastPage = co_await client->send(runtime::HttpRequest::get(std::move(url)), cancellable);
  } catch (const std::exception& error) {
    state->errors.emplace_back(error.what());
  }
}

}  // namespace

TestBrowser::TestBrowser() : client_(std::make_shared<runtime::HttpClient>()), state_(std::make_shared<State>()) {}

TestBrowser::~TestBrowser() = default;

runtime::Task<bool> TestBrowser::launchUrl(std::string url, GCancellable* cancellable) {
  runtime::throwIfCancelled(cancellable);
  // Recorded before either flag is looked at, so a URL that fails to open is still listed.
  state_->openedUrls.push_back(url);
  if (failToOpen) co_return false;
  // Uses the scope's cancellable, not the caller's, because the page goes on loading after the
  // launch has returned.
  if (follow) scope_.spawn(navigate(client_, state_, std::move(url), scope_.cancellable()));
  co_return true;
}

// ---- PlatformSessionHarness -----------------------------------------------------------------

PlatformSessionHarness::PlatformSessionHarness(std::chrono::milliseconds callbackTimeout,
                                               SecretStoreFactory secretStoreFactory)
    : preferences(std::make_shared<runtime::PreferenceStore>(storeDir.path())),
      secretStore(secretStoreFactory ? secretStoreFactory(preferences) : secrets),
      service(makeService(callbackTimeout)) {}

// The constructor calls this to fill service, so platform, browser, the stores and clockOffset
// must stay declared before that member.
std::shared_ptr<session::AuthSessionService> PlatformSessionHarness::makeService(
    std::chrono::milliseconds callbackTimeout) {
  session::AuthSessionService::Options options;
  options.compiledBackendUrl = platform.baseUrl();
  options.callbackTimeout = callbackTimeout;
  // The lambda shares the offset rather than copying its value, so a test can move the clock of a
  // service already built: setting 3600 puts it one hour ahead.
  options.clock = [offset = clockOffset]() { return std::chrono::system_clock::now() + *offset; };
  return std::make_shared<session::AuthSessionService>(std::make_shared<runtime::HttpClient>(), preferences,
                                                       secretStore, browser, options);
}

void PlatformSessionHarness::storeTokens(const FakePlatform::IssuedTokens& tokens, const std::string& sessionType) {
  using Service = session::AuthSessionService;
  // An empty token is skipped, not erased: a value stored earlier under that key remains.
  if (!tokens.accessToken.empty())
    runtime::runUntilComplete(secretStore->write(Service::kAccessTokenKey, tokens.accessToken));
  if (!tokens.idToken.empty()) runtime::runUntilComplete(secretStore->write(Service::kIdTokenKey, tokens.idToken));
  if (!tokens.refreshToken.empty()) {
    runtime::runUntilComplete(secretStore->write(Service::kRefreshTokenKey, tokens.refreshToken));
  }
  preferences->setString(Service::kSessionTypeKey, sessionType);
}

void PlatformSessionHarness::signInWithStoredSession() {
  // An account the test has already set up is kept.
  if (!platform.account.user.is_object()) platform.seedDefaultAccount();
  storeTokens(platform.issueOidcTokens());
  runtime::runUntilComplete(service->restoreSession());
}

}  // namespace lumora::test
