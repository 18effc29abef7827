/*
 * Keeps one WebSocket open to a gateway and carries HTTP requests and WebSocket sessions from
 * there to an agent at the configured address. start() stores the target, connect() spawns
 * openConnection, and an opened socket becomes a TunnelLink whose receiveLoop feeds handleMessage,
 * which sorts messages by type. Replies return through sendOn, which drops them once their link is
 * no longer the current one. The generation counter lets a task that resumes after a wait see that
 * it has been overtaken. A lost link goes through scheduleReconnect and, after a backoff delay,
 * back to connect(), until stop() clears running.
 */
#include "remote/remote_development_tunnel.h"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <utility>

#include "net/connection_error.h"
#include "net/socket.h"
#include "net/upstream_client.h"
#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"
#include "runtime/text.h"
#include "runtime/websocket_client.h"

namespace lumora::remote {

std::string_view toString(RemoteDevelopmentTunnelConnectionState state) {
  switch (state) {
    case RemoteDevelopmentTunnelConnectionState::disconnected:
      return "disconnected";
    case RemoteDevelopmentTunnelConnectionState::connecting:
      return "connecting";
    case RemoteDevelopmentTunnelConnectionState::connected:
      return "connected";
    case RemoteDevelopmentTunnelConnectionState::reconnecting:
      return "reconnecting";
  }
  // Reached when the value matches no enumerator, for example after a cast. The switch has no
  // default, so a compiler can warn when a new state lacks its case.
  return "disconnected";
}

namespace {

using runtime::Json;
using Clock = std::chrono::steady_clock;

// A plain C string, so one operand joined to it must be a std::string; that is why the log calls
// wrap their literals.
constexpr const char* kTag = "[RemoteDevTunnel] ";

// A missing key and a value of another type give the same result, so an "id" of 7 is treated like
// no id at all.
std::optional<std::string> stringField(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whole seconds are written as seconds, anything else in milliseconds: 2000 ms gives "2s", 1500 ms
// gives "1500ms".
std::string delayText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

runtime::HttpHeaders toHttpHeaders(const net::HeaderList& fields) {
  runtime::HttpHeaders headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// Ends an agent exchange that outlives its time limit. The engine's exchange has no deadline
// of its own, so the limit takes the exchange's socket and aborts it: the operation waiting on
// it fails with ConnectionError, and the socket is kept here until that operation has woken.
class ExchangeDeadline {
 public:
  // The limit runs from construction, before an exchange exists, so the time spent connecting
  // counts against it.
  explicit ExchangeDeadline(std::chrono::milliseconds limit) : limit_(limit) { arm(limit_); }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  // The pointer is not owned: the exchange must stay at this address while the timer can fire. In
  // exchangeWithAgent both are locals, and the optional holding the exchange is filled once.
  void watch(net::UpstreamExchange* exchange) { exchange_ = exchange; }
  // Starts the limit again (the body may take as long as it keeps moving).
  void restart() {
    // Once expired, the abort has happened or is being retried every 50 ms; a late piece of the
    // body must not replace that retry with a fresh limit.
    if (!expired_) arm(limit_);
  }
  void stop() { timer_.reset(); }
  bool expired() const { return expired_; }

 private:
  void arm(std::chrono::milliseconds delay) {
    timer_ = runtime::SourceHandle(g_timeout_add(static_cast<guint>(delay.count()), &ExchangeDeadline::onTimer, this));
  }

  static gboolean onTimer(gpointer data) {
    auto* self = static_cast<ExchangeDeadline*>(data);
    // GLib destroys this source itself when the callback returns G_SOURCE_REMOVE, so the handle
    // lets go of it first. It also has to happen before arm(), which puts a new source into
    // timer_.
    self->timer_.release();
    self->expired_ = true;
    if (self->exchange_ != nullptr) {
      if (auto socket = self->exchange_->detachSocket()) {
        socket->abort();
        self->held_ = std::move(socket);
        return G_SOURCE_REMOVE;
      }
    }
    // No socket to abort right now (the exchange is still connecting): look again shortly.
    self->arm(std::chrono::milliseconds(50));
    return G_SOURCE_REMOVE;
  }

  std::chrono::milliseconds limit_;
  net::UpstreamExchange* exchange_ = nullptr;
  std::unique_ptr<net::Socket> held_;
  runtime::SourceHandle timer_;
  bool expired_ = false;
};

// ---- Shared state ------------------------------------------------------------------------

// One WebSocket session the gateway opened towards the agent.
struct TunnelSession {
  struct Frame {
    bool text = false;
    std::string payload;
  };

  explicit TunnelSession(std::string sessionId) : id(std::move(sessionId)) {}

  std::string id;
  // Ends whichever wait runSession is in: the connect to the agent or the receive loop that
  // follows.
  runtime::Cancellable cancel;
  std::optional<runtime::WebSocketConnection> socket;  // set once the agent's socket is open
  std::deque<Frame> pending;
  // Sum of the payload sizes in pending; deliverFrame checks it against maxPendingBytes before it
  // queues another frame.
  std::size_t pendingBytes = 0;
  // Set by endSession and forgetSession. runSession reads it after its waits to learn whether the
  // gateway still expects to hear about this session.
  bool ended = false;
};

// One connection to the gateway, with the sessions that run over it.
struct TunnelLink {
  TunnelLink(std::uint64_t linkGeneration, runtime::WebSocketConnection connection)
      : generation(linkGeneration), socket(std::move(connection)) {}

  // The value Core::generation had when this connection was attempted. scheduleReconnect compares
  // the two, so the end of a replaced link starts nothing.
  std::uint64_t generation;
  runtime::WebSocketConnection socket;
  runtime::Cancellable cancel;  // fires when the link is closed from our side
  std::map<std::string, std::shared_ptr<TunnelSession>> sessions;
  bool closed = false;
  // Goes out as the ping's payload; onPong does not compare it.
  std::uint64_t pingSerial = 0;
  // Holds a value exactly while a ping is unanswered, so it doubles as the flag that keeps ping()
  // from sending a second one.
  std::optional<Clock::time_point> pingSentAt;

  // "http" messages: replayed now, and waiting for a free slot.
  struct QueuedHttp {
    Json message;
    std::optional<std::string> body;
    // Size of the whole message as it arrived, with the body still in Base64, not the size of the
    // decoded body.
    std::size_t bytes = 0;
  };
  std::size_t httpInFlight = 0;
  std::deque<QueuedHttp> httpQueue;
  std::size_t queuedBytes = 0;
};

// The gateway handed over more than the tunnel takes at once: answered 503.
struct TunnelBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Used both when the queue is full and when a replay gives up with TunnelBusy, so the requester
// sees the same 503 with a one-second retry hint.
std::string busyMessage(std::string_view id, std::string_view why) {
  tunnel::HttpResponseMessageBuilder message(id, 503, {{"content-type", "text/plain"}, {"retry-after", "1"}});
  message.appendBody(why);
  return message.finish();
}

}  // namespace

// Lives in a shared_ptr because its coroutines hold it across their waits. Signals are emitted
// synchronously, so a listener can call start() or stop() in the middle of a method here; code
// that follows an emit must not assume that the state is unchanged.
struct RemoteDevelopmentTunnelService::Core : std::enable_shared_from_this<Core> {
  // options is declared first and therefore initialised first; the clients and the backoff are
  // built from the member, since opts has been moved from by then.
  explicit Core(Options opts)
      : options(std::move(opts)),
        gatewayClient(gatewayClientOptions(options)),
        upstream(upstreamOptions(options)),
        backoff(options.initialReconnectDelay, options.maxReconnectDelay, options.replacedReconnectDelay) {
    // Wall-clock time for lastConnectedAt. Ping timing uses the steady Clock instead, which does
    // not jump when the system time is set.
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  }

  static runtime::HttpClientOptions gatewayClientOptions(const Options& options) {
    runtime::HttpClientOptions client;
    client.tlsDatabase = options.tlsDatabase;
    return client;
  }

  static net::UpstreamClientOptions upstreamOptions(const Options& options) {
    net::UpstreamClientOptions client;
    // ExchangeDeadline has no socket to abort while the exchange is still connecting, so the
    // connect step gets a limit of its own that is no longer than the response limit.
    client.connectTimeout = std::min(client.connectTimeout, options.responseTimeout);
    return client;
  }

  // ---- State ----

  void setState(State next) {
    // An unchanged state emits nothing. Callers that also altered other health fields therefore
    // emit healthChanged themselves after this call.
    if (health.state == next) return;
    health.state = next;
    changed.emit();
    healthChanged.emit();
  }

  // Also true while connecting or reconnecting: it tells whether the tunnel is meant for this id
  // and has not stopped, not whether a socket is open. An empty or blank id never matches.
  bool isRunningFor(Identity::Kind kind, std::string_view id) const {
    const auto wanted = runtime::trim(id);
    if (wanted.empty() || !running || identity.kind != kind || identity.id != wanted) return false;
    return health.state != State::disconnected;
  }

  // Error texts come from elsewhere (a gateway's reason phrase, say); the token never
  // leaves in them.
  std::string redact(std::string text) const {
    const auto& token = identity.agentToken;
    if (token.empty()) return text;
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), "[token]");
    }
    return text;
  }

