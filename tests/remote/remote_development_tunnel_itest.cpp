// The tunnel between the gateway stand-in (support/fake_gateway.h) and a small agent on the
// data-path engine, over real loopback sockets: the message protocol both ways, hostile
// paths, WebSocket sessions, pings, and reconnects with injected delays.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/reverse_proxy.h"
#include "net/server.h"
#include "net/upstream_client.h"
#include "remote/remote_development_tunnel.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/task_scope.h"
#include "runtime/websocket_client.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/http_test_tls.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using runtime::sleepFor;
using runtime::Task;
using ::testing::HasSubstr;
using ::testing::Not;
using State = RemoteDevelopmentTunnelConnectionState;
using Identity = RemoteDevelopmentTunnelIdentity;

namespace {

constexpr const char* kToken = "agent-token-0f1e2d3c4b5a69788796";

// Counts the entries of /proc/self/fd. "." and "..", and the descriptor opendir itself uses, are
// counted too, so the number is good for comparing two calls rather than as an exact total.
std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Takes the condition by value as its own type: a lambda capturing references is trivially
// copyable, which keeps coroutine arguments clear of g++ 12's double-destroy bug.
template <typename Condition>
Task<void> waitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tested before the clock, so one that is already true returns without
    // sleeping, and the limit turns a hang into a test failure.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not met in time");
    co_await sleepFor(5ms);
  }
}

// The callers' [&] lambdas refer to their locals, which stay alive because runUntilComplete does
// not return before the wait is over.
template <typename Condition>
void waitFor(Condition condition, std::chrono::milliseconds limit = 5s) {
  runUntilComplete(waitUntil(condition, limit));
}

// Resident memory of this process now.
std::size_t residentBytes() {
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  // The second number of statm is resident memory in pages, hence the page size; a failed read
  // gives 0.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void pause(std::chrono::milliseconds duration) { runUntilComplete(sleepFor(duration)); }

std::string bytePattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 31 * 256 + 1, which is 1 after the mask. A lost or swapped block therefore shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return bytes;
}

// ---- The agent stand-in -------------------------------------------------------------------

struct AgentRequest {
  std::string method;
  std::string target;
  net::HeaderList headers;
  std::string body;
  // Id of the connection the request came in on, by which a test sees whether the tunnel reused
  // it.
  std::uint64_t connection = 0;
};

// A workspace agent on the data-path engine: a few routes that show what arrived, and
// WebSockets under /ws/ through the engine's proxy to an echo server, as the agent relays
// code-server's.
class AgentStandIn {
 public:
  AgentStandIn() {
    webSockets_.addWebSocket("/ws/echo", [this](runtime::HttpServerRequest, runtime::WebSocketConnection socket) {
      // The lambda itself is no coroutine; it passes this as an argument to a static one, so the
      // pointer is kept in the coroutine's frame and not in a capture that could be gone by then.
      return echo(this, std::move(socket));
    });
    net::ServerOptions options;
    server_ = std::make_unique<net::Server>(
        options, [this](net::ServerExchange exchange) { return serve(this, std::move(exchange)); });
  }
  // Handlers hold a raw pointer to this object, so the server is stopped, with the loop running,
  // before the members go away.
  ~AgentStandIn() { runUntilComplete(server_->stop(net::Server::StopMode::immediate)); }

  std::uint16_t port() const { return server_->port(); }

  std::vector<AgentRequest> requests;
  std::vector<std::string> webSocketMessages;  // "text:..." or "binary:..."
  int webSocketsEnded = 0;                     // closed by the other side
  // Waited out before a /ws/ request is passed on, which keeps a session in its opening state for
  // that long.
  std::chrono::milliseconds upgradeDelay{0};

 private:
  static Task<void> echo(AgentStandIn* self, runtime::WebSocketConnection socket) {
    while (auto message = co_await socket.receive()) {
      self->webSocketMessages.push_back((message->isText() ? "text:" : "binary:") + message->data);
      // "bye" closes from the agent's side and returns here, so it is recorded above but does not
      // count in webSocketsEnded, which is reached when receive gives nothing more.
      if (message->isText() && message->data == "bye") {
        socket.close(runtime::WebSocketConnection::kNormalClosure, "bye");
        co_return;
      }
      socket.send(*message);
    }
    ++self->webSocketsEnded;
  }

  static net::ResponseHead head(int status, std::string type = "text/plain") {
    net::ResponseHead response;
    response.status = status;
    // An empty type leaves the header out, as the 204 answer needs.
    if (!type.empty()) response.headers.add("Content-Type", std::move(type));
    return response;
  }

  static Task<void> serve(AgentStandIn* self, net::ServerExchange exchange) {
    const auto& request = exchange.request();
    // Upgrades leave before the body is read and are not recorded in requests; what they carried
    // shows up in webSocketMessages.
    if (request.target.rfind("/ws/", 0) == 0) {
      if (self->upgradeDelay.count() > 0) co_await sleepFor(self->upgradeDelay);
      // The proxy lives in this coroutine's frame, so handle has to be awaited here and not merely
      // started.
      net::ReverseProxy proxy(self->proxyClient_, {net::Upstream{"127.0.0.1", self->webSockets_.port()}, {}});
      co_await proxy.handle(std::move(exchange));
      co_return;
    }
    AgentRequest seen{request.method, request.target, request.headers, {}, exchange.connectionId()};
    seen.body = co_await exchange.readAll(64 * 1024 * 1024);
    // A copy is stored, because /echo moves seen.body into its answer below.
    self->requests.push_back(seen);
    // Routes match without the query; with no "?" find gives npos and substr keeps the whole
    // target.
    const std::string path = request.target.substr(0, request.target.find('?'));

    if (path == "/stall") {
      try {
        // No answer is written on this route. The sleep is tied to the exchange, so it ends when
        // the exchange is cancelled rather than after the full 60 s.
        co_await sleepFor(60s, exchange.cancellable());
      } catch (const runtime::CancelledError&) {
      }
      co_return;
    }
    // "/late-bytes/N": the head at once, the body 100 ms later, so answers overlap.
    if (path.rfind("/bytes/", 0) == 0 || path.rfind("/late-bytes/", 0) == 0) {
      const bool late = path[1] == 'l';
      // Skips the prefix: "/late-bytes/" is 12 characters and "/bytes/" is 7, and the rest is the
      // length.
      const std::size_t total = std::stoull(path.substr(late ? 12 : 7));
      auto response = head(200, "application/octet-stream");
      response.headers.add("Content-Length", std::to_string(total));
      co_await exchange.writeHead(std::move(response));
      if (late) {
        // Without the flush the head might wait for the first piece of body, and the answers would
        // not overlap as intended.
        co_await exchange.flush();
        co_await sleepFor(100ms);
      }
      const auto bytes = bytePattern(total);
      for (std::size_t at = 0; at < total; at += 64 * 1024) {
        std::string piece = bytes.substr(at, 64 * 1024);
        co_await exchange.write(std::move(piece));
      }
      co_await exchange.end();
      co_return;
    }
    if (path == "/slow") co_await sleepFor(200ms);

    auto response = head(200);
    std::string body;
    if (path == "/hello") {
      body = "hello";
    } else if (path == "/slow") {
      body = "slow";
    } else if (path == "/echo") {
      response = head(200, std::string(request.headers.get("Content-Type").value_or("application/octet-stream")));
      response.headers.add("X-Echo-Method", request.method);
      body = std::move(seen.body);
    } else if (path == "/cookies") {
      // Two separate headers, the first with a comma inside its date, so joining them and
      // splitting at each comma would not give them back whole.
      response.headers.add("Set-Cookie", "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/");
      response.headers.add("Set-Cookie", "b=2; HttpOnly");
      body = "two cookies";
    } else if (path == "/redirect") {
      response = head(302);
      response.headers.add("Location", "/hello");
    } else if (path == "/empty") {
      response = head(204, "");
    } else {
      response = head(404);
      body = "not here";
    }
    co_await exchange.respond(std::move(response), std::move(body));
  }

