/*
 * Runs the HTTP server that lists a user's projects, starts and stops code-servers for them and
 * proxies browser traffic to the running ones. A request goes through serve(), which turns
 * failures into a 500, to route(), which checks host, origin and key before it picks a handler.
 * The handlers combine three sources: the local snapshot, the signed-in session and the
 * configuration fetched from the backend. Starting follows a fixed order of server, gateway
 * configuration and tunnel, and the enabled_ and workspaceStarted_ flags record how far the
 * lifecycle has come. Much of the work is done in coroutines, so values needed after a suspension
 * are kept in their frames.
 */
#include "remote/workspace_agent_service.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/workspace_context_service.h"
#include "l10n/app_localizations.h"
#include "net/connection_error.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_security.h"
#include "runtime/app_logger.h"
#include "runtime/async_file.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/http_types.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "tools/project_tool_requirements.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_project_gitlab_urls.h"

namespace lumora::remote {

namespace fs = std::filesystem;

namespace {

// 1,048,576 bytes, the limit handed to readAll() for the bodies of the start and stop routes.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// A variable that is set but empty counts as unset. With neither of the two, the process's current
// directory stands in.
std::string homeDirectory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return fs::current_path().string();
}

// A missing key, a value of another type and a non-object all come back as an empty string, so
// callers need to test only empty(). Trimming makes a blank value count as missing too.
std::string textOf(const runtime::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? runtime::trim(it->get<std::string>()) : std::string();
}

// Takes JSON integers only: 8080 is accepted, while 8080.0 and "8080" give nothing.
std::optional<int> integerOf(const runtime::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// GLib returns null for a malformed escape or for "%00", and the text is then used as written.
// Decoding happens after the route was matched, so the result can hold characters the route
// excluded: "a%2Fb" becomes "a/b".
std::string unescape(std::string_view text) {
  gchar* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (decoded == nullptr) return std::string(text);
  std::string result = decoded;
  g_free(decoded);
  return result;
}

struct SplitTarget {
  std::string path;
  std::optional<std::string> query;
};

// "/a?b=1" splits into "/a" and "b=1". A target without a question mark has no query, while "/a?"
// has an empty one; route() relies on that difference when it rebuilds the address of a project
// root.
SplitTarget splitTarget(const std::string& target) {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return {target, std::nullopt};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// The first pair with this name wins. A request without a query and a query without the name both
// give nothing.
std::optional<std::string> queryParameter(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  for (const auto& [key, value] : runtime::decodeForm(*query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The request's language: its "lang" parameter, else its Accept-Language, else German.
std::string requestLanguage(const net::RequestHead& request, const std::optional<std::string>& query) {
  // A "lang" value that overviewLanguageCode() does not accept is passed over, and the header is
  // asked instead.
  if (auto code = overviewLanguageCode(queryParameter(query, "lang"))) return *code;
  const auto header = request.headers.get("Accept-Language");
  return resolveOverviewLanguageFromAcceptLanguage(header ? std::optional<std::string_view>(*header) : std::nullopt);
}

// Callers keep this reference across suspensions (startProject() and cloneForAgent() do), so it
// must refer to an object that outlives their coroutines.
const l10n::AppLocalizations& messagesFor(const std::string& language) {
  return l10n::AppLocalizations::of(l10n::languageFromCode(language).value_or(l10n::Language::de));
}

// The answers depend on the key, the language and the current state of the editors, so none may be
// stored by a cache. An empty content type leaves the header out, which redirect() uses for its
// bodiless answers.
net::ResponseHead head(int status, std::string_view contentType) {
  net::ResponseHead response;
  response.status = status;
  if (!contentType.empty()) response.headers.set("Content-Type", std::string(contentType));
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// The coroutine behind the helpers below. Its parameters are taken by value, so the exchange, the
// head and the body live in its frame until the answer has been sent.
runtime::Task<void> respondWith(net::ServerExchange exchange, net::ResponseHead response, std::string body) {
  co_await exchange.respond(std::move(response), std::move(body));
}

// Plain functions around one coroutine: the texts become the coroutine's own strings here,
// never temporaries of the caller's co_await (which g++ 12 may destroy twice).
runtime::Task<void> answer(net::ServerExchange exchange, int status, std::string_view body,
                           std::string_view contentType = "text/plain; charset=utf-8") {
  return respondWith(std::move(exchange), head(status, contentType), std::string(body));
}

// The document is serialised before the coroutine begins, so the reference has to be valid for
// this call only, not until the answer is out.
runtime::Task<void> answerJson(net::ServerExchange exchange, int status, const runtime::Json& json) {
  return respondWith(std::move(exchange), head(status, "application/json"), json.dump());
}

// The page's buttons start and stop editors: no other site may frame it.
runtime::Task<void> answerOverviewPage(net::ServerExchange exchange, std::string_view html) {
  auto response = head(200, "text/html; charset=utf-8");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  return respondWith(std::move(exchange), std::move(response), std::string(html));
}

// The location is sent as given, so a caller has to pass one that stays on this site. route()
// passes "/" or an address that begins with "/project/".
runtime::Task<void> redirect(net::ServerExchange exchange, int status, std::string_view location) {
  auto response = head(status, "");
  response.headers.set("Location", std::string(location));
  return respondWith(std::move(exchange), std::move(response), std::string());
}

// Walks the tree until the first directory named ".git"; a plain file of that name, as linked
// worktrees have, does not count. An error on opening or advancing ends the walk with false. A
// tree without a checkout is walked to its end, so the call can be slow on large folders.
bool hasGitDirectoryBelow(const std::string& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == ".git" && it->is_directory(error)) return true;
  }
  return false;
}

// Replaces the first tilde only: "~/a" with the home "/h" becomes "/h/a". The result is not
// normalised here; findLocalProject() does that before it compares the path with the workspace
// root.
std::string tildeExpanded(const std::string& path) {
  const auto home = homeDirectory();
  if (path.rfind("~/", 0) == 0) return home + "/" + path.substr(2);
  if (path == "~") return home;
  if (auto tilde = path.find('~'); tilde != std::string::npos) {
    return path.substr(0, tilde) + home + path.substr(tilde + 1);
  }
  return path;
}

// Written in two languages because it is sent before the request's language is worked out. It
// contains nothing from the request, so nothing in it needs escaping.
std::string unauthorizedPage() {
  return "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Lumora Toolbox</title></head><body>"
         "<h1>Zugriff nur mit Schl&uuml;ssel</h1>"
         "<p>Diese Remote-Entwicklung ist im lokalen Netz nur &uuml;ber den Link erreichbar, den die Lumora Toolbox "
         "&ouml;ffnet: Remote-Entwicklung &rarr; &bdquo;Startseite &ouml;ffnen&ldquo;. Auf der Kommandozeile zeigt "
         "<code>kestrix-cli agent --print-url</code> ihn an.</p>"
         "<p lang=\"en\">Open this page through the link the Lumora Toolbox opens (Remote development &rarr; Open "
         "start "
         "page), or from <code>kestrix-cli agent --print-url</code>.</p></body></html>";
}

}  // namespace

namespace {

// Puts the narrow tunnel interface of the agent over the real tunnel service. It shares ownership,
// so the service lives at least as long as the adapter, and the pointer must not be null because
// the methods dereference it directly.
class TunnelAdapter final : public WorkspaceAgentTunnel {
 public:
  explicit TunnelAdapter(std::shared_ptr<RemoteDevelopmentTunnelService> tunnel) : tunnel_(std::move(tunnel)) {}
  bool isConnected() const override {
    // Any state but connected reads as false. startIfNeeded() then goes through its
    // synchronisation again, and the two runsFor methods keep ensureTunnel() from starting a
    // running tunnel a second time.
    return tunnel_->connectionState() == RemoteDevelopmentTunnelConnectionState::connected;
  }
  bool runsForWorkspace(const std::string& workspaceId) const override {
    return tunnel_->isRunningForWorkspace(workspaceId);
  }
  bool runsForComputer(const std::string& computerId) const override {
    return tunnel_->isRunningForComputer(computerId);
  }
  void startForWorkspace(std::string gatewayBaseUrl, std::string workspaceId, std::string agentToken) override {
    // The order of arguments changes here: the interface takes the gateway address first, the
    // service takes the token first. All three are strings, so a mix-up would compile.
    tunnel_->startForWorkspace(std::move(agentToken), std::move(gatewayBaseUrl), std::move(workspaceId));
  }
  void startForComputer(std::string gatewayBaseUrl, DeveloperComputerRegistration registration) override {
    tunnel_->start(std::move(gatewayBaseUrl),
                   RemoteDevelopmentTunnelIdentity::computer(registration.id, registration.agentToken));
  }
  void stop() override { tunnel_->stop(); }

 private:
  std::shared_ptr<RemoteDevelopmentTunnelService> tunnel_;
};

}  // namespace

std::shared_ptr<WorkspaceAgentTunnel> agentTunnelOver(std::shared_ptr<RemoteDevelopmentTunnelService> tunnel) {
  return std::make_shared<TunnelAdapter>(std::move(tunnel));
}

// The tests go from cheap to expensive: the path, then the repository flags already loaded, then a
// walk through the folder. A blank path, a missing folder and a path that is no directory all mean
// that a clone is needed.
bool projectNeedsClone(const workspace::WorkspaceProject& project) {
  const auto path = runtime::trim(project.path);
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return true;
  if (std::any_of(project.repositories.begin(), project.repositories.end(),
                  [](const workspace::WorkspaceRepository& repository) { return repository.isGitRepository; })) {
    return false;
  }
  // The snapshot calls an empty folder needsBootstrap, not needsClone: a folder holding no
  // checkout at all (made by hand, or by a start whose clone was refused) still needs one.
  return !hasGitDirectoryBelow(path);
}

WorkspaceAgentService::WorkspaceAgentService(WorkspaceAgentServices services, WorkspaceAgentOptions options)
    : services_(std::move(services)), options_(std::move(options)) {
  // A test brought along in the options is kept. The default fills an empty one, so route() can
  // call it without looking first.
  if (!options_.isLoopbackPeer) {
    options_.isLoopbackPeer = [](const std::string& address) { return remote::isLoopbackPeer(address); };
  }
}

WorkspaceAgentService::~WorkspaceAgentService() { dispose(); }

// While a server exists, its own port counts and not the configured one. With 0 configured, the
// usual way to ask for any free port, only the server knows the number that allowedHosts() must
// accept.
int WorkspaceAgentService::port() const { return server_ ? server_->port() : options_.port; }

// Turns both a missing accessor and one that throws into null, so callers need a single test. The
// pointer is borrowed and must not be deleted.
session::AuthSessionService* WorkspaceAgentService::session() const {
  if (!services_.session) return nullptr;
  try {
    return &services_.session();
  } catch (...) {
    return nullptr;
  }
}

workspace::DeveloperWorkspaceService* WorkspaceAgentService::workspaceService() const {
  return services_.workspace ? services_.workspace() : nullptr;
}

// The snapshot's root comes first, then the workspace service's, then a folder in the home
// directory. findLocalProject() uses the result as the boundary for configured project folders, so
// a change here changes which folders it accepts.
std::string WorkspaceAgentService::workspaceRoot() const {
  if (snapshot_ && !snapshot_->workspaceRoot.empty()) return snapshot_->workspaceRoot;
  if (auto* workspace = workspaceService()) return workspace->workspaceRoot();
  return homeDirectory() + "/workspace";
}

void WorkspaceAgentService::updateLocalSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot) {
  // Copied before the move below, which would leave no projects to copy. Both members are set
  // together so that project lookups and tool checks work from the same state.
  localProjects_ = snapshot.projects;
  snapshot_ = std::move(snapshot);
}

// Replaces the list alone and leaves snapshot_ as it was. The next updateLocalSnapshot()
// overwrites this list again.
void WorkspaceAgentService::updateLocalProjects(std::vector<workspace::WorkspaceProject> projects) {
  localProjects_ = std::move(projects);
}

// The context is loaded once and then kept, so a later change at its source is not noticed by this
// object. Without a context service a default one is cached. Callers get a copy, which they may
// hold across suspensions.
runtime::Task<app::WorkspaceContext> WorkspaceAgentService::loadContext() {
  if (!context_) {
    if (services_.context) {
      context_ = co_await services_.context->load();
    } else {
      context_ = app::WorkspaceContext{};
    }
  }
  co_return *context_;
}

// ---- Server -------------------------------------------------------------------------------

void WorkspaceAgentService::startServer(bool workspaceHeartbeat) {
  // A second call keeps the running server with the address it was bound to. A changed address
  // therefore needs dispose() first, as in restartForNetworkAccessChange().
  if (!server_) {
    net::ServerOptions serverOptions;
    serverOptions.address = services_.settings->bindAddress();
    serverOptions.port = static_cast<std::uint16_t>(options_.port);
    // The service owns the server, so a strong pointer in the handler would form a cycle that
    // keeps both alive. The weak one works only if the service itself is held by a shared_ptr;
    // otherwise each request would get the 503 below.
    std::weak_ptr<WorkspaceAgentService> weak = weak_from_this();
    server_ = std::make_unique<net::Server>(serverOptions, [weak](net::ServerExchange exchange) -> runtime::Task<void> {
      auto self = weak.lock();
      // The handler is a plain function that returns another function's task, so no coroutine
      // frame depends on its capture. From here on serve() holds the strong pointer until the
      // request is done.
      if (!self) return answer(std::move(exchange), 503, "");
      return serve(std::move(self), std::move(exchange));
    });
    runtime::AppLogger::info("[WorkspaceAgent] listening on " + serverOptions.address + ":" +
                             std::to_string(server_->port()));
  }
  if (workspaceHeartbeat) {
    // The loop gets a scope of its own, separate from work_, so that dispose() can end it while
    // the service lives on and is perhaps started again.
    heartbeat_ = std::make_unique<runtime::TaskScope>();
    std::weak_ptr<WorkspaceAgentService> weak = weak_from_this();
    const auto period = options_.heartbeatPeriod;
    auto* cancellable = heartbeat_->cancellable();
    // The loop's values are passed as arguments and not captured: a coroutine lambda reads its
    // captures from the lambda object, and this temporary is gone once the statement ends.
    heartbeat_->spawn([](std::weak_ptr<WorkspaceAgentService> weak, std::chrono::milliseconds period,
                         GCancellable* cancellable) -> runtime::Task<void> {
      while (true) {
        // The strong pointer is released at the end of this block, before the sleep. Held across
        // the sleep, it would keep the service alive for as long as the loop runs. The first beat
        // goes out at once, not after one period.
        if (auto self = weak.lock()) {
          // A beat still running when the next one is due is not waited for.
          self->work_.spawn(self->sendWorkspaceHeartbeat());
        }
        // The wait is tied to the scope's cancellable, so ending the heartbeat does not have to
        // wait for the rest of the period.
        co_await runtime::sleepFor(period, cancellable);
      }
    }(weak, period, cancellable));
  }
}

// Resetting an empty pointer does nothing, so both stopLocalRemoteDevelopment() and the destructor
// may call this. The enabled_ flag is left alone: restartForNetworkAccessChange() reads it after
// this call to decide whether to build a new server.
void WorkspaceAgentService::dispose() {
  heartbeat_.reset();
  server_.reset();
}

// Takes the service as a shared_ptr parameter, so the coroutine's frame keeps it alive for the
// whole request even when its last outside owner lets go in the meantime.
runtime::Task<void> WorkspaceAgentService::serve(std::shared_ptr<WorkspaceAgentService> self,
                                                 net::ServerExchange exchange) {
  // route() consumes its exchange, but after a failure one is still needed to ask whether a head
  // was sent and to answer. The copy has to be taken before the move.
  auto forErrors = exchange;
  std::string failure;
  try {
    co_await self->route(std::move(exchange));
  } catch (const runtime::CancelledError&) {
    throw;
  } catch (const net::ConnectionError&) {
    // A broken request body or connection: the server answers 400 or ends the connection.
    throw;
  } catch (const std::exception& error) {
    runtime::AppLogger::error("[WorkspaceAgent] request failed", std::current_exception());
    // A handler of a caught exception may not contain co_await, so the message is carried out of
    // it and the answer is sent below.
    failure = error.what();
  }
  if (failure.empty()) co_return;
  // After a head has gone out, for instance in the middle of a proxied reply, a second one would
  // end up inside the body. An error while sending the 500 itself is dropped, because there is no
  // further way to tell the client.
  if (!forErrors.headSent()) {
    try {
      co_await answer(std::move(forErrors), 500, std::move(failure));
    } catch (...) {
    }
  }
}

// ---- Who may ask ----------------------------------------------------------------------------

AllowedHosts WorkspaceAgentService::allowedHosts() const {
  // route() has this list built anew for each request, so changed settings and the real port of a
  // restarted server take effect without any step to refresh it.
  const int agentPort = port();
  AllowedHosts hosts;
  static constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};
  for (const auto host : kLoopbackHosts) hosts.add(host, agentPort);
  const auto access = services_.settings->networkAccess();
  if (access == RemoteDevelopmentNetworkAccess::allInterfaces) {
    // The interfaces are read again for each request in this mode. An address gained after the
    // start, for instance on joining another network, is therefore accepted at once, at the price
    // of one walk through the interface list.
    for (const auto& host : localHostNamesAndAddresses()) hosts.add(host, agentPort);
  }
  if (access == RemoteDevelopmentNetworkAccess::cloud) {
    // Through the gateway the browser names the public host (default port).
    if (auto host = services_.settings->cloudPublicHostname()) hosts.addAuthority(*host);
    if (auto overview = services_.settings->cloudOverviewUrl()) {
      if (auto authority = urlAuthority(*overview)) hosts.addAuthority(*authority);
    }
  }
  // Added whatever the access mode is: browserOverviewUrl() hands out the overview address, and a
  // browser that opens it has to pass the host check.
  if (auto authority = services_.settings->overviewAuthority()) hosts.addAuthority(*authority);
  return hosts;
}

// The key is taken from memory, else from the secret store, else made here. Without a store it
// lasts as long as this object, so links and cookies from an earlier run no longer match.
runtime::Task<std::string> WorkspaceAgentService::accessKey() {
  if (accessKey_) co_return *accessKey_;
  std::optional<std::string> stored;
  if (services_.secrets) {
    std::string key = kAccessKeySecret;
    stored = co_await services_.secrets->read(std::move(key));
  }
  // A stored value of fewer than 32 characters is replaced. A new key is 32 random bytes, which
  // base64url writes in at least 43 characters, so it passes this test when it is read back.
  if (!stored || stored->size() < 32) {
    stored = runtime::base64UrlEncode(runtime::randomBytes(32));
    if (services_.secrets) {
      std::string key = kAccessKeySecret;
      std::string value = *stored;
      co_await services_.secrets->write(std::move(key), std::move(value));
    }
  }
  // Set after the write, so a write that throws does not leave a key in memory that the store does
  // not hold.
  accessKey_ = stored;
  co_return *stored;
}

runtime::Task<std::string> WorkspaceAgentService::browserOverviewUrl() {
  auto url = services_.settings->overviewUrl();
  // The other modes do not ask for a key, so the link is returned without one and no key is
  // created for it.
  if (services_.settings->networkAccess() != RemoteDevelopmentNetworkAccess::allInterfaces) co_return url;
  const auto key = co_await accessKey();
  // ".../" becomes ".../?key=K", and ".../?lang=en" becomes ".../?lang=en&key=K". The characters
  // of a generated key need no escaping in a query.
  co_return url + (url.find('?') == std::string::npos ? "?" : "&") + "key=" + key;
}

// ---- Routing ------------------------------------------------------------------------------

runtime::Task<void> WorkspaceAgentService::route(net::ServerExchange exchange) {
  // This refers to the request inside the exchange, so it must not be used once the exchange has
  // been moved into an answer. That is why the branches below return right after answering, and
  // why the path and the query are copied.
  const auto& request = exchange.request();
  const auto target = splitTarget(request.target);
  const std::string path = target.path;
  const std::optional<std::string> query = target.query;
  std::string method = request.method;
  // Lets "get" match "GET". The ASCII function does not depend on the locale, as toupper() would.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return g_ascii_toupper(c); });

  // Before anything else: a page on another site must not reach the agent through the
  // user's browser, by a rebound DNS name or by a cross-site request.
  const auto allowed = allowedHosts();
  const auto hostHeader = request.headers.get("Host");
  // A request without a Host header is refused like one that names a foreign host. Loopback peers
  // are not exempt, because a page in the user's own browser connects from this machine as well.
  if (!hostHeader || !allowed.contains(*hostHeader)) {
    co_await answer(std::move(exchange), 421, "Unbekannter Host.");
    co_return;
  }
  const bool upgrade = request.headers.contains("Upgrade");
  // A WebSocket handshake is a GET, so upgrades have to be named here or they would skip the
  // origin check. A request without an Origin goes on: command-line clients send none, whereas
  // browsers add it to cross-site POSTs and to WebSocket handshakes.
  if (upgrade || (method != "GET" && method != "HEAD")) {
    if (auto origin = request.headers.get("Origin")) {
      if (!allowed.containsOrigin(*origin)) {
        co_await answer(std::move(exchange), 403, "Fremde Herkunft.");
        co_return;
      }
    }
  }
  if (services_.settings->networkAccess() == RemoteDevelopmentNetworkAccess::allInterfaces) {
    const bool loopback = options_.isLoopbackPeer(exchange.remoteAddress());
    const auto key = co_await accessKey();
    if (auto offered = queryParameter(query, "key")) {
      // The key leaves the address bar at once, whoever opened it; the cookie carries it from
      // here on. A wrong key from a neighbour is refused below.
      const bool matches = keysMatch(*offered, key);
      // A loopback peer with a wrong key is redirected too, but gets no cookie; it passes the
      // check below without one. A neighbour with a wrong key in the address can still get in by a
      // valid cookie.
      if (matches || loopback) {
        std::string rest;
        const auto fields = runtime::decodeForm(query.value_or(""));
        // Rebuilds the query without the key: "/?key=K&lang=en" leads to "/?lang=en", and
        // "/?key=K" to "/". If the key stayed in, the next request would be redirected again,
        // without end.
        for (const auto& field : fields) {
          if (field.first == "key") continue;
          rest += (rest.empty() ? "" : "&") + runtime::encodeForm({field});
        }
        auto response = head(302, "");
        response.headers.set("Location", sameSitePath(path) + (rest.empty() ? "" : "?" + rest));
        if (matches) {
          // HttpOnly keeps the key from scripts in the pages, SameSite=Strict keeps it out of
          // requests that other sites cause, and the path "/" makes it cover the overview and the
          // proxied editors alike. Without an expiry the cookie lasts for the browser session.
          response.headers.set("Set-Cookie",
                               std::string(kAgentKeyCookie) + "=" + key + "; Path=/; HttpOnly; SameSite=Strict");
        }
        co_await exchange.respond(std::move(response), std::string());
        co_return;
      }
    }
    const auto cookies = request.headers.get("Cookie");
    const auto held = cookies ? cookieValue(*cookies, kAgentKeyCookie) : std::nullopt;
    // Peers on this machine need no key. For others a missing cookie and a wrong one are treated
    // the same, and the page tells them where to find the link.
    if (!loopback && (!held || !keysMatch(*held, key))) {
      co_await answer(std::move(exchange), 401, unauthorizedPage(), "text/html; charset=utf-8");
      co_return;
    }
  }

  // Only codes that overviewLanguageCode() maps to themselves count as a language address. Any
  // other two-letter path goes on to the routes below.
  if (const auto code = languagePathCode(path); method == "GET" && code && overviewLanguageCode(*code) == *code) {
    co_await redirect(std::move(exchange), 301, "/");
    co_return;
  }
  if (method == "GET" && (path == "/" || path.empty())) {
    const auto language = requestLanguage(request, query);
    auto config = co_await fetchWorkspaceConfig();
    // One fetch serves both parts of the page. overviewProjectsWith() consumes its argument, so it
    // gets a copy, while the original supplies the names and pictures of the heading.
    auto forList = config;
    auto projects = co_await overviewProjectsWith(std::move(forList));
    const auto html = buildWorkspaceAgentOverviewHtml(overviewContext(config), g_get_host_name(), language, projects);
    co_await answerOverviewPage(std::move(exchange), html);
    co_return;
  }
  // The closing slash matters for relative links: seen from "/project/a", "x.js" means
  // "/project/x.js", but seen from "/project/a/" it means "/project/a/x.js". The slug is put back
  // as written, without decoding, and the query is kept.
  if (const auto slug = projectRootSlug(path)) {
    std::string location = "/project/" + *slug + "/";
    if (query) location += "?" + *query;
    co_await redirect(std::move(exchange), 301, location);
    co_return;
  }
  // Stands behind the checks above, so in the local-network mode a probe from another machine
  // needs the key as well.
  if (method == "GET" && path == "/health") {
    const runtime::Json ok{{"ok", true}};
    co_await answerJson(std::move(exchange), 200, ok);
    co_return;
  }
  // Answered from the controller's list alone, so it needs no request to the backend and works
  // without a workspace.
  if (method == "GET" && path == "/status") {
    auto instances = runtime::Json::array();
    for (const auto& instance : services_.controller->listInstances()) instances.push_back(instance.toJson());
    const runtime::Json status{{"instances", std::move(instances)}};
    co_await answerJson(std::move(exchange), 200, status);
    co_return;
  }
  if (method == "GET" && path == "/api/overview/projects") {
    auto projects = runtime::Json::array();
    const auto overview = co_await overviewProjects();
    for (const auto& project : overview) projects.push_back(project.toJson());
    const runtime::Json list{{"projects", std::move(projects)}};
    co_await answerJson(std::move(exchange), 200, list);
    co_return;
  }
  // A request with another method on such a path is not answered here but goes on to the
  // code-server lookup.
  if (auto action = projectAction(path); method == "POST" && action) {
    auto slug = unescape(action->slug);
    if (action->start) {
      auto language = requestLanguage(request, query);
      co_await startProject(std::move(exchange), std::move(slug), std::move(language));
    } else {
      co_await stopProject(std::move(exchange), std::move(slug));
    }
    co_return;
  }
  const auto referer = request.headers.get("Referer");
  // Asked last, so the agent's own routes win over an editor that would be found for the same path
  // through the Referer.
  if (auto codeServer = codeServerRoute(path, referer ? std::string(*referer) : std::string())) {
    auto prefix = publicPrefixFor(codeServer->first.projectSlug, path);
    auto instance = codeServer->first;
    co_await proxy_.handle(std::move(instance), std::move(prefix), std::move(exchange), codeServer->second);
    co_return;
  }
  co_await answer(std::move(exchange), 404, "");
}

// Finds the running editor for a path by three rules in order: the project named in the path, the
// single running editor for a "/stable-" path, and the project named in the Referer. The second
// value is true only for the first rule, when the path itself carries the project prefix.
std::optional<std::pair<CodeServerInstance, bool>> WorkspaceAgentService::codeServerRoute(
    const std::string& path, const std::string& referer) const {
  const auto instances = services_.controller->listInstances();
  for (const auto& instance : instances) {
    if (!instance.running()) continue;
    const auto prefix = "/project/" + instance.projectSlug;
    // The slash in the second test keeps "/project/app2" from reaching the project "app".
    if (path == prefix || path.rfind(prefix + "/", 0) == 0) return std::make_pair(instance, true);
  }
  // Such a path names no project, so it can be assigned here only while exactly one editor runs.
  // With two or more, the Referer has to decide.
  if (path.rfind("/stable-", 0) == 0) {
    std::vector<CodeServerInstance> running;
    std::copy_if(instances.begin(), instances.end(), std::back_inserter(running),
                 [](const CodeServerInstance& instance) { return instance.running(); });
    if (running.size() == 1) return std::make_pair(running.front(), false);
  }
  const auto trimmedReferer = runtime::trim(referer);
  if (!trimmedReferer.empty()) {
    // The flag keeps escapes as they are, so the slug is compared as written, like the prefix
    // above. A Referer that cannot be parsed gives null and finds nothing.
    runtime::GUriPtr uri(g_uri_parse(trimmedReferer.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (uri) {
      if (const auto slug = projectSlugInPath(g_uri_get_path(uri.get()))) {
        for (const auto& instance : instances) {
          if (instance.running() && instance.projectSlug == *slug) return std::make_pair(instance, false);
        }
      }
    }
  }
  return std::nullopt;
}

// ---- Starting and stopping projects -----------------------------------------------------

runtime::Task<void> WorkspaceAgentService::startProject(net::ServerExchange exchange, std::string slug,
                                                        std::string language) {
  // The steps go from cheap refusals to lasting effects: check the slug, find the project, check
  // its tools, then create the folder, clone, start the editor and report it. A refusal on the way
  // is answered with 400 or 409, and no editor is started.
  const auto& messages = messagesFor(language);
  // The slug has been decoded by now, so "%2e%2e" arrives as ".." and is refused before it can
  // become part of a folder name.
  if (!isSafePathSegment(slug)) {
    co_await answer(std::move(exchange), 400, "Ungültiger Projektname.");
    co_return;
  }
  runtime::Json body = runtime::Json::object();
  {
    auto text = co_await exchange.readAll(kMaxRequestBody);
    // An empty or malformed body is no error: body stays an empty object, and the slug alone names
    // the project.
    if (auto parsed = runtime::tryParse(text); parsed && parsed->is_object()) body = std::move(*parsed);
  }
  auto projectId = textOf(body, "projectId");
  auto config = co_await fetchWorkspaceConfig();
  std::optional<runtime::Json> entry;
  // On this non-const document operator[] adds a null for a missing key, so a configuration
  // without projects simply fails the array test.
  if (config && (*config)["projects"].is_array()) {
    // The whole list is searched by id before any slug is tried. Otherwise an earlier entry with
    // the same slug would win over the exact id further down.
    for (const auto& candidate : (*config)["projects"]) {
      if (!projectId.empty() && textOf(candidate, "projectId") == projectId) {
        entry = candidate;
        break;
      }
    }
    if (!entry) {
      for (const auto& candidate : (*config)["projects"]) {
        if (textOf(candidate, "projectSlug") == slug) {
          entry = candidate;
          break;
        }
      }
    }
  }
  // The id from the body comes first, then the entry's, then the slug. A project known only as
  // "shop" is therefore started under the id "shop", the same substitute that
  // overviewProjectsWith() shows.
  if (projectId.empty()) projectId = entry && !textOf(*entry, "projectId").empty() ? textOf(*entry, "projectId") : slug;

  auto found = co_await findLocalProject(projectId, slug, entry);
  if (!found) {
    co_await answer(std::move(exchange), 409, messages.localRemoteAgentMissingProjectInfo());
    co_return;
  }
  auto project = std::move(*found);
  // Checked before the folder is created and before the clone, so a refusal for missing tools
  // leaves no empty folder behind.
  const auto missing = missingDependencyLabels(&project, services_.controller->isCodeServerInstalled());
  if (!missing.empty()) {
    std::string labels;
    for (const auto& label : missing) labels += (labels.empty() ? "" : ", ") + label;
    co_await answer(std::move(exchange), 409, messages.localRemoteAgentMissingTools(labels));
    co_return;
  }
  // Whether the project still needs its clone is read before its folder exists: an empty
  // folder made first would make it look cloned.
  const bool needsClone = projectNeedsClone(project);
  if (const auto path = runtime::trim(project.path); !path.empty()) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) runtime::AppLogger::error("[WorkspaceAgent] failed to create project directory " + path);
  }
  if (needsClone) {
    // Signing in is required for cloning only; a project that is already checked out starts
    // without a session.
    const bool authenticated = co_await ensureAuthenticatedForAgentOps();
    if (!authenticated) {
      co_await answer(std::move(exchange), 409, messages.localRemoteAgentNotAuthenticated());
      co_return;
    }
    auto forClone = project;
    auto cloneLanguage = language;
    // The message is either a translated reason or the last progress text of the clone, and
    // becomes the body of the 409.
    auto [cloned, message] = co_await cloneForAgent(std::move(forClone), std::move(cloneLanguage));
    if (!cloned) {
      co_await answer(std::move(exchange), 409, message);
      co_return;
    }
  }
  // A port in the configuration takes precedence over one in the request. With neither,
  // startLocal() is given none.
  std::optional<int> port = entry ? integerOf(*entry, "upstreamPort") : std::nullopt;
  if (!port) port = integerOf(body, "upstreamPort");
  // Named copies are moved into the call in place of temporaries inside the co_await expression,
  // for the reason given above answer(). The originals stay intact.
  auto id = projectId;
  auto localPath = project.path;
  auto forSlug = slug;
  auto repositories = project.repositories;
  auto root = workspaceRoot();
  auto instance = co_await services_.controller->startLocal(std::move(id), std::move(localPath), std::move(forSlug),
                                                            std::move(repositories), std::move(root), port);
  {
    auto reportedId = instance.projectId;
    std::string running = "running";
    // The answer waits for this report but does not depend on it: a request that fails is logged
    // in reportStatus(), and the editor that was started is still reported with 200.
    co_await reportStatus(std::move(reportedId), std::move(running));
  }
  co_await answerJson(std::move(exchange), 200, instance.toJson());
}

// Unlike a start, a stop asks neither the configuration nor the local projects: the controller is
// given the id and the slug and returns the instance, which supplies the id for the report.
runtime::Task<void> WorkspaceAgentService::stopProject(net::ServerExchange exchange, std::string slug) {
  runtime::Json body = runtime::Json::object();
  {
    auto text = co_await exchange.readAll(kMaxRequestBody);
    if (auto parsed = runtime::tryParse(text); parsed && parsed->is_object()) body = std::move(*parsed);
  }
  const auto projectId = textOf(body, "projectId");
  // An id that was left out is passed as nothing, not as an empty string, so it cannot be mistaken
  // for a real id.
  std::optional<std::string> id;
  if (!projectId.empty()) id = projectId;
  auto instance = co_await services_.controller->stopLocal(std::move(id), std::move(slug));
  {
    auto reportedId = instance.projectId;
    std::string stopped = "stopped";
    co_await reportStatus(std::move(reportedId), std::move(stopped));
  }
  co_await answerJson(std::move(exchange), 200, instance.toJson());
}

// Tries the known projects, then the list after a refresh from the session, and at last builds a
// project from the configuration entry. An empty result makes startProject() answer 409.
runtime::Task<std::optional<workspace::WorkspaceProject>> WorkspaceAgentService::findLocalProject(
    std::string projectId, std::string slug, std::optional<runtime::Json> entry) {
  // Ids are compared across the whole list before slugs. A blank id is left out, as it would match
  // projects that have none. The lambda reads localProjects_ anew at each call, so the second call
  // sees the refreshed list.
  const auto find = [&]() -> std::optional<workspace::WorkspaceProject> {
    const auto id = runtime::trim(projectId);
    for (const auto& project : localProjects_) {
      if (!id.empty() && runtime::trim(project.id) == id) return project;
    }
    for (const auto& project : localProjects_) {
      if (project.slug == slug) return project;
    }
    return std::nullopt;
  };
  if (auto found = find()) co_return found;
  co_await refreshLocalProjectsFromSession();
  if (auto found = find()) co_return found;
  if (!entry) co_return std::nullopt;

  // Only what the workspace configuration names, and only below the workspace root.
  const auto entrySlug = textOf(*entry, "projectSlug").empty() ? slug : textOf(*entry, "projectSlug");
  // This slug may come from the configuration and not from the address, and without a configured
  // root it becomes a folder name below, so it has to pass the same test as the one in the
  // request.
  if (!isSafePathSegment(entrySlug)) co_return std::nullopt;
  const auto configuredRoot = textOf(*entry, "workspaceRoot");
  // With the home "/home/u" and the slug "shop" the default is "/home/u/workspace/shop", and a
  // configured "~/a/../b" becomes "/home/u/b". Normalising first means the folder that is checked
  // is also the one that is stored.
  const auto root =
      fs::path(tildeExpanded(configuredRoot.empty() ? "~/workspace/" + entrySlug : configuredRoot)).lexically_normal();
  const auto allowedRoot = workspaceRoot();
  // The folder must lie strictly inside: with the root "/home/u/workspace", both "/home/u/b" and
  // the root itself are refused. A relative path is refused before the comparison, as it would
  // depend on the current directory.
  if (!root.is_absolute() || !isPathBelow(root.string(), allowedRoot)) {
    runtime::AppLogger::error("[WorkspaceAgent] refused project folder outside the workspace root: " + root.string());
    co_return std::nullopt;
  }
  // The project is returned to the caller but not added to localProjects_, so until a refresh
  // finds it there it is built again at the next start.
  workspace::WorkspaceProject project;
  project.id = !textOf(*entry, "projectId").empty() ? textOf(*entry, "projectId")
               : !runtime::trim(projectId).empty()  ? runtime::trim(projectId)
                                                    : entrySlug;
  project.name = textOf(*entry, "projectName").empty() ? entrySlug : textOf(*entry, "projectName");
  project.slug = entrySlug;
  auto* signedIn = session();
  if (signedIn != nullptr) {
    if (auto organization = signedIn->selectedOrganization()) project.organizationSlug = organization->slug;
    // Without a session, or for a project the session does not know, the access level keeps its
    // default.
    if (auto known = signedIn->projectById(project.id)) project.accessLevel = known->accessLevel;
  }
  std::optional<runtime::Json> config;
  // The configuration is fetched only when the session named no organization, which saves a
  // request in the usual signed-in case.
  if (project.organizationSlug.empty()) {
    config = co_await fetchWorkspaceConfig();
    if (config) project.organizationSlug = textOf(*config, "organizationSlug");
  }
  project.description = !textOf(*entry, "projectDescription").empty() ? textOf(*entry, "projectDescription")
                                                                      : textOf(*entry, "description");
  project.path = root.string();
  std::error_code error;
  const bool exists = fs::is_directory(root, error);
  // Records only whether the folder exists. projectNeedsClone() does not read this value but looks
  // at the folder itself.
  project.health = exists ? workspace::WorkspaceHealth::ready : workspace::WorkspaceHealth::needsClone;
  runtime::AppLogger::info("[WorkspaceAgent] synthesizing local project from workspace config slug=" + entrySlug +
                           " path=" + project.path + " exists=" + (exists ? "true" : "false"));
  co_return project;
}

// A refresh that may fail without harm to its caller: the members are replaced in the last step,
// so after an error the previous snapshot and project list are still in place.
runtime::Task<void> WorkspaceAgentService::refreshLocalProjectsFromSession() {
  auto* workspace = workspaceService();
  auto* signedIn = session();
  if (workspace == nullptr || signedIn == nullptr) co_return;
  try {
    const bool authenticated = co_await ensureAuthenticatedForAgentOps();
    if (!authenticated) co_return;
    // Asks the backend only when an organization is selected and the session holds no projects
    // yet; a list already loaded is used as it is.
    if (signedIn->projects().empty() && signedIn->selectedOrganization()) {
      co_await signedIn->refreshProjectsForSelectedOrganization();
    }
    auto organization = signedIn->selectedOrganization();
    auto projects = signedIn->projects();
    std::optional<tools::GitIdentity> identity;
    // A copy and not the member itself, since other requests may read snapshot_ while
    // loadSnapshot() is suspended.
    auto reuse = snapshot_;
    auto snapshot = co_await workspace->loadSnapshot(std::move(organization), std::move(projects), std::move(identity),
                                                     std::move(reuse));
    updateLocalSnapshot(std::move(snapshot));
  } catch (const std::exception&) {
    runtime::AppLogger::error("[WorkspaceAgent] refresh local projects from session failed", std::current_exception());
  }
}

// Without a project, or before the first snapshot, only the code-server itself is checked. The
// caller passes that result in, so that a list of projects needs the lookup just once.
std::vector<std::string> WorkspaceAgentService::missingDependencyLabels(const workspace::WorkspaceProject* project,
                                                                        bool codeServerInstalled) const {
  std::vector<std::string> labels;
  if (!codeServerInstalled) labels.push_back("Code-Server");
  if (project != nullptr && snapshot_) {
    for (const auto& tool :
         tools::ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(*snapshot_, *project)) {
      // The code-server is judged by the flag above alone; the entry from the requirements would
      // name it a second time.
      if (tool.executable == "code-server") continue;
      labels.push_back(tool.name);
    }
  }
  std::vector<std::string> unique;
  // Drops blanks and repeats and keeps the order of first appearance: "Git", " Git", "" becomes
  // "Git". The number of labels is small, so a linear search is enough.
  for (auto& label : labels) {
    auto trimmed = runtime::trim(label);
    if (trimmed.empty() || std::find(unique.begin(), unique.end(), trimmed) != unique.end()) continue;
    unique.push_back(std::move(trimmed));
  }
  return unique;
}

// Tries three ways in order: a session that is ready, a restored one, and in a workspace the
// exchange of the bootstrap token from a file. Errors derived from std::exception are logged and
// reported as not signed in.
runtime::Task<bool> WorkspaceAgentService::ensureAuthenticatedForAgentOps() {
  auto* signedIn = session();
  if (signedIn == nullptr) co_return false;
  // Both a non-blank token and a known user are required. The lambda looks at the session each
  // time it is called, because the steps below change it.
  const auto ready = [&] {
    return signedIn->accessToken() && !runtime::trim(*signedIn->accessToken()).empty() && signedIn->user();
  };
  if (ready()) co_return true;
  try {
    // The backend address is set before either sign-in attempt, so that both are made against the
    // workspace's backend.
    if (services_.context) {
      auto context = services_.context;
      co_await signedIn->configureWorkspaceBackendUrl(std::move(context));
    }
    co_await signedIn->restoreSession();
    if (ready()) co_return true;
    const auto context = co_await loadContext();
    if (!context.isWorkspace() || !context.bootstrapTokenPath) co_return false;
    std::string path = *context.bootstrapTokenPath;
    std::string forRead = path;
    auto token = co_await runtime::readFileIfExists(std::move(forRead));
    const auto trimmedToken = runtime::trim(token.value_or(""));
    if (trimmedToken.empty()) co_return false;
    // USERNAME is the variable Windows uses. On the host "box" with the user "dev" the device is
    // called "box-dev-local-client".
    const char* user = g_getenv("USER");
    if (user == nullptr) user = g_getenv("USERNAME");
    std::string device = std::string(g_get_host_name()) + "-" + (user != nullptr ? user : "user") + "-local-client";
    std::string forExchange = trimmedToken;
    const bool exchanged =
        co_await signedIn->restoreWorkspaceBootstrapSession(std::move(forExchange), std::move(device));
    // The token file is removed only after a successful exchange; after a refused one it stays for
    // the next attempt. A failed removal is ignored, as the session already exists by then.
    if (exchanged) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    co_return exchanged&& ready();
  } catch (const std::exception&) {
    runtime::AppLogger::error("[WorkspaceAgent] ensure authenticated for agent ops failed", std::current_exception());
    co_return false;
  }
}

// Returns whether the clone succeeded, together with the text to show. The token and the project
// are handed over to cloneProjectGroup(), so neither may be used after that call.
runtime::Task<std::pair<bool, std::string>> WorkspaceAgentService::cloneForAgent(workspace::WorkspaceProject project,
                                                                                 std::string language) {
  const auto& messages = messagesFor(language);
  auto* workspace = workspaceService();
  auto* signedIn = session();
  if (workspace == nullptr || signedIn == nullptr) {
    co_return std::make_pair(false, messages.localRemoteAgentCloneFailed());
  }
  // Refreshed first so that the membership test below sees current rights. This call is outside
  // the try block, so its failure reaches serve() and becomes a 500.
  co_await signedIn->refreshProjectsForSelectedOrganization();
  if (!workspace::canCloneWorkspaceProject(project, signedIn->projects())) {
    co_return std::make_pair(false, messages.localCloneMembershipRequiredBody(project.name));
  }
  std::optional<std::string> token;
  try {
    token = co_await workspace->resolveGitAccessTokenForOperations();
  } catch (const std::exception&) {
    // A failure to get the token is treated like having none, so the user reads the translated
    // hint and not an internal error.
    token.reset();
  }
  if (!token || token->empty()) co_return std::make_pair(false, messages.localCloneGitTokenMissing());
  auto clone = workspace->cloneProjectGroup(std::move(project), std::move(*token), messages);
  std::string lastMessage;
  bool success = false;
  // The stream is read to its end and the last final state decides: a success followed by a
  // failure counts as failed. Blank messages do not replace the last text, which would otherwise
  // be lost as the explanation.
  while (auto event = co_await clone.progress.next()) {
    if (auto text = runtime::trim(event->message); !text.empty()) lastMessage = text;
    if (event->state == tools::DeveloperToolInstallState::success) success = true;
    if (event->state == tools::DeveloperToolInstallState::failure ||
        event->state == tools::DeveloperToolInstallState::cancelled) {
      success = false;
    }
  }
  if (success) co_return std::make_pair(true, lastMessage);
  co_return std::make_pair(false, lastMessage.empty() ? messages.localRemoteAgentCloneFailed() : lastMessage);
}

// ---- The overview ----------------------------------------------------------------------------

std::optional<std::string> WorkspaceAgentService::iconUrlFor(const std::string& projectId) const {
  auto* signedIn = session();
  if (signedIn == nullptr) return std::nullopt;
  auto project = signedIn->projectById(projectId);
  // A blank address counts as no icon, and so does one that resolves to nothing. The overview
  // turns both into an empty string.
  if (!project || !project->iconUrl || runtime::trim(*project->iconUrl).empty()) return std::nullopt;
  auto url = signedIn->resolveBackendMediaUrl(runtime::trim(*project->iconUrl));
  if (url.empty()) return std::nullopt;
  return url;
}

runtime::Task<std::vector<WorkspaceAgentOverviewProject>> WorkspaceAgentService::overviewProjects() {
  auto config = co_await fetchWorkspaceConfig();
  co_return co_await overviewProjectsWith(std::move(config));
}

runtime::Task<std::vector<WorkspaceAgentOverviewProject>> WorkspaceAgentService::overviewProjectsWith(
    std::optional<runtime::Json> config) {
  // One executable lookup for the whole list, not one per project.
  const bool codeServerInstalled = services_.controller->isCodeServerInstalled();
  const auto instances = services_.controller->listInstances();
  // The pointers refer into the list above, which must stay unchanged as long as they are used. A
  // match by id anywhere in the list goes before a match by slug.
  const auto instanceFor = [&](const std::string& id, const std::string& slug) -> const CodeServerInstance* {
    for (const auto& instance : instances) {
      if (!id.empty() && instance.projectId == id) return &instance;
    }
    for (const auto& instance : instances) {
      if (instance.projectSlug == slug) return &instance;
    }
    return nullptr;
  };
  // Describes a project from local knowledge alone. Without an instance it is shown as "stopped"
  // and without a link, as there is no configuration entry to take either from.
  const auto localEntry = [&](const workspace::WorkspaceProject& project) {
    WorkspaceAgentOverviewProject entry;
    const auto* instance = instanceFor(project.id, project.slug);
    entry.projectId = project.id;
    entry.projectSlug = project.slug;
    entry.projectName = project.name;
    entry.description = project.description;
    entry.status = instance ? instance->status : "stopped";
    entry.remoteUrl = instance ? instance->url : "";
    entry.needsClone = projectNeedsClone(project);
    entry.missingDependencies = missingDependencyLabels(&project, codeServerInstalled);
    entry.iconUrl = iconUrlFor(project.id).value_or("");
    return entry;
  };

  std::vector<WorkspaceAgentOverviewProject> result;
  // Without a usable configuration the overview shows just the local projects.
  if (!config || !(*config)["projects"].is_array()) {
    for (const auto& project : localProjects_) result.push_back(localEntry(project));
    co_return result;
  }
  std::set<std::string> configuredIds;
  std::set<std::string> configuredSlugs;
  for (const auto& item : (*config)["projects"]) {
    const auto slug = textOf(item, "projectSlug");
    // An entry without a slug has no address under which it could be opened or started, so it is
    // left out. Non-objects are dropped here as well.
    if (!item.is_object() || slug.empty()) continue;
    const auto id = textOf(item, "projectId").empty() ? slug : textOf(item, "projectId");
    // Remembers by which name an entry replaces a local project in the last loop. An entry with
    // the id "7" and the slug "shop" replaces the local project "7", while a local "9" with the
    // slug "shop" is still listed by itself. An entry without an id of its own replaces by slug.
    if (!id.empty() && id != slug) {
      configuredIds.insert(id);
    } else {
      configuredSlugs.insert(slug);
    }
    const auto* instance = instanceFor(id, slug);
    // Stays null for a project that is not on this machine. Such an entry shows no clone hint and
    // is checked for the code-server only.
    const workspace::WorkspaceProject* local = nullptr;
    for (const auto& project : localProjects_) {
      if (project.id == id) local = &project;
    }
    if (local == nullptr) {
      for (const auto& project : localProjects_) {
        if (project.slug == slug) local = &project;
      }
    }
    WorkspaceAgentOverviewProject entry;
    entry.projectId = id;
    entry.projectSlug = slug;
    entry.projectName = textOf(item, "projectName").empty() ? slug : textOf(item, "projectName");
    entry.description = !textOf(item, "projectDescription").empty() ? textOf(item, "projectDescription")
                        : !textOf(item, "description").empty()      ? textOf(item, "description")
                        : local != nullptr                          ? local->description
                                                                    : "";
    // Goes from the specific to the general: the instance's address, the entry's public one, then
    // the addresses of the whole workspace. A project without a running editor can thus still have
    // a link.
    entry.remoteUrl = instance && !instance->url.empty()   ? instance->url
                      : !textOf(item, "publicUrl").empty() ? textOf(item, "publicUrl")
                      : !textOf(*config, "remoteDevelopmentBaseUrl").empty()
                          ? textOf(*config, "remoteDevelopmentBaseUrl")
                          : textOf(*config, "workspaceStartUrl");
    // The controller's state takes precedence over the configuration's, which may lag behind what
    // happens on this machine.
    entry.status = instance ? instance->status : !textOf(item, "status").empty() ? textOf(item, "status") : "stopped";
    entry.needsClone = local != nullptr && projectNeedsClone(*local);
    entry.missingDependencies = missingDependencyLabels(local, codeServerInstalled);
    entry.iconUrl = iconUrlFor(id).value_or("");
    // Configuration links reach a browser: only http(s) ones are passed on.
    entry.remoteUrl = httpLinkOrEmpty(entry.remoteUrl);
    result.push_back(std::move(entry));
  }
  for (const auto& project : localProjects_) {
    if (configuredIds.count(project.id) != 0 || configuredSlugs.count(project.slug) != 0) continue;
    result.push_back(localEntry(project));
  }
  co_return result;
}

WorkspaceAgentOverviewContext WorkspaceAgentService::overviewContext(const std::optional<runtime::Json>& config) const {
  WorkspaceAgentOverviewContext context;
  if (auto* signedIn = session()) {
    if (const auto& user = signedIn->user()) {
      context.userName = user->name;
      context.userEmail = user->email;
      // Pictures from the session are resolved against the backend, whereas those filled in from
      // the configuration below are taken as written.
      if (user->avatarUrl) context.userAvatarUrl = signedIn->resolveBackendMediaUrl(*user->avatarUrl);
    }
    if (auto organization = signedIn->selectedOrganization()) {
      context.organizationName = organization->name;
      if (organization->logoUrl) context.organizationLogoUrl = signedIn->resolveBackendMediaUrl(*organization->logoUrl);
    }
  }
  if (config) {
    // The configuration fills gaps only: a field that the session has already set is kept. A key
    // that is absent leaves the field empty.
    const auto fill = [&](std::string& field, const char* key) {
      if (runtime::trim(field).empty()) field = textOf(*config, key);
    };
    fill(context.userName, "userName");
    fill(context.userEmail, "userEmail");
    fill(context.userAvatarUrl, "userAvatarUrl");
    fill(context.organizationName, "organizationName");
    fill(context.organizationLogoUrl, "organizationLogoUrl");
  }
  return context;
}

// ---- Workspace mode: the platform backend ---------------------------------------------------

runtime::Task<std::optional<WorkspaceAgentService::WorkspaceBackend>> WorkspaceAgentService::workspaceBackend() {
  // Gives a result only in a workspace and only when the address, the id and the token are all
  // present. Callers can therefore build their requests after a single test.
  const auto context = co_await loadContext();
  if (!context.isWorkspace()) co_return std::nullopt;
  auto* signedIn = session();
  WorkspaceBackend backend;
  backend.workspaceId = runtime::trim(context.workspacePlatformId.value_or(""));
  std::optional<std::string> token;
  // The file is read at each call, so a replaced token is used by the next request without a
  // restart, although the context with its path is cached.
  if (context.agentTokenPath) {
    std::string path = *context.agentTokenPath;
    token = co_await runtime::readFileIfExists(std::move(path));
  }
  backend.agentToken = runtime::trim(token.value_or(""));
  backend.baseUrl = signedIn != nullptr ? signedIn->backendUrl() : context.backendUrl.value_or("");
  if (backend.baseUrl.empty() || backend.workspaceId.empty() || backend.agentToken.empty()) co_return std::nullopt;
  co_return backend;
}

// A missing backend, a status other than 200, a body that is no JSON object and a failed request
// all give the same empty result. Callers then go on with what they know locally or skip their
// work.
runtime::Task<std::optional<runtime::Json>> WorkspaceAgentService::fetchWorkspaceConfig() {
  const auto backend = co_await workspaceBackend();
  if (!backend) co_return std::nullopt;
  // These refer into backend, which lives in the coroutine's frame and so stays valid while the
  // request is under way.
  const auto& base = backend->baseUrl;
  const auto& id = backend->workspaceId;
  const auto& agentToken = backend->agentToken;
  try {
    runtime::HttpClient http;
    auto request = runtime::HttpRequest::get(base + "/workspace-agent/" + id + "/config")
                       .withHeader("X-Workspace-Agent-Token", agentToken)
                       .withTimeout(options_.configTimeout);
    auto response = co_await http.send(std::move(request));
    if (response.status != 200) co_return std::nullopt;
    auto parsed = runtime::tryParse(response.body);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;
    co_return std::move(*parsed);
  } catch (const std::exception&) {
    runtime::AppLogger::error("[WorkspaceAgent] config fetch failed", std::current_exception());
    co_return std::nullopt;
  }
}

// Does nothing outside a workspace. The status of the response is not looked at, and a failed
// request is only logged, so the editor's state on this machine does not depend on the backend.
runtime::Task<void> WorkspaceAgentService::reportStatus(std::string projectId, std::string status) {
  const auto backend = co_await workspaceBackend();
  if (!backend) co_return;
  const auto& base = backend->baseUrl;
  const auto& id = backend->workspaceId;
  const auto& agentToken = backend->agentToken;
  try {
    runtime::HttpClient http;
    auto request = runtime::HttpRequest::post(base + "/workspace-agent/" + id + "/code-server-status")
                       .withHeader("X-Workspace-Agent-Token", agentToken)
                       .withJson({{"projectId", projectId}, {"status", status}});
    co_await http.send(std::move(request));
  } catch (const std::exception&) {
    runtime::AppLogger::error("[WorkspaceAgent] status report failed", std::current_exception());
  }
}

// Tries the candidates in order and returns the first usable address. A program that is absent,
// fails or prints something else just leads to the next one.
runtime::Task<std::optional<std::string>> WorkspaceAgentService::tailscaleAddress() {
  for (const auto& candidate : options_.tailscaleCandidates) {
    try {
      runtime::ProcessRequest request;
      request.command.argv = {candidate, "ip", "-4"};
      // Limits how long a client that does not respond can hold up the heartbeat that waits for
      // it.
      request.timeLimit = std::chrono::seconds(5);
      auto result = co_await runtime::runProcess(std::move(request));
      if (!result.succeeded()) continue;
      std::istringstream pieces(result.stdoutText);
      std::string first;
      // Reads the first word only, which drops the line end and any further addresses. The test
      // below rejects empty output and error texts.
      pieces >> first;
      if (isDottedQuad(first)) co_return first;
    } catch (const std::exception&) {
    }
  }
  co_return std::nullopt;
}

// An ordinary failure is logged and ends this beat alone; the loop in startServer() sends the next
// one. Cancellation is passed on, so that it is not logged as a failed heartbeat.
runtime::Task<void> WorkspaceAgentService::sendWorkspaceHeartbeat() {
  try {
    const auto backend = co_await workspaceBackend();
    if (!backend) co_return;
    const auto& base = backend->baseUrl;
    const auto& id = backend->workspaceId;
    const auto& agentToken = backend->agentToken;
    // The token travels in the body here, while the configuration and status requests send it as a
    // header.
    runtime::Json body{{"agentToken", agentToken}, {"version", "local-client"}};
    if (auto address = co_await tailscaleAddress()) body["tailscaleIp"] = *address;
    runtime::HttpClient http;
    auto request = runtime::HttpRequest::post(base + "/workspace-agent/" + id + "/heartbeat").withJson(body);
    auto response = co_await http.send(std::move(request));
    if (response.status >= 200 && response.status < 300) {
      auto parsed = runtime::tryParse(response.body);
      // The backend may ask for a new login password; there is no such account step here.
      if (parsed && parsed->is_object() && !textOf(*parsed, "applyLoginPassword").empty()) {
        runtime::AppLogger::info("[WorkspaceAgent] login password update requested; nothing to apply here");
      }
    }
  } catch (const runtime::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    runtime::AppLogger::error("[WorkspaceAgent] heartbeat failed", std::current_exception());
  }
}

// True means that the configuration was fetched and its addresses were stored. It does not say
// that the organization or the projects could be refreshed, because those errors are only logged.
runtime::Task<bool> WorkspaceAgentService::syncGatewayConfig() {
  auto config = co_await fetchWorkspaceConfig();
  if (!config) co_return false;
  const auto& document = *config;
  // On a const document operator[] must not be used with a missing key, so contains() is asked
  // first. The second name is read only if the first is absent or no string.
  auto overview = document.contains("workspaceStartUrl") && document["workspaceStartUrl"].is_string()
                      ? textOf(document, "workspaceStartUrl")
                      : textOf(document, "remoteDevelopmentBaseUrl");
  auto host = document.contains("publicHostname") && document["publicHostname"].is_string()
                  ? textOf(document, "publicHostname")
                  : textOf(document, "hostname");
  // An empty value leaves the stored setting as it is, so an incomplete configuration does not
  // erase an address that worked before.
  if (!overview.empty()) co_await services_.settings->setCloudOverviewUrl(std::move(overview));
  if (!host.empty()) co_await services_.settings->setCloudPublicHostname(std::move(host));
  auto organizationId = textOf(document, "organizationId");
  auto* signedIn = session();
  if (!organizationId.empty() && signedIn != nullptr) {
    try {
      // The organization has to be selected before the refresh, which loads the projects of the
      // selected one.
      co_await signedIn->selectOrganization(std::move(organizationId));
      co_await refreshLocalProjectsFromSession();
    } catch (const std::exception&) {
      runtime::AppLogger::error("[WorkspaceAgent] organization auto-select from config failed",
                                std::current_exception());
    }
  } else {
    co_await refreshLocalProjectsFromSession();
  }
  co_return true;
}

runtime::Task<void> WorkspaceAgentService::syncGatewayConfigWithRetry() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    co_await syncGatewayConfig();
    // Success is read from the settings and not from the result above: as long as the overview
    // address names this machine, the public one has not arrived. There are at most three attempts
    // with two waits between them.
    if (services_.settings->overviewUrl().find("127.0.0.1") == std::string::npos) co_return;
    if (attempt < 3) co_await runtime::sleepFor(options_.syncRetryDelay);
  }
  runtime::AppLogger::error("[WorkspaceAgent] cloud overview URL not synced after retries (still " +
                            services_.settings->overviewUrl() + ")");
}