  std::string agentAuthority() const {
    const bool v6 = options.agentAddress.find(':') != std::string::npos;
    return (v6 ? "[" + options.agentAddress + "]" : options.agentAddress) + ":" + std::to_string(options.agentPort);
  }

  // ---- Lifecycle ----

  void start(std::string baseUrl, Identity wanted) {
    // Trimmed before the comparison below, so stray spaces around the same values do not count as
    // a change and tear down a working connection.
    baseUrl = runtime::trim(baseUrl);
    wanted.id = runtime::trim(wanted.id);
    wanted.agentToken = runtime::trim(wanted.agentToken);
    // connect() dereferences the result of this same call without a check, so a target that yields
    // no URL must not get past this point.
    if (!tunnel::gatewayTunnelUrl(baseUrl, wanted)) {
      // Retrying could never help; the state shows that nothing runs.
      runtime::AppLogger::error(kTag + std::string("not started: the backend URL is no http(s) URL"));
      stop();
      return;
    }
    // A repeated start with the same target leaves the connection and any running backoff alone. A
    // new token alone is enough to connect again, since it is sent with the handshake.
    if (isRunningFor(wanted.kind, wanted.id) && baseUrl == base && wanted.agentToken == identity.agentToken) return;
    base = std::move(baseUrl);
    identity = std::move(wanted);
    running = true;
    backoff.reset();
    health.reconnectCount = 0;
    connect();
  }

