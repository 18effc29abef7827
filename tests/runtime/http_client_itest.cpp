/*
 * Runs HttpClient against an HttpServer living in the same process and checks both ends of each
 * exchange. A test registers coroutine handlers as routes, starts a request, lets runUntilComplete
 * turn the event loop until it ends, and then looks at the result or exception and at what the
 * handler recorded. Handlers and test bodies share plain counters and PatternSource objects
 * without locks. Large or slow bodies come from patternStream, whose bytes depend on their offset,
 * so any stretch can be checked alone. Responses held in memory by send come first, downloads to a
 * file after them.
 */
#include "runtime/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/when_all.h"
#include "support/http_test_tls.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Clock = std::chrono::steady_clock;

std::string portText(const HttpServer& server) { return std::to_string(server.port()); }

// A byte pattern that differs from one 64 KiB stretch to the next, so a chunk written at
// the wrong place or twice shows up.
char patternAt(std::uint64_t offset) { return static_cast<char>((offset ^ (offset >> 9) ^ (offset >> 17)) & 0xff); }

// The state of one streamed body. A handler sets it up, the stream advances produced, and the test
// reads produced later to learn how much the server was asked for. Nothing resets produced, so
// each response needs a new source.
struct PatternSource {
  std::uint64_t total = 0;
  std::uint64_t produced = 0;
  std::size_t piece = 256 * 1024;
  std::optional<std::uint64_t> failAfter;  // throw once this much has gone out
  std::chrono::milliseconds pause{0};      // between pieces
};

// The server calls the returned function once per piece, and nullopt ends the body. The shared
// pointer keeps the source alive after the handler has returned. The capture sits in the closure
// and not in the coroutine frame, so the closure has to outlive each task it hands out.
HttpServerResponse::BodyStream patternStream(std::shared_ptr<PatternSource> source) {
  return [source]() -> Task<std::optional<std::string>> {
    // No pause before the first piece: headers and some data go out at once, and only then does
    // the body slow down or stall.
    if (source->pause.count() > 0 && source->produced > 0) co_await sleepFor(source->pause);
    // Checked between pieces and before the end of the body. With failAfter at 3 * 64 KiB and
    // pieces of 64 KiB, three whole pieces go out and the fourth call throws.
    if (source->failAfter && source->produced >= *source->failAfter) throw std::runtime_error("producer broke");
    if (source->produced >= source->total) co_return std::nullopt;
    // The last piece is cut to what remains: kSize with 256 KiB pieces gives 80 full ones and a
    // final one of 123 bytes.
    auto size = std::min<std::uint64_t>(source->piece, source->total - source->produced);
    std::string piece(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) piece[i] = patternAt(source->produced + i);
    // Counts what was handed to the server, which may still wait in a buffer, so it can run ahead
    // of what the client has received.
    source->produced += size;
    co_return piece;
  };
}

// Ten seconds is far beyond the limits the callers set, so a test that got "too late" would fail
// on its timing as well. The request is taken by value, which keeps its cancellable in the
// coroutine frame during the sleep.
Task<HttpServerResponse> hangUntilCancelled(HttpServerRequest request) {
  co_await sleepFor(10s, request.cancellable.get());
  co_return HttpServerResponse::text(200, "too late");
}

}  // namespace

