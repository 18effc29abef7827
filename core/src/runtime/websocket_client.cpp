/*
 * Wraps libsoup WebSockets for coroutines. A connect attempt turns the finished handshake into a
 * connection whose shared state listens to libsoup's signals; these queue incoming messages,
 * record errors and closing, and wake parked coroutines. Receiving and waiting for the close hold
 * that shared state themselves, so they can outlast the wrapper object, while sends go straight to
 * libsoup after a check that the socket is open. The state has no locks, so signals, cancellation
 * callbacks and coroutines must all run on the same thread.
 */
#include "runtime/websocket_client.h"

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/loop.h"

namespace lumora::runtime {

namespace {

// Parks a coroutine handle in a slot owned by shared state; whoever takes it out of the
// slot first resumes it, which makes a double resume impossible.
struct ParkAwaiter {
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { *slot = handle; }
  void await_resume() const noexcept {}
};

// An empty slot is a no-op, so callers need not know whether a coroutine is waiting.
void resumeParked(std::coroutine_handle<>& slot) {
  if (slot) scheduleResume(std::exchange(slot, {}));
}

}  // namespace

// The signal handlers and the cancellation callbacks hold this object's raw address, so it must
// stay in one place; that is why it is not copyable and lives behind a shared_ptr.
struct WebSocketConnection::State {
  State(SoupWebsocketConnection* native, std::uint64_t maxIncomingPayload) : connection(addRef(native)) {
    // libsoup checks a frame's announced length before it reads the payload.
    soup_websocket_connection_set_max_incoming_payload_size(native, maxIncomingPayload);
    // A connection that closed before it was wrapped will not emit "closed" again; without this
    // check receive and waitClosed would wait forever.
    closed = soup_websocket_connection_get_state(native) == SOUP_WEBSOCKET_STATE_CLOSED;
    g_signal_connect(native, "message", G_CALLBACK(&State::onMessage), this);
    g_signal_connect(native, "error", G_CALLBACK(&State::onError), this);
    g_signal_connect(native, "closed", G_CALLBACK(&State::onClosed), this);
    g_signal_connect(native, "pong", G_CALLBACK(&State::onPong), this);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The native connection may outlive this object through other references, so its signals must
  // stop pointing here first.
  ~State() { g_signal_handlers_disconnect_by_data(connection.get(), this); }

  static void onMessage(SoupWebsocketConnection* /*native*/, gint type, GBytes* bytes, gpointer data) {
    auto* self = static_cast<State*>(data);
    gsize size = 0;
    const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    WebSocketMessage message;
    message.type = type == SOUP_WEBSOCKET_DATA_BINARY ? WebSocketMessage::Type::binary : WebSocketMessage::Type::text;
    // g_bytes_get_data returns null for an empty payload, which assign must not be given even with
    // size 0.
    message.data.assign(chars != nullptr ? chars : "", size);
    // Queue first, then wake: the resumed receiver looks in the inbox, and an empty one would read
    // as the end of the connection.
    self->inbox.push_back(std::move(message));
    resumeParked(self->receiver);
  }

  static void onPong(SoupWebsocketConnection* /*native*/, gpointer /*payload*/, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!self->pongHandler) return;
    // A copy of the handler: it may replace itself while it runs.
    auto handler = self->pongHandler;
    handler();
  }

  static void onError(SoupWebsocketConnection* /*native*/, GError* error, gpointer data) {
    // Only the text is kept here. Waiting coroutines are woken by the "closed" signal, not by an
    // error.
    static_cast<State*>(data)->lastError = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }

  static void onClosed(SoupWebsocketConnection* /*native*/, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->closed = true;
    resumeParked(self->receiver);
    // Taking the whole list first settles the outcome: a cancellation that arrives later no longer
    // finds its waiter there and does nothing, so the close wins.
    for (auto* waiter : std::exchange(self->closeWaiters, {})) resumeParked(waiter->handle);
    // Dropped from a fresh loop iteration, never inside the connection's own signal.
    if (self->keepAliveUntilClosed) postToLoop([keep = std::move(self->keepAliveUntilClosed)] {});
  }

  // Lives in the frame of a waitClosedOn coroutine, while the state's list holds only a pointer.
  // Whoever wakes the waiter must therefore take it off the list first, because the frame may be
  // gone afterwards.
  struct CloseWaiter {
    std::coroutine_handle<> handle;
    bool cancelled = false;
  };