  void stop() {
    running = false;
    // Makes an attempt or link that is still winding down stale, so its end cannot schedule a
    // reconnect, even if start() sets running again before it wakes.
    ++generation;
    cancelReconnectTimer();
    if (attempt) std::exchange(attempt, std::nullopt)->cancel();
    closeCurrentLink();
    health.nextReconnectDelay.reset();
    setState(State::disconnected);
    healthChanged.emit();
  }

  void connect() {
    if (!running || base.empty() || identity.agentToken.empty() || identity.id.empty()) return;
    cancelReconnectTimer();
    // The first attempts show as connecting; once a connection was made or a failure scheduled a
    // retry, the state is reconnecting until a socket opens again.
    setState(health.state == State::disconnected || health.state == State::connecting ? State::connecting
                                                                                      : State::reconnecting);
    if (!running) return;  // a listener stopped us
    runtime::WebSocketConnectRequest request;
    request.url = *tunnel::gatewayTunnelUrl(base, identity);
    request.headers.add(std::string(tunnel::tokenHeaderName(identity.kind)), identity.agentToken);
    request.timeout = options.connectTimeout;
    request.maxIncomingPayload = options.maxGatewayMessageBytes;
    // Taken before the old link and attempt are closed, so whatever they still report carries an
    // older number and is ignored.
    const auto current = ++generation;
    closeCurrentLink();
    if (attempt) attempt->cancel();
    attempt.emplace();
    scope.spawn(openConnection(shared_from_this(), current, std::move(request), *attempt));
  }

  static runtime::Task<void> openConnection(std::shared_ptr<Core> self, std::uint64_t current,
                                            runtime::WebSocketConnectRequest request, runtime::Cancellable cancel) {
    std::optional<runtime::WebSocketConnection> socket;
    std::string failure;
    try {
      socket.emplace(co_await self->gatewayClient.connect(std::move(request), cancel.get()));
    } catch (const runtime::CancelledError&) {
      // Cancelled by stop() or by a newer connect(), and both have already decided what happens
      // next.
      co_return;
    } catch (const std::exception& error) {
      failure = self->redact(error.what());
    }
    if (!socket) {
      if (self->running && current == self->generation) {
        runtime::AppLogger::info(kTag + std::string("connect failed: ") + failure);
        self->scheduleReconnect(current, "connectFailed", std::nullopt, {}, failure);
      }
      co_return;
    }
    // The socket opened although the tunnel was stopped or a newer attempt began meanwhile. No
    // link owns it yet, so it is closed here.
    if (!self->running || current != self->generation) {
      socket->close();
      co_return;
    }
    auto link = self->install(current, std::move(*socket));
    co_await receiveLoop(std::move(self), std::move(link));
  }

  std::shared_ptr<TunnelLink> install(std::uint64_t current, runtime::WebSocketConnection socket) {
    attempt.reset();
    auto installed = std::make_shared<TunnelLink>(current, std::move(socket));
    // The link owns the socket and the socket owns this handler. Strong pointers here would form a
    // cycle that keeps the link and the Core alive.
    std::weak_ptr<Core> weakSelf = shared_from_this();
    std::weak_ptr<TunnelLink> weakLink = installed;
    installed->socket.setPongHandler([weakSelf, weakLink] {
      auto self = weakSelf.lock();
      auto pinged = weakLink.lock();
      if (self && pinged) self->onPong(pinged);
    });
    link = installed;
    // Only an open connection counts as success; refused handshakes keep backing off.
    backoff.reset();
    health.lastConnectedAt = options.clock();
    health.nextReconnectDelay.reset();
    setState(State::connected);
    healthChanged.emit();
    runtime::AppLogger::info(kTag + std::string("connected for ") + std::string(toString(identity.kind)) + " " +
                             identity.id);
    // A listener may have closed the link during the signals above; pingLoop checks closed before
    // its first ping and then ends at once.
    if (options.pingInterval.count() > 0) scope.spawn(pingLoop(shared_from_this(), installed));
    return installed;
  }

  static runtime::Task<void> receiveLoop(std::shared_ptr<Core> self, std::shared_ptr<TunnelLink> link) {
    try {
      // An empty result means that the connection ended. lastError() then tells a failure from an
      // orderly close.
      while (auto message = co_await link->socket.receive(link->cancel.get())) {
        self->handleMessage(link, std::move(*message));
      }
    } catch (const runtime::CancelledError&) {
      co_return;  // closed from our side, which has already decided what comes next
    }
    const auto error = link->socket.lastError();
    const auto code = link->socket.closeCode();
    if (error.empty()) {
      self->scheduleReconnect(link->generation, "onDone", code, link->socket.closeReason(), {});
    } else {
      self->scheduleReconnect(link->generation, "onError", code, link->socket.closeReason(), error);
    }
  }

  void closeCurrentLink() {
    // The member is emptied first, so sendOn already refuses this link while its parts are closed.
    // Replays in flight are not cancelled: they run to their end, their answers are dropped, and
    // httpDone sees closed and starts no more.
    auto closing = std::exchange(link, nullptr);
    if (!closing) return;
    closing->closed = true;
    closing->httpQueue.clear();
    closing->queuedBytes = 0;
    for (auto& [id, session] : std::exchange(closing->sessions, {})) endSession(*session);
    closing->cancel.cancel();
    closing->socket.close();
  }