  // Members are destroyed in reverse: the front server first, then the proxy's client, and last
  // the echo server both lead to.
  runtime::HttpServer webSockets_;
  std::shared_ptr<net::UpstreamClient> proxyClient_ = std::make_shared<net::UpstreamClient>();
  std::unique_ptr<net::Server> server_;
};

// A server that must never be reached: anything that arrives is counted.
class ForbiddenServer {
 public:
  ForbiddenServer() {
    server_ = std::make_unique<net::Server>(
        net::ServerOptions{}, [this](net::ServerExchange exchange) { return answer(this, std::move(exchange)); });
  }
  ~ForbiddenServer() { runUntilComplete(server_->stop(net::Server::StopMode::immediate)); }
  std::uint16_t port() const { return server_->port(); }
  int reached = 0;

 private:
  static Task<void> answer(ForbiddenServer* self, net::ServerExchange exchange) {
    ++self->reached;
    net::ResponseHead head;
    std::string body = "you should not be here";
    co_await exchange.respond(std::move(head), std::move(body));
  }

  std::unique_ptr<net::Server> server_;
};

// ---- The fixture ----------------------------------------------------------------------------

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() {
    // The sink captures this, so the destructor has to put the former one back.
    previousSink_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& text) { logs.push_back(text); });
    gateway.allowComputer("c1", kToken);
    gateway.allowWorkspace("w1", kToken);
    gateway.listen();
  }
  // The health handler goes first, so that teardown adds no delays, then the service, while
  // gateway and agent still exist. The sink is restored last and still takes lines logged during
  // the pause.
  ~Tunnel() override {
    connection_.disconnect();
    service.reset();
    pause(20ms);  // let closes started by the teardown finish on the loop
    runtime::AppLogger::setSinkForTesting(previousSink_);
  }

  // Short delays keep the tests quick and distinct: the ordinary back-off runs 50, 100, 200, 400
  // ms and stops there, so 600 ms can only stem from a replaced connection.
  RemoteDevelopmentTunnelOptions options() const {
    RemoteDevelopmentTunnelOptions tunnelOptions;
    tunnelOptions.agentPort = agent.port();
    tunnelOptions.initialReconnectDelay = 50ms;
    tunnelOptions.maxReconnectDelay = 400ms;
    tunnelOptions.replacedReconnectDelay = 600ms;
    tunnelOptions.pingInterval = 0ms;
    return tunnelOptions;
  }

  void startTunnel(RemoteDevelopmentTunnelOptions tunnelOptions, Identity identity = Identity::computer("c1", kToken)) {
    service = std::make_unique<RemoteDevelopmentTunnelService>(std::move(tunnelOptions));
    service->start(gateway.baseUrl(), std::move(identity));
    // Both ends are awaited, because the gateway and the service need not notice the open
    // connection at the same moment.
    waitFor([&] { return service->connectionState() == State::connected && gateway.openTunnels() == 1; });
  }

  test::FakeGateway::HttpReply http(Json message) { return runUntilComplete(gateway.sendHttp(std::move(message))); }
  test::FakeGateway::HttpReply get(const std::string& path) { return http({{"type", "http"}, {"path", path}}); }

  test::FakeGateway::SessionEvent nextEvent(const std::string& id) {
    return runUntilComplete(gateway.nextSessionEvent(id));
  }

  // The reconnect delays in the order they were scheduled.
  void recordDelays(RemoteDevelopmentTunnelService& tunnel) {
    // The handler keeps a reference to the tunnel, so it must be disconnected before that service
    // goes; attach it before the event whose delay is wanted.
    connection_ = tunnel.signalHealthChanged().connect([this, &tunnel] {
      const auto health = tunnel.health();
      // The signal may come more than once for the same reconnect. A count not seen before marks a
      // newly scheduled delay, so each is recorded once.
      if (health.reconnectCount != seenReconnects_ && health.nextReconnectDelay) {
        seenReconnects_ = health.reconnectCount;
        delays.push_back(*health.nextReconnectDelay);
      }
    });
  }

  void expectTokenNowhere() const {
    for (const auto& line : logs) EXPECT_THAT(line, Not(HasSubstr(kToken)));
    if (service) {
      EXPECT_THAT(service->health().lastCloseReason, Not(HasSubstr(kToken)));
    }
  }

  AgentStandIn agent;
  test::FakeGateway gateway;
  std::unique_ptr<RemoteDevelopmentTunnelService> service;
  std::vector<std::string> logs;
  std::vector<std::chrono::milliseconds> delays;

 private:
  runtime::AppLogger::Sink previousSink_;
  sigc::connection connection_;
  std::uint64_t seenReconnects_ = 0;
};

// ---- Connection -----------------------------------------------------------------------------

