/*
 * Runs a gateway on the local machine that joins browsers to remote agents over a WebSocket
 * tunnel. Agents connect on the tunnel path, are checked by identity and token, and are served by
 * serveTunnel; browser requests arrive at the front server, go out as JSON on the newest open
 * tunnel and wait in a mailbox under their id until onMessage delivers the answer. Both sides meet
 * in one shared State, which the server handlers hold weakly and the running coroutines hold
 * strongly. Breaches of the protocol are collected in a list, so callers can inspect them
 * afterwards.
 */
#include "gateway.h"

#include <coroutine>
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

#include "remote/remote_development_tunnel_protocol.h"
#include "remote/workspace_agent_request_rules.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"
#include "runtime/text.h"
#include "runtime/websocket_client.h"

namespace lumora::localplatform {

namespace {

using runtime::Json;
namespace proto = remote::tunnel;

// Suspends the coroutine and leaves its handle in `slot`; it runs again only when someone takes
// the handle out and resumes it.
struct ParkAwaiter {
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { *slot = handle; }
  void await_resume() const noexcept {}
};

// Items for one waiting coroutine at a time, with a time limit on the wait.
template <typename T>
struct Mailbox {
  std::deque<T> items;
  // Closing does not discard `items`: take() still hands out what was queued before.
  bool closed = false;
  bool timedOut = false;
  // Room for one handle only: a second coroutine waiting here would overwrite the first, which
  // would then not be woken.
  std::coroutine_handle<> waiter;
  runtime::SourceHandle timer;