  // One schedule per connection: the first end of a connection moves the generation on, so
  // its further ends (an error and then the close, a failed send and then the close) and
  // any stale attempt find a newer generation and do nothing.
  void scheduleReconnect(std::uint64_t current, const std::string& reason, std::optional<std::uint16_t> code,
                         const std::string& closeReason, const std::string& detail) {
    if (!running || current != generation) return;
    ++generation;
    const bool replaced = tunnel::isReplacedClose(code.value_or(0), closeReason);
    // A missing close code counts as 0. Whether the close was a replacement is passed on, as the
    // backoff was given a separate delay for that case.
    const auto delay = backoff.next(replaced);
    std::string description = reason;
    // Written out in words: the log hides anything that reads "code=" as a secret.
    if (code && *code != 0) description += ", close code " + std::to_string(*code);
    if (!closeReason.empty()) description += ", reason=" + redact(closeReason);
    runtime::AppLogger::info(kTag + std::string("scheduling reconnect (") + description + ") in " + delayText(delay));
    // Added after the log line, so the detail reaches health.lastCloseReason but not this log
    // entry.
    if (!detail.empty()) description += ": " + detail;
    closeCurrentLink();
    health.lastCloseReason = description;
    health.nextReconnectDelay = delay;
    ++health.reconnectCount;
    setState(State::reconnecting);
    healthChanged.emit();
    cancelReconnectTimer();
    reconnectTimer.emplace();
    scope.spawn(reconnectLater(shared_from_this(), delay, ++timerSerial, *reconnectTimer));
  }

  static runtime::Task<void> reconnectLater(std::shared_ptr<Core> self, std::chrono::milliseconds delay,
                                            std::uint64_t serial, runtime::Cancellable cancel) {
    co_await runtime::sleepFor(delay, cancel.get());
    // The sleep may already have finished when the timer was cancelled. The serial has moved on by
    // then, so the late wake-up does not connect a second time.
    if (serial != self->timerSerial || !self->running) co_return;
    // Cleared before connect(), which calls cancelReconnectTimer() and would otherwise cancel the
    // very task that is running it.
    self->reconnectTimer.reset();
    self->connect();
  }

  void cancelReconnectTimer() {
    if (reconnectTimer) std::exchange(reconnectTimer, std::nullopt)->cancel();
    ++timerSerial;
  }

  void forceReconnect(const std::string& reason) {
    if (!running) return;
    runtime::AppLogger::info(kTag + std::string("forcing reconnect (") + reason + ")");
    // scheduleReconnect accepts only the current generation. Taking a new number here lets this
    // call through, while the closed link's own end, with its older number, is ignored.
    const auto current = ++generation;
    closeCurrentLink();
    scheduleReconnect(current, reason, std::nullopt, {}, {});
  }

  // Sends on the connection the message belongs to. Answers for an ended connection are
  // dropped: the gateway forgot their ids with it, and a send on a closed socket must not
  // start a second reconnect.
  bool sendOn(const std::shared_ptr<TunnelLink>& target, std::string text) {
    // closeCurrentLink changes both link and closed, so an answer that finishes after a reconnect
    // never reaches the new connection, where its id would mean nothing.
    if (target != link || target->closed) return false;
    if (!target->socket.isOpen()) {
      forceReconnect("socketNotOpen");
      return false;
    }
    try {
      target->socket.sendOwned({runtime::WebSocketMessage::Type::text, std::move(text)});
    } catch (const std::exception& error) {
      runtime::AppLogger::info(kTag + std::string("send failed: ") + error.what());
      forceReconnect("sendFailed");
      return false;
    }
    return true;
  }

  // ---- Pings ----

  static runtime::Task<void> pingLoop(std::shared_ptr<Core> self, std::shared_ptr<TunnelLink> link) {
    for (;;) {
      if (link->closed) co_return;
      self->ping(link);
      co_await runtime::sleepFor(self->options.pingInterval, link->cancel.get());
    }
  }

  void ping(const std::shared_ptr<TunnelLink>& pinged) {
    const auto now = Clock::now();
    // The timeout is checked once per ping interval, so detection can come later than pongTimeout.
    // With an interval of 20 s and a timeout of 30 s, a ping sent at 0 s passes the check at 20 s
    // and forces the reconnect at 40 s.
    if (pinged->pingSentAt) {
      if (now - *pinged->pingSentAt >= options.pongTimeout) forceReconnect("pingTimeout");
      return;  // the last ping is still out
    }
    if (!pinged->socket.isOpen()) return;
    pinged->pingSentAt = now;
    pinged->socket.sendPing(std::to_string(++pinged->pingSerial));
  }

  // One ping is out at a time, so the next pong answers it.
  void onPong(const std::shared_ptr<TunnelLink>& pinged) {
    if (!pinged->pingSentAt) return;
    // The time is taken out before the link is compared, which frees the slot for the next ping;
    // only the current link's round trip is published.
    const auto roundTrip = Clock::now() - *std::exchange(pinged->pingSentAt, std::nullopt);
    if (pinged != link) return;
    health.lastPingRoundTrip = std::chrono::duration_cast<std::chrono::microseconds>(roundTrip);
    healthChanged.emit();
  }

