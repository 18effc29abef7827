#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "app/url_launcher.h"
#include "runtime/async_mutex.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"
#include "runtime/shared_task.h"
#include "runtime/task.h"
#include "session/auth_models.h"
#include "session/backend_request_exception.h"

namespace lumora::app {
class WorkspaceContextService;
}

namespace lumora::session {

// The platform session: browser sign-in against the identity provider (authorization code
// with PKCE and a one-shot loopback listener), the workspace bootstrap exchange, the token
// life cycle, sign-out, and the backend client for the account's organizations, projects,
// workspaces and computers.
//
// Observable: `signalChanged` fires after every change the screens must see; the account
// records are values and lists are replaced whole.
//
// The three tokens live in the SecretStore (the Secret Service, or the private preference
// file where none answers); only the session type is a plain preference. No token, code or
// verifier is ever written to a log line or an error message.
class AuthSessionService {
 public:
  static constexpr const char* kAccessTokenKey = "platform_access_token";
  static constexpr const char* kRefreshTokenKey = "platform_refresh_token";
  static constexpr const char* kIdTokenKey = "platform_oidc_id_token";
  static constexpr const char* kSessionTypeKey = "platform_session_type";
  // "false" once no tokens are stored, so a signed-out start leaves the secret service (and
  // the keyring it may have to start) alone; absent (older data): the store is read.
  static constexpr const char* kTokensStoredKey = "platform_session_stored";

  static constexpr std::chrono::seconds kDefaultCallbackTimeout{180};
  static constexpr std::chrono::seconds kRefreshMargin{300};

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // The backend base URL as built; empty: read from the build settings on first use.
    std::string compiledBackendUrl;
    // How long the sign-in waits for the browser to come back.
    std::chrono::milliseconds callbackTimeout = kDefaultCallbackTimeout;
    // Now, for deciding whether a token is about to expire.
    Clock clock;
  };

  AuthSessionService(std::shared_ptr<runtime::HttpClient> http, std::shared_ptr<runtime::PreferenceStore> preferences,
                     std::shared_ptr<runtime::SecretStore> secrets, std::shared_ptr<app::UrlLauncher> urlLauncher,
                     Options options);
  AuthSessionService(const AuthSessionService&) = delete;
  AuthSessionService& operator=(const AuthSessionService&) = delete;

  sigc::signal<void()>& signalChanged() { return changed_; }

