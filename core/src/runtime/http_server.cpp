/*
 * Serves HTTP and WebSocket requests from one SoupServer and runs the handlers as coroutines in a
 * task scope. For a plain request, dispatch() finds the handler, pauses the message and spawns
 * runExchange(), which awaits the answer, fills the message and unpauses it; streamBody() sends
 * streamed answers piece by piece. An Exchange joins message and coroutine: libsoup's signals set
 * `gone`, cancel the request and wake a parked coroutine, so `gone` has to be checked after a
 * suspension before the message is used again. An upgrade passes the route's guard, then libsoup's
 * handshake, then acceptWebSocket().
 */
#include "runtime/http_server.h"

#include <gio/gunixsocketaddress.h>

#include <algorithm>
#include <coroutine>
#include <map>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"

namespace lumora::runtime {

// ---- Requests and responses ---------------------------------------------------------------

std::optional<std::string> HttpServerRequest::queryValue(std::string_view name) const {
  // The first match wins: for "a=1&a=2" asking for "a" gives "1". A key that is present without a
  // value gives an empty string, while a missing key gives nullopt.
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// An empty body is not valid JSON either and throws. If a handler lets the exception escape,
// runExchange() turns it into a 500, so a handler that wants to answer 400 has to catch it.
nlohmann::ordered_json HttpServerRequest::json() const {
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(method + " " + path + " request body is not valid JSON: " + e.what());
  }
}

HttpServerResponse HttpServerResponse::text(int status, std::string text, std::string type) {
  HttpServerResponse response;
  response.status = status;
  response.body = std::move(text);
  response.contentType = std::move(type);
  return response;
}

HttpServerResponse HttpServerResponse::json(int status, const nlohmann::ordered_json& json) {
  // dump() throws when a string in the value is not valid UTF-8, so a handler can fail here while
  // building its answer.
  return text(status, json.dump(), "application/json");
}

HttpServerResponse HttpServerResponse::empty(int status) {
  HttpServerResponse response;
  response.status = status;
  return response;
}

// With a length the answer carries a Content-Length and the stream must produce exactly that many
// bytes; without one it is sent chunked and may be of any size. `body` stays unused, because
// runExchange() applies only the head of a response that has a stream.
HttpServerResponse HttpServerResponse::streamed(int status, std::string type, BodyStream stream,
                                                std::optional<std::uint64_t> length) {
  HttpServerResponse response;
  response.status = status;
  response.contentType = std::move(type);
  response.stream = std::move(stream);
  response.streamLength = length;
  return response;
}

namespace {

// ---- One request in flight ---------------------------------------------------------------

// The request's cancellable, fired by the server's scope as well as by the exchange.
struct RequestCancellation {
  // `own` has to be declared before `link`: members are initialised in declaration order, and the
  // callback given to `link` copies `own`.
  explicit RequestCancellation(GCancellable* serverScope)
      : link(serverScope, [own = own] { own.cancel(); }) {}
  Cancellable own;
  CancelConnection link;
};

// Suspends unconditionally and leaves the handle in `slot`, where Exchange::wake() finds it. There
// is one slot per exchange, so only one coroutine may be parked on it at a time.
struct ParkAwaiter {
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { *slot = handle; }
  void await_resume() const noexcept {}
};

// A paused server message and what we know of its connection. libsoup's signals only
// set flags and schedule resumes here.
struct Exchange {
  Exchange(SoupServerMessage* msg, GCancellable* serverScope) : message(addRef(msg)), cancellation(serverScope) {
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(&Exchange::onWroteChunk), this);
    g_signal_connect(msg, "finished", G_CALLBACK(&Exchange::onGone), this);
    g_signal_connect(msg, "disconnected", G_CALLBACK(&Exchange::onGone), this);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The signal handlers carry a raw `this`, and the message may outlive the exchange because
  // libsoup holds it too. Without the disconnect a late signal would reach a destroyed object.
  ~Exchange() { g_signal_handlers_disconnect_by_data(message.get(), this); }