  // ---- Messages from the gateway ----

  void handleMessage(const std::shared_ptr<TunnelLink>& from, runtime::WebSocketMessage message) {
    if (!message.isText()) return;
    // Noted now because message.data may be emptied below, while takeHttp still charges the
    // original size to the queue.
    const std::size_t messageBytes = message.data.size();
    auto parsed = tunnel::parseMessage(message.data);
    if (parsed.tooDeep) {
      runtime::AppLogger::error(kTag + std::string("message refused: nested deeper than ") +
                                std::to_string(tunnel::kMaxMessageDepth) + " levels");
      return;
    }
    auto& json = parsed.json;
    if (json.is_discarded() || !json.is_object()) return;
    const auto type = stringField(json, "type").value_or("");
    // A large body or payload is decoded straight from the message's text, which goes then.
    std::optional<std::string> large;
    if (parsed.largeMember) {
      // Decoding is limited to members that will be used. A large body on a method that sends
      // none, or a large member of another message type, is left undecoded.
      const bool wanted =
          type == "ws_frame" ||
          (type == "http" && parsed.largeMemberKey == "body" &&
           tunnel::methodSendsBody(
               tunnel::requestMethod(tunnel::textMember(json, "method", "GET").value_or("")).value_or("")));
      if (wanted) large = tunnel::base64Decode(*parsed.largeMember);
      // Kept as text that is no Base64, so the usual error follows.
      if (wanted && !large) json[parsed.largeMemberKey] = "!";
      message.data = {};
    }
    try {
      if (type == "http") {
        // Without an id no answer could be matched to the request, so it is dropped instead of
        // replayed.
        if (!stringField(json, "id")) return;
        takeHttp(from, std::move(json), std::move(large), messageBytes);
      } else if (type == "ws_connect") {
        openSession(from, json);
      } else if (type == "ws_frame") {
        deliverFrame(from, json, std::move(large));
      } else if (type == "ws_close") {
        closeSession(from, json);
      } else if (type == "ping") {
        sendOn(from, tunnel::pongMessage());
      }
    } catch (const std::exception& error) {
      // One bad message is logged and the receive loop goes on; the connection and its other
      // sessions are unaffected.
      runtime::AppLogger::error(kTag + std::string("message handling failed: ") + error.what());
    }
  }

  // ---- HTTP ----

  // Replays the message now when a slot is free, else queues it, else answers 503: each
  // replay holds a connection to the agent and its answer until it is sent.
  void takeHttp(const std::shared_ptr<TunnelLink>& from, Json message, std::optional<std::string> body,
                std::size_t bytes) {
    if (from->httpInFlight < options.maxRequestsInFlight) {
      ++from->httpInFlight;
      scope.spawn(replayHttp(shared_from_this(), from, std::move(message), std::move(body)));
      return;
    }
    // Both limits apply. With 900 bytes queued and a limit of 1000, a message of 200 bytes is
    // refused even if the queue has room for more entries.
    if (from->httpQueue.size() < options.maxQueuedRequests &&
        from->queuedBytes + bytes <= options.maxQueuedRequestBytes) {
      from->queuedBytes += bytes;
      from->httpQueue.push_back({std::move(message), std::move(body), bytes});
      return;
    }
    // The dereference relies on handleMessage having dropped "http" messages without a text id.
    sendOn(from, busyMessage(*stringField(message, "id"), "The computer is busy; try again shortly."));
  }

  // A replay ended: the next queued message takes its slot.
  void httpDone(const std::shared_ptr<TunnelLink>& from) {
    // The slot is given back even on a closed link, but the queue is left alone there:
    // closeCurrentLink has emptied it, and answers could no longer be delivered.
    if (from->httpInFlight > 0) --from->httpInFlight;
    if (from->closed || from->httpQueue.empty()) return;
    auto next = std::move(from->httpQueue.front());
    from->httpQueue.pop_front();
    from->queuedBytes -= next.bytes;
    ++from->httpInFlight;
    scope.spawn(replayHttp(shared_from_this(), from, std::move(next.message), std::move(next.body)));
  }

  // The Base64 of answers being collected, across all replays; released when the answer
  // has been handed to the gateway connection.
  struct HeldAnswer {
    explicit HeldAnswer(std::shared_ptr<Core> owner) : core(std::move(owner)) {}
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;
    // Gives back exactly what take() added, including when the exchange throws halfway, so the
    // shared total cannot drift.
    ~HeldAnswer() { core->heldAnswerBytes -= bytes; }
    void take(std::uint64_t more) {
      // Checked before anything is added, so a refused request leaves both counters as they were.
      // The limit is shared by all replays, not granted to each one.
      if (core->heldAnswerBytes + more > core->options.maxHeldAnswerBytes) {
        throw TunnelBusy("The computer is collecting too many answers at once; try again shortly.");
      }
      core->heldAnswerBytes += more;
      bytes += more;
    }
    std::shared_ptr<Core> core;
    std::uint64_t bytes = 0;
  };