  GObjectPtr<SoupWebsocketConnection> connection;
  std::deque<WebSocketMessage> inbox;
  bool closed = false;
  std::string lastError;
  // Set only while a receive is parked, so it also serves as the "already waiting" flag.
  std::coroutine_handle<> receiver;
  std::vector<CloseWaiter*> closeWaiters;
  std::function<void()> pongHandler;
  // Set when the wrapper goes away while the connection is open, so the closing
  // handshake can finish; cleared when the connection reports it has closed.
  std::shared_ptr<State> keepAliveUntilClosed;
};

WebSocketConnection::WebSocketConnection(SoupWebsocketConnection* connection, std::uint64_t maxIncomingPayload)
    : state_(std::make_shared<State>(connection, maxIncomingPayload)) {}

WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far gets a proper close; replacing state_ alone would drop it without
    // a closing handshake.
    closeForGood();
    state_ = std::move(other.state_);
  }
  return *this;
}

WebSocketConnection::~WebSocketConnection() { closeForGood(); }

// Shared by the destructor and move assignment. Moving state_ out leaves the wrapper empty, so a
// second call returns at once.
void WebSocketConnection::closeForGood() {
  if (!state_) return;
  auto state = std::move(state_);
  if (state->closed) return;
  auto* native = state->connection.get();
  // In the closing state the handshake is already under way, so there is nothing to send and only
  // its end is awaited.
  if (soup_websocket_connection_get_state(native) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(native, kGoingAway, nullptr);
  }
  // A deliberate cycle: the state owns itself until onClosed moves this pointer out. An already
  // closed state returned above, since no signal would come to break the cycle.
  state->keepAliveUntilClosed = state;
}

bool WebSocketConnection::isOpen() const {
  return state_ && soup_websocket_connection_get_state(state_->connection.get()) == SOUP_WEBSOCKET_STATE_OPEN;
}

SoupWebsocketConnection* WebSocketConnection::native() const { return state_ ? state_->connection.get() : nullptr; }

// 0 for an empty wrapper. libsoup defines the code, like the close reason, only once the
// connection has closed.
std::uint16_t WebSocketConnection::closeCode() const {
  return state_ ? soup_websocket_connection_get_close_code(state_->connection.get()) : 0;
}

std::string WebSocketConnection::closeReason() const {
  const char* data = state_ ? soup_websocket_connection_get_close_data(state_->connection.get()) : nullptr;
  return data != nullptr ? data : "";
}

std::string WebSocketConnection::lastError() const { return state_ ? state_->lastError : std::string{}; }

namespace {

// Null stands for an empty wrapper, so sending through a moved-from connection throws the same
// logic_error as sending on a closed one.
void requireOpen(SoupWebsocketConnection* native) {
  if (native == nullptr || soup_websocket_connection_get_state(native) != SOUP_WEBSOCKET_STATE_OPEN) {
    throw std::logic_error("WebSocket is not open");
  }
}

// The peer must drop the connection on invalid UTF-8 in a text frame; refuse it here. Large
// messages are mostly ASCII (JSON, Base64), which a word-wise scan passes quickly.
void requireUtf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0;
  // Tests eight bytes per step: a set top bit in any of them means a non-ASCII byte. The memcpy
  // allows a read from an unaligned address.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  // Everything skipped is ASCII, one byte per character, so the rest starts on a character
  // boundary. With 20 ASCII bytes the loop passes 16 and leaves 4 for the validator.
  const auto rest = text.substr(at);
  if (!g_utf8_validate_len(rest.data(), rest.size(), nullptr)) {
    throw std::invalid_argument("WebSocket text message is not valid UTF-8");
  }
}

void sendBytes(SoupWebsocketConnection* native, SoupWebsocketDataType type, std::string_view data) {
  requireOpen(native);
  // g_bytes_new copies the data, so the caller's view needs to stay valid only during this call.
  GBytesPtr bytes(g_bytes_new(data.data(), data.size()));
  soup_websocket_connection_send_message(native, type, bytes.get());
}

}  // namespace

void WebSocketConnection::sendText(std::string_view text) {
  requireUtf8(text);
  sendBytes(native(), SOUP_WEBSOCKET_DATA_TEXT, text);
}

// Sends without copying a large payload: the message's string itself becomes the buffer. The
// checks come first, so a refused message throws before anything is allocated.
void WebSocketConnection::sendOwned(WebSocketMessage message) {
  auto* native = this->native();
  requireOpen(native);
  if (message.isText()) requireUtf8(message.data);
  // The string moves to the heap before its data pointer is taken, because a short string keeps
  // its characters inside the object. The GBytes then owns it, and the free function deletes it
  // when the last reference goes.
  auto* payload = new std::string(std::move(message.data));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      payload->data(), payload->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, payload));
  soup_websocket_connection_send_message(
      native, message.isText() ? SOUP_WEBSOCKET_DATA_TEXT : SOUP_WEBSOCKET_DATA_BINARY, bytes.get());
}