runtime::Task<void> WorkspaceAgentService::ensureTunnel() {
  // A tunnel is used in the cloud mode only. It runs either for a workspace or for a registered
  // computer, and the context decides which.
  if (services_.settings->networkAccess() != RemoteDevelopmentNetworkAccess::cloud || !services_.tunnel) co_return;
  const auto context = co_await loadContext();
  auto* signedIn = session();
  if (signedIn != nullptr && services_.context) {
    auto contextService = services_.context;
    // Done before the address is read below, so that backendUrl() returns the one that belongs to
    // this context.
    co_await signedIn->configureWorkspaceBackendUrl(std::move(contextService));
  }
  auto base = runtime::trim(signedIn != nullptr ? signedIn->backendUrl() : "");
  if (base.empty()) base = runtime::trim(context.backendUrl.value_or(""));
  if (base.empty()) {
    runtime::AppLogger::error("[WorkspaceAgent] tunnel skipped: empty backend URL");
    co_return;
  }
  if (context.isWorkspace()) {
    const auto id = runtime::trim(context.workspacePlatformId.value_or(""));
    std::optional<std::string> token;
    if (context.agentTokenPath) {
      std::string path = *context.agentTokenPath;
      token = co_await runtime::readFileIfExists(std::move(path));
    }
    const auto agentToken = runtime::trim(token.value_or(""));
    if (id.empty() || agentToken.empty()) {
      runtime::AppLogger::error("[WorkspaceAgent] tunnel skipped: missing workspaceId/agentToken");
      co_return;
    }
    // A tunnel that already runs for this id is left alone, which allows this method to be called
    // again after each synchronisation.
    if (!services_.tunnel->runsForWorkspace(id)) services_.tunnel->startForWorkspace(base, id, agentToken);
    co_return;
  }
  // Outside a workspace the computer's own registration identifies the tunnel. Without one there
  // is nothing to connect as, and the method ends without a tunnel.
  auto* computers = services_.computers ? services_.computers() : nullptr;
  if (computers == nullptr) co_return;
  auto registration = co_await computers->loadRegistration();
  if (registration && !services_.tunnel->runsForComputer(registration->id)) {
    services_.tunnel->startForComputer(base, *registration);
  }
}

