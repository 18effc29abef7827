/*
 * Runs a WebSocket client against a server in the same process and checks echoing, guard refusals,
 * closing, cancellation, TLS and the payload limit. The client half is usually a coroutine driven
 * by runUntilComplete, while the server half is a handler that notes what it saw in a shared
 * ServerSide record. The client half can finish before the handler has seen the close, so tests
 * that read the recorded close code first wait for the handler's ended counter with runUntil.
 */
#include "runtime/websocket_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/when_all.h"
#include "support/http_test_tls.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "Bearer t0k";

// What the server side of a connection saw, for checks after the fact.
struct ServerSide {
  int accepted = 0;
  int ended = 0;
  std::uint16_t closeCode = 0;
  std::string closeReason;
  std::vector<WebSocketMessage> received;
};

// Guard for the handshake: a response refuses it with that status, and nullopt lets it through. A
// missing header gives 401 and a wrong value 403, so the tests can tell the two apart.
std::optional<HttpServerResponse> requireToken(const HttpServerRequest& request) {
  auto authorization = request.header("authorization");
  if (!authorization) return HttpServerResponse::text(401, "sign in first");
  if (*authorization != kToken) return HttpServerResponse::text(403, "wrong token");
  return std::nullopt;
}

// Greets with a request header, then echoes everything until the peer closes.
WebSocketHandler echoHandler(std::shared_ptr<ServerSide> side) {
  // The handler shares ownership of the record, so it stays valid even if the handler is still
  // running when the test body lets go of it.
  return [side](HttpServerRequest request, WebSocketConnection connection) -> Task<void> {
    ++side->accepted;
    connection.sendText("hello " + request.header("X-User").value_or("?"));
    // Passing the request's cancellable lets a server that is shutting down end this wait. An
    // empty optional means the connection has closed and ends the loop. A cancelled receive throws
    // instead, so the lines after the loop, including the ended counter, are then skipped.
    while (auto message = co_await connection.receive(request.cancellable.get())) {
      side->received.push_back(*message);
      connection.send(*message);
    }
    side->closeCode = connection.closeCode();
    side->closeReason = connection.closeReason();
    // Counted last, after the close code and reason are stored, so whoever sees the counter rise
    // can read both.
    ++side->ended;
  };
}

WebSocketConnectRequest connectRequest(const HttpServer& server, std::string path, HttpHeaders headers = {}) {
  WebSocketConnectRequest request;
  std::string base = server.baseUrl();
  request.url = (base.starts_with("https") ? "wss" + base.substr(5) : "ws" + base.substr(4)) + path;
  request.headers = std::move(headers);
  return request;
}

// Polls the condition every 5 ms while the loop keeps serving the other coroutines. After five
// seconds it returns without an error, so callers must check the awaited state themselves
// afterwards.
Task<void> runUntil(std::function<bool()> condition) {
  auto deadline = Clock::now() + 5s;
  while (!condition() && Clock::now() < deadline) co_await sleepFor(5ms);
}

}  // namespace