  // ---- State ----
  std::string backendUrl();
  bool isInitialized() const { return isInitialized_; }
  bool isLoading() const { return isLoading_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  // What the last failed sign-in ran into, beside `errorMessage`, so a screen can word it.
  enum class SignInFailure { none, other, credentialsNotStored, keyringPromptCancelled };
  SignInFailure signInFailure() const { return signInFailure_; }
  const std::optional<std::string>& accessToken() const { return accessToken_; }
  const std::optional<std::string>& refreshToken() const { return refreshToken_; }
  const std::optional<AuthenticatedUser>& user() const { return user_; }
  const std::vector<UserOrganization>& organizations() const { return organizations_; }
  const std::vector<UserProject>& projects() const { return projects_; }
  const std::optional<std::string>& selectedOrganizationId() const { return selectedOrganizationId_; }
  bool isSignedIn() const { return accessToken_.has_value() && user_.has_value(); }

  // ---- Sign-in and tokens ----
  // Runs the browser sign-in; false (with `errorMessage` set) when it did not succeed.
  runtime::Task<bool> startSignIn();
  // Loads the stored tokens and the account data; a session that cannot be refreshed is
  // signed out locally.
  runtime::Task<void> restoreSession();
  // Exchanges the platform's one-time workspace token for a platform-issued session.
  runtime::Task<bool> restoreWorkspaceBootstrapSession(std::string bootstrapToken, std::string deviceId);
  runtime::Task<void> logout(bool openBrowser = true);
  // Work that must be done before a session ends, while its tokens still work (remote
  // development switched off on this computer). `sessionUsable` is false when the session
  // ends because it cannot be refreshed any more. Failures are logged; the sign-out goes on.
  using SignOutStep = std::function<runtime::Task<void>(bool sessionUsable)>;
  void addSignOutStep(SignOutStep step) { signOutSteps_.push_back(std::move(step)); }
  // In workspace mode the backend is the one the launch context names.
  runtime::Task<void> configureWorkspaceBackendUrl(std::shared_ptr<app::WorkspaceContextService> context);

  // ---- Account data ----
  runtime::Task<void> refreshSession();
  runtime::Task<void> refreshOrganizations();
  // True when something changed for the screen (or an error message was set).
  runtime::Task<bool> refreshProjectsForSelectedOrganization();
  // On failure the new organization stays selected (its projects unknown) and the error
  // is passed on; callers that must not keep that put the former selection back.
  runtime::Task<void> selectOrganization(std::string organizationId);
  // Puts a former selection and its projects back without asking the backend.
  void restoreOrganizationSelection(std::optional<std::string> organizationId, std::vector<UserProject> projects);
  std::optional<UserOrganization> selectedOrganization() const;
  runtime::Task<bool> selectOrganizationForWorkspacePlatformId(std::string workspaceId);
  std::optional<UserProject> projectById(const std::string& projectId) const;
  runtime::Task<ProjectCloneRepositoriesPayload> fetchProjectCloneRepositories(std::string projectId);
  // The backend's registration answer (a JSON object), read by the computer registration.
  runtime::Task<runtime::Json> registerDeveloperComputer(std::string deviceId, std::string displayName,
                                                         std::string organizationId, std::string applicationVersion);
  runtime::Task<void> updateDeveloperComputer(std::string computerId, bool remoteDevEnabled);
  runtime::Task<std::string> establishRemoteDevelopmentBrowserSession(std::string returnUrl);
  // Asks the backend for this computer's GitLab token. Not signed in, an answer that is not
  // an object, or an error status throw BackendRequestException (the backend's message when
  // it sent one).
  runtime::Task<NativeAppGitTokenResult> ensureNativeAppGitToken(std::string hostname, bool hasLocalToken);
  std::string resolveBackendMediaUrl(const std::optional<std::string>& url);

 private:
  struct CallbackWait;

  void notify() { changed_.emit(); }
  std::string connectionErrorMessage();
  std::chrono::system_clock::time_point now() const;

  runtime::Task<void> endSession(bool openBrowser, bool sessionUsable);
  runtime::Task<void> runSignOutSteps(bool sessionUsable);
  runtime::Task<OidcClientConfig> loadOidcConfig();
  static std::string generateRandomString(std::size_t length);
  static std::string codeChallenge(const std::string& verifier);
  runtime::Task<void> runSignIn(std::shared_ptr<CallbackWait> wait);

  // `generation` is the session the tokens belong to: once a sign-out has ended it, they
  // are refused (BackendRequestException) and nothing is stored.
  runtime::Task<void> storeTokens(runtime::Json response, std::optional<std::string> sessionType,
                                  std::uint64_t generation);
  void requireSession(std::uint64_t generation) const;
  runtime::Task<std::optional<std::string>> readStoredSecret(std::string key);
  runtime::Task<void> readStoredSecretInto(std::string key, std::optional<std::string>* out);
  static std::optional<runtime::Json> jwtPayload(const std::string& token);
  static bool jwtHasPlatformSession(const std::string& token);
  static std::optional<std::chrono::system_clock::time_point> jwtExp(const std::string& token);
  bool isPlatformSession() const;
  bool shouldRefreshJwt(const std::string& token) const;
  runtime::Task<void> refreshTokenIfNeeded(bool force = false);
  runtime::Task<void> performTokenRefresh();
  runtime::Task<std::optional<std::string>> endSessionAddress();
  void clearSessionState();

  runtime::HttpHeaders headers() const;
  runtime::Task<runtime::HttpResponse> sendAuthenticatedRequest(runtime::HttpRequest request);
  runtime::Task<runtime::Json> getJson(std::string path);
  runtime::Task<std::vector<runtime::Json>> getJsonList(std::string path);
  runtime::Task<runtime::Json> postJson(std::string path, runtime::Json body);
  runtime::Task<runtime::Json> patchJson(std::string path, runtime::Json body);
  static runtime::Json decodeResponse(const runtime::HttpResponse& response);
  static runtime::Json decodeObjectResponse(const runtime::HttpResponse& response);
  runtime::Task<std::vector<UserOrganization>> loadOrganizations();
  runtime::Task<std::vector<UserProject>> loadProjects(std::string organizationId);

  std::shared_ptr<runtime::HttpClient> http_;
  std::shared_ptr<runtime::PreferenceStore> preferences_;
  std::shared_ptr<runtime::SecretStore> secrets_;
  std::shared_ptr<app::UrlLauncher> urlLauncher_;
  Options options_;
  sigc::signal<void()> changed_;

  std::optional<std::string> compiledBackendUrl_;
  std::optional<std::string> backendUrlOverride_;
  bool isInitialized_ = false;
  bool isLoading_ = false;
  std::optional<std::string> errorMessage_;
  SignInFailure signInFailure_ = SignInFailure::none;
  std::optional<std::string> accessToken_;
  std::optional<std::string> refreshToken_;
  std::optional<AuthenticatedUser> user_;
  std::vector<UserOrganization> organizations_;
  std::vector<UserProject> projects_;
  std::optional<std::string> selectedOrganizationId_;
  std::optional<runtime::SharedTask<void>> tokenRefreshInFlight_;
  // Which refresh `tokenRefreshInFlight_` is, so only its own starter clears it.
  std::uint64_t tokenRefreshInFlightId_ = 0;
  std::uint64_t tokenRefreshCount_ = 0;
  // Advanced by every sign-out: work begun for an earlier session may not store anything.
  std::uint64_t sessionGeneration_ = 0;
  // Token writes and the sign-out's removals never interleave in the stores.
  runtime::AsyncMutex tokenStoreLock_;
  std::vector<SignOutStep> signOutSteps_;
  // A step's own backend call may end the session again; the steps then do not run twice.
  bool signOutStepsRunning_ = false;
};

}  // namespace lumora::session
