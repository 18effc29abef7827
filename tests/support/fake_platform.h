#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/url_launcher.h"
#include "platform_backend.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "session/auth_session_service.h"
#include "support/temp_dir.h"

namespace lumora::test {

// The tests drive the local platform's backend and identity provider directly.
using FakePlatform = localplatform::PlatformBackend;

inline std::string makeTestJwt(const runtime::Json& claims) { return localplatform::makeSignedJwt(claims); }

// The user's browser for tests: follows a URL, redirects included, with a real HTTP client,
// so a sign-in travels from the authorize endpoint to the app's loopback listener over real
// sockets. Opening returns at once; the page loads in the background.
class TestBrowser final : public app::UrlLauncher {
 public:
  TestBrowser();
  ~TestBrowser() override;

  runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable = nullptr) override;

  // False: URLs are only recorded, as when the user never finishes in the browser.
  bool follow = true;
  // The desktop reports that nothing could open the URL.
  bool failToOpen = false;

  const std::vector<std::string>& openedUrls() const { return state_->openedUrls; }
  // The last page a navigation ended on (status and body), once loaded.
  const std::optional<runtime::HttpResponse>& lastPage() const { return state_->lastPage; }
  const std::vector<std::string>& navigationErrors() const { return state_->errors; }

  // Completes when every navigation has ended.
  runtime::Task<void> settle() { return scope_.join(); }

  struct State {
    std::vector<std::string> openedUrls;
    std::optional<runtime::HttpResponse> lastPage;
    std::vector<std::string> errors;
  };

 private:
  std::shared_ptr<runtime::HttpClient> client_;
  std::shared_ptr<State> state_;
  runtime::TaskScope scope_;
};

// A session service wired to a FakePlatform and a TestBrowser, with stores of its own.
class PlatformSessionHarness {
 public:
  // Builds the store the services keep their tokens in; the default keeps them in `secrets`.
  using SecretStoreFactory =
      std::function<std::shared_ptr<runtime::SecretStore>(std::shared_ptr<runtime::PreferenceStore>)>;

  explicit PlatformSessionHarness(std::chrono::milliseconds callbackTimeout = std::chrono::seconds(180),
                                  SecretStoreFactory secretStoreFactory = nullptr);

  FakePlatform platform;
  std::shared_ptr<TestBrowser> browser = std::make_shared<TestBrowser>();
  TempDir storeDir;
  std::shared_ptr<runtime::PreferenceStore> preferences;
  std::shared_ptr<runtime::InMemorySecretStore> secrets = std::make_shared<runtime::InMemorySecretStore>();
  // What the services use: `secrets`, unless a factory built another one.
  std::shared_ptr<runtime::SecretStore> secretStore;
  // How far the services' clock runs ahead of the real one (to make tokens due).
  std::shared_ptr<std::chrono::seconds> clockOffset = std::make_shared<std::chrono::seconds>(0);
  std::shared_ptr<session::AuthSessionService> service;

  // A new service over the same platform and stores, as after a restart.
  std::shared_ptr<session::AuthSessionService> makeService(std::chrono::milliseconds callbackTimeout);
  // Puts tokens where a finished sign-in leaves them, before `restoreSession`.
  void storeTokens(const FakePlatform::IssuedTokens& tokens, const std::string& sessionType = "oidc");
  // The default account, signed in through a stored session.
  void signInWithStoredSession();
};

}  // namespace lumora::test
