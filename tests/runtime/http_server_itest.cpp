#include "runtime/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/upstream_client.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/when_all.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// Collects what reaches the unhandled-exception handler while it lives.
class ReportedErrors {
 public:
  ReportedErrors()
      : previous_(setUnhandledExceptionHandler([this](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            messages.emplace_back(e.what());
          }
        })) {}
  ~ReportedErrors() { setUnhandledExceptionHandler(previous_); }
  std::vector<std::string> messages;

 private:
  UnhandledExceptionHandler previous_;
};

}  // namespace

TEST(HttpServer, HandlersSeeEveryPartOfTheRequest) {
  HttpServer server;
  auto seen = std::make_shared<std::optional<HttpServerRequest>>();
  server.setFallback([seen](HttpServerRequest request) -> Task<HttpServerResponse> {
    *seen = request;
    auto reply = HttpServerResponse::text(200, request.body, "application/octet-stream");
    co_return reply;
  });
  HttpClient client;
  const std::string binary("\0\x01\xff body", 8);
  auto response = runUntilComplete(client.send(
      HttpRequest::make("PATCH", server.baseUrl() + "/files/a%20b/%C3%BC?tag=x&name=J%C3%B6+D&tag=y&flag")
          .withHeader("X-Tag", "one")
          .withHeader("X-Other", "two")
          .withBody(binary, "application/octet-stream")));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, binary);
  ASSERT_TRUE(seen->has_value());
  const auto& request = **seen;
  EXPECT_EQ(request.method, "PATCH");
  EXPECT_EQ(request.path, "/files/a b/ü");
  EXPECT_EQ(request.query, (FormFields{{"tag", "x"}, {"name", "Jö D"}, {"tag", "y"}, {"flag", ""}}));
  EXPECT_EQ(request.queryValue("tag"), "x");
  EXPECT_EQ(request.queryValue("missing"), std::nullopt);
  EXPECT_EQ(request.header("x-tag"), "one");
  EXPECT_EQ(request.header("X-OTHER"), "two");
  EXPECT_EQ(request.header("content-type"), "application/octet-stream");
  EXPECT_EQ(request.body, binary);
  EXPECT_EQ(request.remoteAddress, "127.0.0.1");
}

TEST(HttpServer, FailingHandlersAnswer500AndReportTheError) {
  ReportedErrors reported;
  HttpServer server;
  server.route("GET", "/throws-at-once", [](HttpServerRequest) -> Task<HttpServerResponse> {
    throw std::runtime_error("failed before awaiting");
    co_return HttpServerResponse::empty(200);
  });
  server.route("GET", "/throws-later", [](HttpServerRequest) -> Task<HttpServerResponse> {
    co_await sleepFor(1ms);
    throw std::runtime_error("failed after awaiting");
  });
  server.route("GET", "/bad-header", [](HttpServerRequest) -> Task<HttpServerResponse> {
    auto response = HttpServerResponse::text(200, "never sent");
    response.headers.add("X-Broken", "line\r\nbreak");
    co_return response;
  });
  server.addWebSocket(
      "/ws", [](HttpServerRequest, WebSocketConnection) -> Task<void> { co_return; },
      [](const HttpServerRequest&) -> std::optional<HttpServerResponse> { throw std::runtime_error("guard failed"); });
  HttpClient client;
  for (std::string path : {"/throws-at-once", "/throws-later", "/bad-header", "/ws"}) {
    SCOPED_TRACE(path);
    auto response = runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + path)));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.text(), "Internal Server Error");
    EXPECT_EQ(response.header("X-Broken"), std::nullopt);
  }
  ASSERT_EQ(reported.messages.size(), 4u);
  EXPECT_EQ(reported.messages[0], "failed before awaiting");
  EXPECT_EQ(reported.messages[1], "failed after awaiting");
  EXPECT_THAT(reported.messages[2], HasSubstr("X-Broken"));
  EXPECT_EQ(reported.messages[3], "guard failed");
}