TEST_F(Tunnel, ConnectsAsTheComputerOrTheWorkspaceWithItsTokenHeader) {
  struct Case {
    Identity identity;
    std::string seenAs;
    std::string queryKey;
  };
  for (const auto& c : {Case{Identity::computer("c1", kToken), "computer:c1", "computerId"},
                        Case{Identity::workspace("w1", kToken), "workspace:w1", "workspaceId"}}) {
    const auto acceptedBefore = gateway.acceptedTunnels();
    startTunnel(options(), c.identity);
    EXPECT_EQ(gateway.newestIdentity(), c.seenAs);
    // Equality, not containment: the query names the id and nothing else, so the token is not in
    // the URL.
    EXPECT_EQ(gateway.newestQuery(), (runtime::FormFields{{c.queryKey, c.identity.id}}));
    const bool computer = c.identity.kind == Identity::Kind::computer;
    EXPECT_EQ(service->isRunningForComputer(" " + c.identity.id + " "), computer);
    EXPECT_EQ(service->isRunningForWorkspace(c.identity.id), !computer);
    EXPECT_FALSE(service->isRunningForComputer("other"));
    EXPECT_FALSE(service->isRunningForComputer(""));

    // The same start again keeps the connection it has.
    service->start(gateway.baseUrl() + " ", c.identity);
    // 150 ms is three times the first reconnect delay, time enough for a needless new connection
    // to show in the count.
    pause(150ms);
    EXPECT_EQ(gateway.acceptedTunnels(), acceptedBefore + 1);
    EXPECT_EQ(service->connectionState(), State::connected);

    // A backend URL the tunnel cannot follow ends it rather than retrying for ever.
    service->start("ftp://" + gateway.baseUrl().substr(7), c.identity);
    EXPECT_EQ(service->connectionState(), State::disconnected);
    EXPECT_FALSE(service->isRunningForComputer(c.identity.id));
    EXPECT_FALSE(service->isRunningForWorkspace(c.identity.id));
    waitFor([&] { return gateway.openTunnels() == 0; });
  }
  expectTokenNowhere();
}

TEST_F(Tunnel, RefusedHandshakesKeepBackingOffAndNeverRepeatTheToken) {
  // This gateway expects another token and repeats the one it received in its refusal.
  test::FakeGateway careless({.quoteTokenInRefusal = true});
  careless.allowComputer("c1", "the-token-the-gateway-knows");
  careless.listen();
  service = std::make_unique<RemoteDevelopmentTunnelService>(options());
  recordDelays(*service);
  service->start(careless.baseUrl(), Identity::computer("c1", kToken));
  waitFor([&] { return delays.size() >= 4; });

  // A refused handshake is no open connection: the delay keeps doubling.
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 4),
            (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms}));
  EXPECT_EQ(careless.acceptedTunnels(), 0u);
  EXPECT_NE(service->connectionState(), State::connected);
  EXPECT_THAT(service->health().lastCloseReason, HasSubstr("401"));
  // The gateway quoted the token back; it reached neither a log line nor the health record.
  bool quoted = false;
  // Looks for the replacement text, which proves the refusal was logged at all; without it the
  // token check below could pass on an empty log.
  for (const auto& line : logs) quoted = quoted || line.find("[token]") != std::string::npos;
  EXPECT_TRUE(quoted);
  expectTokenNowhere();
}

// ---- HTTP -----------------------------------------------------------------------------------

