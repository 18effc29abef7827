/*
 * Drives the HTTP server, the upstream client and the reverse proxy over real loopback sockets,
 * with both ends of a connection usually running as coroutines on one event loop. Tests write
 * requests as raw bytes, and readAnswer takes the replies apart with the engine's own head parser
 * and body decoder. Behind the servers upstreamHandler picks a behaviour by path and notes what it
 * saw in record(), which the whole process shares and ProxyRig clears. The flood and descriptor
 * tests run a warm-up server before they count, so that descriptors made once are not taken for
 * leaks.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/body_decoder.h"
#include "net/connection_error.h"
#include "net/head_parser.h"
#include "net/reverse_proxy.h"
#include "net/server.h"
#include "net/socket.h"
#include "net/upstream_client.h"
#include "runtime/errors.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"
#include "runtime/websocket_client.h"
#include "runtime/when_all.h"

#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's runtime: the heap the program holds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace std::chrono_literals;
using lumora::runtime::runUntilComplete;
using lumora::runtime::sleepFor;
using lumora::runtime::Task;

namespace lumora::net {
namespace {

// ---- Helpers: a raw client, a response reader and process figures ----------------------

std::size_t openDescriptors() {
  // The count includes the entries for . and .. and the descriptor opendir itself holds. That
  // surplus is the same on each call, so the figure is good for comparing before and after, not as
  // an absolute number.
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), which shows up as
// resident memory; what the program itself holds is the heap in use.
std::size_t memoryInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t memoryInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB. stoul skips the blanks before the number and stops at the
    // unit, so 2048 kB becomes 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

// Throws because gtest's ASSERT macros contain a plain return, which a coroutine may not have. The
// exception ends the session and comes out of runUntilComplete, which fails the test.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("requirement failed: " + what);
}

// Takes the condition by value as its own type: a lambda capturing pointers is trivially
// copyable, which keeps coroutine arguments clear of g++ 12's double-destroy bug.
template <typename Condition>
Task<void> waitUntil(Condition condition, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so one that already holds passes
  // without a sleep.
  while (!condition()) {
    require(std::chrono::steady_clock::now() < deadline, "condition not met in time");
    co_await sleepFor(5ms);
  }
}

Task<std::unique_ptr<Socket>> connectTo(std::uint16_t port, const char* host = "127.0.0.1") {
  // The host is copied into a named string first, so that no temporary string is part of the
  // co_await expression.
  std::string address = host;
  co_return co_await Socket::connect(std::move(address), port, 5000ms);
}

// Everything the peer sends until it closes (or 5 s pass).
Task<std::string> readUntilClose(Socket* socket) {
  std::string all;
  char buffer[16384];
  socket->setDeadline(5000ms);
  try {
    for (;;) {
      std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
      if (n == 0) break;
      all.append(buffer, n);
    }
  } catch (const ConnectionError& error) {
    // Any other connection error, such as a reset, counts as the close and the bytes read so far
    // are kept. A timeout is passed on, because it means the peer never closed.
    if (error.kind() == ConnectionError::Kind::timedOut) throw;
  }
  co_return all;
}

struct Answer {
  ResponseHead head;
  std::string body;
  bool complete = false;  // the body ended as framed, not by a cut
};

// Reads one response off a connection; bytes after it stay in `pending` for the next.
Task<Answer> readAnswer(Socket* socket, std::string* pending, const char* method = "GET") {
  Answer answer;
  auto parser = makeResponseHeadParser({});
  char buffer[65536];
  socket->setDeadline(10000ms);
  for (;;) {
    // Parsing comes before reading because pending may already hold the next answer from a
    // pipelined exchange. feed returns how many bytes it used and just those are removed, so body
    // bytes behind the head stay for the decoder.
    pending->erase(0, parser->feed(*pending));
    require(parser->error() == ParseError::none, "malformed response head");
    if (parser->complete()) {
      answer.head = parser->takeResponseHead();
      // An interim answer such as 100 is followed by the real head, so the parser starts afresh.
      // 101 is left out because it is the final answer to an upgrade.
      if (answer.head.status >= 100 && answer.head.status < 200 && answer.head.status != 101) {
        parser->reset();
        continue;
      }
      break;
    }
    std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
    require(n > 0, "closed before a response head");
    pending->append(buffer, n);
  }
  BodyFraming framing;
  // The head alone does not settle the framing. An answer to HEAD may say Content-Length: 5 and
  // still have no body; read as an answer to GET, it would leave us waiting for five bytes that
  // never come.
  require(responseFraming(answer.head, method, framing) == ParseError::none, "response framing");
  BodyDecoder decoder(framing);
  for (;;) {
    // The decoder runs before the first read, so an answer without a body, or one that arrived
    // together with its head, ends here without waiting on the socket.
    pending->erase(0, decoder.feed(*pending, answer.body));
    if (decoder.complete() || decoder.error() != ParseError::none) break;
    std::size_t n = 0;
    try {
      n = co_await socket->readSome(buffer, sizeof buffer);
    } catch (const ConnectionError& error) {
      // A reset leaves n at 0 and is then treated as the end of the stream; only a timeout is an
      // error of the test.
      if (error.kind() == ConnectionError::Kind::timedOut) throw;
    }
    if (n == 0) {
      // Tells the decoder that no more bytes will come. A sized or chunked body that was cut short
      // does not become complete by this, which is how the tests recognise an aborted answer.
      decoder.finish();
      break;
    }
    pending->append(buffer, n);
  }
  // The caller may go on using this connection, so the limit for this answer must not run into the
  // next exchange.
  socket->clearDeadline();
  answer.complete = decoder.complete() && decoder.error() == ParseError::none;
  co_return answer;
}

// One request on a fresh connection; the answer and whether the server closed afterwards.
Task<Answer> exchangeOnce(std::uint16_t port, std::string request, const char* method = "GET") {
  // Bytes after the first answer would be left in pending and dropped here. Tests that care about
  // them hold their own socket and call readAnswer or readUntilClose on it.
  auto socket = co_await connectTo(port);
  co_await socket->writeAll(request);
  std::string pending;
  co_return co_await readAnswer(socket.get(), &pending, method);
}

// extra must consist of whole header lines, each with its own CRLF, because the blank line that
// ends the head follows it directly.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---- The upstream every proxy test talks to ----------------------------------------------

struct UpstreamRecord {
  // Uploads that ended in a ConnectionError while the handler was reading. Tests use it to see
  // that a client's leaving or a body deadline really reached the handler.
  int brokenUploads = 0;
  int finishedUploads = 0;
  // Heads in order of arrival. Tests pick them by position, so an extra request in front shifts
  // every index after it.
  std::vector<RequestHead> requests;
};

UpstreamRecord& record() {
  // One instance for the process, since upstreamHandler is a plain function with no state of its
  // own. The servers run on the test's own loop, so there is no lock. A test that counts on a bare
  // Server has to clear it first.
  static UpstreamRecord value;
  return value;
}

// The status stays at ResponseHead's default, which the tests expect to be 200.
ResponseHead okHead(std::string type = "text/plain") {
  ResponseHead head;
  head.headers.add("Content-Type", std::move(type));
  return head;
}

Task<void> streamBytes(ServerExchange exchange, std::uint64_t total, bool sized) {
  ResponseHead head = okHead("application/octet-stream");
  // Without this field the length is unknown when the head goes out, and the server sends the body
  // chunked.
  if (sized) head.headers.add("Content-Length", std::to_string(total));
  co_await exchange.writeHead(std::move(head));
  const std::string block(64 * 1024, 'x');
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
    // The last piece is cut to what is left: 300000 bytes go out as four blocks of 65536 and one
    // of 37856.
    std::string piece = block.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent)));
    co_await exchange.write(std::move(piece));
  }
  co_await exchange.end();
}

Task<void> upstreamHandler(ServerExchange exchange) {
  // Noted before the path is looked at, so requests that fail or are cut later are in the record
  // too.
  record().requests.push_back(exchange.request());
  const std::string target = exchange.request().target;
  // Most paths answer with one sized body; the streaming ones return early.
  ResponseHead head = okHead();
  std::string body;
  if (target == "/hello") {
    body = "hello";
  } else if (target == "/connection") {
    body = std::to_string(exchange.connectionId());
  } else if (target.rfind("/slow/", 0) == 0) {
    // The number after the six characters of /slow/ is the delay, so /slow/60 waits 60 ms. The
    // target comes back as the body to show which request an answer belongs to.
    co_await sleepFor(std::chrono::milliseconds(std::stoi(target.substr(6))));
    body = target;
  } else if (target == "/echo") {
    // Streams the body back as it arrives (chunked: no length up front).
    co_await exchange.writeHead(std::move(head));
    while (auto piece = co_await exchange.readBody()) co_await exchange.write(std::move(*piece));
    co_return;
  } else if (target == "/upload") {
    try {
      // The answer is the number of bytes received, so an upload of abc gives 3 and the sender can
      // compare it with what it sent.
      body = std::to_string((co_await exchange.readAll(1u << 30)).size());
      ++record().finishedUploads;
    } catch (const ConnectionError&) {
      ++record().brokenUploads;
      // Passed on after counting, so that a broken upload does not end in an ordinary answer.
      throw;
    }
  } else if (target.rfind("/bytes/", 0) == 0) {
    co_await streamBytes(std::move(exchange), std::stoull(target.substr(7)), true);
    co_return;
  } else if (target == "/chunked-bytes") {
    co_await streamBytes(std::move(exchange), 300000, false);
    co_return;
  } else if (target == "/die-sized" || target == "/die-chunked") {
    if (target == "/die-sized") head.headers.add("Content-Length", "100000");
    // The head is out before the failure, so the status can no longer change. The throw then
    // leaves the body 99000 bytes short of its stated length, or without its final chunk.
    co_await exchange.writeHead(std::move(head));
    std::string some(1000, 'd');
    co_await exchange.write(std::move(some));
    throw std::runtime_error("upstream gives up mid-body");
  } else if (target == "/no-content" || target == "/not-modified") {
    // Neither status may carry a body, so the head starts empty, without the Content-Type from
    // okHead, and goes out alone instead of through respond.
    head = {};
    head.status = target == "/no-content" ? 204 : 304;
    if (head.status == 304) head.headers.add("ETag", "\"v1\"");
    co_await exchange.writeHead(std::move(head));
    co_return;
  } else if (target == "/redirect") {
    head = {};
    head.status = 302;
    head.headers.add("Location", "http://127.0.0.1:1/inside/next");
  } else if (target == "/page" || target == "/other.html") {
    head = okHead("text/html");
    body = "<html><head></head><body>hi</body></html>";
  } else if (target == "/hop") {
    // Naming X-Internal in Connection makes it a field for this connection only. A proxy has to
    // remove it along with the standard hop-by-hop fields, and the proxy test looks for all of
    // them.
    head.headers.add("Connection", "X-Internal");
    head.headers.add("X-Internal", "secret");
    head.headers.add("Keep-Alive", "timeout=5");
    head.headers.add("Proxy-Authenticate", "Basic");
    body = "hop";
  } else {
    head = {};
    head.status = 404;
    body = "no such thing";
  }
  co_await exchange.respond(std::move(head), std::move(body));
}

ServerOptions testServerOptions() {
  ServerOptions options;
  // Tests about one particular limit change it in their own copy of these options.
  options.headerTimeout = 2000ms;
  options.idleTimeout = 5000ms;
  options.lingerTimeout = 200ms;
  return options;
}

// An upstream, a proxy in front of it and the client between them, all on this loop.
struct ProxyRig {
  explicit ProxyRig(ProxyHooks hooks = {}, ServerOptions proxyOptions = testServerOptions())
      : upstream(testServerOptions(), &upstreamHandler),
        client(std::make_shared<UpstreamClient>()),
        proxy(client, ProxyOptions{Upstream{"127.0.0.1", upstream.port()}, std::move(hooks)}),
        front(std::move(proxyOptions), [p = proxy](ServerExchange exchange) { return p.handle(std::move(exchange)); }) {
    // Counts and positions start afresh with each rig, whatever earlier tests sent.
    record() = {};
  }
  ~ProxyRig() {
    // The front stops first, so no further request can come through the proxy while the upstream
    // is stopping. Both stops need the running loop and must be over before the members are
    // destroyed.
    runUntilComplete(front.stop(Server::StopMode::immediate));
    runUntilComplete(upstream.stop(Server::StopMode::immediate));
  }

  // The order of these members matters, because they are initialised in it: the proxy asks the
  // upstream for its port, and the front copies the proxy into its handler. Moving one up would
  // use another before it exists.
  Server upstream;
  std::shared_ptr<UpstreamClient> client;
  ReverseProxy proxy;
  Server front;
};

// ---- Socket ---------------------------------------------------------------------------------

double cpuSeconds() {
  // User and system time of the whole process. Unlike elapsed time it tells a loop that spins from
  // one that sleeps.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// poll() reports a reset connection even when nobody asks about it; a socket nobody waits
// on must not keep the loop busy then.
TEST(EngineSocket, APeerResetWhileNobodyWaitsLeavesTheLoopIdle) {
  // Port 0 lets the kernel choose a free port, which localPort() then reports to the client.
  auto listener = Socket::listen("127.0.0.1", 0);
  auto session = [](Socket* listener) -> Task<double> {
    auto client = co_await connectTo(listener->localPort());
    auto server = co_await listener->accept();
    // The read waits before the byte comes, so the socket is being watched.
    std::vector<Task<void>> both;
    // The socket is a parameter and not a capture. Captures live in the lambda object, a temporary
    // that is gone after this statement, while parameters are kept in the coroutine frame until
    // the task ends.
    both.push_back([](Socket* server) -> Task<void> {
      char byte;
      co_await server->readSome(&byte, 1);
    }(server.get()));
    both.push_back([](Socket* client) -> Task<void> {
      co_await sleepFor(20ms);
      co_await client->writeAll("x");
    }(client.get()));
    co_await runtime::whenAll(std::move(both));
    // Lingering switched on with a time of 0 makes the close send a reset instead of an orderly
    // end. It has to be set before client.reset() closes the socket.
    linger reset{1, 0};
    ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.reset();
    auto before = cpuSeconds();
    co_await sleepFor(300ms);
    co_return cpuSeconds() - before;
  };
  // A loop that spun through the 300 ms would use close to 0.3 s of CPU time and an idle one
  // almost none, so 0.1 separates the two.
  EXPECT_LT(runUntilComplete(session(listener.get())), 0.1);
}

// ---- Server ---------------------------------------------------------------------------------

TEST(EngineServer, FramesAnswersByMethodAndStatus) {
  Server server(testServerOptions(), &upstreamHandler);
  struct Case {
    std::string request;
    std::string method;
    int status;
    std::string body;
    std::string framingField;  // what the answer must carry
  };
  // An empty framingField asks for no particular field. For the 204 and 304 rows the loop checks
  // instead that Transfer-Encoding is absent.
  const std::vector<Case> cases = {
      {get("/hello"), "GET", 200, "hello", "Content-Length"},
      {"HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD", 200, "", "Content-Length"},
      {get("/chunked-bytes"), "GET", 200, std::string(300000, 'x'), "Transfer-Encoding"},
      {get("/no-content"), "GET", 204, "", ""},
      {get("/not-modified"), "GET", 304, "", ""},
  };
  for (const auto& c : cases) {
    auto answer = runUntilComplete(exchangeOnce(server.port(), c.request, c.method.c_str()));
    EXPECT_EQ(answer.head.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
    EXPECT_TRUE(answer.complete);
    if (!c.framingField.empty()) {
      EXPECT_TRUE(answer.head.headers.contains(c.framingField)) << c.request;
    }
    if (c.status != 200) {
      EXPECT_FALSE(answer.head.headers.contains("Transfer-Encoding"));
    }
  }
  // HEAD keeps the length of what GET would send.
  auto head = runUntilComplete(exchangeOnce(server.port(), "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD"));
  EXPECT_EQ(head.head.headers.get("Content-Length"), "5");
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, AnswersPipelinedRequestsInOrderOnOneConnection) {
  Server server(testServerOptions(), &upstreamHandler);
  auto session = [](std::uint16_t port) -> Task<void> {
    auto socket = co_await connectTo(port);
    // The first takes longest; the answers must still come back in request order.
    std::string batch = get("/slow/60") + get("/slow/1") +
                        "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
                        get("/connection", "Connection: close\r\n");
    // All four requests go out in one write. The body abc is followed at once by the next GET, so
    // a server that miscounted it would spoil the fourth request.
    co_await socket->writeAll(batch);
    std::string pending;
    auto first = co_await readAnswer(socket.get(), &pending);
    auto second = co_await readAnswer(socket.get(), &pending);
    auto third = co_await readAnswer(socket.get(), &pending);
    auto fourth = co_await readAnswer(socket.get(), &pending);
    EXPECT_EQ(first.body, "/slow/60");
    EXPECT_EQ(second.body, "/slow/1");
    EXPECT_EQ(third.body, "3");
    EXPECT_EQ(fourth.head.headers.get("Connection"), "close");
    // The fourth request asked for a close, so reading to the end returns. Any byte beyond the
    // four answers would turn up in pending or in rest.
    auto rest = co_await readUntilClose(socket.get());
    EXPECT_EQ(pending + rest, "");
  };
  runUntilComplete(session(server.port()));
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, SendsContinueBeforeReadingAnAnnouncedBody) {
  Server server(testServerOptions(), &upstreamHandler);
  auto session = [](std::uint16_t port) -> Task<void> {
    auto socket = co_await connectTo(port);
    co_await socket->writeAll("POST /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    char buffer[256];
    // No body byte has been sent yet, so this can only be the interim answer. A server that waited
    // for the body first would leave both sides waiting for each other.
    std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "HTTP/1.1 100 Continue\r\n\r\n");
    co_await socket->writeAll("data");
    std::string pending;
    auto answer = co_await readAnswer(socket.get(), &pending);
    EXPECT_EQ(answer.body, "4");
  };
  runUntilComplete(session(server.port()));
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

// Requests that two parsers could frame differently: refused, and the connection closed so
// nothing after them is read as a request of its own.
TEST(EngineServer, RefusesSmugglingAttemptsAndClosesTheConnection) {
  Server server(testServerOptions(), &upstreamHandler);
  // Goes out directly behind each bad request. A server that misjudged where the bad one ends
  // would answer this one too, and hello would appear in the reply.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Malformed or contradictory framing gives 400, while a transfer coding the server does not know
  // gives 501. The oversized chunk size has more hex digits than a 64-bit number can hold, so it
  // must not wrap around to a small one.
  const std::vector<Case> cases = {
      {"length and chunked",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: 35\r\n\r\n", 400},
      {"length list", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 0, 35\r\n\r\n", 400},
      {"bad chunk size", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"oversized chunk size",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\n", 400},
      {"bare LF in chunk", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       400},
      {"bare LF head", "GET /hello HTTP/1.1\nHost: t\n\n", 400},
      {"bare CR head", "GET /hello HTTP/1.1\rHost: t\r\n\r\n", 400},
      {"space before colon", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded coding", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"obfuscated coding", "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    auto session = [](std::uint16_t port, std::string bytes) -> Task<std::string> {
      auto socket = co_await connectTo(port);
      co_await socket->writeAll(bytes);
      // This also tests the close: if the server kept the connection open, the read would time out
      // and throw.
      co_return co_await readUntilClose(socket.get());
    };
    auto reply = runUntilComplete(session(server.port(), c.request + smuggled));
    // With position 0 rfind matches only at the very start, so the reply has to begin with this
    // status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("hello"), std::string::npos) << c.name << " let a second request through";
  }
  runUntilComplete(server.stop(Server::StopMode::immediate));
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(EngineServer, EnforcesHeadLimits) {
  auto options = testServerOptions();
  // The cases are built around these numbers: a target of 301 characters exceeds 256, a field of
  // 3000 exceeds 2048 and 11 added fields exceed 10, while a field of 1500 fits.
  options.limits = {256, 2048, 10};
  Server server(options, &upstreamHandler);
  std::string manyFields;
  for (int i = 0; i < 11; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {get("/" + std::string(300, 'a')), 414},
      {get("/hello", "X-Big: " + std::string(3000, 'b') + "\r\n"), 431},
      {get("/hello", manyFields), 431},
      {get("/hello", "X-Fits: " + std::string(1500, 'c') + "\r\n"), 200},
  };
  for (const auto& c : cases) {
    auto answer = runUntilComplete(exchangeOnce(server.port(), c.request));
    EXPECT_EQ(answer.head.status, c.status) << c.request.substr(0, 40);
  }
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, ClosesSlowHeadsAndIdleConnections) {
  auto options = testServerOptions();
  options.headerTimeout = 150ms;
  options.idleTimeout = 300ms;
  Server server(options, &upstreamHandler);
  auto session = [](std::uint16_t port) -> Task<void> {
    // A head that never ends.
    auto slow = co_await connectTo(port);
    // The blank line that ends a head never comes, so the 150 ms headerTimeout applies. The server
    // closes without sending an answer, which leaves rest empty.
    co_await slow->writeAll("GET /hello HTTP/1.1\r\nHost:");
    auto started = std::chrono::steady_clock::now();
    auto rest = co_await readUntilClose(slow.get());
    EXPECT_EQ(rest, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);

    // A kept-alive connection that goes quiet.
    auto idle = co_await connectTo(port);
    const auto hello = get("/hello");
    co_await idle->writeAll(hello);
    std::string pending;
    auto answer = co_await readAnswer(idle.get(), &pending);
    EXPECT_EQ(answer.body, "hello");
    started = std::chrono::steady_clock::now();
    rest = co_await readUntilClose(idle.get());
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the server kept the connection for a while and did not close
    // right after the answer. It lies below the 300 ms limit because our clock starts only once
    // the answer has been read, a little after the server's.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 2000ms);
  };
  runUntilComplete(session(server.port()));
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, AnswersBeyondTheConnectionCapWith503) {
  auto options = testServerOptions();
  options.maxConnections = 2;
  Server server(options, &upstreamHandler);
  auto session = [](Server* server) -> Task<void> {
    auto first = co_await connectTo(server->port());
    auto second = co_await connectTo(server->port());
    // A finished connect only proves that the kernel took the connection. The server must have
    // counted both before the third arrives, or the third could slip in under the cap.
    co_await waitUntil([server] { return server->connectionCount() == 2; });
    auto third = co_await connectTo(server->port());
    const auto hello = get("/hello");
    co_await third->writeAll(hello);
    auto reply = co_await readUntilClose(third.get());
    EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
    first.reset();
    // The slot is free only once the server has noticed that the first client left, so a request
    // sent straight away could still get 503.
    co_await waitUntil([server] { return server->connectionCount() < 2; });
    auto request = get("/hello");
    auto answer = co_await exchangeOnce(server->port(), std::move(request));
    EXPECT_EQ(answer.body, "hello");
  };
  runUntilComplete(session(&server));
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

// A client from `source` (a loopback address) that reads almost nothing: its receive buffer
// is small and nobody reads it. Blocking connect: the kernel completes it from the backlog.
int neverReadingClient(const char* source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the connection starts out with the small receive window.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The port stays 0, so the kernel chooses one. Binding to another 127.x address makes this
  // client a different peer in the eyes of the server.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  std::string requests;
  // The twenty requests ask for 2,000,000 bytes that nobody will read. The send must not block,
  // because the server runs on this same thread and cannot read before we return; MSG_NOSIGNAL
  // turns a broken connection into an error instead of a signal.
  for (int i = 0; i < 20; ++i) requests += get("/bytes/100000");
  ::send(fd, requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return fd;
}

TEST(EngineServer, AFloodOfClientsThatNeverReadEndsByItselfWhileOthersAreServed) {
  auto options = testServerOptions();
  options.idleTimeout = 300ms;  // also the limit for an answer that makes no progress
  options.maxConnections = 64;
  options.maxConnectionsPerPeer = 8;
  options.exemptFromPeerCap = [](std::string_view address) { return address == "127.0.0.1"; };
  {
    // Process-wide descriptors made once on first use (the main context's wake-up) are not
    // the engine's; make them before counting.
    Server warmUp(testServerOptions(), &upstreamHandler);
    runUntilComplete(exchangeOnce(warmUp.port(), get("/hello")));
    runUntilComplete(warmUp.stop(Server::StopMode::immediate));
  }
  const auto before = openDescriptors();
  {
    Server server(options, &upstreamHandler);
    // 200 clients from four neighbours, each pipelining twenty large answers it never reads.
    std::vector<int> flood;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      for (int i = 0; i < 50; ++i) flood.push_back(neverReadingClient(source, server.port()));
    }
    ASSERT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
    auto session = [](Server* server) -> Task<void> {
      std::size_t peak = 0;
      // The count is sampled before each request. The first sample may come before the server has
      // accepted anything, so the peak is taken over several probes while the flood is still being
      // held.
      for (int probe = 0; probe < 6; ++probe) {
        peak = std::max(peak, server->connectionCount());
        const auto started = std::chrono::steady_clock::now();
        auto hello = get("/hello");
        auto answer = co_await exchangeOnce(server->port(), std::move(hello));
        EXPECT_EQ(answer.body, "hello");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
        co_await sleepFor(60ms);
      }
      // Eight per neighbour at most; the rest were told 503.
      EXPECT_GE(peak, 4u);
      // Four neighbours with eight connections each make 32, and one more allows for a probe's own
      // connection: 33 at most.
      EXPECT_LE(peak, 4u * 8 + 1);
      // Each held connection ends once its answer stops moving, though its client stays.
      co_await waitUntil([server] { return server->connectionCount() == 0; }, 5000ms);
    };
    runUntilComplete(session(&server));
    // Closed only now, after the count has reached 0, so it was the server's own limit that ended
    // the connections and not the clients leaving.
    for (int fd : flood) ::close(fd);
    runUntilComplete(server.stop(Server::StopMode::immediate));
  }
  // One more run of the loop lets closings still under way finish before the descriptors are
  // counted.
  runUntilComplete(sleepFor(20ms));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(EngineServer, ARequestBodyHasATotalDeadlineHoweverItTrickles) {
  auto options = testServerOptions();
  options.bodyTimeout = 300ms;
  // There is no ProxyRig here to clear the record, and brokenUploads is compared with an exact
  // number below.
  record() = {};
  Server server(options, &upstreamHandler);
  auto session = [](std::uint16_t port) -> Task<void> {
    auto client = co_await connectTo(port);
    const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    co_await client->writeAll(head);
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    try {
      // At one byte per 50 ms the announced 1000 bytes would take 50 seconds, so the upload cannot
      // finish within these 40 rounds. With a bodyTimeout of 300 ms the cut should come after
      // about six of them.
      for (int i = 0; i < 40 && !cut; ++i) {
        co_await client->writeAll("x");
        co_await sleepFor(50ms);  // well within the 5 s idle limit each time
        // The cut shows up either here or as an error from the next write, whichever comes first.
        cut = client->idleConnectionBroken();
      }
    } catch (const ConnectionError&) {
      cut = true;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  };
  runUntilComplete(session(server.port()));
  // The handler met the deadline as a ConnectionError from readAll, not as a short but valid body.
  EXPECT_EQ(record().brokenUploads, 1);
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, ASecondHostFieldIsRefused) {
  Server server(testServerOptions(), &upstreamHandler);
  // get() already writes Host: test, so the extra line makes two. The plain request afterwards
  // shows that one field alone is accepted and that the server still serves.
  auto reply = runUntilComplete(exchangeOnce(server.port(), get("/hello", "Host: evil.example\r\n")));
  EXPECT_EQ(reply.head.status, 400);
  EXPECT_EQ(runUntilComplete(exchangeOnce(server.port(), get("/hello"))).head.status, 200);
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

TEST(EngineServer, DescriptorLimitAndConnectionCap) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The call is expected to reach the hard limit or, where that is unlimited, 1 << 20, which is
  // 1048576.
  EXPECT_EQ(raiseDescriptorLimit(), limit.rlim_max == RLIM_INFINITY ? std::size_t{1} << 20 : limit.rlim_max);
  EXPECT_EQ(connectionCapFor(1024), 448u);
  EXPECT_EQ(connectionCapFor(100), 16u);
  EXPECT_EQ(connectionCapFor(1u << 20), 8192u);
  for (const char* address : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(isLoopbackAddress(address)) << address;
  }
  for (const char* address : {"10.0.0.1", "::", "::ffff:10.0.0.1", "fe80::1", "", "localhost"}) {
    EXPECT_FALSE(isLoopbackAddress(address)) << address;
  }
}

TEST(EngineServer, GracefulStopFinishesAnswersInFlightAndClosesIdleConnections) {
  Server server(testServerOptions(), &upstreamHandler);
  auto session = [](Server* server) -> Task<void> {
    auto idle = co_await connectTo(server->port());
    auto busy = co_await connectTo(server->port());
    const auto slow = get("/slow/150");
    co_await busy->writeAll(slow);
    co_await waitUntil([server] { return server->connectionCount() == 2; });
    // The count only shows that both connections are accepted. The pause lets the request reach
    // the handler, which then waits 150 ms, so that the stop finds it in flight.
    co_await sleepFor(20ms);
    std::vector<Task<void>> both;
    // The stop and the reader run side by side, because the graceful stop has to wait for the very
    // answer that the reader is collecting.
    both.push_back(server->stop(Server::StopMode::graceful));
    both.push_back([](Socket* busy, Socket* idle) -> Task<void> {
      std::string pending;
      auto answer = co_await readAnswer(busy, &pending);
      EXPECT_EQ(answer.body, "/slow/150");
      // The request did not ask for a close; the field is there because the server is stopping.
      EXPECT_EQ(answer.head.headers.get("Connection"), "close");
      EXPECT_EQ(co_await readUntilClose(idle), "");
    }(busy.get(), idle.get()));
    co_await runtime::whenAll(std::move(both));
    bool refused = false;
    try {
      // Once the stop is over nothing listens on the port, so the connect has to fail.
      co_await connectTo(server->port());
    } catch (const ConnectionError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  };
  runUntilComplete(session(&server));
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(EngineServer, ImmediateStopCutsAnswersInFlight) {
  Server server(testServerOptions(), &upstreamHandler);
  auto session = [](Server* server) -> Task<void> {
    auto busy = co_await connectTo(server->port());
    const auto slow = get("/slow/2000");
    co_await busy->writeAll(slow);
    co_await waitUntil([server] { return server->connectionCount() == 1; });
    co_await server->stop(Server::StopMode::immediate);
    // The handler would have slept for 2 seconds. The stop does not wait for it, so the client
    // sees the connection end without a byte of an answer.
    EXPECT_EQ(co_await readUntilClose(busy.get()), "");
  };
  runUntilComplete(session(&server));
}

TEST(EngineServer, ListensOnIpv6Loopback) {
  auto options = testServerOptions();
  options.address = "::1";
  Server server(options, &upstreamHandler);
  auto session = [](std::uint16_t port) -> Task<void> {
    auto socket = co_await connectTo(port, "::1");
    const auto hello = get("/hello");
    co_await socket->writeAll(hello);
    std::string pending;
    auto answer = co_await readAnswer(socket.get(), &pending);
    EXPECT_EQ(answer.body, "hello");
  };
  runUntilComplete(session(server.port()));
  runUntilComplete(server.stop(Server::StopMode::immediate));
}

// ---- Upstream client and proxy ---------------------------------------------------------------

TEST(EngineProxy, ReusesUpstreamConnectionsAcrossRequests) {
  ProxyRig rig;
  auto session = [](std::uint16_t port) -> Task<void> {
    auto socket = co_await connectTo(port);
    std::string pending;
    const auto request = get("/connection");
    for (int i = 0; i < 20; ++i) {
      co_await socket->writeAll(request);
      auto answer = co_await readAnswer(socket.get(), &pending);
      EXPECT_EQ(answer.head.status, 200);
    }
    // New client connections reuse the pooled upstream connection as well.
    for (int i = 0; i < 5; ++i) {
      auto fresh = request;
      co_await exchangeOnce(port, std::move(fresh));
    }
  };
  runUntilComplete(session(rig.front.port()));
  // 25 requests, one after another over six client connections, share a single upstream
  // connection, and it is back in the pool at the end. Requests running at the same time would
  // need more.
  EXPECT_EQ(rig.client->connectionsOpened(), 1u);
  EXPECT_EQ(rig.client->idleConnections(Upstream{"127.0.0.1", rig.upstream.port()}), 1u);
}

// An upstream that answers once per connection and then closes it without a word when the
// next request comes: the state a pooled connection is in when the upstream dropped it.
Task<void> answerOnceThenDrop(Socket* listener, int* connections) {
  for (;;) {
    auto socket = co_await listener->accept();
    // Counts accepted connections, so the test can tell a retry on a new connection from a request
    // that was given up.
    ++*connections;
    std::string pending;
    char buffer[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
      if (n == 0) break;
      pending.append(buffer, n);
    }
    // The stated length lets the client finish the answer without a close and put the connection
    // into its pool, which the test depends on.
    co_await socket->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Wait for the next request, then drop the connection unanswered.
    std::size_t n = co_await socket->readSome(buffer, sizeof buffer);
    (void)n;
  }
}

TEST(EngineUpstreamClient, RetriesAnIdempotentRequestOnceWhenThePooledConnectionIsDead) {
  auto listener = Socket::listen("127.0.0.1", 0);
  int connections = 0;
  runtime::TaskScope scope;
  scope.spawn(answerOnceThenDrop(listener.get(), &connections));
  auto session = [](std::uint16_t port) -> Task<void> {
    UpstreamClient client;
    Upstream upstream{"127.0.0.1", port};
    RequestHead head;
    head.target = "/a";
    // fetch consumes what it is given, while upstream and head are needed again below, so each
    // call gets named copies to move from.
    auto firstTarget = upstream;
    auto firstHead = head;
    auto first = co_await client.fetch(std::move(firstTarget), std::move(firstHead));
    EXPECT_EQ(first.body, "ok");
    EXPECT_EQ(client.idleConnections(upstream), 1u);
    // This request goes out on the pooled connection and is dropped unanswered. The client then
    // opens a second connection and sends the GET again, which brings connectionsOpened() to 2.
    auto secondTarget = upstream;
    auto secondHead = head;
    auto second = co_await client.fetch(std::move(secondTarget), std::move(secondHead));
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(client.connectionsOpened(), 2u);

    // A POST is not sent twice: the failure reaches the caller.
    RequestHead post;
    post.method = "POST";
    post.target = "/b";
    bool failed = false;
    try {
      auto postTarget = upstream;
      std::string body = "x";
      co_await client.fetch(std::move(postTarget), std::move(post), std::move(body));
    } catch (const ConnectionError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  };
  runUntilComplete(session(listener->localPort()));
  // The POST failed on the second connection. Had it been sent again, a third one would have been
  // accepted.
  EXPECT_EQ(connections, 2);
  // answerOnceThenDrop waits in accept() for ever, so the listener has to be aborted first;
  // joining the scope before that would not return.
  listener->abort();
  runUntilComplete(scope.join());
}

TEST(EngineProxy, StreamsChunkedBodiesBothWays) {
  ProxyRig rig;
  auto session = [](std::uint16_t port) -> Task<void> {
    auto socket = co_await connectTo(port);
    std::string body;
    std::string wire = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 50; ++i) {
      // The sizes run from 1 to 48854 bytes (1 + 49 * 997) and neighbouring pieces have different
      // letters, so a lost or swapped piece changes the text.
      std::string piece(static_cast<std::size_t>(1 + i * 997), static_cast<char>('a' + i % 26));
      body += piece;
      char size[32];
      // Chunk sizes are written in hex: the second piece, 998 bytes long, is announced as 3e6.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      wire += size + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    co_await socket->writeAll(wire);
    std::string pending;
    auto answer = co_await readAnswer(socket.get(), &pending);
    EXPECT_EQ(answer.head.headers.get("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body.size(), body.size());
    // EXPECT_EQ would print both bodies on a mismatch, each of more than a megabyte.
    EXPECT_TRUE(answer.body == body);
  };
  runUntilComplete(session(rig.front.port()));
  // The upstream has to see a chunked request as well: the proxy passes the body on without
  // knowing its length.
  EXPECT_EQ(record().requests.at(0).headers.get("Transfer-Encoding"), "chunked");
}

TEST(EngineProxy, PassesBodilessAnswersAndRemovesHopByHopFields) {
  ProxyRig rig;
  struct Case {
    std::string request;
    std::string method;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD", 200, ""},
      {get("/no-content"), "GET", 204, ""},
      {get("/not-modified"), "GET", 304, ""},
      {get("/hop", "Connection: X-Client-Hop\r\nX-Client-Hop: 1\r\nProxy-Authorization: x\r\nTE: trailers\r\n"), "GET",
       200, "hop"},
  };
  for (const auto& c : cases) {
    auto answer = runUntilComplete(exchangeOnce(rig.front.port(), c.request, c.method.c_str()));
    EXPECT_EQ(answer.head.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(answer.complete);
    for (auto field : {"X-Internal", "Keep-Alive", "Proxy-Authenticate"}) {
      EXPECT_FALSE(answer.head.headers.contains(field)) << field;
    }
  }
  auto head = runUntilComplete(exchangeOnce(rig.front.port(), "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD"));
  EXPECT_EQ(head.head.headers.get("Content-Length"), "5");
  // The four cases were recorded in order, so index 3 is the request for /hop; the extra HEAD
  // after the loop is at 4.
  const auto& forwarded = record().requests.at(3).headers;
  // X-Client-Hop is an ordinary field that has to go only because the client's Connection field
  // names it.
  for (auto field : {"X-Client-Hop", "Proxy-Authorization", "TE", "Connection"}) {
    EXPECT_FALSE(forwarded.contains(field)) << field;
  }
  // Without a hook the proxy says nothing about the client's address, and Host arrives as the
  // client wrote it.
  EXPECT_FALSE(forwarded.contains("X-Forwarded-For"));
  EXPECT_EQ(forwarded.get("Host"), "test");
}

TEST(EngineProxy, ClientLeavingMidBodyCancelsTheUpstreamRequest) {
  ProxyRig rig;
  auto session = [](ProxyRig* rig) -> Task<void> {
    auto socket = co_await connectTo(rig->front.port());
    // 10,000,000 bytes are announced and 200,000 sent, so the upload cannot be complete when the
    // client leaves.
    co_await socket->writeAll("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n");
    const std::string part(200000, 'u');
    co_await socket->writeAll(part);
    // Makes sure that the proxy has already connected to the upstream. If the client left sooner,
    // there would be no upstream request to cancel.
    co_await waitUntil([rig] { return rig->upstream.connectionCount() == 1; });
    socket.reset();
    co_await waitUntil([] { return record().brokenUploads == 1; });
    co_await waitUntil([rig] { return rig->front.connectionCount() == 0 && rig->upstream.connectionCount() == 0; });
  };
  runUntilComplete(session(&rig));
  EXPECT_EQ(record().finishedUploads, 0);
  // The connection broke off in the middle of a request body, so it must not return to the pool:
  // the upstream would take the next request for the rest of that body.
  EXPECT_EQ(rig.client->idleConnections(Upstream{"127.0.0.1", rig.upstream.port()}), 0u);
}

TEST(EngineProxy, UpstreamDyingMidBodyCutsTheClientConnection) {
  ProxyRig rig;
  for (std::string target : {"/die-sized", "/die-chunked"}) {
    auto answer = runUntilComplete(exchangeOnce(rig.front.port(), get(target)));
    EXPECT_EQ(answer.head.status, 200) << target;
    // The 200 has already reached the client when the upstream fails, so cutting the connection is
    // the only way left to say that the body is not whole.
    EXPECT_FALSE(answer.complete) << target;
    EXPECT_LE(answer.body.size(), 1000u);
  }
  // An upstream that is not there at all: a clear 502.
  runUntilComplete(rig.upstream.stop(Server::StopMode::immediate));
  // Empties the pool, so the next request has to open a new connection, which is refused.
  rig.client->closeIdle();
  auto refused = runUntilComplete(exchangeOnce(rig.front.port(), get("/hello")));
  EXPECT_EQ(refused.head.status, 502);
}

TEST(EngineProxy, SlowClientKeepsMemoryBoundedOnALargeBody) {
  ProxyRig rig;
  auto session = [](std::uint16_t port) -> Task<std::size_t> {
    constexpr std::uint64_t kTotal = 256ull * 1024 * 1024;
    auto socket = co_await connectTo(port);
    const auto request = get("/bytes/" + std::to_string(kTotal));
    co_await socket->writeAll(request);
    // Upstream, proxy and client share this process, so the figure covers what any of them holds
    // back.
    const std::size_t before = memoryInUse();
    std::size_t peak = before;
    std::uint64_t received = 0;
    std::vector<char> buffer(256 * 1024);
    socket->setDeadline(120000ms);
    for (int round = 0;; ++round) {
      std::size_t n = co_await socket->readSome(buffer.data(), buffer.size());
      if (n == 0) break;
      received += n;
      if (round % 64 == 0) {
        peak = std::max(peak, memoryInUse());
        co_await sleepFor(1ms);  // a reader slower than the upstream
      }
      // The connection is kept alive after the answer, so waiting for a close would run into a
      // timeout; the byte count ends the loop.
      if (received >= kTotal) break;
    }
    EXPECT_GE(received, kTotal);
    co_return peak - before;
  };
  auto growth = runUntilComplete(session(rig.front.port()));
  // 32 MiB is an eighth of the 256 MiB body, so holding the whole of it anywhere would fail the
  // test.
  EXPECT_LT(growth, 32u * 1024 * 1024) << "RSS grew by " << growth / (1024 * 1024) << " MiB";
}

TEST(EngineProxy, HooksRewriteRequestResponseLocationAndOneBody) {
  ProxyHooks hooks;
  hooks.rewriteRequest = [](RequestHead& request) {
    // Removes the four characters of /app, so /app/page is asked of the upstream as /page.
    if (request.target.rfind("/app", 0) == 0) request.target = request.target.substr(4);
    request.headers.add("X-Forwarded-Proto", "https");
  };
  hooks.rewriteResponse = [](const RequestHead&, ResponseHead& response) { response.headers.add("X-Proxied", "1"); };
  hooks.rewriteLocation = [](std::string_view location) {
    return "/app" + std::string(location.substr(location.find("/inside")));
  };
  hooks.wantsBodyTransform = [](const RequestHead& request, const ResponseHead& response) {
    // This hook gets the target as the client sent it, still with /app, although the upstream was
    // asked for /page.
    return request.target == "/app/page" && response.headers.get("Content-Type") == "text/html";
  };
  hooks.transformBody = [](std::string body) {
    body.insert(body.find("</head>"), "<script src=\"/x.js\"></script>");
    return body;
  };
  ProxyRig rig(std::move(hooks));
  auto page = runUntilComplete(exchangeOnce(rig.front.port(), get("/app/page")));
  EXPECT_EQ(page.body, "<html><head><script src=\"/x.js\"></script></head><body>hi</body></html>");
  // The script tag adds 29 bytes to the 41 the upstream announced, so the length must become 70.
  // The old value would cut the page short.
  EXPECT_EQ(page.head.headers.get("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.head.headers.get("X-Proxied"), "1");
  EXPECT_EQ(record().requests.back().target, "/page");
  EXPECT_EQ(record().requests.back().headers.get("X-Forwarded-Proto"), "https");

  // This page is text/html too, but its target does not match in wantsBodyTransform, so the body
  // has to pass unchanged.
  auto other = runUntilComplete(exchangeOnce(rig.front.port(), get("/app/other.html")));
  EXPECT_EQ(other.body, "<html><head></head><body>hi</body></html>");

  auto redirect = runUntilComplete(exchangeOnce(rig.front.port(), get("/app/redirect")));
  EXPECT_EQ(redirect.head.status, 302);
  EXPECT_EQ(redirect.head.headers.get("Location"), "/app/inside/next");
}

// ---- WebSocket relay -------------------------------------------------------------------------

runtime::WebSocketHandler echoWebSocket(std::shared_ptr<int> ended) {
  // The counter is a capture and so lives in the lambda object, not in the coroutine frame; the
  // lambda must outlive the connections it serves.
  return [ended](runtime::HttpServerRequest request, runtime::WebSocketConnection connection) -> Task<void> {
    while (auto message = co_await connection.receive(request.cancellable.get())) {
      if (message->data == "close please") {
        connection.close(4002, "server side");
        break;
      }
      connection.send(*message);
    }
    // Counting comes after the wait, so a higher number means that the connection is fully closed,
    // whichever side began it.
    co_await connection.waitClosed();
    ++*ended;
  };
}

struct WebSocketRig {
  WebSocketRig()
      : client(std::make_shared<UpstreamClient>()),
        proxy(client, ProxyOptions{Upstream{"127.0.0.1", upstream.port()}, {}}),
        front(testServerOptions(), [p = proxy](ServerExchange exchange) { return p.handle(std::move(exchange)); }) {
    upstream.addWebSocket("/ws", echoWebSocket(ended));
  }
  ~WebSocketRig() { runUntilComplete(front.stop(Server::StopMode::immediate)); }

  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(front.port()) + path; }

  // As in ProxyRig the order of the members counts: the constructor body hands ended to the
  // upstream, and the proxy reads the upstream's port while it is being built.
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  runtime::HttpServer upstream;
  std::shared_ptr<UpstreamClient> client;
  ReverseProxy proxy;
  Server front;
};

TEST(EngineWebSocketRelay, RelaysTextAndBinaryFramesByteExactAndClosesFromEitherSide) {
  WebSocketRig rig;
  auto session = [](WebSocketRig* rig) -> Task<void> {
    runtime::WebSocketClient client;
    runtime::WebSocketConnectRequest request;
    request.url = rig->url("/ws");
    auto connection = co_await client.connect(std::move(request));
    std::string allBytes;
    // Every byte value occurs once, including zero, so a relay that treated the data as text or as
    // a C string would damage it.
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
    // The messages range from five bytes to 2097159, so the relay has to cope with short frames as
    // well as with one far beyond the 65535 bytes that a 16-bit frame length can express.
    const std::vector<runtime::WebSocketMessage> messages = {
        {runtime::WebSocketMessage::Type::text, "plain"},
        {runtime::WebSocketMessage::Type::text, "Zürich ✓"},
        {runtime::WebSocketMessage::Type::binary, allBytes},
        {runtime::WebSocketMessage::Type::binary, std::string(2 * 1024 * 1024 + 7, '\x81')},
    };
    // All messages are sent before the first echo is read, so the echoes also have to come back in
    // order.
    for (const auto& message : messages) connection.send(message);
    for (const auto& message : messages) {
      auto echoed = co_await connection.receive();
      EXPECT_TRUE(echoed && *echoed == message) << message.data.size() << " bytes";
    }
    // Closed by the client.
    connection.close(4000, "client side");
    EXPECT_EQ(co_await connection.receive(), std::nullopt);
    // Both ends must let go: the upstream's handler has seen the close, and the front no longer
    // holds the client's connection.
    co_await waitUntil([rig] { return *rig->ended == 1 && rig->front.connectionCount() == 0; });

    // Closed by the server.
    runtime::WebSocketConnectRequest again;
    again.url = rig->url("/ws");
    auto second = co_await client.connect(std::move(again));
    second.sendText("close please");
    EXPECT_EQ(co_await second.receive(), std::nullopt);
    // The handler closed with this code, so the relay has passed it on unchanged.
    EXPECT_EQ(second.closeCode(), 4002);
    co_await waitUntil([rig] { return *rig->ended == 2 && rig->front.connectionCount() == 0; });
  };
  runUntilComplete(session(&rig));
}

TEST(EngineWebSocketRelay, AFailedUpstreamUpgradeReturnsTheUpstreamsAnswer) {
  WebSocketRig rig;
  auto session = [](WebSocketRig* rig) -> Task<int> {
    runtime::WebSocketClient client;
    runtime::WebSocketConnectRequest request;
    request.url = rig->url("/missing");
    try {
      // The upstream offers only /ws, so it refuses this upgrade with 404, and the proxy must hand
      // on that status instead of one of its own. A result of 0 would mean that the connect
      // succeeded.
      co_await client.connect(std::move(request));
    } catch (const runtime::HttpStatusError& error) {
      co_return error.status();
    }
    co_return 0;
  };
  EXPECT_EQ(runUntilComplete(session(&rig)), 404);
}

// ---- Descriptors ---------------------------------------------------------------------------

Task<void> oneClient(std::uint16_t port, int index) {
  auto socket = co_await connectTo(port);
  // Five kinds of client take turns, so a batch of 40 has eight of each, and orderly and broken
  // endings overlap.
  switch (index % 5) {
    case 0: {  // kept alive for two requests
      std::string pending;
      const auto first = get("/hello");
      const auto last = get("/hello", "Connection: close\r\n");
      co_await socket->writeAll(first);
      co_await readAnswer(socket.get(), &pending);
      co_await socket->writeAll(last);
      co_await readAnswer(socket.get(), &pending);
      break;
    }
    case 1:  // malformed
      co_await socket->writeAll("GET / HTTP/1.1\nHost: x\n\n");
      co_await readUntilClose(socket.get());
      break;
    case 2:  // leaves mid-body
      co_await socket->writeAll("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc");
      // Gives the loop a chance to take up the request before the socket closes at the end of this
      // coroutine, with 3 of the 100000 bytes sent.
      co_await sleepFor(1ms);
      break;
    case 3:  // leaves before saying anything
      break;
    default: {  // a streamed answer
      std::string pending;
      const auto request = get("/chunked-bytes", "Connection: close\r\n");
      co_await socket->writeAll(request);
      co_await readAnswer(socket.get(), &pending);
      break;
    }
  }
}

TEST(EngineDescriptors, ThousandsOfConnectionsLeaveNoDescriptorBehind) {
  {
    // Process-wide descriptors made once on first use (the main context's wake-up) are
    // not the engine's; make them before counting.
    ProxyRig warmUp;
    runUntilComplete(exchangeOnce(warmUp.front.port(), get("/hello")));
  }
  const std::size_t before = openDescriptors();
  {
    ProxyRig rig;
    auto session = [](ProxyRig* rig) -> Task<void> {
      // 60 batches of 40 make 2400 clients, at most 40 of them at a time; each batch must end
      // before the next begins.
      for (int batch = 0; batch < 60; ++batch) {
        std::vector<Task<void>> clients;
        for (int i = 0; i < 40; ++i) clients.push_back(oneClient(rig->front.port(), batch * 40 + i));
        co_await runtime::whenAll(std::move(clients));
      }
      // The front has to be empty, but idle upstream connections may stay in the client's pool for
      // reuse, so that count need not fall to 0.
      co_await waitUntil([rig] { return rig->front.connectionCount() == 0 && rig->upstream.connectionCount() <= 32; });
    };
    runUntilComplete(session(&rig));
    rig.client->closeIdle();
  }
  // Closings that still need a turn of the loop get it here; otherwise they would be counted as
  // leaks.
  runUntilComplete(sleepFor(10ms));
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace lumora::net