  // `decodedBody`: the body when parseMessage took it out of the message.
  static runtime::Task<void> replayHttp(std::shared_ptr<Core> self, std::shared_ptr<TunnelLink> from, Json message,
                                        std::optional<std::string> decodedBody) {
    const std::string id = *stringField(message, "id");
    std::string answer;
    {
      // The inner block ends before httpDone runs, so this answer's share of the budget is free
      // again when the next queued request starts.
      auto held = std::make_shared<HeldAnswer>(self);
      try {
        auto owner = self;
        std::string messageId = id;
        auto budget = held;
        answer = co_await exchangeWithAgent(std::move(owner), std::move(messageId), std::move(message),
                                            std::move(decodedBody), std::move(budget));
      } catch (const TunnelBusy& error) {
        answer = busyMessage(id, error.what());
      } catch (const std::exception& error) {
        answer = tunnel::badGatewayMessage(id, error.what());
      }
      self->sendOn(from, std::move(answer));
    }
    self->httpDone(from);
  }

  // Replays one request to the agent and builds the "http_response" as its body arrives.
  static runtime::Task<std::string> exchangeWithAgent(std::shared_ptr<Core> self, std::string id, Json message,
                                                      std::optional<std::string> decodedBody,
                                                      std::shared_ptr<HeldAnswer> held) {
    const auto methodText = tunnel::textMember(message, "method", "GET");
    const auto pathText = tunnel::textMember(message, "path", "/");
    if (!methodText || !pathText) throw std::invalid_argument("The request method and path must be text");
    const auto method = tunnel::requestMethod(*methodText);
    if (!method) throw std::invalid_argument("The request method is not an HTTP token");
    const auto target = tunnel::agentRequestTarget(*pathText);
    if (!target) throw std::invalid_argument("The request path must start with \"/\" and hold no spaces");

    net::RequestHead head;
    head.method = *method;
    head.target = *target;
    if (auto headers = message.find("headers"); headers != message.end()) {
      head.headers = tunnel::requestHeadersFromMessage(*headers);
    }
    // Set after the gateway's headers are copied, so these values win over what the message
    // carried: the agent sees its own authority and is asked for an uncompressed answer.
    head.headers.set("Host", self->agentAuthority());
    head.headers.set("Accept-Encoding", "identity");
    std::string body;
    if (tunnel::methodSendsBody(*method)) {
      if (decodedBody) {
        body = std::move(*decodedBody);
      } else if (auto text = message.find("body"); text != message.end() && text->is_string() && !text->empty()) {
        auto decoded = tunnel::base64Decode(text->get_ref<const std::string&>());
        if (!decoded) throw std::invalid_argument("The request body is not Base64");
        body = std::move(*decoded);
      }
      // Taken from the decoded bytes, not from the message's own headers. A method that sends a
      // body gets the field even when the body is empty, with the value 0.
      head.headers.set("Content-Length", std::to_string(body.size()));
    }
    message = Json();  // the Base64 body is not needed any more

    const auto limit = self->options.responseTimeout;
    // Declared before the exchange, so it is destroyed after it, along with a socket it may have
    // taken over. The first limit covers connecting, sending the request and waiting for the head.
    ExchangeDeadline deadline(limit);
    std::optional<net::UpstreamExchange> exchange;
    std::optional<net::ResponseHead> response;
    std::optional<tunnel::HttpResponseMessageBuilder> answer;
    bool timedOut = false;
    try {
      net::Upstream agent{self->options.agentAddress, self->options.agentPort};
      exchange.emplace(co_await self->upstream.send(std::move(agent), std::move(head)));
      deadline.watch(&*exchange);
      // If time ran out while connecting, the timer found no exchange to abort. Throwing the same
      // error type as an aborted socket sends both cases through the catch below.
      if (deadline.expired()) throw net::ConnectionError(net::ConnectionError::Kind::timedOut, "time limit");
      if (!body.empty()) co_await exchange->write(std::move(body));
      co_await exchange->end();
      response.emplace(co_await exchange->readHead());
      // A HEAD answer and 204/304 announce a length they do not carry.
      const int status = response->status;
      // Treating the announced length as a body size here would reserve budget for bytes that
      // never come.
      const bool bodyless = *method == "HEAD" || status == 204 || status == 304 || status < 200;
      std::optional<std::uint64_t> length;
      if (auto field = response->headers.get("Content-Length"); field && !bodyless) {
        length = std::stoull(std::string(*field));
      }
      const auto maxBody = self->options.maxAgentMessageBytes;
      if (length && *length > maxBody) throw bodyTooLarge(maxBody);
      if (length) {
        try {
          // A known length is reserved in one step before any body is read, so an answer that
          // cannot fit is refused early. Without a length the loop below reserves piece by piece.
          held->take(tunnel::base64EncodedSize(*length));
        } catch (const TunnelBusy&) {
          exchange->abort();
          throw;
        }
      }
      answer.emplace(id, response->status, tunnel::responseHeadersForMessage(response->headers), length);
      // The limit starts afresh once the head is in, and again after each piece. It bounds the
      // silence between pieces, not the whole transfer.
      deadline.restart();
      std::uint64_t received = 0;
      while (auto piece = co_await exchange->readBody()) {
        received += piece->size();
        if (received > maxBody) {
          exchange->abort();
          throw bodyTooLarge(maxBody);
        }
        if (!length) {
          try {
            held->take(tunnel::base64EncodedSize(piece->size()));
          } catch (const TunnelBusy&) {
            exchange->abort();
            throw;
          }
        }
        answer->appendBody(*piece);
        deadline.restart();
      }
    } catch (const net::ConnectionError&) {
      // An abort by the deadline surfaces as a ConnectionError too. Only expired() tells it from a
      // real connection failure, which is passed on unchanged.
      if (!deadline.expired()) throw;
      timedOut = true;
    }
    deadline.stop();
    if (timedOut) {
      throw runtime::TimeoutError("The workspace agent did not answer within " + runtime::detail::durationText(limit));
    }
    co_return answer->finish();
  }

