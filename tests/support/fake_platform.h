#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/url_launcher.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "session/auth_session_service.h"
#include "support/temp_dir.h"

namespace lumora::test {

// A JWT as the stand-in issues it (HS256 over a test key); the client never checks the
// signature, the stand-in does.
std::string makeTestJwt(const runtime::Json& claims);

// The platform on a loopback port: the backend's JSON API and the identity provider, on one
// server. Both speak the wire format of the real peers: the identity provider redirects the
// browser with a code, checks the PKCE verifier and the redirect URI at its token endpoint,
// issues JWTs with "exp" and rotates refresh tokens; the backend accepts only bearer tokens
// it issued and that have not expired or been revoked.
//
// State lives in plain structs that tests set up and inspect. Later subsystems add their
// endpoints with `addRoute` (paths may hold "{name}" segments).
class FakePlatform {
 public:
  using Clock = std::chrono::system_clock;
  using Params = std::map<std::string, std::string>;
  using Handler = std::function<runtime::HttpServerResponse(const runtime::HttpServerRequest&, const Params&)>;
  // Returns a response to answer instead of the route, or nothing to let the route answer.
  using Override = std::function<std::optional<runtime::HttpServerResponse>(const runtime::HttpServerRequest&)>;

  // What the browser is sent back with from the authorize endpoint.
  enum class CallbackMode { normal, wrongState, missingCode };

  struct IdentityProvider {
    std::string clientId = "lumora-toolbox-native";
    std::string scope = "openid profile email offline_access";
    // Sent as the configuration's "logoutUrl"; empty sends "". Keeps a query of its own.
    bool sendLogoutUrl = true;
    // Which fields token responses carry.
    bool sendIdToken = true;
    bool sendAccessToken = true;
    bool sendCamelCaseAccessTokenOnly = false;
    bool sendRefreshToken = true;
    std::chrono::seconds tokenLifetime{3600};
    // Last say over the claims of every issued token ("exp" as text, no "exp", ...).
    std::function<void(runtime::Json& claims)> editClaims;
    CallbackMode callbackMode = CallbackMode::normal;
    // Answers of the token endpoint wait this long (to hold refreshes in flight).
    std::chrono::milliseconds tokenDelay{0};

    // What the identity provider saw.
    std::vector<runtime::FormFields> authorizeQueries;
    std::vector<runtime::FormFields> tokenForms;
    std::vector<runtime::FormFields> endSessionQueries;
    int authorizationCodeGrants = 0;
    int refreshGrants = 0;
  };

  struct Account {
    runtime::Json user;
    std::vector<runtime::Json> organizations;
    // Projects by organization id; an id missing here answers 404.
    std::map<std::string, std::vector<runtime::Json>> projects;
    std::vector<runtime::Json> workspaces;
    // Clone payloads by project id; a project missing here answers 404.
    std::map<std::string, runtime::Json> cloneRepositories;
  };

  struct Computers {
    std::vector<runtime::Json> registrations;  // request bodies, in order
    std::vector<std::string> registrationOrganizations;
    std::map<std::string, bool> remoteDevEnabled;    // by computer id; unknown ids answer 404
    std::map<std::string, std::string> agentTokens;  // by computer id, as handed out
    // Heartbeats with a known computer and its token: the body plus "computerId".
    std::vector<runtime::Json> heartbeats;
    int nextId = 1;
  };

  struct WorkspaceBootstrap {
    // One-time tokens the exchange accepts; each is used up by a successful exchange.
    std::vector<std::string> validTokens;
    std::vector<runtime::Json> exchanges;  // request bodies
  };

  struct RemoteDevelopment {
    std::vector<std::string> returnUrls;
    bool sendEstablishUrl = true;
  };