  static void onWroteChunk(SoupServerMessage* /*msg*/, gpointer data) { static_cast<Exchange*>(data)->wake(); }
  static void onGone(SoupServerMessage* /*msg*/, gpointer data) {
    auto* self = static_cast<Exchange*>(data);
    // The flag is set before the wake so that the resumed coroutine sees it. When nobody is
    // parked, for example while the handler still runs, the flag is what tells the coroutine
    // later.
    self->gone = true;
    self->cancellation.own.cancel();
    self->wake();
  }
  void wake() {
    // Emptying the slot first makes a second signal before the resume a no-op; "wrote-chunk"
    // followed by "finished" would otherwise resume the same handle twice. The resume is scheduled
    // rather than run here, so the coroutine does not continue inside libsoup's signal emission.
    if (waiter) scheduleResume(std::exchange(waiter, {}));
  }

  GObjectPtr<SoupServerMessage> message;
  RequestCancellation cancellation;
  bool gone = false;  // libsoup is done with the message: never touch its I/O again
  std::coroutine_handle<> waiter;
};

// Copies what the handler may need out of the message, so the request stays usable after libsoup
// has let the message go.
HttpServerRequest makeRequest(SoupServerMessage* msg, const Cancellable& cancellable) {
  HttpServerRequest request;
  request.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  request.path = g_uri_get_path(uri);
  request.target = request.path;
  if (const char* query = g_uri_get_query(uri)) {
    request.query = decodeForm(query);
    // `target` is the path with the query as it was received, such as "/items?id=7", while `query`
    // holds the decoded pairs.
    request.target.append("?").append(query);
  }
  request.headers = detail::headersFromSoup(soup_server_message_get_request_headers(msg));
  GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  // GBytes may hand out a null pointer for an empty body, so an empty literal takes its place.
  request.body.assign(data != nullptr ? data : "", size);
  if (const char* host = soup_server_message_get_remote_host(msg)) request.remoteAddress = host;
  request.cancellable = cancellable;
  return request;
}

void applyHead(SoupServerMessage* msg, const HttpServerResponse& response) {
  auto* headers = soup_server_message_get_response_headers(msg);
  detail::appendHeaders(headers, response.headers);
  // Replaces instead of appending, so a `contentType` wins over a Content-Type in response.headers
  // and the header is not sent twice.
  if (!response.contentType.empty()) soup_message_headers_replace(headers, "Content-Type", response.contentType.c_str());
  // A null reason makes libsoup fill in the standard phrase for the status.
  soup_server_message_set_status(msg, static_cast<guint>(response.status),
                                 response.reason.empty() ? nullptr : response.reason.c_str());
}

void applyResponse(SoupServerMessage* msg, const HttpServerResponse& response) {
  applyHead(msg, response);
  if (!response.body.empty()) {
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, response.body.data(),
                             response.body.size());
  }
}

// A body of our own goes to libsoup as it is, without a copy.
void applyResponse(SoupServerMessage* msg, HttpServerResponse&& response) {
  applyHead(msg, response);
  if (response.body.empty()) return;
  // The string object itself lives on the heap because GBytes keeps a pointer into it: a short
  // string stores its characters inside the object, so a local one would leave that pointer
  // dangling. The free function deletes it when the last reference to the bytes goes.
  auto* body = new std::string(std::move(response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body));
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes.get());
}

void applyFailure(SoupServerMessage* msg, int status, const char* text) {
  // The failed attempt may already have added headers or body, for instance when applying the
  // response threw halfway; they must not mix with the error text.
  soup_message_headers_clear(soup_server_message_get_response_headers(msg));
  soup_message_body_truncate(soup_server_message_get_response_body(msg));
  applyResponse(msg, HttpServerResponse::text(status, text));
}

