// The programs bench/proxy runs besides wrk and nginx: our engine as the reverse proxy
// under test, the code-server proxy in front of one project, an upstream that generates
// large bodies, a WebSocket echo upstream and a WebSocket round-trip meter.
#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/allocator.h"
#include "bench_loop.h"
#include "net/reverse_proxy.h"
#include "net/server.h"
#include "net/upstream_client.h"
#include "remote/workspace_agent_code_server_proxy.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/websocket_client.h"

using namespace lumora;
using bench::portArgument;
using bench::runLoop;

namespace {

// Used by the modes that run a net::Server. A load run that opens more than 10000 connections
// meets the cap set here.
net::ServerOptions listenOn(std::uint16_t port) {
  net::ServerOptions options;
  options.port = port;
  options.maxConnections = 10000;
  return options;
}

// GET /bytes/N: N bytes in 64 KiB writes, sized.
runtime::Task<void> generate(net::ServerExchange exchange) {
  const auto& target = exchange.request().target;
  // The number starts after the seven characters of "/bytes/": "/bytes/100000" gives 100000. Other
  // targets get 32 bytes. With no digits after the prefix, stoull throws.
  std::uint64_t total = target.rfind("/bytes/", 0) == 0 ? std::stoull(target.substr(7)) : 32;
  net::ResponseHead head;
  head.headers.add("Content-Type", "application/octet-stream");
  // The length is promised before the body is written, so the loop below has to send exactly total
  // bytes.
  head.headers.add("Content-Length", std::to_string(total));
  co_await exchange.writeHead(std::move(head));
  const std::string block(64 * 1024, 'b');
  // For 100000 bytes the first round writes 65536 and the second 34464. sent is then 131072, past
  // the total, and the loop ends. A total of 0 writes nothing.
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
    auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
    // block is reused in each round, so a separate string is made for write to take over.
    std::string piece = size == block.size() ? block : block.substr(0, size);
    co_await exchange.write(std::move(piece));
  }
  co_await exchange.end();
}

// Keeps one message in flight: the next send waits for the previous echo, so a sample is the
// latency of one round trip and not a throughput figure. Throws when the connection ends early or
// the echo differs from what was sent.
runtime::Task<void> measureRoundTrips(std::string url, int count) {
  runtime::WebSocketClient client;
  runtime::WebSocketConnectRequest request;
  request.url = std::move(url);
  auto connection = co_await client.connect(std::move(request));
  const std::string payload(32, 'w');
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    // The interval runs from before the send until after the echo has been compared. steady_clock
    // is unaffected by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    connection.sendText(payload);
    auto echoed = co_await connection.receive();
    if (!echoed || echoed->data != payload) throw std::runtime_error("echo lost");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  connection.close();
  std::sort(micros.begin(), micros.end());
  // Integer indexes into the sorted samples: 1000 samples print entries 500 and 990, and a single
  // sample is printed for both.
  std::printf("p50_us=%.1f p99_us=%.1f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

// What the agent does for a running project: find the prefix, hand the request over.
runtime::Task<void> routeToCodeServer(const remote::WorkspaceAgentCodeServerProxy* proxy,
                                      const remote::CodeServerInstance* instance, net::ServerExchange exchange) {
  // target refers into the exchange, so what is derived from it must be ready before the exchange
  // is moved away at the end.
  const auto& target = exchange.request().target;
  // Cuts off the query: "/project/bench?x=1" becomes "/project/bench". Without a question mark,
  // find returns npos and the whole target is kept.
  const auto path = target.substr(0, target.find('?'));
  const auto base = "/project/" + instance->projectSlug;
  // The slash in the second test keeps "/project/bench2" from matching the project "bench", while
  // "/project/bench" itself still counts.
  const bool prefixed = path == base || path.rfind(base + "/", 0) == 0;
  auto prefix = remote::publicPrefixFor(instance->projectSlug, path);
  // handle takes over an instance of its own; the shared one must stay intact for later requests.
  auto copy = *instance;
  co_await proxy->handle(std::move(copy), std::move(prefix), std::move(exchange), prefixed);
}

int usage() {
  std::fprintf(stderr,
               "usage: net_proxy_bench_server proxy LISTEN_PORT UPSTREAM_PORT\n"
               "       net_proxy_bench_server code-server LISTEN_PORT UPSTREAM_PORT   (project \"bench\")\n"
               "       net_proxy_bench_server upstream LISTEN_PORT\n"
               "       net_proxy_bench_server ws-upstream LISTEN_PORT\n"
               "       net_proxy_bench_server ws-rtt URL COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::runtime::tuneAllocatorForLargeMessages();
  // Each mode needs at least one value after its name; the exact count is tested in the branches
  // that are strict about it.
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "proxy" && argc == 4) {
    auto client = std::make_shared<net::UpstreamClient>();
    net::ReverseProxy proxy(client, net::ProxyOptions{net::Upstream{"127.0.0.1", portArgument(argv[3])}, {}});
    // The handler owns a copy of proxy, unlike the code-server mode below, which refers to locals.
    net::Server server(listenOn(portArgument(argv[2])),
                       [proxy](net::ServerExchange exchange) { return proxy.handle(std::move(exchange)); });
    runLoop();
  } else if (mode == "code-server" && argc == 4) {
    remote::WorkspaceAgentCodeServerProxy proxy;
    remote::CodeServerInstance instance;
    // routeToCodeServer builds its prefix from the slug, so this project answers under
    // "/project/bench".
    instance.projectId = instance.projectSlug = "bench";
    instance.status = "running";
    instance.upstreamPort = portArgument(argv[3]);
    instance.workspacePath = "/home/bench/projects/bench";
    // The handler keeps references to proxy and instance. Both are declared before server and are
    // therefore destroyed after it; keep that order.
    net::Server server(listenOn(portArgument(argv[2])), [&proxy, &instance](net::ServerExchange exchange) {
      return routeToCodeServer(&proxy, &instance, std::move(exchange));
    });
    runLoop();
  } else if (mode == "upstream") {
    net::Server server(listenOn(portArgument(argv[2])), &generate);
    runLoop();
  } else if (mode == "ws-upstream") {
    runtime::HttpServer server("127.0.0.1", portArgument(argv[2]));
    // This is the one path registered for sockets, so the URL given to ws-rtt has to arrive here
    // as "/echo".
    server.addWebSocket("/echo",
                        [](runtime::HttpServerRequest, runtime::WebSocketConnection connection) -> runtime::Task<void> {
                          while (auto message = co_await connection.receive()) connection.send(*message);
                        });
    runLoop();
  } else if (mode == "ws-rtt" && argc == 4) {
    // Ends by itself after COUNT round trips, so there is no runLoop and no ready line in this
    // mode.
    runtime::runUntilComplete(measureRoundTrips(argv[2], std::atoi(argv[3])));
  } else {
    return usage();
  }
  return 0;
}