  // The platform's GitLab as the backend describes it, and the tokens it hands out for it.
  struct Gitlab {
    // Sent by "/auth/gitlab/config"; an empty web origin answers 404.
    std::string webOrigin;
    std::string apiBaseUrl;
    // What "/my/gitlab-tokens/ensure-native-app" answers with: the token is handed out when
    // the client says it has none, or always with `alwaysHandOutToken`.
    std::string token = "glpat-native-0123456789";
    std::string patName = "lumora-native-app";
    bool alwaysHandOutToken = false;
    std::vector<runtime::Json> ensureRequests;  // request bodies

    // GitLab's REST API under "/api/v4" of this server (point `apiBaseUrl` there): the
    // tokens it knows, each with an expiry (ISO 8601) or none. Unknown, revoked and expired
    // tokens answer 401.
    struct ApiToken {
      std::optional<std::string> expiresAt;
      bool revoked = false;
    };
    std::map<std::string, ApiToken> apiTokens;
    // False: "personal_access_tokens/self" answers 404, as older servers do.
    bool selfEndpoint = true;
  };

  struct RecordedRequest {
    std::string method;
    std::string path;
    runtime::FormFields query;
    std::optional<std::string> authorization;
    std::string body;
  };

  struct IssuedTokens {
    std::string accessToken;
    std::string idToken;
    std::string refreshToken;
  };

  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  ~FakePlatform();

  // The backend base URL, without a trailing slash.
  std::string baseUrl() const;
  std::string authorizeUrl() const { return baseUrl() + "/application/o/authorize/"; }
  std::string tokenUrl() const { return baseUrl() + "/application/o/token/"; }
  std::string endSessionUrl() const { return baseUrl() + "/application/o/lumora/end-session/"; }

  IdentityProvider identity;
  Account account;
  Computers computers;
  WorkspaceBootstrap bootstrap;
  RemoteDevelopment remoteDevelopment;
  Gitlab gitlab;
  std::vector<RecordedRequest> requests;

  // A realistic account: one user, two organizations with projects, one workspace.
  void seedDefaultAccount();

  // Tokens as a sign-in would issue them, for tests that start from a stored session.
  IssuedTokens issueOidcTokens();
  // A platform-issued session token, as the bootstrap exchange gives it.
  std::string issuePlatformToken();
  // Every bearer token issued so far stops working (answers 401).
  void revokeBearerTokens();

  // Requests that reached METHOD PATH (exact path).
  int count(const std::string& method, const std::string& path) const;

  void addRoute(std::string method, std::string pathPattern, Handler handler);
  // Answers METHOD PATTERN from `override` while it returns a response.
  void overrideRoute(std::string method, std::string pathPattern, Override override);

  runtime::HttpServer& server() { return *server_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct AuthorizationCode {
    std::string clientId;
    std::string redirectUri;
    std::string challenge;
  };
  struct Bearer {
    Clock::time_point expiry;
  };

  static runtime::Task<runtime::HttpServerResponse> dispatch(FakePlatform* self, runtime::HttpServerRequest request);
  runtime::HttpServerResponse answer(const runtime::HttpServerRequest& request);
  void installRoutes();

  // The bearer token's problem, or nothing when it may pass.
  std::optional<runtime::HttpServerResponse> checkBearer(const runtime::HttpServerRequest& request) const;
  std::string issueJwt(runtime::Json claims);
  runtime::Json tokenResponse(bool platformSession);

  runtime::HttpServerResponse authorize(const runtime::HttpServerRequest& request);
  runtime::HttpServerResponse token(const runtime::HttpServerRequest& request);

  std::vector<Route> routes_;
  std::map<std::string, std::vector<std::pair<std::vector<std::string>, Override>>> overrides_;
  std::map<std::string, AuthorizationCode> codes_;
  std::map<std::string, Bearer> bearers_;
  std::map<std::string, bool> refreshTokens_;  // token -> still valid
  std::uint64_t serial_ = 0;
  // Last member: destroyed first, so no handler outlives the state it reads.
  std::unique_ptr<runtime::HttpServer> server_;
};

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