// Drops the connection under a response that cannot be completed, so the client sees
// the failure instead of a body that ends early but looks whole.
void abortConnection(SoupServerMessage* msg) {
  // Stealing takes the stream away from libsoup, which then cannot finish the response on it, and
  // gives us the reference to release. The result is null when there is no connection left.
  GObjectPtr<GIOStream> stream(soup_server_message_steal_connection(msg));
  if (stream) g_io_stream_close(stream.get(), nullptr, nullptr);
}

// Keeps the exchange running until libsoup has written the whole response (or lost the
// client), so that HttpServer::drain() means "every answer is out".
Task<void> untilFinished(std::shared_ptr<Exchange> exchange) {
  while (!exchange->gone) co_await ParkAwaiter{&exchange->waiter};
}

// Pulls pieces from response.stream until it returns nullopt. The response is taken by value, so
// the stream function lives in this coroutine's frame for as long as it is being awaited.
Task<void> streamBody(std::shared_ptr<Exchange> exchange, HttpServerResponse response) {
  auto* msg = exchange->message.get();
  auto* headers = soup_server_message_get_response_headers(msg);
  if (response.streamLength) {
    soup_message_headers_set_content_length(headers, static_cast<goffset>(*response.streamLength));
  } else {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  }
  auto* body = soup_server_message_get_response_body(msg);
  // Written pieces are dropped instead of kept for the whole response.
  soup_message_body_set_accumulate(body, FALSE);
  // Lets libsoup start on the status line and headers before the first piece exists, so they need
  // not wait for a slow producer. From here on the status is fixed and a failure can only be shown
  // by dropping the connection.
  soup_server_message_unpause(msg);

  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await response.stream();
    } catch (...) {
      if (!exchange->gone) abortConnection(msg);
      // An error after cancellation is the expected way for a producer to stop, whether the client
      // left or the server is shutting down, so only other errors are reported.
      if (!exchange->cancellation.own.isCancelled()) reportUnhandledException(std::current_exception());
      co_return;
    }
    if (exchange->gone) co_return;
    // The promised length is checked before the piece is appended. With a length of 10 and 8 bytes
    // sent, a piece of 3 gives 11 and aborts, and an end at 8 aborts as too short; a piece of 2
    // followed by the end is complete.
    const bool tooLong = response.streamLength && piece && sent + piece->size() > *response.streamLength;
    const bool tooShort = response.streamLength && !piece && sent != *response.streamLength;
    if (tooLong || tooShort) {
      abortConnection(msg);
      co_return;
    }
    if (!piece) {
      soup_message_body_complete(body);
      soup_server_message_unpause(msg);
      co_await untilFinished(std::move(exchange));
      co_return;
    }
    // An empty piece does not mean the end, only nullopt does. It gives libsoup nothing to write,
    // so parking for "wrote-chunk" after it could wait for a signal that does not come.
    if (piece->empty()) continue;
    sent += piece->size();
    soup_message_body_append(body, SOUP_MEMORY_COPY, piece->data(), piece->size());
    soup_server_message_unpause(msg);
    // One piece in flight at a time: a slow client slows the producer down.
    co_await ParkAwaiter{&exchange->waiter};
    if (exchange->gone) co_return;
  }
}

