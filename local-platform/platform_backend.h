#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/task.h"

namespace lumora::localplatform {

// A JWT as the backend issues it (HS256 over a key made for this process); the client never
// checks the signature, the backend does.
std::string makeSignedJwt(const runtime::Json& claims);

// The platform on a loopback port: the backend's JSON API and the identity provider, on one
// server. Both speak the wire format of the real peers: the identity provider redirects the
// browser with a code, checks the PKCE verifier and the redirect URI at its token endpoint,
// issues JWTs with "exp" and rotates refresh tokens; the backend accepts only bearer tokens
// it issued and that have not expired or been revoked.
//
// State lives in plain structs that the local platform and tests set up and inspect. Other
// endpoints join with `addRoute` (paths may hold "{name}" segments).
class PlatformBackend {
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
    // The registered loopback redirect: http://127.0.0.1 on any port, this path.
    std::string redirectPath = "/auth/callback";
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
    // A sign-in page with a form comes between the authorize request and the redirect back;
    // without it the user counts as signed in at once (as with a remembered browser session).
    bool signInPage = false;
    std::string accountUsername = "ada";
    std::string accountPassword;
    int failedSignIns = 0;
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
    // Where a registered computer is reached from a browser ("http://127.0.0.1:PORT"); empty
    // names a host of its own under the platform's development domain.
    std::string publicOrigin;
    // Told of every registration, e.g. so a gateway lets the computer's tunnel in.
    std::function<void(const std::string& id, const std::string& agentToken)> onRegistered;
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

  // Listens on 127.0.0.1:`port`; 0 picks a free port.
  explicit PlatformBackend(std::uint16_t port = 0);
  PlatformBackend(const PlatformBackend&) = delete;
  PlatformBackend& operator=(const PlatformBackend&) = delete;
  ~PlatformBackend();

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
  // Keeps every request and heartbeat for inspection; a platform that runs for days turns
  // it off so nothing grows without bound.
  bool record = true;
  // Answers what no route matched (pages of the homepage, say); nothing means 404.
  std::function<std::optional<runtime::HttpServerResponse>(const runtime::HttpServerRequest&)> unmatched;

  // A realistic account: one user, two organizations with projects, one workspace.
  void seedDefaultAccount();

  // Tokens as a sign-in would issue them, for tests that start from a stored session.
  IssuedTokens issueOidcTokens();
  // A platform-issued session token, as the bootstrap exchange gives it.
  std::string issuePlatformToken();
  // Every bearer token issued so far stops working (answers 401).
  void revokeBearerTokens();

  // What must survive a restart: refresh tokens, live bearer tokens and the registered
  // computers. `onStateChanged` is called whenever any of it changes.
  runtime::Json exportState() const;
  // Takes back what `exportState` gave; throws runtime::JsonReadError for malformed state.
  void importState(const runtime::Json& state);
  std::function<void()> onStateChanged;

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

  static runtime::Task<runtime::HttpServerResponse> dispatch(PlatformBackend* self, runtime::HttpServerRequest request);
  runtime::HttpServerResponse answer(const runtime::HttpServerRequest& request);
  void installRoutes();

  // The bearer token's problem, or nothing when it may pass.
  std::optional<runtime::HttpServerResponse> checkBearer(const runtime::HttpServerRequest& request) const;
  std::string issueJwt(runtime::Json claims);
  runtime::Json tokenResponse(bool platformSession);

  runtime::HttpServerResponse authorize(const runtime::HttpServerRequest& request);
  runtime::HttpServerResponse signIn(const runtime::HttpServerRequest& request);
  // Checks an authorize request's parameters; a refusal page when they do not pass.
  std::optional<runtime::HttpServerResponse> refuseAuthorization(const runtime::FormFields& query) const;
  runtime::HttpServerResponse redirectWithCode(const runtime::FormFields& query);
  void stateChanged() const;
  runtime::HttpServerResponse token(const runtime::HttpServerRequest& request);

  std::vector<Route> routes_;
  std::map<std::string, std::vector<std::pair<std::vector<std::string>, Override>>> overrides_;
  std::map<std::string, AuthorizationCode> codes_;
  std::map<std::string, Bearer> bearers_;
  std::map<std::string, bool> refreshTokens_;            // token -> still valid
  std::map<std::string, std::string> establishTickets_;  // single-use ticket -> return URL
  std::uint64_t serial_ = 0;
  // Last member: destroyed first, so no handler outlives the state it reads.
  std::unique_ptr<runtime::HttpServer> server_;
};

}  // namespace lumora::localplatform