TEST_F(Tunnel, HttpRequestsAreReplayedToTheAgentAndAnsweredWhole) {
  startTunnel(options());
  std::string allBytes;
  // One byte of each value, so a step that treats the body as text would damage it.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));

  auto hello = get("/hello?x=1&y=%20");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello");
  EXPECT_EQ(hello.headers, Json({{"content-type", "text/plain"}}));  // no length: the gateway frames it
  // The target arrives as sent: query kept and %20 not decoded.
  EXPECT_EQ(agent.requests.back().target, "/hello?x=1&y=%20");

  auto echoed = http({{"type", "http"},
                      {"method", "put"},
                      {"path", "/echo"},
                      {"headers", {{"Content-Type", "application/octet-stream"}}},
                      {"body", runtime::Json(remote::tunnel::base64Encode(allBytes))}});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, allBytes);
  // Sent as "put" and upper-cased on the way, as method names are case-sensitive in HTTP.
  EXPECT_EQ(agent.requests.back().method, "PUT");
  EXPECT_EQ(agent.requests.back().headers.get("Content-Length"), "256");

  // POST without a body is an empty POST; GET with a body sends none.
  auto emptyPost = http({{"type", "http"}, {"method", "post"}, {"path", "/echo"}});
  EXPECT_EQ(emptyPost.status, 200);
  EXPECT_EQ(agent.requests.back().method, "POST");
  EXPECT_EQ(agent.requests.back().headers.get("Content-Length"), "0");
  auto getWithBody = http({{"type", "http"}, {"path", "/echo"}, {"body", "aGVsbG8="}});
  EXPECT_EQ(getWithBody.body, "");
  EXPECT_FALSE(agent.requests.back().headers.contains("Content-Length"));
  EXPECT_EQ(agent.requests.back().body, "");

  auto cookies = get("/cookies");
  // In the reply's JSON object a header name has one value, so the two cookies are joined by a
  // comma.
  EXPECT_EQ(cookies.headers["set-cookie"], "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/, b=2; HttpOnly");

  const auto before = agent.requests.size();
  auto redirect = get("/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers["location"], "/hello");
  EXPECT_EQ(agent.requests.size(), before + 1);  // not followed

  EXPECT_EQ(get("/empty").status, 204);

  // Headers that belong to the hop in front of the tunnel are mixed with an ordinary one. X-Custom
  // is also named by Connection and still gets through.
  http({{"type", "http"},
        {"path", "/echo"},
        {"headers",
         {{"Host", "public.example"},
          {"Connection", "keep-alive, X-Custom"},
          {"Upgrade", "h2c"},
          {"Forwarded", "for=1.2.3.4"},
          {"X-Forwarded-Host", "public.example"},
          {"Sec-WebSocket-Key", "abc"},
          {"Accept-Encoding", "gzip, br"},
          {"X-Custom", "kept"}}}});
  const auto& headers = agent.requests.back().headers;
  // Host becomes the agent's own address and Accept-Encoding asks for no compression, in place of
  // the values sent.
  EXPECT_EQ(headers.get("Host"), "127.0.0.1:" + std::to_string(agent.port()));
  EXPECT_EQ(headers.get("Accept-Encoding"), "identity");
  EXPECT_EQ(headers.get("X-Custom"), "kept");
  for (const char* dropped : {"Connection", "Upgrade", "Forwarded", "X-Forwarded-Host", "Sec-WebSocket-Key"}) {
    EXPECT_FALSE(headers.contains(dropped)) << dropped;
  }

  // One kept-alive connection to the agent served every request in turn.
  std::set<std::uint64_t> connections;
  // The requests ran one after another; overlapping ones could need more than one connection.
  for (const auto& request : agent.requests) connections.insert(request.connection);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, BrowsersReachTheAgentThroughTheGatewayFront) {
  startTunnel(options());
  runtime::HttpClient browser;
  auto cookies = runUntilComplete(browser.send(runtime::HttpRequest::get(gateway.frontUrl() + "/cookies?a=b")));
  EXPECT_EQ(cookies.status, 200);
  EXPECT_EQ(cookies.body, "two cookies");
  // The front gives the two cookies back as separate headers, although the message carried them
  // joined; the comma in the date is not taken as a border.
  EXPECT_EQ(cookies.headers.getAll("Set-Cookie"),
            (std::vector<std::string>{"a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Path=/", "b=2; HttpOnly"}));
  EXPECT_EQ(agent.requests.back().target, "/cookies?a=b");

  auto posted = runUntilComplete(
      browser.send(runtime::HttpRequest::post(gateway.frontUrl() + "/echo").withBody("x=1", "text/plain")));
  EXPECT_EQ(posted.body, "x=1");

  // The front answers only requests that name it, as a page on a rebound name would not.
  const auto front = gateway.frontUrl();
  const auto frontPort = static_cast<std::uint16_t>(std::stoi(front.substr(front.rfind(':') + 1)));
  net::UpstreamClient raw;
  // A foreign name with the right port, the right address without its port, and the right address
  // with a wrong port.
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + std::to_string(frontPort), "127.0.0.1", "127.0.0.1:1"}) {
    net::RequestHead rebound;
    rebound.method = "GET";
    rebound.target = "/hello";
    rebound.headers.set("Host", host);
    const auto before = agent.requests.size();
    auto refused =
        runUntilComplete(raw.fetch(net::Upstream{"127.0.0.1", frontPort}, std::move(rebound), std::string()));
    EXPECT_EQ(refused.head.status, 421) << host;
    EXPECT_EQ(agent.requests.size(), before) << host;
  }

  runtime::WebSocketClient client;
  runtime::WebSocketConnectRequest request;
  request.url = gateway.frontUrl() + "/ws/echo";
  auto socket = runUntilComplete(client.connect(std::move(request)));
  socket.sendText("over the tunnel");
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end.
  socket.sendBinary(std::string("\0\1\2", 3));
  auto first = runUntilComplete(socket.receive());
  auto second = runUntilComplete(socket.receive());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (runtime::WebSocketMessage{runtime::WebSocketMessage::Type::text, "over the tunnel"}));
  EXPECT_EQ(*second, (runtime::WebSocketMessage{runtime::WebSocketMessage::Type::binary, std::string("\0\1\2", 3)}));
  socket.close();
  runUntilComplete(socket.waitClosed());
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, AnAgentThatDoesNotAnswerInTimeGivesA502AndTheNextRequestStillWorks) {
  auto tunnelOptions = options();
  tunnelOptions.responseTimeout = 300ms;
  startTunnel(std::move(tunnelOptions));
  const auto started = std::chrono::steady_clock::now();
  auto stalled = get("/stall");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stalled.status, 502);
  EXPECT_EQ(stalled.headers, Json({{"content-type", "text/plain"}}));
  EXPECT_THAT(stalled.body, HasSubstr("did not answer within"));
  // Ten milliseconds of slack below the 300 ms timeout; the upper bound shows the answer did not
  // wait for the agent's 60 s sleep.
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(get("/hello").body, "hello");
  EXPECT_EQ(service->connectionState(), State::connected);
}

TEST_F(Tunnel, LargeBodiesTravelWholeAndTooLargeOnesAreRefused) {
  auto tunnelOptions = options();
  // 24 MiB lies between the 20 MiB body that must pass and the 25 MiB one that must not.
  tunnelOptions.maxAgentMessageBytes = 24 * 1024 * 1024;
  startTunnel(std::move(tunnelOptions));

  auto download = get("/bytes/" + std::to_string(20 * 1024 * 1024));
  EXPECT_EQ(download.status, 200);
  // EXPECT_TRUE on a comparison, so that a failure does not print 20 MiB of bytes.
  EXPECT_TRUE(download.body == bytePattern(20 * 1024 * 1024));

  // A fixed seed gives the same bytes in each run, and one byte over 8 MiB leaves a last piece
  // that is not full.
  std::mt19937 random(3);
  std::string upload(8 * 1024 * 1024 + 1, '\0');
  for (auto& byte : upload) byte = static_cast<char>(random());
  auto echoed = http({{"type", "http"}, {"method", "POST"}, {"path", "/echo"}, {"body", tunnel::base64Encode(upload)}});
  EXPECT_TRUE(echoed.body == upload);

  // A HEAD only announces the length.
  auto head = http({{"type", "http"}, {"method", "HEAD"}, {"path", "/bytes/" + std::to_string(25 * 1024 * 1024)}});
  // Passes although 25 MiB is over the limit, because no body follows a HEAD.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto tooLarge = get("/bytes/" + std::to_string(25 * 1024 * 1024));
  EXPECT_EQ(tooLarge.status, 502);
  EXPECT_THAT(tooLarge.body, HasSubstr("larger than the tunnel carries"));
  EXPECT_EQ(get("/hello").status, 200);
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, HostilePathsNeverLeaveTheAgent) {
  startTunnel(options());
  ForbiddenServer elsewhere;
  const std::string evil = "127.0.0.1:" + std::to_string(elsewhere.port());
  struct Case {
    std::string path;
    int status;  // 502: refused by the tunnel; 404: a path on the agent
  };
  // The paths refused here lack a leading "/" or contain a line break, so they could change the
  // host or the request itself if pasted into a URL or a request line. Those that start with "/"
  // and have no line break go to the agent, which has no such route.
  const std::vector<Case> cases = {
      {"@" + evil + "/x", 502},
      {evil + "/x", 502},
      {":" + std::to_string(elsewhere.port()) + "/x", 502},
      {"http://" + evil + "/x", 502},
      {"\\\\" + evil + "\\x", 502},
      {"?x=@" + evil, 502},
      {"/x HTTP/1.1\r\nHost: " + evil + "\r\n\r\nGET /y", 502},
      {"/x\r\nHost: " + evil, 502},
      {"//" + evil + "/x", 404},
      {"/%2F%2F" + evil + "/x", 404},
      {"/.." + std::string("/") + evil, 404},
  };
  for (const auto& c : cases) {
    auto reply = get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
  }
  // WebSocket sessions follow the same rule.
  for (const auto& path : {"@" + evil + "/ws/echo", "//" + evil + "/ws/echo"}) {
    gateway.connectSession(path, path);
    EXPECT_EQ(nextEvent(path).type, "ws_close") << path;
  }
  EXPECT_EQ(elsewhere.reached, 0);
  for (const auto& request : agent.requests) {
    EXPECT_EQ(request.target.front(), '/');
    EXPECT_EQ(request.headers.get("Host"), "127.0.0.1:" + std::to_string(agent.port()));
  }
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, MethodsAndPathsThatAreNoTextAreRefusedNotGuessed) {
  startTunnel(options());
  // A number or a list as path, and a boolean or an object as method: converting them to text
  // would have produced some request, so the answer has to be a refusal.
  for (const auto& message : {Json{{"type", "http"}, {"path", 42}}, Json{{"type", "http"}, {"path", {"/hello"}}},
                              Json{{"type", "http"}, {"method", true}, {"path", "/hello"}},
                              Json{{"type", "http"}, {"method", Json::object()}, {"path", "/hello"}}}) {
    auto reply = http(message);
    EXPECT_EQ(reply.status, 502) << message.dump();
    EXPECT_THAT(reply.body, HasSubstr("must be text")) << message.dump();
  }
  EXPECT_TRUE(agent.requests.empty());
  EXPECT_EQ(get("/hello").status, 200);
}