void WebSocketConnection::sendPing(std::string_view payload) {
  // WebSocket control frames are limited to 125 payload bytes, so 125 passes and 126 throws.
  if (payload.size() > 125) throw std::invalid_argument("WebSocket ping payload above 125 bytes");
  // libsoup 3.2 has no call for a ping of our own (only its keep-alive timer, whose sending
  // time we cannot see); send_message writes the type as the frame's opcode, and 0x9 is ping.
  constexpr auto kPingOpcode = static_cast<SoupWebsocketDataType>(0x9);
  sendBytes(native(), kPingOpcode, payload);
}

// Replaces the previous handler; an empty function turns the notification off. The handler is kept
// in the shared state, so it stays with the connection when the wrapper is moved.
void WebSocketConnection::setPongHandler(std::function<void()> handler) {
  if (!state_) throw std::logic_error("setPongHandler on an empty WebSocketConnection");
  state_->pongHandler = std::move(handler);
}

void WebSocketConnection::sendBinary(std::string_view bytes) { sendBytes(native(), SOUP_WEBSOCKET_DATA_BINARY, bytes); }

void WebSocketConnection::send(const WebSocketMessage& message) {
  if (message.isText()) {
    sendText(message.data);
  } else {
    sendBinary(message.data);
  }
}

// Only begins the closing handshake; waitClosed tells when it has ended. Unlike the send methods
// it ignores a connection that is not open, so closing twice does no harm.
void WebSocketConnection::close(std::uint16_t code, std::string reason) {
  auto* native = this->native();
  if (native == nullptr || soup_websocket_connection_get_state(native) != SOUP_WEBSOCKET_STATE_OPEN) return;
  soup_websocket_connection_close(native, code, reason.empty() ? nullptr : reason.c_str());
}

namespace {

template <typename State>
Task<std::optional<WebSocketMessage>> receiveFrom(std::shared_ptr<State> state, GObjectPtr<GCancellable> cancellable) {
  // The slot holds one handle: a second receiver would overwrite the first, which would then never
  // be resumed.
  if (state->receiver) throw std::logic_error("WebSocketConnection::receive is already waiting");
  // Checked before the inbox, so a cancelled call throws even when messages are queued; they stay
  // there for the next receive.
  throwIfCancelled(cancellable.get());
  // Messages that arrived before the close are still delivered; only when they are used up does
  // the caller get nullopt.
  if (state->inbox.empty() && !state->closed) {
    bool cancelled = false;
    CancelConnection onCancel(cancellable.get(), [raw = state.get(), &cancelled] {
      // An empty slot means a message or the close has already claimed the wake-up, so the
      // cancellation is ignored and that result is delivered.
      if (!raw->receiver) return;
      cancelled = true;
      resumeParked(raw->receiver);
    });
    co_await ParkAwaiter{&state->receiver};
    // Disconnected before the flag is read, so the callback can no longer change it or reach into
    // this frame.
    onCancel.disconnect();
    if (cancelled) throw CancelledError();
  }
  if (state->inbox.empty()) co_return std::nullopt;
  auto message = std::move(state->inbox.front());
  state->inbox.pop_front();
  co_return message;
}

// Any number of these can wait at once, because each brings its own waiter, where receiveFrom has
// a single slot.
template <typename State>
Task<void> waitClosedOn(std::shared_ptr<State> state, GObjectPtr<GCancellable> cancellable) {
  throwIfCancelled(cancellable.get());
  if (state->closed) co_return;
  typename State::CloseWaiter waiter;
  CancelConnection onCancel(cancellable.get(), [raw = state.get(), &waiter] {
    auto& waiters = raw->closeWaiters;
    auto it = std::find(waiters.begin(), waiters.end(), &waiter);
    if (it == waiters.end()) return;
    // Taken off the list here, or onClosed would later follow a pointer into a coroutine frame
    // that may already be freed.
    waiters.erase(it);
    waiter.cancelled = true;
    resumeParked(waiter.handle);
  });
  state->closeWaiters.push_back(&waiter);
  co_await ParkAwaiter{&waiter.handle};
  onCancel.disconnect();
  if (waiter.cancelled) throw CancelledError();
}

}  // namespace

// Not a coroutine itself, so an empty wrapper throws at the call rather than at the await. The
// returned task holds its own references to the state and the cancellable, and the wrapper may be
// moved or destroyed before it is awaited.
Task<std::optional<WebSocketMessage>> WebSocketConnection::receive(GCancellable* cancellable) {
  if (!state_) throw std::logic_error("receive on an empty WebSocketConnection");
  return receiveFrom(state_, addRef(cancellable));
}

Task<void> WebSocketConnection::waitClosed(GCancellable* cancellable) {
  if (!state_) throw std::logic_error("waitClosed on an empty WebSocketConnection");
  return waitClosedOn(state_, addRef(cancellable));
}

// ---- WebSocketClient ------------------------------------------------------------------