// The handler is taken by value on purpose: a coroutine lambda reads its captures from the
// function object, so this frame has to keep that object alive until the co_await is done.
Task<void> runExchange(std::shared_ptr<Exchange> exchange, HttpHandler handler, HttpServerRequest request) {
  HttpServerResponse response;
  std::exception_ptr failure;
  try {
    response = co_await handler(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // With the client gone there is nobody to answer, so the response, or the handler's exception,
  // is dropped without a report.
  if (exchange->gone) co_return;
  auto* msg = exchange->message.get();
  if (!failure) {
    try {
      if (response.stream) {
        applyHead(msg, response);
      } else {
        applyResponse(msg, std::move(response));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // A lost client also cancels `own`, but that case has returned above. What remains is a
    // cancellation from the server's scope, hence 503 rather than 500 and no error report.
    if (exchange->cancellation.own.isCancelled()) {
      applyFailure(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "Server is shutting down");
    } else {
      reportUnhandledException(failure);
      applyFailure(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Internal Server Error");
    }
  } else if (response.stream) {
    co_await streamBody(std::move(exchange), std::move(response));
    co_return;
  }
  soup_server_message_unpause(msg);
  co_await untilFinished(std::move(exchange));
}

Task<void> runWebSocket(WebSocketHandler handler, HttpServerRequest request, WebSocketConnection connection,
                        std::shared_ptr<RequestCancellation> /*keepLinked*/) {
  co_await handler(std::move(request), std::move(connection));
}

}  // namespace

// ---- The server ---------------------------------------------------------------------------

struct HttpServer::Impl {
  struct WebSocketRoute {
    WebSocketHandler handler;
    WebSocketGuard guard;
    std::uint64_t maxIncomingPayload = WebSocketConnection::kDefaultMaxIncomingPayload;
  };

  // The destructor body runs before the members are destroyed, so the scope and the route tables
  // still exist while libsoup closes its connections.
  ~Impl() {
    if (server) soup_server_disconnect(server.get());
  }

  static void onRequest(SoupServer* /*server*/, SoupServerMessage* msg, const char* /*path*/, GHashTable* /*query*/,
                        gpointer data) {
    // The strong reference keeps the Impl alive for the whole callback, even when a handler
    // destroys the HttpServer meanwhile. The registration itself holds a weak one, since the Impl
    // owns the server and a strong one would form a cycle.
    auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!impl) {
      soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
      return;
    }
    impl->dispatch(msg);
    releaseOutsideLibsoup(std::move(impl));
  }

  static void onWebSocket(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                          SoupWebsocketConnection* connection, gpointer data) {
    auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!impl) return;  // libsoup drops the connection once we return
    impl->acceptWebSocket(msg, path, connection);
    releaseOutsideLibsoup(std::move(impl));
  }

  // libsoup calls this once for each registration, which is why every registration allocates a
  // weak_ptr of its own instead of sharing one.
  static void forgetOwner(gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }

  // A handler may destroy the server while libsoup is still inside its request
  // callback; the last reference is then dropped from a fresh loop iteration.
  static void releaseOutsideLibsoup(std::shared_ptr<Impl> impl) {
    if (impl.use_count() == 1) postToLoop([keep = std::move(impl)] {});
  }

  void dispatch(SoupServerMessage* msg) {
    const std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    // WebSocket paths come first and match exactly, so a plain route at the same path is not
    // reached. The WebSocket fallback takes only upgrade requests and leaves the others to the
    // routes.
    if (auto ws = webSockets.find(path); ws != webSockets.end()) {
      checkHandshake(msg, ws->second);
      return;
    }
    if (webSocketFallback && isWebSocketUpgrade(msg)) {
      checkHandshake(msg, *webSocketFallback);
      return;
    }
    const HttpHandler* handler = findHandler(msg, path);
    if (handler == nullptr) return;
    // A status now keeps libsoup's own handshake step off this paused message; the real
    // one replaces it before the response is written.
    soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
    // Holds the message back while the handler runs; runExchange() or streamBody() unpauses it
    // once there is something to write.
    soup_server_message_pause(msg);
    auto exchange = std::make_shared<Exchange>(msg, scope.cancellable());
    auto request = makeRequest(msg, exchange->cancellation.own);
    // Both the handler and the request are passed by value, so a later route() call may replace
    // the entry while this request is still running.
    scope.spawn(runExchange(std::move(exchange), *handler, std::move(request)));
  }

  // Returns the handler, or answers 404/405 itself and returns null.
  const HttpHandler* findHandler(SoupServerMessage* msg, const std::string& path) {
    // The HTTP fallback serves unknown paths only. A known path with another method gets 405, with
    // an Allow list in registration order such as "GET, POST". Methods are compared exactly, so a
    // GET route does not answer HEAD. The returned pointer refers into the tables and is good only
    // until they change.
    auto byPath = routes.find(path);
    if (byPath == routes.end()) {
      if (fallback) return &fallback;
      applyResponse(msg, HttpServerResponse::text(SOUP_STATUS_NOT_FOUND, "Not Found"));
      return nullptr;
    }
    const std::string method = soup_server_message_get_method(msg);
    std::string allowed;
    for (const auto& [routeMethod, handler] : byPath->second) {
      if (routeMethod == method) return &handler;
      allowed += (allowed.empty() ? "" : ", ") + routeMethod;
    }
    auto response = HttpServerResponse::text(SOUP_STATUS_METHOD_NOT_ALLOWED, "Method Not Allowed");
    response.headers.add("Allow", allowed);
    applyResponse(msg, response);
    return nullptr;
  }

  // Leaves the status unset to let libsoup complete the handshake, or answers the refusal.
  void checkHandshake(SoupServerMessage* msg, const WebSocketRoute& route) {
    if (!route.guard) return;
    try {
      auto request = makeRequest(msg, Cancellable());
      // Answering sets a status, and that is what stops the handshake. A refusal is sent from its
      // head and `body`; a stream in it would not be run.
      if (auto refusal = route.guard(request)) applyResponse(msg, *refusal);
    } catch (...) {
      reportUnhandledException(std::current_exception());
      // A guard that throws refuses the upgrade, because the 500 sets a status as well.
      applyFailure(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Internal Server Error");
    }
  }

  static bool isWebSocketUpgrade(SoupServerMessage* msg) {
    auto* headers = soup_server_message_get_request_headers(msg);
    return soup_message_headers_header_contains(headers, "Upgrade", "websocket") != FALSE;
  }

  void acceptWebSocket(SoupServerMessage* msg, const char* path, SoupWebsocketConnection* native) {
    const WebSocketRoute* route = nullptr;
    // The route is looked up again because one callback serves exact paths and the fallback, and
    // libsoup may also call it for a path below a registered one.
    if (auto exact = webSockets.find(path != nullptr ? path : ""); exact != webSockets.end()) {
      route = &exact->second;
    } else if (webSocketFallback) {
      route = &*webSocketFallback;
    }
    if (route == nullptr) return;
    // No Exchange is involved here, so this cancellable is fired through the link to the server's
    // scope. The coroutine holds the shared pointer to keep that link connected until the handler
    // ends.
    auto cancellation = std::make_shared<RequestCancellation>(scope.cancellable());
    auto request = makeRequest(msg, cancellation->own);
    scope.spawn(runWebSocket(route->handler, std::move(request), WebSocketConnection(native, route->maxIncomingPayload),
                             std::move(cancellation)));
  }

  GObjectPtr<SoupServer> server;
  std::map<std::string, std::vector<std::pair<std::string, HttpHandler>>> routes;
  HttpHandler fallback;
  std::map<std::string, WebSocketRoute> webSockets;
  std::optional<WebSocketRoute> webSocketFallback;
  // Declared last so it is destroyed first: handlers are cancelled before the server goes.
  TaskScope scope;
};

HttpServer::HttpServer(std::string address, std::uint16_t port, GTlsCertificate* tlsCertificate)
    : impl_(std::make_shared<Impl>()), address_(std::move(address)), https_(tlsCertificate != nullptr) {
  impl_->server = adoptRef(soup_server_new(nullptr, nullptr));
  if (https_) soup_server_set_tls_certificate(impl_->server.get(), tlsCertificate);
  soup_server_add_handler(impl_->server.get(), nullptr, &Impl::onRequest, new std::weak_ptr<Impl>(impl_),
                          &Impl::forgetOwner);

  GObjectPtr<GSocketAddress> socketAddress;
  // A leading slash selects a Unix socket, and `port` then plays no part in the address.
  if (!address_.empty() && address_.front() == '/') {
    socketAddress = adoptRef(g_unix_socket_address_new(address_.c_str()));
  } else {
    auto inet = adoptRef(g_inet_address_new_from_string(address_.c_str()));
    if (!inet) throw std::invalid_argument("HttpServer needs an IP address to listen on, not \"" + address_ + "\"");
    socketAddress = adoptRef(g_inet_socket_address_new(inet.get(), port));
  }
  GError* error = nullptr;
  const auto options = https_ ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0);
  if (!soup_server_listen(impl_->server.get(), socketAddress.get(), options, &error)) {
    GErrorPtr owned(error);
    throw GioError(error->domain, error->code,
                   "Cannot listen on " + address_ + ":" + std::to_string(port) + ": " + error->message);
  }
  GSList* listeners = soup_server_get_listeners(impl_->server.get());
  // Asking for port 0 lets the system choose, so the real port is read back from the first
  // listener with an IP address. A Unix socket has none and leaves port_ as it was.
  for (GSList* it = listeners; it != nullptr && port_ == 0; it = it->next) {
    auto local = adoptRef(g_socket_get_local_address(G_SOCKET(it->data), nullptr));
    if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
    }
  }
  g_slist_free(listeners);
}

HttpServer::~HttpServer() {
  // Handlers are cancelled now. When we are destroyed from inside one of libsoup's
  // callbacks, that callback still holds the Impl and lets it go after returning.
  impl_->scope.cancel();
}

std::string HttpServer::baseUrl() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return std::string(https_ ? "https://" : "http://") + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  auto& methods = impl_->routes[std::move(path)];
  // Keeps at most one handler per method and path, the latest one. This has to come before the
  // next line, which moves `method` away.
  std::erase_if(methods, [&](const auto& entry) { return entry.first == method; });
  methods.emplace_back(std::move(method), std::move(handler));
}