TEST_F(Tunnel, DeeplyNestedMessagesAreRefusedBeforeTheyAreBuilt) {
  startTunnel(options());
  const auto before = residentBytes();
  // One depth far past the limit of 64 and one barely past it.
  for (std::size_t depth : {std::size_t{100000}, std::size_t{65}}) {
    std::string text =
        R"({"type":"http","id":"deep","headers":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // sendRaw awaits no answer; the requests after the loop travel behind these messages on the
    // same connection.
    gateway.sendRaw(text);
  }
  // Brackets inside strings are text, not nesting.
  auto quoted = http({{"type", "http"},
                      {"path", "/echo"},
                      {"method", "POST"},
                      {"headers", {{"X-Brackets", std::string(10000, '[')}}}});
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(get("/hello").body, "hello");
  EXPECT_EQ(agent.requests.size(), 2u);  // neither deep message reached the agent
  // A coarse bound: refusing before building must leave memory nearly where it was.
  EXPECT_LT(residentBytes(), before + 16 * 1024 * 1024);
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& line) { return line.find("nested deeper than 64") != std::string::npos; }),
      2);
}

TEST_F(Tunnel, AFloodOfRequestsIsQueuedOrRefusedNeverRunAllAtOnce) {
  auto tunnelOptions = options();
  tunnelOptions.maxRequestsInFlight = 8;
  tunnelOptions.maxQueuedRequests = 200;
  startTunnel(std::move(tunnelOptions));
  // Taken with the tunnel already connected, so its own descriptors are in the baseline.
  const auto descriptors = openDescriptors();
  constexpr int kMessages = 1500;
  std::map<int, int> statuses;
  std::size_t peakDescriptors = 0;
  int answered = 0;
  bool tooManyFiles = false;
  runtime::TaskScope scope;
  for (int i = 0; i < kMessages; ++i) {
    // The lambda captures nothing and gets pointers as parameters, since parameters are copied
    // into the coroutine's frame while captures die with the temporary lambda.
    scope.spawn(
        [](test::FakeGateway* gateway, std::map<int, int>* statuses, int* answered, bool* tooManyFiles) -> Task<void> {
          Json message = {{"type", "http"}, {"path", "/slow"}};
          auto reply = co_await gateway->sendHttp(std::move(message));
          ++(*statuses)[reply.status];
          if (reply.body.find("Too many open files") != std::string::npos) *tooManyFiles = true;
          ++*answered;
        }(&gateway, &statuses, &answered, &tooManyFiles));
  }
  // The default limit of 5 s would be too short: 208 served requests at 200 ms in 8 slots take 26
  // rounds, about 5.2 s.
  waitFor(
      [&] {
        // Sampled at each poll, about every 5 ms, as the number falls again once the requests are
        // done.
        peakDescriptors = std::max(peakDescriptors, openDescriptors());
        return answered == kMessages;
      },
      60s);
  EXPECT_FALSE(tooManyFiles);
  EXPECT_EQ(statuses[200] + statuses[503], kMessages);
  // 208 is 8 in flight plus 200 waiting; places that free up during the flood can add more.
  EXPECT_GE(statuses[200], 208);  // every slot and every queue place served
  EXPECT_GT(statuses[503], 0);
  // Eight connections to the agent at most, on both ends.
  EXPECT_LE(peakDescriptors, descriptors + 2 * 8 + 8);
  EXPECT_EQ(get("/hello").status, 200);
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, AnswersHeldAtOnceStayWithinTheirBudget) {
  auto tunnelOptions = options();
  // In Base64 1 MiB grows to 1398104 bytes: two take 2796208 of the 3145728, and a third would not
  // fit.
  tunnelOptions.maxHeldAnswerBytes = 3 * 1024 * 1024;  // two answers of 1 MiB in Base64
  startTunnel(std::move(tunnelOptions));
  std::map<int, int> statuses;
  int answered = 0;
  runtime::TaskScope scope;
  for (int i = 0; i < 6; ++i) {
    scope.spawn([](test::FakeGateway* gateway, std::map<int, int>* statuses, int* answered) -> Task<void> {
      // The late route lets the six answers overlap; one after another they would fit the budget.
      Json message = {{"type", "http"}, {"path", "/late-bytes/1048576"}};
      auto reply = co_await gateway->sendHttp(std::move(message));
      // A 200 with wrong bytes is filed under -1, so it fails the sum below and its count is
      // printed there.
      if (reply.status == 200 && reply.body != bytePattern(1048576)) reply.status = -1;
      ++(*statuses)[reply.status];
      ++*answered;
    }(&gateway, &statuses, &answered));
  }
  waitFor([&] { return answered == 6; }, 20s);
  EXPECT_EQ(statuses[200] + statuses[503], 6) << statuses[-1];
  EXPECT_GE(statuses[200], 2);
  EXPECT_GE(statuses[503], 1);
  // The budget is free again once the answers have left.
  EXPECT_EQ(http({{"type", "http"}, {"path", "/bytes/1048576"}}).status, 200);
}