TEST(HttpServer, OneShotListenerDeliversItsAnswerBeforeGoingAway) {
  struct Listener {
    std::unique_ptr<HttpServer> server = std::make_unique<HttpServer>();
    std::optional<std::string> code;
  };
  Listener listener;
  listener.server->route("GET", "/callback", [&listener](HttpServerRequest request) -> Task<HttpServerResponse> {
    listener.code = request.queryValue("code");
    co_return HttpServerResponse::text(200, std::string(64 * 1024, 'k'));  // more than one write
  });
  const std::string url = listener.server->baseUrl() + "/callback?code=abc";

  auto owner = [](Listener* l) -> Task<void> {
    while (!l->code) co_await sleepFor(2ms);
    co_await l->server->drain();
    l->server.reset();
  };
  auto browser = [](std::string target) -> Task<void> {
    HttpClient client;
    auto response = co_await client.send(HttpRequest::get(std::move(target)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 64u * 1024);
  };
  std::vector<Task<void>> both;
  both.push_back(owner(&listener));
  both.push_back(browser(url));
  runUntilComplete(whenAll(std::move(both)));
  EXPECT_EQ(listener.code, "abc");
  EXPECT_EQ(listener.server, nullptr);
}

TEST(HttpServer, DestroyingTheServerCancelsHandlersAndDropsClients) {
  auto server = std::make_unique<HttpServer>();
  struct Seen {
    int arrived = 0;
    int cancelled = 0;
  };
  auto seen = std::make_shared<Seen>();
  server->route("GET", "/wait", [seen](HttpServerRequest request) -> Task<HttpServerResponse> {
    ++seen->arrived;
    try {
      co_await sleepFor(10s, request.cancellable.get());
    } catch (const CancelledError&) {
      ++seen->cancelled;
      throw;
    }
    co_return HttpServerResponse::text(200, "late");
  });
  HttpClient client;
  auto request = [](HttpClient* c, std::string url) -> Task<void> {
    EXPECT_THROW(co_await c->send(HttpRequest::get(std::move(url))), HttpTransportError);
  };
  auto destroyOnArrival = [](std::shared_ptr<Seen> s, std::unique_ptr<HttpServer>* owner) -> Task<void> {
    while (s->arrived == 0) co_await sleepFor(2ms);
    owner->reset();
  };
  auto started = Clock::now();
  std::vector<Task<void>> both;
  both.push_back(request(&client, server->baseUrl() + "/wait"));
  both.push_back(destroyOnArrival(seen, &server));
  runUntilComplete(whenAll(std::move(both)));
  runUntilComplete(sleepFor(20ms));
  EXPECT_EQ(seen->cancelled, 1);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(HttpServer, MayBeDestroyedFromInsideItsOwnHandler) {
  auto server = std::make_unique<HttpServer>();
  auto* owner = &server;
  server->route("GET", "/quit", [owner](HttpServerRequest) -> Task<HttpServerResponse> {
    owner->reset();  // still inside libsoup's request callback here
    co_return HttpServerResponse::text(200, "bye");
  });
  HttpClient client;
  try {
    auto response = runUntilComplete(client.send(HttpRequest::get(server->baseUrl() + "/quit").withTimeout(2s)));
    EXPECT_EQ(response.text(), "bye");
  } catch (const HttpTransportError&) {
    // The connection may go with the server; what matters is that nothing breaks.
  }
  EXPECT_EQ(server, nullptr);
  runUntilComplete(sleepFor(20ms));
}

TEST(HttpServer, ListensWhereAskedOrSaysWhyNot) {
  HttpServer first;
  EXPECT_NE(first.port(), 0);
  EXPECT_EQ(first.baseUrl(), "http://127.0.0.1:" + std::to_string(first.port()));
  try {
    HttpServer second("127.0.0.1", first.port());
    ADD_FAILURE() << "a taken port must not be shared";
  } catch (const GioError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot listen on 127.0.0.1:" + std::to_string(first.port())));
  }
  EXPECT_THROW(HttpServer("localhost"), std::invalid_argument);

  // A Unix socket, as stand-ins of code-server listen; the proxy's client reaches it.
  lumora::test::TempDir dir;
  HttpServer local(dir.file("s.sock"));
  local.setFallback(
      [](HttpServerRequest) -> Task<HttpServerResponse> { co_return HttpServerResponse::text(200, "ok"); });
  lumora::net::UpstreamClient client;
  lumora::net::RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.headers.set("Host", "localhost");
  auto answer = runUntilComplete(client.fetch(lumora::net::Upstream{dir.file("s.sock"), 0}, std::move(head), ""));
  EXPECT_EQ(answer.head.status, 200);
  EXPECT_EQ(answer.body, "ok");
}
