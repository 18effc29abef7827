#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "runtime/http_types.h"
#include "runtime/task.h"

namespace lumora::runtime {

struct WebSocketMessage {
  enum class Type { text, binary };
  Type type = Type::text;
  std::string data;

  bool isText() const { return type == Type::text; }
  bool operator==(const WebSocketMessage&) const = default;
};

// One open WebSocket, client or server side. Incoming messages are buffered from the
// moment the wrapper exists until they are received, so none is lost between awaits.
// An incoming message larger than the connection's limit is never buffered: the
// connection closes with 1009 (too big) and lastError() says why. Destroying an open
// connection starts a close (1001, going away) that completes in the background.
class WebSocketConnection {
 public:
  static constexpr std::uint16_t kNormalClosure = SOUP_WEBSOCKET_CLOSE_NORMAL;
  static constexpr std::uint16_t kGoingAway = SOUP_WEBSOCKET_CLOSE_GOING_AWAY;
  static constexpr std::uint16_t kTooBig = SOUP_WEBSOCKET_CLOSE_TOO_BIG;
  // The largest incoming message by default; zero means no limit.
  static constexpr std::uint64_t kDefaultMaxIncomingPayload = 16 * 1024 * 1024;

  WebSocketConnection() = default;
  // Takes its own reference to `connection`.
  explicit WebSocketConnection(SoupWebsocketConnection* connection,
                               std::uint64_t maxIncomingPayload = kDefaultMaxIncomingPayload);
  WebSocketConnection(WebSocketConnection&&) noexcept = default;
  WebSocketConnection& operator=(WebSocketConnection&& other) noexcept;
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  ~WebSocketConnection();

  bool valid() const { return static_cast<bool>(state_); }
  bool isOpen() const;

  // The next message; an empty optional once the connection has closed and every
  // buffered message has been taken. One receive at a time. Throws CancelledError when
  // `cancellable` fires first (the message, if one arrives later, stays buffered).
  Task<std::optional<WebSocketMessage>> receive(GCancellable* cancellable = nullptr);

  // Queue a message; std::logic_error when the connection is not open.
  void sendText(std::string_view text);
  void sendBinary(std::string_view bytes);
  void send(const WebSocketMessage& message);
  // Like send, but the payload moves into the send queue instead of being copied; for
  // messages of many megabytes.
  void sendOwned(WebSocketMessage message);

  // Sends a ping carrying `payload` (at most 125 bytes); std::logic_error when the
  // connection is not open. The peer's pong goes to the pong handler.
  void sendPing(std::string_view payload);
  // Called for every pong from the peer, asked for or not. Without the pong's payload:
  // libsoup 3.2 announces it as GBytes but hands over a GByteArray.
  void setPongHandler(std::function<void()> handler);

  // Starts the closing handshake; receive() ends once it is done.
  void close(std::uint16_t code = kNormalClosure, std::string reason = {});
  // Completes once the connection is fully closed.
  Task<void> waitClosed(GCancellable* cancellable = nullptr);

  // The close code and reason the peer sent, once it has (0 and empty before).
  std::uint16_t closeCode() const;
  std::string closeReason() const;
  // Text of the last protocol or I/O error seen, if any.
  std::string lastError() const;

  SoupWebsocketConnection* native() const;

 private:
  struct State;
  void closeForGood();
  std::shared_ptr<State> state_;
};

struct WebSocketConnectRequest {
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  std::string url;  // ws://, wss://, http:// or https://
  HttpHeaders headers;
  std::string origin;
  std::vector<std::string> protocols;
  // Limits the handshake only; zero means none.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Pings the peer at this interval to keep idle relays alive; zero means never.
  std::chrono::seconds keepaliveInterval{0};
  // The largest message accepted from the peer; a larger one closes the connection.
  std::uint64_t maxIncomingPayload = WebSocketConnection::kDefaultMaxIncomingPayload;
};

// Opens WebSocket connections over its own SoupSession (TLS verified).
class WebSocketClient {
 public:
  explicit WebSocketClient(HttpClientOptions options = {});
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;
  ~WebSocketClient();

  // A refused handshake throws HttpStatusError with the server's status; transport
  // failures HttpTransportError; the time limit TimeoutError; cancellation CancelledError.
  Task<WebSocketConnection> connect(WebSocketConnectRequest request, GCancellable* cancellable = nullptr);

 private:
  GObjectPtr<SoupSession> session_;
};

}  // namespace lumora::runtime