TEST_F(Tunnel, SessionsBeyondTheCapAreClosedAndTheirPlacesFreeAgain) {
  auto tunnelOptions = options();
  tunnelOptions.maxSessions = 2;
  startTunnel(std::move(tunnelOptions));
  gateway.connectSession("s1", "/ws/echo");
  gateway.connectSession("s2", "/ws/echo");
  gateway.connectSession("s3", "/ws/echo");
  EXPECT_EQ(nextEvent("s1").type, "ws_open");
  EXPECT_EQ(nextEvent("s2").type, "ws_open");
  auto refused = nextEvent("s3");
  EXPECT_EQ(refused.type, "ws_close");
  EXPECT_THAT(refused.reason.value_or(""), HasSubstr("Too many sessions"));
  gateway.closeSession("s1");
  // Gives the close time to reach the service, since the place is not free before it has been
  // handled.
  pause(50ms);
  gateway.connectSession("s4", "/ws/echo");
  EXPECT_EQ(nextEvent("s4").type, "ws_open");
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, MessagesItCannotUseAreIgnored) {
  startTunnel(options());
  // No JSON, no object, an unknown type, a request without an id, frames and a close for sessions
  // that do not exist, and a payload that is no Base64.
  for (const char* text : {"not json", "[1,2]", R"({"type":"mystery"})", R"({"type":"http","path":"/hello"})",
                           R"({"type":"ws_frame","id":"nobody","payload":"aGk="})", R"({"type":"ws_close","id":"x"})",
                           R"({"type":"ws_frame","id":"nobody","payload":"%%%"})"}) {
    gateway.sendRaw(text);
  }
  // Sent on the same connection after the others, so its answer shows that none of them ended the
  // tunnel.
  EXPECT_EQ(get("/hello").status, 200);
  EXPECT_EQ(agent.requests.size(), 1u);  // the "http" without an id went nowhere
  EXPECT_EQ(gateway.acceptedTunnels(), 1u);
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

// ---- WebSocket sessions ---------------------------------------------------------------------

TEST_F(Tunnel, WebSocketSessionsRelayFramesInOrderAndCloseFromEitherSide) {
  startTunnel(options());
  agent.upgradeDelay = 100ms;  // so the first frames certainly arrive before ws_open

  gateway.connectSession("s1", "/ws/echo?folder=x", {{"Origin", "https://public.example"}});
  // Sent while the agent still delays the upgrade, so these frames have to be held and then
  // relayed in order.
  gateway.sendSessionFrame("s1", true, "one");
  gateway.sendSessionFrame("s1", false, std::string("\0\1", 2));
  gateway.sendSessionFrame("s1", true, "");  // empty payloads carry nothing
  gateway.sendSessionFrame("s1", true, "three");
  EXPECT_EQ(nextEvent("s1").type, "ws_open");
  // Three events for four frames: the empty one leaves no trace.
  for (const auto& [opcode, payload] : std::vector<std::pair<std::string, std::string>>{
           {"text", "one"}, {"binary", std::string("\0\1", 2)}, {"text", "three"}}) {
    auto event = nextEvent("s1");
    EXPECT_EQ(event.type, "ws_frame");
    EXPECT_EQ(event.opcode, opcode);
    EXPECT_EQ(event.payload, payload);
  }
  EXPECT_EQ(agent.webSocketMessages,
            (std::vector<std::string>{"text:one", "binary:" + std::string("\0\1", 2), "text:three"}));
  agent.upgradeDelay = 0ms;

  // Closed by the gateway: the agent's socket closes, and later frames are dropped.
  gateway.closeSession("s1");
  waitFor([&] { return agent.webSocketsEnded == 1; });
  gateway.sendSessionFrame("s1", true, "late");
  // The timeout is the expected result: 200 ms without an event for the closed session.
  EXPECT_THROW(runUntilComplete(gateway.nextSessionEvent("s1", 200ms)), runtime::TimeoutError);
  EXPECT_EQ(agent.webSocketMessages.size(), 3u);
  // Nothing of the ended session was kept for a later one under the same id.
  gateway.connectSession("s1", "/ws/echo");
  EXPECT_EQ(nextEvent("s1").type, "ws_open");
  gateway.sendSessionFrame("s1", true, "fresh");
  // The first frame back is the new one, so neither "late" nor an older frame was waiting.
  EXPECT_EQ(nextEvent("s1").payload, "fresh");
  gateway.closeSession("s1");
  waitFor([&] { return agent.webSocketsEnded == 2; });

  // Closed by the agent.
  gateway.connectSession("s2", "/ws/echo");
  EXPECT_EQ(nextEvent("s2").type, "ws_open");
  gateway.sendSessionFrame("s2", true, "bye");
  auto closed = nextEvent("s2");
  EXPECT_EQ(closed.type, "ws_close");
  // The agent closed with the normal code, and its text "bye" is not passed on as a reason.
  EXPECT_FALSE(closed.reason.has_value());

  // Refused by the agent: the reason says why.
  gateway.connectSession("s3", "/no-websocket-here");
  auto refused = nextEvent("s3");
  EXPECT_EQ(refused.type, "ws_close");
  ASSERT_TRUE(refused.reason.has_value());
  EXPECT_THAT(*refused.reason, HasSubstr("404"));
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

TEST_F(Tunnel, FramesHeldForAnOpeningSessionAreBounded) {
  auto tunnelOptions = options();
  tunnelOptions.maxPendingFrames = 3;
  startTunnel(std::move(tunnelOptions));
  agent.upgradeDelay = 300ms;
  gateway.connectSession("s1", "/ws/echo");
  // The session is still opening for 300 ms, so the frames pile up: three fit and the fourth ends
  // the session.
  for (int i = 0; i < 4; ++i) gateway.sendSessionFrame("s1", true, "frame " + std::to_string(i));
  auto closed = nextEvent("s1");
  EXPECT_EQ(closed.type, "ws_close");
  EXPECT_THAT(closed.reason.value_or(""), HasSubstr("Too many frames"));
  pause(500ms);  // past the agent's upgrade: nothing of the session reaches it
  EXPECT_TRUE(agent.webSocketMessages.empty());
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

// ---- Liveness -------------------------------------------------------------------------------

TEST_F(Tunnel, PingsAreAnsweredAndTheTunnelMeasuresItsOwn) {
  auto tunnelOptions = options();
  // The fixture's options set this to 0 ms; here the tunnel pings by itself every 100 ms, apart
  // from the two pings of the gateway below.
  tunnelOptions.pingInterval = 100ms;
  startTunnel(std::move(tunnelOptions));
  runUntilComplete(gateway.ping());
  runUntilComplete(gateway.ping());
  EXPECT_EQ(gateway.pongsReceived(), 2);
  waitFor([&] { return service->health().lastPingRoundTrip.has_value(); });
  EXPECT_LT(*service->health().lastPingRoundTrip, std::chrono::microseconds(1s));
  EXPECT_TRUE(service->health().lastConnectedAt.has_value());
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
}

// ---- Reconnecting ---------------------------------------------------------------------------

TEST_F(Tunnel, BacksOffWhileTheGatewayIsDownAndStartsOverOnlyAfterAnOpen) {
  startTunnel(options());
  recordDelays(*service);
  gateway.kill();
  waitFor([&] { return delays.size() >= 6; });
  // Doubles from 50 ms and is held at the 400 ms maximum from the fourth attempt on.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{50ms, 100ms, 200ms, 400ms, 400ms, 400ms}));
  EXPECT_EQ(service->connectionState(), State::reconnecting);

  gateway.restart();
  waitFor([&] { return service->connectionState() == State::connected; });
  // Cleared so that front() is the first delay after the connection opened again.
  delays.clear();
  gateway.closeTunnels(1001, "going away");
  waitFor([&] { return !delays.empty(); });
  // Back at the start, since a connection had opened in between.
  EXPECT_EQ(delays.front(), 50ms);
  EXPECT_THAT(service->health().lastCloseReason, HasSubstr("close code 1001"));
  // The log shows the code too: "code=" would read as a secret there and be hidden.
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("(onDone, close code 1001, reason=going away) in 50ms")));
  waitFor([&] { return service->connectionState() == State::connected; });
}

TEST_F(Tunnel, AReplacedConnectionWaitsItsOwnDelayAndLeavesTheBackoffAlone) {
  startTunnel(options());
  recordDelays(*service);

  // A second tunnel of the same computer takes over; the gateway closes ours with 4000.
  RemoteDevelopmentTunnelService newer(options());
  newer.start(gateway.baseUrl(), Identity::computer("c1", kToken));
  waitFor([&] { return service->connectionState() == State::reconnecting; });
  const auto replacedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{600ms}));
  EXPECT_THAT(service->health().lastCloseReason, HasSubstr("close code 4000"));
  // Stopped before ours returns; both running would take the place from each other in turn.
  newer.stop();
  waitFor([&] { return service->connectionState() == State::connected; });
  // The clock started a little after the delay did, so the bound is 400 ms instead of 600, still
  // far above 50.
  EXPECT_GE(std::chrono::steady_clock::now() - replacedAt, 400ms);  // not the ordinary 50 ms

  // "replaced" in the reason counts the same; an ordinary close still starts at the bottom.
  gateway.closeTunnels(1000, "Session Replaced");
  waitFor([&] { return delays.size() == 2; });
  // The code is 1000 here, so the word in the reason decides, in spite of its capital letter.
  EXPECT_EQ(delays.back(), 600ms);
  waitFor([&] { return service->connectionState() == State::connected; }, 3s);
  gateway.closeTunnels(1001, "going away");
  waitFor([&] { return delays.size() == 3; });
  EXPECT_EQ(delays.back(), 50ms);
}