// ---- Lifecycle ------------------------------------------------------------------------------

runtime::Task<void> WorkspaceAgentService::startIfNeeded(
    std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
  const auto context = co_await loadContext();
  // Outside a workspace this does nothing, and the snapshot is not stored either;
  // startLocalRemoteDevelopment() is the way to start there.
  if (!context.isWorkspace()) co_return;
  if (snapshot) updateLocalSnapshot(std::move(*snapshot));
  // Repeated calls are expected. The first starts the server, a later one returns at once if the
  // tunnel is connected, and otherwise the configuration and the tunnel are tried again without
  // touching the server.
  if (!workspaceStarted_ || !server_) {
    try {
      startServer(true);
    } catch (const std::exception&) {
      runtime::AppLogger::error("[WorkspaceAgent] failed to start HTTP server", std::current_exception());
      throw;
    }
    // Set after startServer() has returned, so a start that throws leaves the flags as they were
    // and the next call tries again.
    enabled_ = true;
    workspaceStarted_ = true;
  } else if (services_.tunnel && services_.tunnel->isConnected()) {
    co_return;
  }
  // Comes before the tunnel: the synchronisation stores the public host names, and until they are
  // known allowedHosts() would make route() refuse what arrives through the gateway.
  co_await syncGatewayConfigWithRetry();
  co_await ensureTunnel();
}