  // The whole answer travels as one message, so a body has to fit into one.
  static std::length_error bodyTooLarge(std::uint64_t limit) {
    // Integer division gives whole MiB: 67108864 reads as "64 MiB".
    return std::length_error("The workspace agent's answer is larger than the tunnel carries (" +
                             std::to_string(limit / (1024 * 1024)) + " MiB)");
  }

  // ---- WebSocket sessions ----

  void openSession(const std::shared_ptr<TunnelLink>& from, const Json& message) {
    const auto id = stringField(message, "id");
    if (!id) return;
    // A reused id replaces the old session, and the gateway gets no close message for it. This
    // happens before the path and the limit are checked, so the old session ends even if the new
    // one is refused, and it does not count against maxSessions.
    if (auto old = from->sessions.find(*id); old != from->sessions.end()) {
      endSession(*old->second);
      from->sessions.erase(old);
    }
    const auto pathText = tunnel::textMember(message, "path", "/");
    const auto target = pathText ? tunnel::agentRequestTarget(*pathText) : std::nullopt;
    if (!target) {
      sendOn(from, tunnel::wsCloseMessage(*id, "The path must be text, start with \"/\" and hold no spaces"));
      return;
    }
    if (from->sessions.size() >= options.maxSessions) {
      sendOn(from, tunnel::wsCloseMessage(*id, "Too many sessions are open at once"));
      return;
    }
    auto session = std::make_shared<TunnelSession>(*id);
    // Registered before the agent's socket is open, so that deliverFrame finds the session and can
    // hold early frames in pending.
    from->sessions[*id] = session;
    runtime::WebSocketConnectRequest request;
    request.url = "ws://" + agentAuthority() + *target;
    if (auto headers = message.find("headers"); headers != message.end()) {
      request.headers = toHttpHeaders(tunnel::requestHeadersFromMessage(*headers));
    }
    request.timeout = options.responseTimeout;
    request.maxIncomingPayload = options.maxAgentMessageBytes;
    scope.spawn(runSession(shared_from_this(), from, session, std::move(request)));
  }