TEST_F(Tunnel, OneEndOfAConnectionSchedulesOneReconnectAndItsLateAnswersAreDropped) {
  startTunnel(options());
  recordDelays(*service);
  // Written by hand, so the gateway has no request of its own under this id and would report an
  // answer to it as a protocol error.
  gateway.sendRaw(R"({"type":"http","id":"late","path":"/slow"})");
  gateway.kill();  // ends without a closing handshake: an error and the close, both seen
  gateway.restart();
  waitFor([&] { return service->connectionState() == State::connected; });
  pause(400ms);  // the slow answer is ready by now, for a connection that is gone

  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{50ms}));
  EXPECT_EQ(service->health().reconnectCount, 1u);
  // Counted in the log as well, because a second scheduling right after the first might not show
  // as another delay.
  int scheduled = 0;
  for (const auto& line : logs) scheduled += line.find("scheduling reconnect") != std::string::npos ? 1 : 0;
  EXPECT_EQ(scheduled, 1);
  // Not sent on the new connection, whose gateway never asked for it.
  EXPECT_THAT(gateway.protocolErrors(), ::testing::IsEmpty());
  EXPECT_EQ(gateway.acceptedTunnels(), 2u);
}

TEST_F(Tunnel, StopEndsAPendingReconnectAndALateAttempt) {
  auto tunnelOptions = options();
  // Leaves 200 ms in which stop can come before the pending attempt.
  tunnelOptions.initialReconnectDelay = 200ms;
  startTunnel(std::move(tunnelOptions));
  gateway.kill();
  waitFor([&] { return service->connectionState() == State::reconnecting; });
  service->stop();
  EXPECT_EQ(service->connectionState(), State::disconnected);
  gateway.restart();
  // The gateway is up again and 500 ms exceed the 200 ms delay, so a surviving timer would have
  // connected.
  pause(500ms);
  EXPECT_EQ(gateway.acceptedTunnels(), 1u);
  EXPECT_EQ(service->connectionState(), State::disconnected);

  // Stopped while its connection is being opened: nothing stays open.
  service->start(gateway.baseUrl(), Identity::computer("c1", kToken));
  // The loop does not run between start and stop, so the attempt is still unfinished when it is
  // ended.
  service->stop();
  pause(300ms);
  EXPECT_EQ(gateway.openTunnels(), 0u);
  EXPECT_EQ(service->connectionState(), State::disconnected);
}