runtime::Task<void> WorkspaceAgentService::startLocalRemoteDevelopment(workspace::DeveloperWorkspaceSnapshot snapshot) {
  updateLocalSnapshot(std::move(snapshot));
  const auto context = co_await loadContext();
  // Set before the server is started, so remote development counts as wanted even if the start
  // throws, and a later change of the network access tries again.
  enabled_ = true;
  startServer(context.isWorkspace());
  if (context.isWorkspace()) co_await syncGatewayConfigWithRetry();
  co_await ensureTunnel();
}

runtime::Task<void> WorkspaceAgentService::stopLocalRemoteDevelopment() {
  // The flags are cleared before the first suspension. A change of the network access that arrives
  // while the editors are stopping then finds the agent switched off and does not build a new
  // server.
  enabled_ = false;
  workspaceStarted_ = false;
  // The tunnel is stopped before the editors, so that no further requests come in through the
  // gateway for editors that are shutting down.
  if (services_.tunnel) services_.tunnel->stop();
  co_await services_.controller->stopAllLocal();
  if (auto* computers = services_.computers ? services_.computers() : nullptr) computers->stopPeriodicHeartbeat();
  dispose();
}

// The bind address is read when a server is created, so a new access mode takes effect only with a
// new server. The project snapshot and the running editors are not touched by the change.
runtime::Task<void> WorkspaceAgentService::restartForNetworkAccessChange(
    std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
  // Nothing was started, so there is nothing to rebuild. The second test below covers a server
  // that still runs although the agent is switched off: it is taken down and not replaced.
  if (!enabled_ && !server_) co_return;
  dispose();
  if (snapshot) updateLocalSnapshot(std::move(*snapshot));
  if (!enabled_) co_return;
  const auto context = co_await loadContext();
  startServer(context.isWorkspace());
  co_await ensureTunnel();
}

}  // namespace lumora::remote
