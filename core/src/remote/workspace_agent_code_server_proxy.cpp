/*
 * Serves browser requests for a code-server by relaying them through a reverse proxy to its socket
 * or loopback port. Each request runs in one coroutine, which first decides whether to answer with
 * a redirect that puts the workspace folder into the URL. Otherwise it copies what it needs from
 * the request into a context and hands the exchange to the proxy. Hooks pointing at that context
 * rewrite the request head, response head, redirects and HTML on the way through. The context must
 * therefore be complete before the proxy starts and stay in place until it ends. The free
 * functions after the anonymous namespace hold the path, query and redirect rules and share no
 * state.
 */
#include "remote/workspace_agent_code_server_proxy.h"

#include <glib.h>

#include <exception>
#include <utility>

#include "net/header_list.h"
#include "net/reverse_proxy.h"
#include "net/wire_format.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace lumora::remote {

namespace {

// The text the browser gets for both kinds of 502: a refused port in serve and a failure reported
// by the proxy. Details go to the log instead.
constexpr std::string_view kUnreachable = "Code-Server nicht erreichbar.";
constexpr std::string_view kHttpFailed = "[WorkspaceAgentProxy] HTTP proxy failed";
constexpr std::string_view kWebSocketFailed = "[WorkspaceAgentProxy] WebSocket proxy failed";
constexpr std::string_view kLoopback = "127.0.0.1";

// Without a trailing slash; callers add "/" where they need a segment boundary, so that slug "a"
// does not match "/project/ab".
std::string projectBase(std::string_view slug) { return "/project/" + std::string(slug); }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isProjectRoot(std::string_view slug, std::string_view path) {
  const auto base = projectBase(slug);
  return path == base || path == base + "/";
}

// Missing and blank text both become nothing, so callers have a single case for "no folder".
std::optional<std::string> nonBlankTrimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = runtime::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Everything but A-Z a-z 0-9 - . _ ~ escaped, so the value survives any reader of queries.
std::string encodeQueryComponent(std::string_view text) {
  runtime::GCharPtr escaped(g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE));
  return escaped ? std::string(escaped.get()) : std::string(text);
}

// Form decoding: "+" is a blank, then percent escapes. An invalid escape leaves the text
// as it came rather than losing the parameter.
std::string decodeQueryComponent(std::string_view text) {
  // The plus signs go first: unescaping before would turn "%2B" into a plus that the loop then
  // blanks. "a+b%2Bc" becomes "a b+c".
  std::string plus(text);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  runtime::GCharPtr decoded(g_uri_unescape_string(plus.c_str(), nullptr));
  // GLib returns null for a malformed escape. The fallback already has its plus signs turned into
  // blanks, so "a+%zz" gives "a %zz".
  return decoded ? std::string(decoded.get()) : plus;
}

// The first value of `name` among the query's parameters, decoded once; the first is the
// one URLSearchParams.get gives the page's own script.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // Advances before the checks below, so each `continue` moves on to the next parameter and the
    // loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    auto key = pair.substr(0, equals);
    if (decodeQueryComponent(key) != name) continue;
    // A bare name without "=" counts as present with an empty value, which callers can tell from
    // an absent parameter.
    return equals == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(equals + 1));
  }
  return std::nullopt;
}

// The path is a view into the request head, which outlives the request's handling.
struct Target {
  std::string_view path;
  std::optional<std::string> query;
};

// "/a?" gives an empty query and "/a" gives none. The query rules below treat both as no query.
Target splitTarget(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, mark), std::string(target.substr(mark + 1))};
}

// In a list each proxy appends its own entry, so the first is the one nearest the browser: "https,
// http" gives "https". Without a comma the whole value is taken.
std::string firstListEntry(std::string_view value) { return runtime::trim(value.substr(0, value.find(','))); }

// Falls back to "http" when the field is missing, blank or starts with an empty entry, as in ",
// https".
std::string forwardedProto(const net::HeaderList& headers) {
  auto value = headers.get("x-forwarded-proto");
  if (!value || runtime::trim(*value).empty()) return "http";
  auto proto = runtime::toLowerAscii(firstListEntry(*value));
  return proto.empty() ? "http" : proto;
}