TEST_F(Tunnel, SurvivesTwentyGatewayRestartsWithoutLeakingDescriptors) {
  startTunnel(options());
  EXPECT_EQ(get("/hello").status, 200);
  // Taken after one request, so the kept-alive connection to the agent is part of the baseline.
  const auto baseline = openDescriptors();
  for (int round = 0; round < 20; ++round) {
    gateway.kill();
    waitFor([&] { return service->connectionState() == State::reconnecting; });
    const auto downSince = std::chrono::steady_clock::now();
    gateway.restart();
    waitFor([&] { return service->connectionState() == State::connected && gateway.openTunnels() == 1; }, 3s);
    // Back within the first delay of the back-off (50 ms), plus the loop's slack.
    EXPECT_LT(std::chrono::steady_clock::now() - downSince, 1s) << round;
    EXPECT_EQ(get("/hello").status, 200) << round;
  }
  EXPECT_EQ(service->health().reconnectCount, 20u);
  pause(200ms);
  // Two descriptors of slack; one leaked per restart would make 20.
  EXPECT_LE(openDescriptors(), baseline + 2);
  expectTokenNowhere();
}

// ---- Where the gateway lives ----------------------------------------------------------------

TEST_F(Tunnel, SecureGatewaysAreVerified) {
  test::TempDir dir;
  test::FakeGateway secure;
  secure.allowComputer("c1", kToken);
  auto certificate = test::testServerCertificate();
  secure.listen(0, certificate.get());
  ASSERT_EQ(secure.baseUrl().rfind("https://", 0), 0u);

  service = std::make_unique<RemoteDevelopmentTunnelService>(options());
  service->start(secure.baseUrl(), Identity::computer("c1", kToken));
  // A scheduled reconnect shows that an attempt was made and failed, which an accept count of zero
  // alone would not.
  waitFor([&] { return service->health().reconnectCount >= 1; });
  EXPECT_EQ(secure.acceptedTunnels(), 0u);
  EXPECT_NE(service->connectionState(), State::connected);
  service.reset();

  auto trust = test::testTrustDatabase(dir.file("ca.pem"));
  auto trusting = options();
  // A raw pointer borrowed from trust, which therefore has to stay alive until the service is
  // reset at the end.
  trusting.tlsDatabase = trust.get();
  service = std::make_unique<RemoteDevelopmentTunnelService>(std::move(trusting));
  service->start(secure.baseUrl(), Identity::computer("c1", kToken));
  waitFor([&] { return service->connectionState() == State::connected; });
  EXPECT_EQ(runUntilComplete(secure.sendHttp({{"type", "http"}, {"path", "/hello"}})).body, "hello");
  // The service is a fixture member and would outlast the local gateway and certificates, so it is
  // ended here.
  service.reset();
}

TEST_F(Tunnel, FoundUnderThePlatformsBackendUrl) {
  test::FakePlatform platform;
  test::FakeGateway mounted;
  mounted.allowComputer("c1", kToken);
  // The tunnel endpoint sits on the platform's own server, so the service is given the platform's
  // URL and not the gateway's.
  mounted.mountOn(platform.server());
  service = std::make_unique<RemoteDevelopmentTunnelService>(options());
  service->start(platform.baseUrl(), Identity::computer("c1", kToken));
  waitFor([&] { return service->connectionState() == State::connected; });
  EXPECT_EQ(runUntilComplete(mounted.sendHttp({{"type", "http"}, {"path", "/hello"}})).body, "hello");
  service.reset();
}

// ---- kestrix-cli tunnel status -------------------------------------------------------------

// kestrix-cli of this build, run while the loop keeps serving the gateway.
runtime::ProcessResult kestrixCli(std::vector<std::string> args) {
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  runtime::ProcessRequest request;
  request.command.argv = {std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli"};
  request.command.argv.insert(request.command.argv.end(), args.begin(), args.end());
  request.timeLimit = 30s;
  // A blocking wait here would leave the child's probe without an answer, as the gateway lives on
  // this loop.
  return runUntilComplete(runtime::runProcess(std::move(request)));
}

TEST_F(Tunnel, CliShowsWhoTheTunnelIsAndProbesItWithoutPrintingTheToken) {
  // A cloud workspace: its context names the workspace and the backend (the gateway's base).
  const std::string folder = std::string(g_get_home_dir()) + "/.config/corvane-platform";
  g_mkdir_with_parents(folder.c_str(), 0700);
  test::writeFile(folder + "/workspace-context.json",
                  Json({{"workspacePlatformId", "w1"}, {"backendUrl", gateway.baseUrl()}}).dump());
  // The file ends in a newline, yet the probe below is accepted, so the newline does not count as
  // part of the token.
  test::writeFile(folder + "/workspace-agent.token", std::string(kToken) + "\n");

  auto status = kestrixCli({"tunnel", "status", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.stderrText;
  auto json = Json::parse(status.stdoutText);
  EXPECT_EQ(json["identity"], Json({{"kind", "workspace"}, {"id", "w1"}}));
  EXPECT_EQ(json["agentTokenStored"], true);
  // The http address of the context becomes ws, with the endpoint path and the id added; the token
  // is not part of it.
  EXPECT_EQ(json["gatewayUrl"],
            "ws://127.0.0.1:" + std::to_string(gateway.port()) + "/remote-development-tunnel?workspaceId=w1");
  EXPECT_TRUE(json["probe"].is_null());
  // Without --probe the status is put together from the files and no connection is made.
  EXPECT_EQ(gateway.acceptedTunnels(), 0u);

  auto probe = kestrixCli({"tunnel", "status", "--json", "--probe", "10"});
  ASSERT_EQ(probe.exitCode, 0) << probe.stderrText;
  auto probed = Json::parse(probe.stdoutText)["probe"];
  EXPECT_EQ(probed["state"], "connected");
  EXPECT_TRUE(probed["lastConnectedAt"].is_string());
  EXPECT_TRUE(probed["lastPingRoundTripMs"].is_number());
  EXPECT_EQ(gateway.acceptedTunnels(), 1u);
  EXPECT_EQ(gateway.newestIdentity(), "");  // its connection ended with the command

  auto text = kestrixCli({"tunnel", "status"});
  EXPECT_THAT(text.stdoutText, HasSubstr("workspace w1 (agent token stored)"));
  for (const auto* result : {&status, &probe, &text}) {
    EXPECT_THAT(result->stdoutText, Not(HasSubstr(kToken)));
    EXPECT_THAT(result->stderrText, Not(HasSubstr(kToken)));
  }

  // A gateway that refuses: the probe says how it went and fails.
  test::writeFile(folder + "/workspace-agent.token", "a-token-the-gateway-does-not-know");
  auto refused = kestrixCli({"tunnel", "status", "--probe", "1"});
  // The report is still printed, so a script can rely on the exit code while a person reads the
  // 401.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.stdoutText, HasSubstr("401"));
}

}  // namespace