namespace {

// Finishes the connect inside libsoup's completion callback: the connection starts
// reading at once, and wrapping it there means no early message goes unheard.
class ConnectSlot {
 public:
  // The slot sits in the frame of connectOn, which stays suspended until this callback has run, so
  // the raw pointer remains valid.
  static void onReady(GObject* source, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<ConnectSlot*>(data);
    GError* error = nullptr;
    if (auto* native = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error)) {
      slot->connection = WebSocketConnection(native, slot->maxIncomingPayload);
      // The new connection object holds a reference of its own; this releases the one that the
      // finish call returned.
      g_object_unref(native);
    } else {
      slot->error = error;
    }
    slot->done = true;
    resumeParked(slot->waiter);
  }

  struct Awaiter {
    ConnectSlot* slot;
    // Covers a handshake that completes before the await: without the flag the coroutine would
    // park after its only wake-up.
    bool await_ready() const noexcept { return slot->done; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { slot->waiter = handle; }
    void await_resume() const noexcept {}
  };
  Awaiter operator co_await() noexcept { return Awaiter{this}; }

  std::uint64_t maxIncomingPayload = WebSocketConnection::kDefaultMaxIncomingPayload;
  WebSocketConnection connection;
  GError* error = nullptr;  // handed on to the error path, which frees it

 private:
  std::coroutine_handle<> waiter;
  bool done = false;
};

// The parameters are taken by value because the task starts only when awaited, by which time the
// caller's objects may be gone.
Task<WebSocketConnection> connectOn(GObjectPtr<SoupSession> session, WebSocketConnectRequest request,
                                    GObjectPtr<GCancellable> caller) {
  throwIfCancelled(caller.get());
  auto uri = detail::parseUrl(request.url, {"ws", "wss", "http", "https"});
  const auto what = "WebSocket handshake with " + detail::urlForMessages(uri.get());
  auto message = adoptRef(soup_message_new_from_uri("GET", uri.get()));
  detail::appendHeaders(soup_message_get_request_headers(message.get()), request.headers);
  std::vector<char*> protocols;
  // These pointers refer to strings inside request, which lives in this frame for the whole
  // handshake; libsoup expects the array to end with a null pointer.
  for (auto& protocol : request.protocols) protocols.push_back(protocol.data());
  protocols.push_back(nullptr);

  // libsoup watches this one cancellable for both the caller's cancellation and the deadline; the
  // error path below tells the two apart.
  LinkedCancellable cancellable(caller.get());
  detail::Deadline deadline(request.timeout, cancellable.get());
  ConnectSlot slot;
  slot.maxIncomingPayload = request.maxIncomingPayload;
  soup_session_websocket_connect_async(session.get(), message.get(),
                                       request.origin.empty() ? nullptr : request.origin.c_str(),
                                       request.protocols.empty() ? nullptr : protocols.data(), G_PRIORITY_DEFAULT,
                                       cancellable.get(), &ConnectSlot::onReady, &slot);
  co_await slot;
  deadline.stop();

  if (!slot.connection.valid()) {
    auto status = soup_message_get_status(message.get());
    // Picks out a server that answered with plain HTTP instead of upgrading, such as 403 or even
    // 200. Status 0 (no response) and a 101 whose handshake still failed go to throwRequestError,
    // as do timeouts and cancellations.
    if (!deadline.expired() && !isCancelled(caller.get()) && status >= 200 &&
        status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
      // This path does not hand the GError on, so it has to free it here.
      GErrorPtr ignored(slot.error);
      const char* reason = soup_message_get_reason_phrase(message.get());
      std::string reasonText = reason != nullptr ? reason : "";
      throw HttpStatusError(static_cast<int>(status), reasonText,
                            what + " was refused: HTTP " + std::to_string(status) + " " + reasonText);
    }
    detail::throwRequestError(slot.error, what, caller.get(), deadline, request.timeout, message.get());
  }
  // Zero or a negative interval leaves the libsoup keep-alive timer untouched.
  if (request.keepaliveInterval.count() > 0) {
    soup_websocket_connection_set_keepalive_interval(slot.connection.native(),
                                                     static_cast<guint>(request.keepaliveInterval.count()));
  }
  // A member of a local is not moved implicitly on return, so the move must be written out.
  co_return std::move(slot.connection);
}

}  // namespace

WebSocketClient::WebSocketClient(HttpClientOptions options) : session_(detail::makeSession(options)) {}

WebSocketClient::~WebSocketClient() = default;

Task<WebSocketConnection> WebSocketClient::connect(WebSocketConnectRequest request, GCancellable* cancellable) {
  // The task gets its own reference to the session, so the client may be destroyed while the
  // handshake is still running.
  return connectOn(addRef(session_.get()), std::move(request), addRef(cancellable));
}

}  // namespace lumora::runtime