TEST(HttpClient, JsonBodyHeadersAndQueryReachTheServerAndComeBack) {
  HttpServer server;
  server.route("POST", "/api/items", [](HttpServerRequest request) -> Task<HttpServerResponse> {
    co_await sleepFor(1ms);  // answer from a later loop iteration, as real handlers do
    nlohmann::ordered_json query = nlohmann::ordered_json::array();
    // Pairs in an array and not an object, since the query has two values for x and an object
    // would keep only one.
    for (const auto& [name, value] : request.query) query.push_back({name, value});
    auto reply = HttpServerResponse::json(201, {{"received", request.json()},
                                                {"query", query},
                                                {"contentType", request.header("content-type").value_or("")},
                                                {"trace", request.header("X-TRACE-ID").value_or("")},
                                                {"remote", request.remoteAddress}});
    reply.headers.add("X-Reply", "first");
    reply.headers.add("X-Reply", "second");
    co_return reply;
  });
  HttpClient client;
  // Keys out of alphabetical order: the order must survive both ways.
  const nlohmann::ordered_json payload = {{"zeta", 1}, {"alpha", "Zürich ✓"}, {"nested", {{"b", true}, {"a", nullptr}}}};
  // The query writes one space as %20 and the other as a plus sign; both have to arrive as a
  // space, giving "a b c".
  auto response = runUntilComplete(
      client.send(HttpRequest::post(server.baseUrl() + "/api/items?x=1&y=a%20b+c&x=2").withJson(payload).withHeader(
          "X-Trace-Id", "t-42")));

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_TRUE(response.ok());
  // A single lookup yields the first of the repeated headers, getAll yields both in the order they
  // were added. The names are asked for in another case than they were set.
  EXPECT_EQ(response.header("x-reply"), "first");
  EXPECT_EQ(response.headers.getAll("X-REPLY"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(response.header("content-type"), "application/json");
  auto json = response.json();
  // Comparing the serialized text also compares the key order, so zeta must still stand before
  // alpha.
  EXPECT_EQ(json["received"].dump(), payload.dump());
  EXPECT_EQ(json["query"].dump(), R"([["x","1"],["y","a b c"],["x","2"]])");
  EXPECT_EQ(json["contentType"], "application/json");
  EXPECT_EQ(json["trace"], "t-42");
  EXPECT_EQ(json["remote"], "127.0.0.1");
}

TEST(HttpClient, FormBodiesAreEncodedExactly) {
  HttpServer server;
  // Sends back the raw body next to the decoded fields, so the client's encoding and the server's
  // decoding are checked separately and two matching mistakes cannot cancel out.
  server.route("POST", "/form", [](HttpServerRequest request) -> Task<HttpServerResponse> {
    nlohmann::ordered_json decoded = nlohmann::ordered_json::array();
    for (const auto& [name, value] : request.form()) decoded.push_back({name, value});
    co_return HttpServerResponse::json(
        200, {{"type", request.header("Content-Type").value_or("")}, {"raw", request.body}, {"decoded", decoded}});
  });
  HttpClient client;

  struct Case {
    FormFields fields;
    std::string wire;
  };
  // A space becomes a plus, so a real plus has to be written %2B or "1+1" would come back as "1
  // 1". The letter ü is two bytes in UTF-8 and gives two escapes, %C3%BC. Of the punctuation, *-._
  // stays as it is while ~ is escaped.
  const std::vector<Case> cases = {
      {{{"q", "a&b=c"}}, "q=a%26b%3Dc"},
      {{{"name", "Jo Doe"}, {"sum", "1+1"}}, "name=Jo+Doe&sum=1%2B1"},
      {{{"city", "Zürich"}}, "city=Z%C3%BCrich"},
      {{{"kept", "*-._"}, {"escaped", "~/?#%"}}, "kept=*-._&escaped=%7E%2F%3F%23%25"},
      {{{"empty", ""}, {"key with space", "v"}}, "empty=&key+with+space=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto response = runUntilComplete(client.send(HttpRequest::post(server.baseUrl() + "/form").withForm(c.fields)));
    ASSERT_EQ(response.status, 200);
    auto json = response.json();
    EXPECT_EQ(json["type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(json["raw"], c.wire);
    FormFields decoded;
    for (const auto& pair : json["decoded"]) decoded.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(decoded, c.fields);
  }
}

TEST(HttpClient, ErrorStatusesAreResultsWithTheirBodies) {
  HttpServer server;
  // Both values are captured by copy, because the handler runs long after this call has returned.
  auto answer = [](int status, std::string body) {
    return [status, body](HttpServerRequest) -> Task<HttpServerResponse> {
      co_return HttpServerResponse::text(status, body);
    };
  };
  server.route("GET", "/item", answer(404, "no such item"));
  server.route("GET", "/broken", answer(500, "database down"));
  server.route("DELETE", "/item", answer(204, ""));
  server.route("GET", "/custom", [](HttpServerRequest) -> Task<HttpServerResponse> {
    auto response = HttpServerResponse::text(503, "later");
    response.reason = "Come Back Later";
    co_return response;
  });
  HttpClient client;

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string reason;
    std::string body;
  };
  // The last two rows have no handler. An unknown path gives 404, while /item is known under other
  // methods and gives 405; the server writes the reason phrase as the body in both.
  const std::vector<Case> cases = {
      {"GET", "/item", 404, "Not Found", "no such item"},
      {"GET", "/broken", 500, "Internal Server Error", "database down"},
      {"DELETE", "/item", 204, "No Content", ""},
      {"GET", "/custom", 503, "Come Back Later", "later"},
      {"GET", "/nowhere", 404, "Not Found", "Not Found"},
      {"PUT", "/item", 405, "Method Not Allowed", "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = runUntilComplete(client.send(HttpRequest::make(c.method, server.baseUrl() + c.path)));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.text(), c.body);
    // Only the 204 row gets here. It shows that throwIfError does nothing on success; the other
    // rows must throw with the status and the caller's description.
    if (response.ok()) {
      EXPECT_NO_THROW(response.throwIfError("Deleting the item"));
      continue;
    }
    try {
      response.throwIfError("Loading the item");
      ADD_FAILURE() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_THAT(e.what(), HasSubstr("Loading the item failed: HTTP " + std::to_string(c.status)));
    }
    // The bodies are plain text, so parsing them as JSON has to throw and must not yield an empty
    // value.
    EXPECT_THROW(response.json(), std::runtime_error);
  }
  auto wrongMethod = runUntilComplete(client.send(HttpRequest::make("PUT", server.baseUrl() + "/item")));
  // A 405 answer names the methods routed for the path, here in the order they were registered.
  EXPECT_EQ(wrongMethod.header("allow"), "GET, DELETE");
}

TEST(HttpClient, RequestsToOneHostRunSideBySide) {
  struct Load {
    int current = 0;
    int peak = 0;
  };
  auto load = std::make_shared<Load>();
  HttpServer server;
  server.route("GET", "/work", [load](HttpServerRequest request) -> Task<HttpServerResponse> {
    // The peak is taken on entry, before the handler suspends. Each handler then stays inside for
    // 300 ms, long enough for the other requests to arrive and be counted beside it.
    load->peak = std::max(load->peak, ++load->current);
    co_await sleepFor(300ms, request.cancellable.get());
    --load->current;
    co_return HttpServerResponse::text(200, "done");
  });
  HttpClient client;
  // The coroutine lambda captures nothing: client and URL are parameters, which are copied into
  // the coroutine frame and so stay valid while the task is suspended.
  auto fetch = [](HttpClient* c, std::string url) -> Task<void> {
    auto response = co_await c->send(HttpRequest::get(std::move(url)));
    EXPECT_EQ(response.text(), "done");
  };
  std::vector<Task<void>> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(fetch(&client, server.baseUrl() + "/work"));
  runUntilComplete(whenAll(std::move(requests)));
  // libsoup's default of two connections per host would have queued four of these.
  EXPECT_EQ(load->peak, 6);
}

TEST(HttpClient, TimeLimitEndsTheRequestWithTimeoutError) {
  HttpServer server;
  server.route("GET", "/slow", hangUntilCancelled);
  server.route("GET", "/fast", [](HttpServerRequest) -> Task<HttpServerResponse> {
    co_return HttpServerResponse::text(200, "quick");
  });
  HttpClient client;
  auto started = Clock::now();
  try {
    runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/slow?token=s3cret").withTimeout(150ms)));
    ADD_FAILURE() << "expected TimeoutError";
  } catch (const TimeoutError& e) {
    // The message gives method, host and path but stops before the query, where tokens tend to
    // sit.
    EXPECT_THAT(e.what(), HasSubstr("GET http://127.0.0.1:" + portText(server) + "/slow timed out after 150 ms"));
    EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
  }
  auto elapsed = Clock::now() - started;
  // The lower bound leaves 10 ms for timer rounding. The upper one is far below the handler's ten
  // seconds, which proves that the client did not wait for the answer.
  EXPECT_GE(elapsed, 140ms);
  EXPECT_LT(elapsed, 2s);
  // The limit belongs to one request: the client goes on working.
  EXPECT_EQ(runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/fast").withTimeout(150ms))).text(),
            "quick");
}

TEST(HttpClient, CancellingAnInFlightRequestResumesTheCallerOnceWithCancelledError) {
  HttpServer server;
  auto arrived = std::make_shared<int>(0);
  // The counter rises as soon as a handler is entered, so the cancelling task can wait for the
  // request to be truly under way and does not have to guess a delay.
  server.route("GET", "/hang", [arrived](HttpServerRequest request) -> Task<HttpServerResponse> {
    ++*arrived;
    co_return co_await hangUntilCancelled(std::move(request));
  });
  // Headers and a first piece go out, then the body stalls.
  server.route("GET", "/stall", [arrived](HttpServerRequest) -> Task<HttpServerResponse> {
    ++*arrived;
    auto source = std::make_shared<PatternSource>();
    // Of 1024 pieces only the first goes out at once; the next would follow after ten seconds, so
    // the cancellation strikes while the body is being read.
    source->total = 1 << 20;
    source->piece = 1024;
    source->pause = 10s;
    co_return HttpServerResponse::streamed(200, "application/octet-stream", patternStream(source), source->total);
  });
  HttpClient client;

  struct Outcome {
    int resumed = 0;
    bool cancelled = false;
  };
  // Counts how often the caller goes on after the send, whether it returned or was cancelled. Any
  // other exception is not caught here and ends the test through whenAll.
  auto request = [](HttpClient* c, std::string url, GCancellable* cancellable, Outcome* outcome) -> Task<void> {
    try {
      co_await c->send(HttpRequest::get(std::move(url)), cancellable);
    } catch (const CancelledError&) {
      outcome->cancelled = true;
    }
    ++outcome->resumed;
  };
  // The cancellable is passed by value: copies share one state, so cancelling this copy reaches
  // the request that was given the pointer of the original.
  auto cancelOnArrival = [](std::shared_ptr<int> count, int expected, Cancellable cancellable) -> Task<void> {
    while (*count < expected) co_await sleepFor(5ms);
    co_await sleepFor(20ms);  // let the response (or its first piece) reach the client
    cancellable.cancel();
  };

  for (std::string path : {"/hang", "/stall"}) {
    SCOPED_TRACE(path);
    Cancellable cancellable;
    Outcome outcome;
    // The counter is shared by both routes and never reset, so the target is relative: 1 for /hang
    // and 2 for /stall.
    const int expected = *arrived + 1;
    auto started = Clock::now();
    std::vector<Task<void>> both;
    both.push_back(request(&client, server.baseUrl() + path, cancellable.get(), &outcome));
    both.push_back(cancelOnArrival(arrived, expected, cancellable));
    runUntilComplete(whenAll(std::move(both)));
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_LT(Clock::now() - started, 2s);
    runUntilComplete(sleepFor(50ms));  // any stray completion would show up here
    EXPECT_EQ(outcome.resumed, 1);
  }

  Cancellable already;
  already.cancel();
  // With a cancellable that is already cancelled the request must not leave the client at all. The
  // short sleep afterwards gives a request that did slip out time to reach the handler and raise
  // the counter.
  const int before = *arrived;
  EXPECT_THROW(runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/hang"), already.get())),
               CancelledError);
  runUntilComplete(sleepFor(20ms));
  EXPECT_EQ(*arrived, before);
}

TEST(HttpClient, RequestOutlivesTheClientThatStartedIt) {
  HttpServer server;
  server.route("GET", "/later", [](HttpServerRequest request) -> Task<HttpServerResponse> {
    co_await sleepFor(50ms, request.cancellable.get());
    co_return HttpServerResponse::text(200, "still here");
  });
  auto client = std::make_unique<HttpClient>();
  auto pending = client->send(HttpRequest::get(server.baseUrl() + "/later"));
  // The client is destroyed while its task is pending, so the task itself must hold whatever it
  // needs to finish.
  client.reset();
  EXPECT_EQ(runUntilComplete(std::move(pending)).text(), "still here");
}

TEST(HttpClient, TransportFailuresThrowWithTheRequestInTheMessage) {
  std::uint16_t closedPort = 0;
  {
    // The server exists only to obtain a port number. Once the block ends nothing listens there,
    // so a connection is refused at once and no timeout is involved.
    HttpServer gone;
    closedPort = gone.port();
  }
  HttpClient client;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/x?key=s3cret";
  try {
    runUntilComplete(client.send(HttpRequest::get(refusedUrl)));
    ADD_FAILURE() << "expected HttpTransportError";
  } catch (const HttpTransportError& e) {
    // The original GIO domain and code stay available on the exception, so callers can tell causes
    // apart without reading the text.
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("GET http://127.0.0.1:" + std::to_string(closedPort) + "/x failed: "));
    EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
  }

}

namespace {

// Reads a field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel writes lines such as "VmRSS:   5120 kB". stoull skips the leading blanks and
    // stops at the unit, so this example gives 5120 * 1024 = 5242880 bytes.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// How far the resident size rose above where it stood at construction, at its peak.
class PeakMemoryGrowth {
 public:
  PeakMemoryGrowth() {
    // Writing 5 resets the peak (VmHWM) to the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the reset, so that start and peak describe the same moment. Building a second
    // object resets the peak for the whole process and spoils an earlier measurement.
    start_ = statusBytes("VmRSS");
  }
  std::uint64_t bytes() const {
    auto peak = statusBytes("VmHWM");
    // The values are unsigned: a peak below the start must count as no growth and not wrap around
    // to a huge number.
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::uint64_t start_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine keeps every freed block resident for a while.
constexpr bool kResidentSizeIsMeaningful = false;
#else
// Only the check on memory growth depends on this; the limits on time and on produced bytes hold
// in every build.
constexpr bool kResidentSizeIsMeaningful = true;
#endif

}  // namespace

TEST(HttpClient, ABodyAboveTheLimitFailsWithoutBeingRead) {
  constexpr std::uint64_t kHuge = 400ull * 1024 * 1024;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  HttpServer server;
  // The handlers overwrite this and clientGone on each request, so after a request the two
  // describe the latest one. They are captured by reference and must stay in scope as long as the
  // server can call a handler.
  std::shared_ptr<PatternSource> lastSource;
  Cancellable clientGone;
  // Makes one handler per route. Leaving the length empty produces a response without an announced
  // size, which forces the client to count while it reads.
  auto serve = [&lastSource, &clientGone](std::uint64_t size, bool announceLength) {
    return [&lastSource, &clientGone, size, announceLength](HttpServerRequest request) -> Task<HttpServerResponse> {
      auto source = std::make_shared<PatternSource>();
      source->total = size;
      lastSource = source;
      // Keeps the server's own view of the connection: it is cancelled when the client goes away,
      // which the loop below waits for.
      clientGone = request.cancellable;
      std::optional<std::uint64_t> length;
      if (announceLength) length = size;
      co_return HttpServerResponse::streamed(200, "application/json", patternStream(source), length);
    };
  };
  server.route("GET", "/huge-chunked", serve(kHuge, false));
  server.route("GET", "/huge-sized", serve(kHuge, true));
  server.route("GET", "/seventeen", serve(17 * kMiB, false));
  server.route("GET", "/small",
               [](HttpServerRequest) -> Task<HttpServerResponse> { co_return HttpServerResponse::text(200, "fine"); });
  HttpClient client;

  struct Case {
    const char* path;
    std::uint64_t limit;
    std::string announced;  // what the message says of the size
    std::uint64_t mostProduced;
  };
  // The default limit is 16 MiB. The first bound allows 32 MiB on top of it for data in transit,
  // the second only 8 MiB because nothing should be read. 17 MiB is just over the limit and shows
  // that a body does not have to be huge to be refused.
  const std::vector<Case> cases = {
      // No length: counted while read; the producer stops once the limit and the socket
      // buffers are full.
      {"/huge-chunked", HttpRequest::kDefaultMaxResponseBytes, "(more)", 48 * kMiB},
      // An announced length above the limit: refused before the body is read.
      {"/huge-sized", HttpRequest::kDefaultMaxResponseBytes, "(" + std::to_string(kHuge) + " bytes)", 8 * kMiB},
      {"/seventeen", HttpRequest::kDefaultMaxResponseBytes, "(more)", 18 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Created before the request, since the constructor resets the peak that is read afterwards.
    PeakMemoryGrowth growth;
    const auto started = Clock::now();
    try {
      runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + c.path)));
      ADD_FAILURE() << "expected HttpResponseTooLargeError";
    } catch (const HttpResponseTooLargeError& e) {
      EXPECT_EQ(e.limit(), c.limit);
      EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE));
      const std::string expected = " failed: the response body is larger than the limit of 16777216 bytes ";
      EXPECT_THAT(e.what(), HasSubstr("GET " + server.baseUrl() + c.path + expected + c.announced));
    }
    const auto elapsed = Clock::now() - started;
    RecordProperty(std::string("peakGrowthBytes") + c.path, std::to_string(growth.bytes()));
    if (kResidentSizeIsMeaningful) {
      EXPECT_LT(growth.bytes(), 64 * kMiB);
    }
    EXPECT_LT(elapsed, 10s);
    // Let the server notice the dropped connection, then see how much it was asked for.
    // The client dropped the connection instead of draining it.
    ASSERT_TRUE(lastSource);
    // The server learns of the dropped connection only while the loop turns, so the wait runs it
    // in steps of 5 ms. The deadline keeps a connection that was never dropped from hanging the
    // test.
    const auto waitUntil = Clock::now() + 5s;
    while (!clientGone.isCancelled() && Clock::now() < waitUntil) runUntilComplete(sleepFor(5ms));
    EXPECT_TRUE(clientGone.isCancelled());
    EXPECT_LT(lastSource->produced, c.mostProduced);
  }

  // A larger limit for one call; the client goes on working after the refusals.
  auto big =
      runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/seventeen").withMaxResponseBytes(32 * kMiB)));
  // An assertion that stops the test, because the next line indexes into the body.
  ASSERT_EQ(big.body.size(), 17 * kMiB);
  EXPECT_EQ(big.body[5 * kMiB + 3], patternAt(5 * kMiB + 3));
  // The limit is inclusive: a body of exactly 17 MiB passes a limit of 17 MiB.
  auto exact =
      runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/seventeen").withMaxResponseBytes(17 * kMiB)));
  EXPECT_EQ(exact.body.size(), 17 * kMiB);
  EXPECT_EQ(runUntilComplete(client.send(HttpRequest::get(server.baseUrl() + "/small"))).text(), "fine");
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  HttpClient client;
  // No URL, a foreign scheme, a missing host, a value whose line break would start a second
  // header, a header name with a space, and an empty method. A failed connection would show as
  // HttpTransportError, so invalid_argument proves that the check came first.
  std::vector<HttpRequest> requests = {
      HttpRequest::get("not a url"),
      HttpRequest::get("ftp://127.0.0.1/file"),
      HttpRequest::get("http:///no-host"),
      HttpRequest::get("http://127.0.0.1:1/").withHeader("X-Injected", "a\r\nHost: evil"),
      HttpRequest::get("http://127.0.0.1:1/").withHeader("Bad Name", "v"),
      HttpRequest::make("", "http://127.0.0.1:1/"),
  };
  for (auto& request : requests) {
    SCOPED_TRACE(request.url);
    EXPECT_THROW(runUntilComplete(client.send(request)), std::invalid_argument);
  }
}

TEST(HttpClient, TlsCertificatesAreVerified) {
  auto certificate = lumora::test::testServerCertificate();
  // Port 0 lets the system pick a free port, and handing over a certificate turns the server to
  // HTTPS.
  HttpServer server("127.0.0.1", 0, certificate.get());
  server.route("GET", "/hello", [](HttpServerRequest) -> Task<HttpServerResponse> {
    co_return HttpServerResponse::text(200, "hi over TLS");
  });
  ASSERT_THAT(server.baseUrl(), ::testing::StartsWith("https://"));

  // Default options, so only the usual authorities count and the test certificate is refused. The
  // second client differs in its trust database alone, which pins the failure on verification.
  HttpClient strict;
  try {
    runUntilComplete(strict.send(HttpRequest::get(server.baseUrl() + "/hello")));
    ADD_FAILURE() << "a self-signed certificate must not be accepted";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("unknown authority"));
  }

  lumora::test::TempDir dir;
  auto trust = lumora::test::testTrustDatabase(dir.file("ca.pem"));
  HttpClientOptions options;
  // A plain pointer is stored here. The database is declared before the client and so is destroyed
  // after it.
  options.tlsDatabase = trust.get();
  HttpClient trusting(options);
  EXPECT_EQ(runUntilComplete(trusting.send(HttpRequest::get(server.baseUrl() + "/hello"))).text(), "hi over TLS");
}

// ---- Downloads ------------------------------------------------------------------------

namespace {

// A missing file counts as size 0, so the first progress report of 0 bytes agrees with the file
// whether or not it has been created yet.
std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Shrinks to what was really read. Past the end the result is shorter than asked, so a comparison
// fails on length and never on leftover zero bytes.
std::string readAt(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string expectedAt(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = patternAt(offset + i);
  return bytes;
}

bool isEmptyDir(const std::string& path) { return std::filesystem::is_empty(path); }

}  // namespace

namespace {
constexpr std::uint64_t kSize = 20 * 1024 * 1024 + 123;  // no multiple of any buffer size
}

TEST(Download, LargeBodyIsStreamedToTheFileWithProgress) {
  HttpServer server;
  std::shared_ptr<PatternSource> lastSource;
  auto serve = [&lastSource](bool announceLength) {
    return [&lastSource, announceLength](HttpServerRequest) -> Task<HttpServerResponse> {
      auto source = std::make_shared<PatternSource>();
      source->total = kSize;
      lastSource = source;
      std::optional<std::uint64_t> length;
      if (announceLength) length = kSize;
      co_return HttpServerResponse::streamed(200, "application/octet-stream", patternStream(source), length);
    };
  };
  server.route("GET", "/sized", serve(true));
  server.route("GET", "/chunked", serve(false));
  HttpClient client;
  lumora::test::TempDir dir;

  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "chunked");
    const auto path = dir.file(announced ? "sized.bin" : "chunked.bin");
    struct Seen {
      std::vector<std::uint64_t> received;
      std::vector<std::optional<std::uint64_t>> totals;
      bool fileKeptUp = true;
      bool serverAhead = false;
    };
    auto seen = std::make_shared<Seen>();
    // Runs inside the download, so it only records what it sees; the checks follow once the
    // transfer is over.
    auto progress = [seen, path, &lastSource](std::uint64_t received, std::optional<std::uint64_t> total) {
      seen->received.push_back(received);
      seen->totals.push_back(total);
      // Each chunk is on disk before it is reported: the body never piles up in memory.
      if (fileSize(path) != received) seen->fileKeptUp = false;
      // Set if the server has already produced all 20 MiB while the client holds less than half,
      // which would mean that the body was buffered somewhere instead of being held back.
      if (received > 0 && lastSource && lastSource->produced >= kSize && received < kSize / 2) seen->serverAhead = true;
    };
    auto result = runUntilComplete(client.download(server.baseUrl() + (announced ? "/sized" : "/chunked"), path,
                                                   progress, nullptr, 2s));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.bytes, kSize);
    EXPECT_EQ(result.path, path);
    EXPECT_EQ(fileSize(path), kSize);
    // The start, a stretch crossing the 64 KiB mark (65535 to 65551), one in the middle and the
    // last 17 bytes, where a lost or doubled chunk would shift the pattern.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{65535}, kSize / 2 + 7, kSize - 17}) {
      EXPECT_EQ(readAt(path, offset, 17), expectedAt(offset, 17)) << "at " << offset;
    }
    // One opening report of 0 and at least 20 chunks, so on average a chunk is no larger than
    // about 1 MiB.
    ASSERT_GT(seen->received.size(), 20u);
    EXPECT_EQ(seen->received.front(), 0u);
    EXPECT_EQ(seen->received.back(), kSize);
    EXPECT_TRUE(std::is_sorted(seen->received.begin(), seen->received.end()));
    // Sorted and without equal neighbours means strictly rising: no chunk is reported twice and no
    // empty one is reported.
    EXPECT_EQ(std::adjacent_find(seen->received.begin(), seen->received.end()), seen->received.end());
    for (const auto& total : seen->totals) {
      EXPECT_EQ(total, announced ? std::optional<std::uint64_t>(kSize) : std::nullopt);
    }
    EXPECT_TRUE(seen->fileKeptUp);
    EXPECT_FALSE(seen->serverAhead) << "the server should be paced by the client, not run ahead";
  }
}