TEST(WebSocket, EchoesTextAndBinaryOfAnySizeAndClosesWithTheCallersCode) {
  auto side = std::make_shared<ServerSide>();
  HttpServer server;
  server.addWebSocket("/ws", echoHandler(side), requireToken);

  // The lambda captures nothing and takes the request by value, so all the coroutine needs lives
  // in its own frame and not in the lambda object. The other client sessions here follow the same
  // pattern.
  auto session = [](WebSocketConnectRequest request) -> Task<void> {
    WebSocketClient client;
    auto connection = co_await client.connect(std::move(request));
    EXPECT_TRUE(connection.isOpen());
    auto greeting = co_await connection.receive();
    EXPECT_EQ(greeting, (WebSocketMessage{WebSocketMessage::Type::text, "hello ana"}));

    // Sizes above libsoup's default 128 KiB cap, which must be lifted on both sides.
    const std::vector<WebSocketMessage> messages = {
        {WebSocketMessage::Type::text, "plain"},
        {WebSocketMessage::Type::text, "Zürich ✓"},
        {WebSocketMessage::Type::binary, std::string("\0\x01\xff\xfe", 4)},
        {WebSocketMessage::Type::binary, std::string(3 * 1024 * 1024, '\x7f')},
        {WebSocketMessage::Type::text, std::string(300 * 1024, 'x')},
    };
    // All five messages go out before the first echo is read, so echoes may queue up on the
    // client. The second loop then relies on them coming back in the order sent.
    for (const auto& message : messages) connection.send(message);
    for (const auto& message : messages) {
      auto echoed = co_await connection.receive();
      EXPECT_TRUE(echoed && *echoed == message) << "message of " << message.data.size() << " bytes";
    }
    connection.close(4000, "done");
    // After the close, receive reports the end with an empty optional, whereas sending on the
    // closed connection throws.
    EXPECT_EQ(co_await connection.receive(), std::nullopt);
    EXPECT_FALSE(connection.isOpen());
    EXPECT_THROW(connection.sendText("late"), std::logic_error);
  };
  runUntilComplete(session(connectRequest(server, "/ws", {{"Authorization", kToken}, {"X-User", "ana"}})));
  // The session ends when the client is done, and the server's handler may still need some turns
  // of the loop to see the close.
  runUntilComplete(runUntil([&] { return side->ended == 1; }));
  // Five echoed messages; the greeting went the other way and is not counted here.
  EXPECT_EQ(side->received.size(), 5u);
  EXPECT_EQ(side->closeCode, 4000);
  EXPECT_EQ(side->closeReason, "done");
}