void HttpServer::setFallback(HttpHandler handler) { impl_->fallback = std::move(handler); }

void HttpServer::addWebSocket(std::string path, WebSocketHandler handler, WebSocketGuard guard,
                              std::uint64_t maxIncomingPayload) {
  auto* server = impl_->server.get();
  // Our request handler also sits at this path, to run the guard before the handshake
  // and to keep libsoup's prefix match from upgrading paths below it.
  soup_server_add_handler(server, path.c_str(), &Impl::onRequest, new std::weak_ptr<Impl>(impl_), &Impl::forgetOwner);
  soup_server_add_websocket_handler(server, path.c_str(), nullptr, nullptr, &Impl::onWebSocket,
                                    new std::weak_ptr<Impl>(impl_), &Impl::forgetOwner);
  // Comes last because it moves `path`, which both registrations above still read.
  impl_->webSockets[std::move(path)] = Impl::WebSocketRoute{std::move(handler), std::move(guard), maxIncomingPayload};
}

void HttpServer::setWebSocketFallback(WebSocketHandler handler, WebSocketGuard guard,
                                      std::uint64_t maxIncomingPayload) {
  // The default handler carries the WebSocket callback for every path without its own;
  // dispatch() lets only upgrade requests reach libsoup's handshake.
  if (!impl_->webSocketFallback) {
    soup_server_add_websocket_handler(impl_->server.get(), nullptr, nullptr, nullptr, &Impl::onWebSocket,
                                      new std::weak_ptr<Impl>(impl_), &Impl::forgetOwner);
  }
  // A repeated call only swaps the route; the callback registered the first time looks up the
  // current one.
  impl_->webSocketFallback = Impl::WebSocketRoute{std::move(handler), std::move(guard), maxIncomingPayload};
}

std::size_t HttpServer::activeHandlers() const { return impl_->scope.running(); }

// Each request that reached a handler is one task lasting until its answer is written or the
// client is lost, and each WebSocket is one lasting until its handler returns. Joining the scope
// therefore waits for both.
Task<void> HttpServer::drain() { return impl_->scope.join(); }

}  // namespace lumora::runtime