  static runtime::Task<void> runSession(std::shared_ptr<Core> self, std::shared_ptr<TunnelLink> from,
                                        std::shared_ptr<TunnelSession> session,
                                        runtime::WebSocketConnectRequest request) {
    std::optional<runtime::WebSocketConnection> socket;
    std::string failure;
    try {
      socket.emplace(co_await self->agentClient.connect(std::move(request), session->cancel.get()));
    } catch (const runtime::CancelledError&) {
      co_return;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // endSession could not close this socket, because it was still a local variable here and not
    // yet in session->socket.
    if (session->ended) {
      if (socket) socket->close();
      co_return;
    }
    if (!socket) {
      self->forgetSession(*from, session);
      self->sendOn(from, tunnel::wsCloseMessage(session->id, failure));
      co_return;
    }
    session->socket = std::move(*socket);
    if (!self->sendOn(from, tunnel::wsOpenMessage(session->id))) {
      self->forgetSession(*from, session);
      co_return;
    }
    // What came while the agent's socket was opening goes first, in order.
    for (auto& frame : std::exchange(session->pending, {})) {
      try {
        sendToAgent(*session, frame.text, frame.payload);
      } catch (const std::exception& error) {
        runtime::AppLogger::error(kTag + std::string("message handling failed: ") + error.what());
      }
    }
    session->pendingBytes = 0;
    try {
      while (auto received = co_await session->socket->receive(session->cancel.get())) {
        self->sendOn(from, tunnel::wsFrameMessage(session->id, received->isText(), received->data));
      }
    } catch (const runtime::CancelledError&) {
      co_return;  // the gateway closed the session, or its connection ended
    }
    // An ended session was closed from the gateway's side or with its link, so no close message is
    // due. Otherwise the agent closed it, and the gateway is told.
    if (session->ended) co_return;
    self->forgetSession(*from, session);
    self->sendOn(from, tunnel::wsCloseMessage(session->id));
  }

  static void sendToAgent(TunnelSession& session, bool text, const std::string& payload) {
    // Empty payloads are dropped, and so are frames for a socket that has closed; the latter's end
    // is reported by runSession, not here.
    if (payload.empty() || !session.socket || !session.socket->isOpen()) return;
    if (text) {
      session.socket->sendText(payload);
    } else {
      session.socket->sendBinary(payload);
    }
  }

  void deliverFrame(const std::shared_ptr<TunnelLink>& from, const Json& message, std::optional<std::string> decoded) {
    const auto id = stringField(message, "id");
    if (!id) return;
    auto found = from->sessions.find(*id);
    // A session that ended (or never began) takes nothing: holding its frames would keep
    // them for ever.
    if (found == from->sessions.end()) return;
    auto& session = *found->second;
    const bool text = stringField(message, "opcode").value_or("binary") == "text";
    // A payload that handleMessage already decoded is used as it is. A missing one counts as empty
    // and is ignored, while text that is no Base64 throws and is logged by handleMessage.
    auto payload = decoded ? std::move(decoded) : tunnel::base64Decode(stringField(message, "payload").value_or(""));
    if (!payload) throw std::invalid_argument("ws_frame payload is not Base64");
    if (payload->empty()) return;
    if (session.socket) {
      sendToAgent(session, text, *payload);
      return;
    }
    if (session.pending.size() + 1 > options.maxPendingFrames ||
        session.pendingBytes + payload->size() > options.maxPendingBytes) {
      // Holds the session while its map entry is erased. Dropping single frames would leave a gap
      // in the stream, so the whole session ends and the gateway is told why.
      auto ended = found->second;
      endSession(*ended);
      from->sessions.erase(found);
      sendOn(from, tunnel::wsCloseMessage(*id, "Too many frames arrived before the agent's WebSocket opened"));
      return;
    }
    session.pendingBytes += payload->size();
    session.pending.push_back({text, std::move(*payload)});
  }

  void closeSession(const std::shared_ptr<TunnelLink>& from, const Json& message) {
    const auto id = stringField(message, "id");
    if (!id) return;
    auto found = from->sessions.find(*id);
    if (found == from->sessions.end()) return;
    auto session = found->second;
    from->sessions.erase(found);
    endSession(*session);
  }

  static void endSession(TunnelSession& session) {
    // Set before cancel(), so runSession finds it already true when its wait ends and sends no
    // close message of its own.
    session.ended = true;
    session.pending.clear();
    session.pendingBytes = 0;
    session.cancel.cancel();
    if (session.socket) session.socket->close();
  }

  void forgetSession(TunnelLink& from, const std::shared_ptr<TunnelSession>& session) {
    session->ended = true;
    // The id may already belong to a newer session from a repeated "ws_connect". Comparing the
    // pointers keeps the old task from removing its successor.
    if (auto found = from.sessions.find(session->id); found != from.sessions.end() && found->second == session) {
      from.sessions.erase(found);
    }
  }

  // ---- Members ----

  Options options;
  runtime::WebSocketClient gatewayClient;
  runtime::WebSocketClient agentClient;
  net::UpstreamClient upstream;
  tunnel::ReconnectBackoff backoff;

  bool running = false;
  std::string base;
  Identity identity;
  // Moves on with each connect(), stop(), forced reconnect and scheduled reconnect. Work started
  // under an older number must not change the connection state.
  std::uint64_t generation = 0;
  std::shared_ptr<TunnelLink> link;
  std::optional<runtime::Cancellable> attempt;
  std::optional<runtime::Cancellable> reconnectTimer;
  // Does for the reconnect timer what generation does for connections: each cancel and each new
  // timer makes earlier ones stale.
  std::uint64_t timerSerial = 0;
  // Base64 bytes reserved by the HeldAnswer objects now alive; it changes only through them.
  std::uint64_t heldAnswerBytes = 0;
  RemoteDevelopmentTunnelHealth health;
  sigc::signal<void()> changed;
  sigc::signal<void()> healthChanged;
  // Last: destroyed first, so no task of ours outlives the members it uses.
  runtime::TaskScope scope;
};

// ---- The service -------------------------------------------------------------------------

RemoteDevelopmentTunnelService::RemoteDevelopmentTunnelService(Options options)
    : core_(std::make_shared<Core>(std::move(options))) {}

// Running tasks hold the Core themselves, so dropping core_ alone would not end them. stop()
// closes the link and blocks reconnects, then the scope cancels what still runs.
RemoteDevelopmentTunnelService::~RemoteDevelopmentTunnelService() {
  core_->stop();
  core_->scope.cancel();
}

sigc::signal<void()>& RemoteDevelopmentTunnelService::signalChanged() { return core_->changed; }
sigc::signal<void()>& RemoteDevelopmentTunnelService::signalHealthChanged() { return core_->healthChanged; }

RemoteDevelopmentTunnelConnectionState RemoteDevelopmentTunnelService::connectionState() const {
  return core_->health.state;
}

// Returned by value: a snapshot that does not follow later changes; signalHealthChanged tells when
// to ask again.
RemoteDevelopmentTunnelHealth RemoteDevelopmentTunnelService::health() const { return core_->health; }

void RemoteDevelopmentTunnelService::start(std::string baseUrl, Identity identity) {
  core_->start(std::move(baseUrl), std::move(identity));
}

// The three texts come in the order token, URL, id, unlike start(), and are all strings, so
// swapped arguments would still compile.
void RemoteDevelopmentTunnelService::startForWorkspace(std::string agentToken, std::string baseUrl,
                                                       std::string workspaceId) {
  core_->start(std::move(baseUrl), Identity::workspace(std::move(workspaceId), std::move(agentToken)));
}

bool RemoteDevelopmentTunnelService::isRunningForComputer(std::string_view computerId) const {
  return core_->isRunningFor(Identity::Kind::computer, computerId);
}

bool RemoteDevelopmentTunnelService::isRunningForWorkspace(std::string_view workspaceId) const {
  return core_->isRunningFor(Identity::Kind::workspace, workspaceId);
}

void RemoteDevelopmentTunnelService::stop() { core_->stop(); }

}  // namespace lumora::remote