TEST(Download, TimeLimitCoversOnlyTheStartOfTheResponse) {
  HttpServer server;
  server.route("GET", "/trickle", [](HttpServerRequest) -> Task<HttpServerResponse> {
    auto source = std::make_shared<PatternSource>();
    // Five pieces with four pauses of 60 ms take at least about 240 ms, well over the limit of 100
    // ms. The first piece has no pause, so the response itself starts in time.
    source->total = 5 * 1000;
    source->piece = 1000;
    source->pause = 60ms;
    co_return HttpServerResponse::streamed(200, "application/octet-stream", patternStream(source), source->total);
  });
  HttpClient client;
  lumora::test::TempDir dir;
  auto result = runUntilComplete(client.download(server.baseUrl() + "/trickle", dir.file("slow.bin"), {}, nullptr, 100ms));
  EXPECT_EQ(result.bytes, 5000u);
  EXPECT_EQ(readAt(dir.file("slow.bin"), 0, 5000), expectedAt(0, 5000));
}

TEST(Download, EveryFailureRemovesThePartialFile) {
  HttpServer server;
  // A chunked body cut between two chunks is not caught: libsoup 3.2 reads that as the end.
  server.route("GET", "/broken", [](HttpServerRequest) -> Task<HttpServerResponse> {
    auto source = std::make_shared<PatternSource>();
    source->total = 1 << 20;
    source->piece = 64 * 1024;
    // Breaks after 196608 of the announced 1048576 bytes. The announced length is what lets the
    // client recognize the body as cut short.
    source->failAfter = 3 * 64 * 1024;
    co_return HttpServerResponse::streamed(200, "application/octet-stream", patternStream(source), source->total);
  });
  server.route("GET", "/never", hangUntilCancelled);
  server.route("GET", "/missing", [](HttpServerRequest) -> Task<HttpServerResponse> {
    co_return HttpServerResponse::text(404, "nothing here");
  });
  server.route("GET", "/stall", [](HttpServerRequest) -> Task<HttpServerResponse> {
    auto source = std::make_shared<PatternSource>();
    source->total = 1 << 20;
    source->piece = 64 * 1024;
    source->pause = 10s;
    co_return HttpServerResponse::streamed(200, "application/octet-stream", patternStream(source), source->total);
  });
  HttpClient client;

  // One value for each way a download can end badly, matched to the catch clauses below.
  enum class Failure { transport, status, timeout, cancelled, callback };
  struct Case {
    std::string path;
    Failure expected;
    bool cancelAfterFirstChunk = false;
    bool progressThrows = false;
  };
  const std::vector<Case> cases = {
      {"/broken", Failure::transport},
      {"/missing", Failure::status},
      {"/never", Failure::timeout},
      {"/stall", Failure::cancelled, true},
      {"/stall", Failure::callback, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    lumora::test::TempDir dir;
    const auto path = dir.file("partial.bin");
    // The callback holds a copy that shares its state, so cancelling from inside it stops the
    // download that was given this object's pointer.
    Cancellable cancellable;
    auto sawData = std::make_shared<bool>(false);
    auto progress = [&c, cancellable, sawData](std::uint64_t received, std::optional<std::uint64_t>) {
      // The report of 0 comes before any data. Acting on it would only test the removal of an
      // empty file.
      if (received == 0) return;
      *sawData = true;
      if (c.cancelAfterFirstChunk) cancellable.cancel();
      if (c.progressThrows) throw std::runtime_error("progress refused");
    };
    std::optional<Failure> seen;
    std::string message;
    // Clauses are tried in order, so the broad runtime_error stands last. An unexpected message
    // there leaves seen empty, and the comparison below fails and prints it.
    try {
      runUntilComplete(client.download(server.baseUrl() + c.path, path, progress, cancellable.get(), 150ms));
    } catch (const TimeoutError& e) {
      seen = Failure::timeout;
      message = e.what();
    } catch (const CancelledError& e) {
      seen = Failure::cancelled;
      message = e.what();
    } catch (const HttpStatusError& e) {
      seen = Failure::status;
      message = e.what();
      EXPECT_EQ(e.status(), 404);
    } catch (const HttpTransportError& e) {
      seen = Failure::transport;
      message = e.what();
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "progress refused") seen = Failure::callback;
      message = e.what();
    }
    EXPECT_EQ(seen, c.expected) << message;
    EXPECT_FALSE(std::filesystem::exists(path));
    // The whole directory is checked, which also catches a temporary file left under another name.
    EXPECT_TRUE(isEmptyDir(dir.path()));
    // A 404 and a timeout end before any of the body is accepted, so only the other cases must
    // have seen data.
    if (c.expected != Failure::status && c.expected != Failure::timeout) {
      EXPECT_TRUE(*sawData) << "the failure should come after part of the body was written";
    }
  }
}

TEST(Download, AnExistingFileIsNeverOverwritten) {
  HttpServer server;
  auto requests = std::make_shared<int>(0);
  server.route("GET", "/file", [requests](HttpServerRequest) -> Task<HttpServerResponse> {
    ++*requests;
    co_return HttpServerResponse::text(200, "new content");
  });
  HttpClient client;
  lumora::test::TempDir dir;
  const auto path = dir.file("existing.txt");
  lumora::test::writeFile(path, "keep me");
  try {
    runUntilComplete(client.download(server.baseUrl() + "/file", path, {}));
    ADD_FAILURE() << "expected GioError";
  } catch (const GioError& e) {
    // The failure comes from creating the file, with GIO's own code for an existing one, and the
    // message names the path.
    EXPECT_TRUE(e.matches(G_IO_ERROR, G_IO_ERROR_EXISTS)) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(path));
  }
  EXPECT_EQ(lumora::test::readFile(path), "keep me");
  // The target is claimed before the request goes out, so a download that cannot be stored never
  // reaches the server.
  EXPECT_EQ(*requests, 0);
}