TEST(WebSocket, HandshakesFailingTheGuardAreRefusedWithTheirStatus) {
  auto side = std::make_shared<ServerSide>();
  HttpServer server;
  server.addWebSocket("/ws", echoHandler(side), requireToken);
  // An ordinary route that answers far later than the client below is willing to wait.
  server.route("GET", "/slow", [](HttpServerRequest request) -> Task<HttpServerResponse> {
    co_await sleepFor(10s, request.cancellable.get());
    co_return HttpServerResponse::text(200, "late");
  });
  WebSocketClient client;

  struct Case {
    std::string path;
    HttpHeaders headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/ws", {}, 401},
      {"/ws", {{"Authorization", "Bearer nope"}}, 403},
      // Only the exact path upgrades, although libsoup matches handlers by prefix.
      {"/ws/below", {{"Authorization", kToken}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    try {
      runUntilComplete(client.connect(connectRequest(server, c.path, c.headers)));
      // Reached only if connect succeeded; any exception of another type leaves the loop and fails
      // the test.
      ADD_FAILURE() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_THAT(e.what(), HasSubstr("refused: HTTP " + std::to_string(c.status)));
    }
  }
  // The guard and the path check run before the handler, so none of the refused handshakes may
  // have started it.
  EXPECT_EQ(side->accepted, 0);

  // A plain request to the WebSocket path passes the guard and is still no handshake.
  HttpClient http;
  auto plain = runUntilComplete(http.send(HttpRequest::get(server.baseUrl() + "/ws").withHeader("Authorization", kToken)));
  EXPECT_EQ(plain.status, 400);

  auto slow = connectRequest(server, "/slow");
  // 100 ms against a handler that sleeps for 10 s, so the timeout is certain to come first.
  slow.timeout = 100ms;
  EXPECT_THROW(runUntilComplete(client.connect(slow)), TimeoutError);
}

TEST(WebSocket, CloseFromTheServerEndsReceiveAfterTheLastMessage) {
  HttpServer server;
  server.addWebSocket("/bye", [](HttpServerRequest, WebSocketConnection connection) -> Task<void> {
    connection.sendText("last words");
    connection.close(4001, "bye");
    // Keeps the handler, and with it the connection object, alive until the close has gone
    // through. Dropping the object early is itself a way of closing, as the going-away test shows.
    co_await connection.waitClosed();
  });
  auto session = [](WebSocketConnectRequest request) -> Task<void> {
    WebSocketClient client;
    auto connection = co_await client.connect(std::move(request));
    co_await sleepFor(50ms);  // the close arrives while nobody is receiving
    auto last = co_await connection.receive();
    EXPECT_TRUE(last && last->data == "last words");
    EXPECT_EQ(co_await connection.receive(), std::nullopt);
    // Asking again after the end gives the same empty result instead of waiting forever or
    // throwing.
    EXPECT_EQ(co_await connection.receive(), std::nullopt);
    EXPECT_EQ(connection.closeCode(), 4001);
    EXPECT_EQ(connection.closeReason(), "bye");
  };
  runUntilComplete(session(connectRequest(server, "/bye")));
}

TEST(WebSocket, CancelledReceiveResumesOnceAndLosesNothing) {
  auto side = std::make_shared<ServerSide>();
  HttpServer server;
  // No guard is given, so the handshake needs no token. Without an X-User header the greeting is
  // "hello ?".
  server.addWebSocket("/ws", echoHandler(side));
  auto session = [](WebSocketConnectRequest request) -> Task<void> {
    WebSocketClient client;
    auto connection = co_await client.connect(std::move(request));
    EXPECT_EQ((co_await connection.receive())->data, "hello ?");

    Cancellable cancellable;
    int resumed = 0;
    // Gets pointers to locals of the session. They stay valid because the session awaits both
    // tasks through whenAll before it goes on.
    auto receiver = [](WebSocketConnection* c, GCancellable* k, int* count) -> Task<void> {
      EXPECT_THROW(co_await c->receive(k), CancelledError);
      ++*count;
    };
    auto canceller = [](Cancellable k) -> Task<void> {
      // The delay lets the receiver start waiting first, so the cancellation hits a pending
      // receive and not one that has yet to begin.
      co_await sleepFor(20ms);
      k.cancel();
    };
    std::vector<Task<void>> both;
    both.push_back(receiver(&connection, cancellable.get(), &resumed));
    both.push_back(canceller(cancellable));
    co_await whenAll(std::move(both));

    connection.sendText("after");
    // The echo arrives while nobody is receiving. Had the cancelled receive stayed registered, it
    // could swallow the message or resume again; the count of 1 and the receive below rule out
    // both.
    co_await sleepFor(30ms);
    EXPECT_EQ(resumed, 1);
    auto echoed = co_await connection.receive();
    EXPECT_TRUE(echoed && echoed->data == "after");
    connection.close();
    co_await connection.waitClosed();
  };
  runUntilComplete(session(connectRequest(server, "/ws")));
}

TEST(WebSocket, EitherSideGoingAwayClosesWithGoingAway) {
  // The client drops its connection object: the server hears 1001.
  auto side = std::make_shared<ServerSide>();
  auto server = std::make_unique<HttpServer>();
  server->addWebSocket("/ws", echoHandler(side));
  auto dropEarly = [](WebSocketConnectRequest request) -> Task<void> {
    WebSocketClient client;
    auto connection = co_await client.connect(std::move(request));
    // The coroutine ends here without calling close, and destroying the connection object is what
    // sends the close.
    EXPECT_EQ((co_await connection.receive())->data, "hello ?");
  };
  runUntilComplete(dropEarly(connectRequest(*server, "/ws")));
  runUntilComplete(runUntil([&] { return side->ended == 1; }));
  EXPECT_EQ(side->closeCode, WebSocketConnection::kGoingAway);

  // The server goes away: its handlers are cancelled and the client hears 1001.
  auto stayConnected = [](WebSocketConnectRequest request, std::unique_ptr<HttpServer>* owner) -> Task<void> {
    WebSocketClient client;
    auto connection = co_await client.connect(std::move(request));
    EXPECT_EQ((co_await connection.receive())->data, "hello ?");
    // Destroys the server from inside the client's coroutine while the connection is still open.
    // The pointer to the owner is passed in for this purpose.
    owner->reset();
    EXPECT_EQ(co_await connection.receive(), std::nullopt);
    EXPECT_EQ(connection.closeCode(), WebSocketConnection::kGoingAway);
  };
  runUntilComplete(stayConnected(connectRequest(*server, "/ws"), &server));
  // Two handshakes on the one server: the dropped connection and this one.
  EXPECT_EQ(side->accepted, 2);
}

TEST(WebSocket, SecureConnectionsVerifyTheServerCertificate) {
  auto certificate = lumora::test::testServerCertificate();
  auto side = std::make_shared<ServerSide>();
  // Port 0 lets the system pick a free port; the request URL is built from baseUrl, which holds
  // the real one.
  HttpServer server("127.0.0.1", 0, certificate.get());
  server.addWebSocket("/ws", echoHandler(side));
  auto request = connectRequest(server, "/ws");
  ASSERT_THAT(request.url, ::testing::StartsWith("wss://"));

  // A client with default options does not know the test certificate's issuer, so the connection
  // must fail as a transport error.
  WebSocketClient strict;
  EXPECT_THROW(runUntilComplete(strict.connect(request)), HttpTransportError);

  lumora::test::TempDir dir;
  auto trust = lumora::test::testTrustDatabase(dir.file("ca.pem"));
  HttpClientOptions options;
  // The options hold a plain pointer, so the trust database has to outlive every client built from
  // them. It is a local of the test and lives until the session has finished.
  options.tlsDatabase = trust.get();
  auto session = [](HttpClientOptions clientOptions, WebSocketConnectRequest connect) -> Task<void> {
    WebSocketClient client(clientOptions);
    auto connection = co_await client.connect(std::move(connect));
    EXPECT_EQ((co_await connection.receive())->data, "hello ?");
    connection.sendBinary("secure");
    EXPECT_EQ((co_await connection.receive())->data, "secure");
    connection.close();
    co_await connection.waitClosed();
  };
  runUntilComplete(session(options, request));
}

TEST(WebSocket, AMessageAboveTheLimitClosesTheConnectionInsteadOfBeingBuffered) {
  constexpr std::uint64_t kDefault = WebSocketConnection::kDefaultMaxIncomingPayload;
  HttpServer server;
  auto side = std::make_shared<ServerSide>();
  // Sends one message of the size the path asks for, then a small one, and waits for the close.
  server.addWebSocket("/send", [side](HttpServerRequest request, WebSocketConnection connection) -> Task<void> {
    ++side->accepted;
    auto size = std::stoull(request.queryValue("size").value_or("0"));
    connection.sendBinary(std::string(size, 'b'));
    connection.sendText("after");
    // Drops whatever arrives; the loop only waits for the client to close.
    while (auto message = co_await connection.receive(request.cancellable.get())) {
    }
    side->closeCode = connection.closeCode();
    ++side->ended;
  });

  struct Case {
    std::optional<std::uint64_t> limit;  // unset: the default
    std::uint64_t size;
    bool delivered;
  };
  // The limit is inclusive: with 64 KiB, a message of 65536 bytes is delivered and one of 65537 is
  // not. The 4 MiB case shows that the default leaves room for messages of that size.
  const std::vector<Case> cases = {
      {std::nullopt, kDefault + 1, false},
      {std::nullopt, 4 * 1024 * 1024, true},
      {64 * 1024, 64 * 1024 + 1, false},
      {64 * 1024, 64 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("message of " + std::to_string(c.size) + " bytes");
    auto request = connectRequest(server, "/send?size=" + std::to_string(c.size));
    // Without a limit the request keeps its own default, which is what the first two cases test.
    if (c.limit) request.maxIncomingPayload = *c.limit;
    auto session = [](WebSocketConnectRequest request, Case c) -> Task<void> {
      WebSocketClient client;
      auto connection = co_await client.connect(std::move(request));
      auto first = co_await connection.receive();
      if (c.delivered) {
        EXPECT_TRUE(first && first->data.size() == c.size);
        auto second = co_await connection.receive();
        EXPECT_EQ(second, (WebSocketMessage{WebSocketMessage::Type::text, "after"}));
        connection.close();
      } else {
        EXPECT_EQ(first, std::nullopt) << "the message must not be handed over";
        EXPECT_FALSE(connection.isOpen());
        EXPECT_THAT(connection.lastError(), HasSubstr("larger"));
      }
      co_await connection.waitClosed();
    };
    // The counter runs on across all cases, so each one waits for exactly one more handler to end.
    const int endedBefore = side->ended;
    runUntilComplete(session(std::move(request), c));
    runUntilComplete(runUntil([&] { return side->ended == endedBefore + 1; }));
    // The server's end closes too, whether or not libsoup got its 1009 out first.
    ASSERT_EQ(side->ended, endedBefore + 1);
    if (c.delivered) {
      EXPECT_EQ(side->closeCode, WebSocketConnection::kNormalClosure);
    }
  }
}