// A forwarded host wins over Host, since a front proxy may have replaced Host. A blank value or
// empty first entry falls through to Host, and a blank Host gives nothing.
std::optional<std::string> publicHostOf(const net::HeaderList& headers) {
  if (auto forwarded = headers.get("x-forwarded-host"); forwarded && !runtime::trim(*forwarded).empty()) {
    auto host = firstListEntry(*forwarded);
    if (!host.empty()) return host;
  }
  if (auto host = headers.get("host")) {
    auto trimmed = runtime::trim(*host);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// An upgrade to another protocol is not a WebSocket and takes the plain HTTP path, where its
// upgrade fields are removed.
bool isWebSocketUpgrade(const net::RequestHead& request) {
  return net::isUpgradeRequest(request) && request.headers.hasToken("upgrade", "websocket");
}

// Fields that describe one hop. The engine owns message framing (Content-Length and
// Transfer-Encoding) and has already set it, so those are left to it. Content-Encoding
// stays: bodies pass undecoded, so the coding still describes them.
constexpr std::string_view kHopByHop[] = {
    "accept-encoding", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "trailers"};
// Kept apart from the list above because a WebSocket handshake needs them to reach the other side.
constexpr std::string_view kUpgradeFields[] = {"connection", "upgrade"};
// Fields the proxy sets itself on the way to code-server.
constexpr std::string_view kForwardingFields[] = {
    "host", "origin", "forwarded", "x-forwarded-host", "x-forwarded-proto", "x-forwarded-prefix"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  for (auto candidate : names) {
    if (name.size() == candidate.size() && net::equalsIgnoringCase(name, candidate)) return true;
  }
  return false;
}

// One pass in place: erasing allocates nothing, where rebuilding the list or one removal
// per name cost more than the rest of the proxy's own work on a request.
void removeHopByHop(net::HeaderList& headers, bool keepUpgrade, bool forwarding = false) {
  // `forwarding` is set for requests alone; a response keeps fields of those names.
  headers.removeIf([&](std::string_view name) {
    return isOneOf(name, kHopByHop) || (!keepUpgrade && isOneOf(name, kUpgradeFields)) ||
           (forwarding && isOneOf(name, kForwardingFields));
  });
}

// "Text/HTML; charset=utf-8" gives "text/html"; a missing field gives an empty string.
std::string mimeTypeOf(const net::ResponseHead& response) {
  auto type = response.headers.get("content-type").value_or("");
  return runtime::toLowerAscii(runtime::trim(type.substr(0, type.find(';'))));
}

// A blank value and "identity" count as no coding. Anything else means the body is not plain text,
// and splicing a script into it would corrupt it.
bool hasContentCoding(const net::ResponseHead& response) {
  auto coding = response.headers.get("content-encoding");
  return coding && !runtime::trim(*coding).empty() && !net::equalsIgnoringCase(runtime::trim(*coding), "identity");
}

// The target a redirect points to when it stays on this code-server; anything else goes to
// the browser, so the agent never fetches from another host on a code-server's say-so.
std::optional<std::string> sameUpstreamTarget(int port, std::string_view currentTarget, std::string_view location) {
  // The current target is part of the base, so relative locations resolve as they would in a
  // browser: "../login" seen at "/a/b" becomes "/login".
  const std::string base = "http://" + std::string(kLoopback) + ":" + std::to_string(port) + std::string(currentTarget);
  runtime::GUriPtr baseUri(g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!baseUri) return std::nullopt;
  runtime::GUriPtr resolved(
      g_uri_parse_relative(baseUri.get(), std::string(location).c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!resolved) return std::nullopt;
  const char* scheme = g_uri_get_scheme(resolved.get());
  const char* host = g_uri_get_host(resolved.get());
  int resolvedPort = g_uri_get_port(resolved.get());
  if (scheme == nullptr || std::string_view(scheme) != "http" || host == nullptr) return std::nullopt;
  if (!net::equalsIgnoringCase(host, kLoopback) && !net::equalsIgnoringCase(host, "localhost")) return std::nullopt;
  // GLib reports -1 when the URI names no port, which for http means 80.
  if ((resolvedPort == -1 ? 80 : resolvedPort) != port) return std::nullopt;
  std::string target = g_uri_get_path(resolved.get());
  if (target.empty()) target = "/";
  // The fragment is left behind, as it is not part of an HTTP request target.
  if (const char* query = g_uri_get_query(resolved.get())) target.append("?").append(query);
  for (char c : target) {
    // A blank or control byte would break up the request line the target is written into. The cast
    // matters where char is signed: bytes above 0x7f would be negative there and count as control
    // bytes.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return target;
}

// A JSON string that is also safe inside an HTML script element: no "</script>", "<!--"
// or line separators older script engines reject.
std::string scriptStringLiteral(std::string_view text) {
  // The `replace` handler turns invalid UTF-8 into U+FFFD; the default one would throw and lose
  // the page over an odd folder name.
  auto json = runtime::Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0 || json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // The two separators differ in their third byte alone. The skip of two plus the loop's own
      // step passes all three bytes.
      out.append(json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// What one request's hooks need; it lives in the serving coroutine's frame, which
// outlives the proxy that calls them.
struct RequestContext {
  int port = 0;
  // Where code-server listens; empty: TCP on loopback at `port` (records without a socket).
  std::string socketPath;
  bool webSocket = false;
  bool headRequest = false;
  // True for GET and HEAD, which can be repeated without sending a body again.
  bool followsRedirects = false;
  // The editor's root page served without the folder query gets the bootstrap script.
  bool injectsBootstrap = false;
  std::string folder;
  // Path and query as sent to code-server, with the project prefix already removed.
  std::string target;
  std::string hostField;    // 127.0.0.1:<port>
  std::string originField;  // http://127.0.0.1:<port>
  std::string publicPrefix;
  std::optional<std::string> publicHost;
  std::string forwardedProto;
};

// Removal comes before the additions. The other way round it would delete the new fields, and
// without it the client's own Host or X-Forwarded values would travel beside the proxy's.
void rewriteUpstreamRequest(const RequestContext& context, net::RequestHead& head) {
  head.target = context.target;
  removeHopByHop(head.headers, context.webSocket, true);
  // Six is the most added below: a plain request with both a public host and a prefix.
  head.headers.reserve(head.headers.size() + 6);
  head.headers.add("Host", context.hostField);
  head.headers.add("Origin", context.originField);
  head.headers.add("X-Forwarded-Proto", context.forwardedProto);
  // code-server builds its links from the prefix and, for plain requests, the public host.
  if (!context.webSocket) {
    // Asks for an uncompressed page so the bootstrap script can be inserted; wantsBootstrap still
    // checks, since a server may compress anyway.
    head.headers.add("Accept-Encoding", "identity");
    if (context.publicHost) head.headers.add("X-Forwarded-Host", *context.publicHost);
  }
  if (!context.publicPrefix.empty()) head.headers.add("X-Forwarded-Prefix", context.publicPrefix);
}

// The substring test accepts "application/xhtml+xml" as well as "text/html". Errors, redirects and
// coded bodies pass unchanged.
bool wantsBootstrap(const RequestContext& context, const net::ResponseHead& response) {
  return context.injectsBootstrap && response.status == 200 && mimeTypeOf(response).find("html") != std::string::npos &&
         !hasContentCoding(response);
}

void rewriteClientResponse(const RequestContext& context, net::ResponseHead& response) {
  // Connection and Upgrade survive only on a 101. A refused upgrade is an ordinary answer and
  // loses them.
  const bool switching = context.webSocket && response.status == 101;
  removeHopByHop(response.headers, switching);
  if (context.webSocket && !switching) {
    runtime::AppLogger::error(std::string(kWebSocketFailed) + ": code-server refused the upgrade with " +
                              std::to_string(response.status));
  }
  // A HEAD answer cannot know the length the injected page will have.
  if (context.headRequest && wantsBootstrap(context, response)) response.headers.remove("content-length");
}

// The hooks keep the bare pointer, so the context must neither move nor end before the proxy is
// done with them.
net::ProxyHooks hooksFor(const RequestContext* context) {
  net::ProxyHooks hooks;
  hooks.rewriteRequest = [context](net::RequestHead& head) { rewriteUpstreamRequest(*context, head); };
  hooks.rewriteResponse = [context](const net::RequestHead&, net::ResponseHead& response) {
    rewriteClientResponse(*context, response);
  };
  hooks.rewriteLocation = [context](std::string_view location) {
    std::optional<std::string_view> host;
    // The view refers to the context's own string, which outlives the call.
    if (context->publicHost) host = *context->publicHost;
    return rewriteLocationHeader(context->publicPrefix, location, host);
  };
  hooks.wantsBodyTransform = [context](const net::RequestHead&, const net::ResponseHead& response) {
    // A HEAD answer has no body to transform; rewriteClientResponse drops its length instead.
    return !context->headRequest && wantsBootstrap(*context, response);
  };
  hooks.transformBody = [context](std::string body) { return injectWorkspaceFolderBootstrap(body, context->folder); };
  hooks.followRedirect = [context](std::string_view sentTarget,
                                   const net::ResponseHead& response) -> std::optional<std::string> {
    // Returning nothing declines to follow, so the redirect is left for the browser.
    if (!context->followsRedirects) return std::nullopt;
    auto location = response.headers.get("location");
    if (!location) return std::nullopt;
    return sameUpstreamTarget(context->port, sentTarget, *location);
  };
  hooks.badGatewayBody = [context](const net::ProxyFailure& failure) {
    runtime::AppLogger::error(std::string(context->webSocket ? kWebSocketFailed : kHttpFailed) + ": " + failure.detail);
    return std::string(kUnreachable);
  };
  return hooks;
}

net::ResponseHead badGateway() {
  net::ResponseHead head;
  head.status = 502;
  head.headers.add("Content-Type", "text/plain; charset=utf-8");
  return head;
}

// Parameters are taken by value because the coroutine can outlive the caller's arguments. Its own
// shared_ptr keeps the client alive even if the proxy object goes first.
runtime::Task<void> serve(std::shared_ptr<net::UpstreamClient> client, CodeServerInstance instance,
                          std::string publicPrefix, net::ServerExchange exchange, bool hasProjectPrefix) {
  const auto& request = exchange.request();
  const Target target = splitTarget(request.target);
  const auto path = target.path;
  const auto& query = target.query;
  const auto& slug = instance.projectSlug;
  const bool webSocket = isWebSocketUpgrade(request);

  // Upgrades are exempt, as a handshake expects a 101 and not a page address.
  if (!webSocket && shouldRedirectBrowserToWorkspaceFolder(request.method, slug, path, query, hasProjectPrefix,
                                                           instance.workspacePath)) {
    net::ResponseHead redirect;
    redirect.status = 302;
    // The dereference relies on the check above, which is true only for a non-blank workspace
    // path.
    redirect.headers.add("Location", browserWorkspaceFolderLocation(slug, *instance.workspacePath));
    std::string empty;
    co_await exchange.respond(std::move(redirect), std::move(empty));
    co_return;
  }

  RequestContext context;
  context.port = instance.upstreamPort;
  context.socketPath = instance.socketPath.value_or("");
  context.webSocket = webSocket;
  const auto method = runtime::toLowerAscii(request.method);
  context.headRequest = method == "head";
  context.followsRedirects = method == "get" || context.headRequest;
  auto upstreamPath = upstreamPathFor(slug, path, hasProjectPrefix);
  // An empty request path comes back empty when the project prefix is expected, and a request
  // target needs at least "/".
  if (upstreamPath.empty()) upstreamPath = "/";
  context.target = upstreamPath;
  // Only the editor's root is about the folder; every other request skips the work.
  if (upstreamPath == "/") {
    if (auto folder = nonBlankTrimmed(instance.workspacePath)) {
      // Judges the browser's own query, not the one sent upstream. With no query, upstreamQueryFor
      // adds the folder for code-server, but the address bar still lacks it and the script has to
      // supply it. This must run before the folder is moved away below.
      context.injectsBootstrap = !matchesWorkspaceFolderQuery(query, *folder);
      context.folder = std::move(*folder);
    }
  }
  if (auto upstreamQuery = upstreamQueryFor(query, upstreamPath, instance.workspacePath)) {
    context.target.append("?").append(*upstreamQuery);
  }
  context.hostField = std::string(kLoopback) + ":" + std::to_string(context.port);
  context.originField = "http://" + context.hostField;
  context.publicPrefix = runtime::trim(publicPrefix);
  context.publicHost = publicHostOf(request.headers);
  context.forwardedProto = forwardedProto(request.headers);

  // A socket makes the port irrelevant for connecting. Without one the range check must precede
  // the cast to 16 bits, where 70000 would wrap to 4464.
  if (context.socketPath.empty() && (context.port <= 0 || context.port > 65535)) {
    runtime::AppLogger::error(std::string(webSocket ? kWebSocketFailed : kHttpFailed) + ": no code-server port");
    auto refusal = badGateway();
    std::string body(kUnreachable);
    co_await exchange.respond(std::move(refusal), std::move(body));
    co_return;
  }

  const auto upstream = context.socketPath.empty()
                            ? net::Upstream{std::string(kLoopback), static_cast<std::uint16_t>(context.port)}
                            : net::Upstream{context.socketPath, 0};
  net::ProxyOptions options{upstream, hooksFor(&context)};
  net::ReverseProxy proxy(std::move(client), std::move(options));
  try {
    // Moving the exchange ends the use of `request` and the views into it. What the hooks need was
    // copied into the context, and the handlers below use none of those views.
    co_await proxy.handle(std::move(exchange));
  } catch (const runtime::CancelledError&) {
    // Cancellation is no proxy failure, so it passes on without a log entry.
    throw;
  } catch (const std::exception& error) {
    // Past the answer's head only a cut connection tells the browser the answer broke,
    // so the error goes on to the server after it is logged.
    runtime::AppLogger::error(std::string(webSocket ? kWebSocketFailed : kHttpFailed) + ": " + error.what());
    throw;
  }
}

}  // namespace

// The public path under which code-server's links must stay. For slug "a",
// "/project/a/proxy/3000/x" gives "/project/a/proxy/3000/", while "/project/a/proxy/3000x" is no
// port segment and gives "/project/a/".
std::string publicPrefixFor(std::string_view slug, std::string_view requestPath) {
  const auto base = projectBase(slug);
  const auto forwarding = base + "/proxy/";
  if (startsWith(requestPath, forwarding)) {
    auto rest = requestPath.substr(forwarding.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && (digits == rest.size() || rest[digits] == '/')) {
      return forwarding + std::string(rest.substr(0, digits)) + "/";
    }
  }
  return base + "/";
}

// Cuts the base but keeps the slash after it: "/project/a/static/x" becomes "/static/x". A path
// outside the project passes unchanged.
std::string upstreamPathFor(std::string_view slug, std::string_view requestPath, bool hasProjectPrefix) {
  if (!hasProjectPrefix) return requestPath.empty() ? "/" : std::string(requestPath);
  if (isProjectRoot(slug, requestPath)) return "/";
  const auto base = projectBase(slug);
  if (startsWith(requestPath, base + "/")) return std::string(requestPath.substr(base.size()));
  return std::string(requestPath);
}

// A non-empty query from the browser wins as it stands, even without a folder. Otherwise only the
// root gets one: "/work/a b" becomes "folder=%2Fwork%2Fa%20b".
std::optional<std::string> upstreamQueryFor(const std::optional<std::string>& requestQuery,
                                            std::string_view upstreamPath,
                                            const std::optional<std::string>& workspacePath) {
  if (requestQuery && !requestQuery->empty()) return requestQuery;
  if (!upstreamPath.empty() && upstreamPath != "/") return std::nullopt;
  auto folder = nonBlankTrimmed(workspacePath);
  if (!folder) return std::nullopt;
  return "folder=" + encodeQueryComponent(*folder);
}

bool matchesWorkspaceFolderQuery(const std::optional<std::string>& query, std::string_view folder) {
  if (!query || query->empty()) return false;
  auto value = queryParameter(*query, "folder");
  // "workspace" counts only when "folder" is absent; a different or empty folder value is not
  // rescued by it.
  if (!value) value = queryParameter(*query, "workspace");
  if (!value) return false;
  auto trimmed = runtime::trim(*value);
  return !trimmed.empty() && trimmed == runtime::trim(folder);
}

// The redirect ends after one round because the address it sends decodes to the same trimmed
// folder, which then matches. Changing the encoding, decoding or trimming on one side alone could
// make the browser loop.
bool shouldRedirectBrowserToWorkspaceFolder(std::string_view method, std::string_view slug, std::string_view path,
                                            const std::optional<std::string>& query, bool hasProjectPrefix,
                                            const std::optional<std::string>& workspacePath) {
  if (!hasProjectPrefix) return false;
  const auto lowered = runtime::toLowerAscii(method);
  if (lowered != "get" && lowered != "head") return false;
  if (!isProjectRoot(slug, path)) return false;
  auto folder = nonBlankTrimmed(workspacePath);
  return folder && !matchesWorkspaceFolderQuery(query, *folder);
}

std::string browserWorkspaceFolderLocation(std::string_view slug, std::string_view workspacePath) {
  return projectBase(slug) + "/?folder=" + encodeQueryComponent(runtime::trim(workspacePath));
}

std::string rewriteLocationHeader(std::string_view publicPrefix, std::string_view location,
                                  std::optional<std::string_view> publicHost) {
  const auto prefix = runtime::trim(publicPrefix);
  if (prefix.empty()) return std::string(location);
  const auto slashed = prefix.back() == '/' ? prefix : prefix + "/";
  auto underPrefix = [&](std::string_view path) -> std::optional<std::string> {
    if (startsWith(path, slashed) || startsWith(path, prefix)) return std::string(path);
    if (startsWith(path, "/")) return slashed + std::string(path.substr(1));
    if (startsWith(path, "./")) return slashed + std::string(path.substr(2));
    return std::nullopt;
  };
  if (auto moved = underPrefix(location)) return *moved;

  const auto host = publicHost ? runtime::toLowerAscii(runtime::trim(*publicHost)) : std::string();
  if (host.empty()) return std::string(location);
  runtime::GUriPtr uri(g_uri_parse(std::string(location).c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::string(location);
  // The scheme is present here: g_uri_parse rejects a reference without one, and that case has
  // returned above.
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  const char* uriHost = g_uri_get_host(uri.get());
  if ((scheme != "http" && scheme != "https") || uriHost == nullptr || *uriHost == '\0') return std::string(location);
  // GLib hands out an IPv6 host without its brackets; they go back on so a port can follow.
  std::string authority = std::string_view(uriHost).find(':') == std::string_view::npos
                              ? std::string(uriHost)
                              : "[" + std::string(uriHost) + "]";
  if (int port = g_uri_get_port(uri.get()); port != -1) authority.append(":").append(std::to_string(port));
  const auto hostName = host.substr(0, host.find(':'));
  if (runtime::toLowerAscii(authority) != host && runtime::toLowerAscii(uriHost) != hostName) {
    return std::string(location);
  }
  std::string path = g_uri_get_path(uri.get());
  if (path.empty()) path = "/";
  auto rewritten = std::string(scheme) + "://" + authority + underPrefix(path).value_or(path);
  if (const char* query = g_uri_get_query(uri.get())) rewritten.append("?").append(query);
  if (const char* fragment = g_uri_get_fragment(uri.get())) rewritten.append("#").append(fragment);
  return rewritten;
}

std::string injectWorkspaceFolderBootstrap(std::string_view html, std::string_view folder) {
  const auto trimmed = runtime::trim(folder);
  const auto head = html.find("<head>");
  // Looks for the literal lower-case tag without attributes; a page lacking it is returned
  // unchanged.
  if (trimmed.empty() || head == std::string_view::npos) return std::string(html);
  // Runs before the editor reads its URL; replaceState keeps the page from reloading.
  const std::string script =
      "<script id=\"cv-workspace-folder-bootstrap\">(function(){try{var folder=" + scriptStringLiteral(trimmed) +
      ";var url=new URL(window.location.href);if(url.searchParams.get(\"folder\")!==folder){"
      "url.searchParams.set(\"folder\",folder);"
      "window.history.replaceState(null,\"\",url.pathname+\"?\"+url.searchParams.toString());}}catch(e){}})();"
      "</script>";
  // Directly after the opening tag, so the script precedes whatever else the head loads.
  const auto cut = head + std::string_view("<head>").size();
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, cut)).append(script).append(html.substr(cut));
  return out;
}

// One client serves all requests of this object; each coroutine gets a share of it.
WorkspaceAgentCodeServerProxy::WorkspaceAgentCodeServerProxy(net::UpstreamClientOptions options)
    : client_(std::make_shared<net::UpstreamClient>(std::move(options))) {}

runtime::Task<void> WorkspaceAgentCodeServerProxy::handle(CodeServerInstance instance, std::string publicPrefix,
                                                          net::ServerExchange exchange, bool hasProjectPrefix) const {
  return serve(client_, std::move(instance), std::move(publicPrefix), std::move(exchange), hasProjectPrefix);
}

}  // namespace lumora::remote
