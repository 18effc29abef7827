#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/cancellable.h"
#include "runtime/http_types.h"
#include "runtime/task.h"
#include "runtime/websocket_client.h"

namespace lumora::runtime {

struct HttpServerRequest {
  std::string method;
  std::string path;  // decoded
  FormFields query;  // in order, decoded
  std::string target;  // path and query exactly as the request line had them
  HttpHeaders headers;
  std::string body;  // raw bytes
  std::string remoteAddress;
  // Fires when the client goes away or the server is destroyed.
  Cancellable cancellable;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string> queryValue(std::string_view name) const;
  // Fields of an application/x-www-form-urlencoded body.
  FormFields form() const { return decodeForm(body); }
  // Throws std::runtime_error when the body is not JSON.
  nlohmann::ordered_json json() const;
};

struct HttpServerResponse {
  // Produces the next piece of a streamed body; an empty optional ends it. An exception
  // drops the connection, so the client sees a broken response rather than a short one.
  using BodyStream = std::function<Task<std::optional<std::string>>()>;

  int status = 200;
  std::string reason;  // empty: the standard phrase
  HttpHeaders headers;
  std::string body;  // raw bytes
  std::string contentType;
  BodyStream stream;  // when set, the body comes from here instead
  // With a stream: announced as Content-Length when known, else the body is chunked.
  std::optional<std::uint64_t> streamLength;

  static HttpServerResponse text(int status, std::string text, std::string type = "text/plain; charset=utf-8");
  static HttpServerResponse json(int status, const nlohmann::ordered_json& json);
  static HttpServerResponse empty(int status);
  static HttpServerResponse streamed(int status, std::string type, BodyStream stream,
                                     std::optional<std::uint64_t> length = std::nullopt);
};

// Answers a request, possibly after awaiting other work. An exception becomes a 500.
using HttpHandler = std::function<Task<HttpServerResponse>(HttpServerRequest)>;
// Decides synchronously whether a WebSocket handshake may go ahead: nothing to accept,
// or the response that refuses it (a 401, say).
using WebSocketGuard = std::function<std::optional<HttpServerResponse>(const HttpServerRequest&)>;
// Owns an accepted WebSocket for as long as it runs; the connection closes when it ends.
using WebSocketHandler = std::function<Task<void>(HttpServerRequest, WebSocketConnection)>;

// A small HTTP server on the main loop, for loopback listeners and test stand-ins.
// Handlers run as tasks owned by the server; destroying the server cancels them, closes
// the listening socket and drops every client connection.
class HttpServer {
 public:
  // Listens at once; port 0 lets the system choose; an absolute path as the address is a
  // Unix socket to listen on (the port then unused). With a certificate (holding its
  // private key) it speaks HTTPS only. Throws GioError when binding fails.
  explicit HttpServer(std::string address = "127.0.0.1", std::uint16_t port = 0,
                      GTlsCertificate* tlsCertificate = nullptr);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://127.0.0.1:PORT" (or https), without a trailing slash.
  std::string baseUrl() const;

  // Routes an exact method and path. An unknown path gets the fallback handler, else 404;
  // a known path with another method gets 405.
  void route(std::string method, std::string path, HttpHandler handler);
  void setFallback(HttpHandler handler);

  // Accepts WebSocket handshakes at exactly this path. Incoming messages above
  // `maxIncomingPayload` bytes close the connection (zero: no limit).
  void addWebSocket(std::string path, WebSocketHandler handler, WebSocketGuard guard = {},
                    std::uint64_t maxIncomingPayload = WebSocketConnection::kDefaultMaxIncomingPayload);
  // Accepts WebSocket handshakes at every path without a WebSocket route of its own; other
  // requests at those paths still go to the routes and the fallback handler.
  void setWebSocketFallback(WebSocketHandler handler, WebSocketGuard guard = {},
                            std::uint64_t maxIncomingPayload = WebSocketConnection::kDefaultMaxIncomingPayload);

  // Requests being handled or answered, WebSocket handlers included.
  std::size_t activeHandlers() const;
  // Completes once every handler has ended and every answer has been written; a one-shot
  // listener awaits this before it destroys the server, which would drop answers still
  // on their way out. The server must stay alive until the await has begun.
  Task<void> drain();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool https_ = false;
};

}  // namespace lumora::runtime
