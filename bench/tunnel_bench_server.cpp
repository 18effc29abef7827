// The programs bench/tunnel runs: a static agent on the data-path engine, alone (asked
// directly) or with the tunnel in the same process as in the app, and the gateway stand-in
// with its browser front.
#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "runtime/allocator.h"
#include "bench_loop.h"
#include "net/server.h"
#include "remote/remote_development_tunnel.h"
#include "runtime/loop.h"
#include "support/fake_gateway.h"

using namespace lumora;
using bench::portArgument;
using bench::runLoop;

namespace {

// The agent-tunnel mode identifies itself with this pair and the gateway mode admits it, so the
// two processes must agree on both values.
constexpr const char* kComputer = "bench";
constexpr const char* kToken = "bench-agent-token";

// GET /N: N bytes, sized; bodies up to 1 MiB are kept, larger ones go out in 64 KiB pieces.
runtime::Task<void> serveStatic(net::ServerExchange exchange) {
  static std::map<std::uint64_t, std::string> bodies;
  static const std::string block(64 * 1024, 's');
  const auto& target = exchange.request().target;
  // Skips the leading slash: "/1024" gives 1024. A target without a number gives 0 and so an empty
  // body.
  const std::uint64_t total = std::strtoull(target.c_str() + 1, nullptr, 10);
  net::ResponseHead head;
  head.headers.add("Content-Type", "application/octet-stream");
  if (total <= 1024 * 1024) {
    auto& body = bodies[total];
    // The first request for a size finds the new, empty entry and fills it; later requests for
    // that size skip the fill.
    if (body.size() != total) body.assign(total, 's');
    // The copy is what respond takes over, so the kept body stays whole for the next request.
    std::string copy = body;
    co_await exchange.respond(std::move(head), std::move(copy));
    co_return;
  }
  head.headers.add("Content-Length", std::to_string(total));
  co_await exchange.writeHead(std::move(head));
  // 1100000 bytes go out as 16 full pieces and a last one of 51424, which together match the
  // promised length.
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
    std::string piece = block.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent)));
    co_await exchange.write(std::move(piece));
  }
  co_await exchange.end();
}

// The caller owns the server and has to hold it for as long as runLoop serves requests.
std::unique_ptr<net::Server> startAgent(std::uint16_t port) {
  net::ServerOptions options;
  options.port = port;
  options.maxConnections = 10000;
  return std::make_unique<net::Server>(options, &serveStatic);
}

int usage() {
  std::fprintf(stderr,
               "usage: tunnel_bench_server agent PORT\n"
               "       tunnel_bench_server agent-tunnel PORT GATEWAY_BASE_URL\n"
               "       tunnel_bench_server gateway TUNNEL_PORT FRONT_PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::runtime::tuneAllocatorForLargeMessages();
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "agent" && argc == 3) {
    auto agent = startAgent(portArgument(argv[2]));
    runLoop();
  } else if (mode == "agent-tunnel" && argc == 4) {
    auto agent = startAgent(portArgument(argv[2]));
    remote::RemoteDevelopmentTunnelOptions options;
    // Asks the server for its port, so the tunnel leads to the agent that was just started in this
    // process.
    options.agentPort = agent->port();
    // Declared after agent and therefore destroyed before it: the tunnel does not outlive the
    // server it leads to.
    remote::RemoteDevelopmentTunnelService tunnel(options);
    tunnel.start(argv[3], remote::RemoteDevelopmentTunnelIdentity::computer(kComputer, kToken));
    runLoop();
  } else if (mode == "gateway" && argc == 4) {
    test::FakeGateway::Options options;
    options.frontPort = portArgument(argv[3]);
    test::FakeGateway gateway(options);
    // The computer is admitted before listening starts, so even the first connection finds it
    // known.
    gateway.allowComputer(kComputer, kToken);
    gateway.listen(portArgument(argv[2]));
    runLoop();
  } else {
    return usage();
  }
  return 0;
}