  void put(T item) {
    items.push_back(std::move(item));
    wake();
  }
  void close() {
    closed = true;
    wake();
  }
  void wake() {
    // Emptying `waiter` first means one wait gets one resume, even if put, close and the timer
    // come together before the coroutine runs.
    if (waiter) runtime::scheduleResume(std::exchange(waiter, {}));
  }
  static gboolean onTimeout(gpointer data) {
    auto* box = static_cast<Mailbox*>(data);
    // Returning G_SOURCE_REMOVE already destroys the source, so the handle gives it up here and
    // does not remove it a second time.
    box->timer.release();
    box->timedOut = true;
    box->wake();
    return G_SOURCE_REMOVE;
  }
};

// Nothing when the box closed or the limit passed first.
template <typename T>
runtime::Task<std::optional<T>> take(std::shared_ptr<Mailbox<T>> box, std::chrono::milliseconds limit) {
  // Waits only if there is nothing to hand out yet. The flag is cleared first because an earlier
  // wait on this box may have timed out.
  if (box->items.empty() && !box->closed) {
    box->timedOut = false;
    // The timer gets a bare pointer to the box; `box`, held in this coroutine's frame, keeps it
    // alive until the timer is reset after the wait.
    box->timer =
        runtime::SourceHandle(g_timeout_add(static_cast<guint>(limit.count()), &Mailbox<T>::onTimeout, box.get()));
    while (box->items.empty() && !box->closed && !box->timedOut) co_await ParkAwaiter{&box->waiter};
    box->timer.reset();
  }
  // The items decide, not the flags: one that arrives just as the limit passes or the box closes
  // is still returned.
  if (box->items.empty()) co_return std::nullopt;
  T item = std::move(box->items.front());
  box->items.pop_front();
  co_return item;
}

// A missing member and one that is not text look the same to the caller.
std::optional<std::string> stringField(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Outlives the Gateway as long as a coroutine still holds it, which is why the coroutines are
// static and take `self` as a shared pointer.
struct Gateway::State : std::enable_shared_from_this<Gateway::State> {
  struct Tunnel {
    std::string identity;
    runtime::FormFields query;
    runtime::WebSocketConnection socket;
  };
  // The tunnel is held weakly, so a waiting request does not keep a finished connection alive, and
  // the end of that connection can be matched to its requests.
  struct PendingHttp {
    std::shared_ptr<Mailbox<HttpReply>> box;
    std::weak_ptr<Tunnel> tunnel;
  };

  explicit State(Options opts) : options(opts) {}

  Options options;
  // The browser front's port: it answers only requests that name it (no DNS rebinding).
  std::uint16_t frontPort = 0;
  std::map<std::string, std::string> tokens;  // "computer:c1" -> token
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  // Counts each connection ever served and is not lowered when one ends.
  std::size_t accepted = 0;
  // Between kill and restart: mounted on another server, the tunnel path refuses.
  bool down = false;
  // One counter for all prefixes, so ids in a row may read b1, s2, t3 and do not repeat.
  std::uint64_t serial = 0;
  std::map<std::string, PendingHttp> pendingHttp;
  std::map<std::string, std::shared_ptr<Mailbox<SessionEvent>>> sessions;
  // Sessions and requests this side has ended: a message for one may cross the end on the
  // wire, as with the real gateway, and is dropped rather than counted as a fault.
  std::set<std::string> ended;
  std::shared_ptr<Mailbox<int>> pongs = std::make_shared<Mailbox<int>>();
  int pongCount = 0;
  std::vector<std::string> errors;
  runtime::TaskScope scope;

  std::string nextId(const char* prefix) { return prefix + std::to_string(++serial); }

  // Searches from the back, where new connections are added. A closed one may still be listed
  // until its serveTunnel has run to its end, hence the isOpen test.
  std::shared_ptr<Tunnel> newest() const {
    for (auto it = tunnels.rbegin(); it != tunnels.rend(); ++it) {
      if ((*it)->socket.isOpen()) return *it;
    }
    return nullptr;
  }

  // Returns the tunnel it used, so a request can be tied to the connection that carries it. Throws
  // when no tunnel is open.
  std::shared_ptr<Tunnel> send(const std::string& text) {
    auto tunnel = newest();
    if (!tunnel) throw std::runtime_error("no tunnel is connected");
    tunnel->socket.sendOwned({runtime::WebSocketMessage::Type::text, text});
    return tunnel;
  }

  void protocolError(std::string what) { errors.push_back(std::move(what)); }

  // ---- The tunnel's connection ----

  std::optional<std::string> identityOf(const runtime::HttpServerRequest& request) const {
    auto computer = request.queryValue("computerId");
    auto workspace = request.queryValue("workspaceId");
    // Equal answers from has_value mean both parameters or neither, and both are refused, as is
    // any further parameter. The query computerId=c1 gives "computer:c1", the form of the keys in
    // `tokens`.
    if (computer.has_value() == workspace.has_value() || request.query.size() != 1) return std::nullopt;
    return computer ? "computer:" + *computer : "workspace:" + *workspace;
  }

  // Nothing returned means the connection may go ahead; a response is the refusal to send.
  std::optional<runtime::HttpServerResponse> guard(const runtime::HttpServerRequest& request) const {
    if (down) return runtime::HttpServerResponse::text(503, "gateway down");
    const auto identity = identityOf(request);
    // Without an identity the kind falls back to computer. That only selects a header to read,
    // since `known` is then the end and the request is refused.
    const auto kind = identity && identity->rfind("workspace:", 0) == 0
                          ? remote::RemoteDevelopmentTunnelIdentity::Kind::workspace
                          : remote::RemoteDevelopmentTunnelIdentity::Kind::computer;
    const auto presented = request.header(proto::tokenHeaderName(kind));
    auto known = identity ? tokens.find(*identity) : tokens.end();
    // Compared in constant time: how long a refusal takes tells nothing about the token.
    if (known != tokens.end() && presented && remote::keysMatch(*presented, known->second)) return std::nullopt;
    auto refusal = runtime::HttpServerResponse::text(401, "unknown agent or token");
    if (options.quoteTokenInRefusal) refusal.reason = "Unauthorized token " + presented.value_or("(none)");
    return refusal;
  }

  static runtime::Task<void> serveTunnel(std::shared_ptr<State> self, runtime::HttpServerRequest request,
                                         runtime::WebSocketConnection socket) {
    // The identity can be dereferenced because guard admits only requests that have one.
    auto tunnel = std::make_shared<Tunnel>(Tunnel{*self->identityOf(request), request.query, std::move(socket)});
    // A newer connection of an identity takes over from the older one, as the gateway does.
    for (auto& older : self->tunnels) {
      // Runs before the new tunnel joins the list, or it would close itself. The older one leaves
      // the list in its own serveTunnel.
      if (older->identity == tunnel->identity)
        older->socket.close(proto::kReplacedCloseCode, "replaced by a newer connection");
    }
    self->tunnels.push_back(tunnel);
    ++self->accepted;
    try {
      while (auto message = co_await tunnel->socket.receive(request.cancellable.get())) {
        self->onMessage(*message);
      }
    } catch (const runtime::CancelledError&) {
    }
    std::erase(self->tunnels, tunnel);
    for (auto& [id, pending] : self->pendingHttp) {
      // Requests sent over this connection can get no answer now; closing their boxes wakes the
      // waiters at once instead of after the response timeout. Requests on another live tunnel are
      // left alone.
      if (pending.tunnel.lock() == tunnel || pending.tunnel.expired()) pending.box->close();
    }
  }

  // Sorts one message by its type. A large body or payload arrives beside the JSON as a view into
  // the text, so it has to be decoded before this call returns.
  void onMessage(const runtime::WebSocketMessage& message) {
    if (!message.isText()) return protocolError("a binary frame");
    auto parsed = proto::parseMessage(message.data);
    auto& json = parsed.json;
    std::optional<std::string_view> largeBody;
    // The shortcut may have taken out another member, so the key is checked before the view is
    // used as a body.
    if (parsed.largeMemberKey == "body") largeBody = parsed.largeMember;
    if (json.is_discarded() || !json.is_object())
      return protocolError("not a JSON object: " + message.data.substr(0, 80));
    // A message without a type ends up below as an unknown type "".
    const auto type = stringField(json, "type").value_or("");
    if (type == "http_response") return onHttpResponse(json, largeBody);
    if (type == "ws_open" || type == "ws_frame" || type == "ws_close") {
      std::optional<std::string_view> largePayload;
      if (parsed.largeMemberKey == "payload") largePayload = parsed.largeMember;
      return onSessionMessage(type, json, largePayload);
    }
    if (type == "pong") {
      // A pong with extra members is noted as an error but still counts and wakes ping.
      if (json.size() != 1) protocolError("pong with more than its type");
      ++pongCount;
      pongs->put(1);
      return;
    }
    protocolError("unknown type \"" + type + "\"");
  }

  // Matches the answer to its request and checks each member. Most findings are only noted, and
  // the reply is still delivered with what could be read, so the waiting side sees the answer and
  // the error list shows what was wrong.
  void onHttpResponse(const Json& json, std::optional<std::string_view> largeBody) {
    static const std::set<std::string> kKeys = {"type", "id", "status", "headers", "body", "end"};
    for (const auto& [key, value] : json.items()) {
      if (!kKeys.contains(key)) protocolError("http_response with \"" + key + "\"");
    }
    const auto id = stringField(json, "id");
    auto pending = id ? pendingHttp.find(*id) : pendingHttp.end();
    if (pending == pendingHttp.end()) {
      // The request gave up waiting earlier, so its late answer is dropped.
      if (id && ended.contains(*id)) return;
      return protocolError("http_response for an unknown id");
    }
    HttpReply reply;
    if (!json.contains("status") || !json["status"].is_number_integer()) protocolError("http_response status");
    // A missing status is delivered as 0.
    reply.status = json.value("status", 0);
    if (!json.contains("end") || json["end"] != true) protocolError("http_response without \"end\": true");
    if (!json.contains("headers") || !json["headers"].is_object()) protocolError("http_response headers");
    reply.headers = json.value("headers", Json::object());
    for (const auto& [name, value] : reply.headers.items()) {
      if (!value.is_string()) protocolError("header " + name + " is not text");
    }
    // The conditional yields a copy that lives as long as `body`, so the view taken from it below
    // stays valid. Indexing a const object needs the contains test first.
    const auto& body = json.contains("body") ? json["body"] : Json();
    if (largeBody || body.is_string()) {
      const std::string_view text = largeBody ? *largeBody : std::string_view(body.get_ref<const std::string&>());
      // An answer without a body must say null; empty text is noted as an error although it
      // decodes.
      if (text.empty()) protocolError("an empty body that is not null");
      auto decoded = proto::base64Decode(text);
      if (!decoded) protocolError("http_response body is not Base64");
      reply.body = std::move(decoded).value_or("");
    } else if (!body.is_null() || !json.contains("body")) {
      // Also reached when the member is missing altogether: it has to be present, as null at
      // least.
      protocolError("http_response body is neither text nor null");
    }
    // The box is taken out first, because erasing the entry drops its reference and invalidates
    // `pending`.
    auto box = pending->second.box;
    pendingHttp.erase(pending);
    box->put(std::move(reply));
  }

  // Turns a session message into an event for the session's mailbox. Errors in the opcode, payload
  // or reason are noted and the event still goes through; ws_open carries nothing but its type.
  void onSessionMessage(const std::string& type, const Json& json, std::optional<std::string_view> largePayload) {
    const auto id = stringField(json, "id");
    auto session = id ? sessions.find(*id) : sessions.end();
    if (session == sessions.end()) {
      if (id && ended.contains(*id)) return;
      return protocolError(type + " for an unknown session");
    }
    SessionEvent event;
    event.type = type;
    if (type == "ws_frame") {
      event.opcode = stringField(json, "opcode").value_or("");
      if (event.opcode != "text" && event.opcode != "binary") protocolError("ws_frame opcode");
      auto payload = largePayload ? proto::base64Decode(*largePayload)
                                  : proto::base64Decode(stringField(json, "payload").value_or("?"));
      if (!payload) protocolError("ws_frame payload is not Base64");
      event.payload = payload.value_or("");
    } else if (type == "ws_close") {
      if (json.contains("reason") && !json["reason"].is_string()) protocolError("ws_close reason");
      event.reason = stringField(json, "reason");
    }
    session->second->put(std::move(event));
  }

  // ---- The browser front ----

  static Json requestHeaders(const runtime::HttpHeaders& headers) {
    Json object = Json::object();
    for (const auto& [name, value] : headers) {
      if (object.contains(name)) {
        // A JSON object holds a name once, so repeated fields are joined: "a" and then "b" become
        // "a, b".
        object[name] = object[name].get<std::string>() + ", " + value;
      } else {
        object[name] = value;
      }
    }
    return object;
  }

  // Accepts the two local names with the front's own port. A Host without a port is refused by the
  // last test, whatever the list says.
  bool namesTheFront(const runtime::HttpServerRequest& request) const {
    const auto host = request.header("Host");
    if (!host) return false;
    remote::AllowedHosts allowed;
    for (const char* name : {"127.0.0.1", "localhost"}) allowed.add(name, frontPort);
    return allowed.contains(*host) && host->find(':') != std::string::npos;
  }

  // Carries one browser request through the tunnel and back. Having no tunnel, or no answer in
  // time, surfaces as an exception and becomes a 502 with its message.
  static runtime::Task<runtime::HttpServerResponse> serveBrowser(std::shared_ptr<State> self,
                                                                 runtime::HttpServerRequest request) {
    if (!self->namesTheFront(request)) co_return runtime::HttpServerResponse::text(421, "Unknown host");
    Json message = {{"type", "http"},
                    {"id", self->nextId("b")},
                    {"method", request.method},
                    {"path", request.target},
                    {"headers", requestHeaders(request.headers)}};
    // The member is left out for an empty body.
    if (!request.body.empty()) message["body"] = proto::base64Encode(request.body);
    std::optional<HttpReply> reply;
    std::string failure;
    try {
      auto owner = self;
      reply = co_await sendHttpOn(std::move(owner), std::move(message));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!reply) co_return runtime::HttpServerResponse::text(502, "No answer through the tunnel: " + failure);
    runtime::HttpServerResponse response;
    response.status = reply->status;
    for (const auto& [name, value] : reply->headers.items()) {
      // onHttpResponse has already noted such a header; here it is simply not passed on.
      if (!value.is_string()) continue;
      // Set-Cookie values arrive joined with ", ": each is a field of its own again.
      if (runtime::toLowerAscii(name) == "set-cookie") {
        for (auto& cookie : proto::splitSetCookie(value.get<std::string>())) response.headers.add(name, cookie);
      } else {
        response.headers.add(name, value.get<std::string>());
      }
    }
    response.body = std::move(reply->body);
    co_return response;
  }

  // Sends one request and waits for its answer. An id chosen by the caller is kept, otherwise one
  // is made.
  static runtime::Task<HttpReply> sendHttpOn(std::shared_ptr<State> self, Json message) {
    if (!message.contains("id")) message["id"] = self->nextId("t");
    const std::string id = message["id"].get<std::string>();
    auto box = std::make_shared<Mailbox<HttpReply>>();
    auto tunnel = self->send(message.dump());
    // Entered after the send, so a failed send leaves no entry behind. Nothing suspends in
    // between, so the answer cannot be handled before the entry exists.
    self->pendingHttp[id] = PendingHttp{box, tunnel};
    auto waiting = box;
    auto reply = co_await take(std::move(waiting), self->options.responseTimeout);
    // Does nothing after a normal answer, whose entry onHttpResponse has already removed; it
    // matters when the wait ended without one.
    self->pendingHttp.erase(id);
    // Remembered so that an answer still on its way is dropped and not reported as an unknown id.
    if (!reply) self->ended.insert(id);
    if (!reply) throw std::runtime_error("the tunnel gave no http_response for " + id);
    co_return std::move(*reply);
  }

  // Shared by the two coroutines of a browser connection. `closedByTunnel` tells the relay that
  // the other side ended the session and needs no ws_close back.
  struct BrowserSession {
    std::string id;
    runtime::WebSocketConnection browser;
    bool closedByTunnel = false;
  };

  // Handles the direction from the tunnel to the browser, while relayBrowser, started below,
  // handles the other. Both ends of the session arrive in the same mailbox, so this loop alone
  // decides when it is over.
  static runtime::Task<void> serveBrowserWebSocket(std::shared_ptr<State> self, runtime::HttpServerRequest request,
                                                   runtime::WebSocketConnection browser) {
    auto session = std::make_shared<BrowserSession>(BrowserSession{self->nextId("s"), std::move(browser)});
    auto events = std::make_shared<Mailbox<SessionEvent>>();
    // Registered before ws_connect goes out, so the first answer finds its session.
    self->sessions[session->id] = events;
    Json connect = {{"type", "ws_connect"},
                    {"id", session->id},
                    {"path", request.target},
                    {"headers", requestHeaders(request.headers)}};
    try {
      self->send(connect.dump());
    } catch (const std::exception&) {
      self->sessions.erase(session->id);
      self->ended.insert(session->id);
      co_return;  // the browser's socket closes with the handler
    }
    self->scope.spawn(relayBrowser(self, session, events));
    for (;;) {
      auto waiting = events;
      auto event = co_await take(std::move(waiting), std::chrono::hours(24));
      // Ends on a closed box, on 24 hours without an event, on the tunnel's ws_close or when the
      // browser has left. Only ws_close closes the browser's socket from here.
      if (!event || event->type == "ws_close" || event->type == "browser_gone") {
        if (event && event->type == "ws_close") {
          // Set before the close, so the relay sees it when its receive ends. A close with a
          // reason is passed on as 1011, one without as 1000.
          session->closedByTunnel = true;
          session->browser.close(event->reason ? 1011 : 1000, event->reason.value_or(""));
        }
        break;
      }
      if (event->type == "ws_frame" && session->browser.isOpen()) {
        session->browser.send(
            {event->opcode == "text" ? runtime::WebSocketMessage::Type::text : runtime::WebSocketMessage::Type::binary,
             event->payload});
      }
    }
    // From here on, messages for this id are dropped quietly as late ones.
    self->sessions.erase(session->id);
    self->ended.insert(session->id);
    // The socket would go away with this handler, so it stays until the closing handshake is done.
    co_await session->browser.waitClosed();
  }

  static runtime::Task<void> relayBrowser(std::shared_ptr<State> self, std::shared_ptr<BrowserSession> session,
                                          std::shared_ptr<Mailbox<SessionEvent>> events) {
    while (auto message = co_await session->browser.receive()) {
      Json frame = {{"type", "ws_frame"},
                    {"id", session->id},
                    {"opcode", message->isText() ? "text" : "binary"},
                    {"payload", proto::base64Encode(message->data)}};
      try {
        self->send(frame.dump());
      } catch (const std::exception&) {
        // With no tunnel left there is nobody to relay to, so the browser's session ends here.
        break;
      }
    }
    if (!session->closedByTunnel) {
      try {
        self->send(Json({{"type", "ws_close"}, {"id", session->id}}).dump());
      } catch (const std::exception&) {
      }
    }
    // Wakes the loop in serveBrowserWebSocket. If that has already finished, the event just stays
    // in the box.
    events->put(SessionEvent{"browser_gone", "", "", std::nullopt});
  }
};

Gateway::Gateway() : Gateway(Options{}) {}

Gateway::Gateway(Options options) : state_(std::make_shared<State>(options)) {
  front_ = std::make_unique<runtime::HttpServer>("127.0.0.1", options.frontPort);
  // Read back from the server and not copied from the options, so the Host check uses the port
  // really in use.
  state_->frontPort = front_->port();
  // Handlers hold the state weakly, so a server does not keep it alive; each call locks it and
  // answers for itself when it is gone.
  std::weak_ptr<State> weak = state_;
  front_->setFallback([weak](runtime::HttpServerRequest request) -> runtime::Task<runtime::HttpServerResponse> {
    auto self = weak.lock();
    if (!self)
      return [](runtime::HttpServerRequest) -> runtime::Task<runtime::HttpServerResponse> {
        co_return runtime::HttpServerResponse::text(503, "gateway gone");
      }(std::move(request));
    // The coroutine is given its own strong reference, so the state stays until the request is
    // finished.
    return State::serveBrowser(std::move(self), std::move(request));
  });
  front_->setWebSocketFallback(
      [weak](runtime::HttpServerRequest request, runtime::WebSocketConnection browser) -> runtime::Task<void> {
        auto self = weak.lock();
        if (!self) return [](runtime::WebSocketConnection) -> runtime::Task<void> { co_return; }(std::move(browser));
        return State::serveBrowserWebSocket(std::move(self), std::move(request), std::move(browser));
      },
      [weak](const runtime::HttpServerRequest& request) -> std::optional<runtime::HttpServerResponse> {
        auto self = weak.lock();
        if (self && !self->namesTheFront(request)) return runtime::HttpServerResponse::text(421, "Unknown host");
        if (self && self->newest()) return std::nullopt;
        return runtime::HttpServerResponse::text(502, "No tunnel is connected");
      },
      options.maxIncomingMessage);
}

// Closes the boxes first, so coroutines waiting for an answer or an event wake up and finish; then
// the relays in the scope are cancelled.
Gateway::~Gateway() {
  for (auto& [id, pending] : state_->pendingHttp) pending.box->close();
  for (auto& [id, session] : state_->sessions) session->close();
  state_->scope.cancel();
}

void Gateway::allowComputer(const std::string& id, const std::string& token) {
  // The prefix must match what identityOf builds. A second call for the same id replaces the
  // token.
  state_->tokens["computer:" + id] = token;
}

void Gateway::allowWorkspace(const std::string& id, const std::string& token) {
  state_->tokens["workspace:" + id] = token;
}

// Adds the tunnel path to a server that may belong to someone else and outlive this gateway; the
// path then answers 503.
void Gateway::mountOn(runtime::HttpServer& server) {
  std::weak_ptr<State> weak = state_;
  server.addWebSocket(
      std::string(proto::kTunnelPath),
      [weak](runtime::HttpServerRequest request, runtime::WebSocketConnection socket) -> runtime::Task<void> {
        auto self = weak.lock();
        if (!self) return [](runtime::WebSocketConnection) -> runtime::Task<void> { co_return; }(std::move(socket));
        return State::serveTunnel(std::move(self), std::move(request), std::move(socket));
      },
      [weak](const runtime::HttpServerRequest& request) -> std::optional<runtime::HttpServerResponse> {
        auto self = weak.lock();
        if (!self) return runtime::HttpServerResponse::text(503, "gateway gone");
        return self->guard(request);
      },
      state_->options.maxIncomingMessage);
}

void Gateway::listen(std::uint16_t port, GTlsCertificate* tlsCertificate) {
  tlsCertificate_ = runtime::addRef(tlsCertificate);
  tunnelServer_ = std::make_unique<runtime::HttpServer>("127.0.0.1", port, tlsCertificate_.get());
  // Kept even when the server is gone, so restart can come back on the same port and baseUrl stays
  // valid between kill and restart.
  port_ = tunnelServer_->port();
  mountOn(*tunnelServer_);
}

std::string Gateway::baseUrl() const {
  // Throws only if listen was never called; a killed gateway still has its port.
  if (!tunnelServer_ && port_ == 0) throw std::logic_error("the gateway has no server of its own");
  return std::string(tlsCertificate_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Gateway::frontUrl() const { return front_->baseUrl(); }

namespace {

// The socket under a connection's stream, through the TLS and HTTP wrappers around it.
GSocket* socketBelow(GIOStream* stream) {
  while (stream != nullptr && !G_IS_SOCKET_CONNECTION(stream)) {
    GIOStream* inner = nullptr;
    GObjectClass* type = G_OBJECT_GET_CLASS(stream);
    // GTlsConnection names the inner stream "base-io-stream", libsoup's wrapper "base-iostream".
    // Looking the property up first avoids GLib's warning about an unknown one.
    if (g_object_class_find_property(type, "base-io-stream") != nullptr) {
      g_object_get(stream, "base-io-stream", &inner, nullptr);
    } else if (g_object_class_find_property(type, "base-iostream") != nullptr) {
      g_object_get(stream, "base-iostream", &inner, nullptr);
    }
    // A wrapper of another kind ends the search without a socket.
    if (inner == nullptr) return nullptr;
    g_object_unref(inner);  // the outer stream keeps it
    stream = inner;
  }
  return stream != nullptr ? g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)) : nullptr;
}

}  // namespace

// Drops the connections without a closing handshake, as a crash would. The state with its tokens,
// sessions and errors stays for restart.
void Gateway::kill() {
  for (auto& tunnel : state_->tunnels) {
    if (auto* native = tunnel->socket.native()) {
      GIOStream* stream = soup_websocket_connection_get_io_stream(native);
      // Closing the stream fails while a read is pending on it; a crashed gateway's peer sees
      // the connection drop at once, so the socket goes down under the stream.
      if (GSocket* socket = socketBelow(stream)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
      g_io_stream_close(stream, nullptr, nullptr);
    }
  }
  tunnelServer_.reset();
  // Resetting the own server does nothing for a path mounted elsewhere; this flag makes guard
  // refuse there with 503.
  state_->down = true;
}

void Gateway::restart() {
  state_->down = false;
  // For a mounted gateway, clearing `down` is all it takes, because its path is still registered.
  if (port_ == 0) return;  // mounted on another server only
  tunnelServer_ = std::make_unique<runtime::HttpServer>("127.0.0.1", port_, tlsCertificate_.get());
  mountOn(*tunnelServer_);
}

// Starts an orderly close; each entry leaves the list when its serveTunnel ends.
void Gateway::closeTunnels(std::uint16_t code, const std::string& reason) {
  for (auto& tunnel : state_->tunnels) tunnel->socket.close(code, reason);
}

std::size_t Gateway::openTunnels() const {
  std::size_t open = 0;
  // Counts open sockets, not entries, as a closed tunnel can still be in the list.
  for (const auto& tunnel : state_->tunnels) open += tunnel->socket.isOpen() ? 1 : 0;
  return open;
}

std::size_t Gateway::acceptedTunnels() const { return state_->accepted; }

std::string Gateway::newestIdentity() const {
  auto tunnel = state_->newest();
  return tunnel ? tunnel->identity : "";
}

runtime::FormFields Gateway::newestQuery() const {
  auto tunnel = state_->newest();
  return tunnel ? tunnel->query : runtime::FormFields{};
}

runtime::Task<Gateway::HttpReply> Gateway::sendHttp(runtime::Json message) {
  // Passes a copy of the shared pointer, so the state outlives the Gateway while the answer is
  // awaited.
  return State::sendHttpOn(state_, std::move(message));
}

// Sends the text unchecked and registers nothing, so an answer to an id that is not otherwise
// known is noted as an error.
void Gateway::sendRaw(const std::string& text) { state_->send(text); }

// All pings share one box with room for one waiter, so a second must not start before the first
// has finished.
runtime::Task<void> Gateway::ping() {
  auto pongs = state_->pongs;
  state_->send(R"({"type":"ping"})");
  auto pong = co_await take(std::move(pongs), std::chrono::seconds(5));
  if (!pong) throw std::runtime_error("no pong");
}

void Gateway::connectSession(const std::string& id, const std::string& path, runtime::Json headers) {
  // The box comes before the message, so events have a place to go. Using an id again replaces its
  // box, along with the events still in it.
  state_->sessions[id] = std::make_shared<Mailbox<SessionEvent>>();
  state_->send(Json({{"type", "ws_connect"}, {"id", id}, {"path", path}, {"headers", std::move(headers)}}).dump());
}

void Gateway::sendSessionFrame(const std::string& id, bool text, const std::string& payload) {
  state_->send(Json({{"type", "ws_frame"},
                     {"id", id},
                     {"opcode", text ? "text" : "binary"},
                     {"payload", proto::base64Encode(payload)}})
                   .dump());
}

// Only tells the other side. The box stays registered, so events can still be read with
// nextSessionEvent.
void Gateway::closeSession(const std::string& id) { state_->send(Json({{"type", "ws_close"}, {"id", id}}).dump()); }

runtime::Task<Gateway::SessionEvent> Gateway::nextSessionEvent(std::string id, std::chrono::milliseconds limit) {
  auto found = state_->sessions.find(id);
  if (found == state_->sessions.end()) throw std::logic_error("no session " + id);
  // A reference of its own keeps the box alive during the wait, even if the map entry is replaced.
  auto box = found->second;
  auto event = co_await take(std::move(box), limit);
  // A closed box ends up here too, not only an elapsed limit.
  if (!event) throw runtime::TimeoutError("no event for session " + id);
  co_return std::move(*event);
}

std::vector<std::string> Gateway::protocolErrors() const { return state_->errors; }

int Gateway::pongsReceived() const { return state_->pongCount; }

}  // namespace lumora::localplatform
