/*
 * Listens on a socket and runs an accept loop that either spawns a task for each client or turns
 * it away when a cap is reached. The Server, the loop and the connections share one ServerState,
 * held by shared_ptr, so the tasks can outlive the Server object. Stopping sets a flag, aborts the
 * listener and tells every open connection to end; stop also waits for the tasks, the destructor
 * does not.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/connection_error.h"
#include "net/server_connection.h"
#include "net/server_state.h"

namespace lumora::net {

namespace {

// Beyond this many clients waiting for their 503, new ones are closed without a word.
constexpr std::size_t kMaxRefusing = 64;

void stopAll(ServerState& state, Server::StopMode mode) {
  state.stopping = true;
  if (state.listener) state.listener->abort();
  // Works on a copy, so the loop stays valid even if a connection leaves the set while it is being
  // stopped.
  std::vector<ServerConnection*> connections(state.connections.begin(), state.connections.end());
  for (auto* connection : connections) {
    if (mode == Server::StopMode::immediate) {
      connection->abortNow();
    } else {
      connection->beginGracefulStop();
    }
  }
}

}  // namespace

// Raises the soft limit to the hard one, once per process, and returns the limit now in force. An
// unreadable or unlimited value counts as 1 << 20.
std::size_t raiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connectionCapFor(std::size_t descriptorLimit) {
  // Files, pipes of child processes, the tunnel and clients of the backend stay possible
  // with every slot taken; past a few thousand the buffers would cost more than they help.
  constexpr std::size_t kReserve = 128;
  constexpr std::size_t kLargest = 8192;
  const std::size_t usable = descriptorLimit > kReserve ? descriptorLimit - kReserve : 0;
  // A limit of 1024 gives (1024 - 128) / 2 = 448 connections; 65536 gives 32704, cut to 8192;
  // anything up to 128 gives the minimum of 16.
  return std::clamp<std::size_t>(usable / 2, 16, kLargest);
}

bool isLoopbackAddress(std::string_view address) {
  std::string text(address);
  if (text.rfind("::ffff:", 0) == 0) text = text.substr(7);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<ServerState>()) {
  state_->options = std::move(options);
  const auto descriptors = raiseDescriptorLimit();
  if (state_->options.maxConnections == 0) state_->options.maxConnections = connectionCapFor(descriptors);
  if (!state_->options.exemptFromPeerCap) state_->options.exemptFromPeerCap = isLoopbackAddress;
  state_->handler = std::move(handler);
  state_->listener = Socket::listen(state_->options.address, state_->options.port, state_->options.backlog);
  port_ = state_->listener->localPort();
  // Spawned last, because the loop uses the listener, the caps and the exemption set above.
  state_->scope->spawn(acceptLoop(state_));
}

Server::~Server() { stopAll(*state_, StopMode::immediate); }

std::size_t Server::connectionCount() const { return state_->connections.size(); }

runtime::Task<void> Server::stop(StopMode mode) {
  // The local copy keeps the state alive until join returns, even if the Server is destroyed
  // meanwhile.
  auto state = state_;
  stopAll(*state, mode);
  co_await state->scope->join();
}

runtime::Task<void> Server::acceptLoop(std::shared_ptr<ServerState> state) {
  for (;;) {
    std::unique_ptr<Socket> client;
    try {
      client = co_await state->listener->accept();
    } catch (const ConnectionError&) {
      break;
    }
    // A stop may have begun while accept was waiting; a client accepted then is dropped.
    if (state->stopping) break;
    bool full = state->connections.size() >= state->options.maxConnections;
    if (!full) {
      const auto peer = client->peerAddress();
      // A peer without an entry is under its cap. The exemption is asked only once that cap is
      // reached, and it does not lift the total cap.
      if (auto open = state->perPeer.find(peer); open != state->perPeer.end() &&
                                                 open->second >= state->options.maxConnectionsPerPeer &&
                                                 !state->options.exemptFromPeerCap(peer)) {
        full = true;
      }
    }
    if (full) {
      if (state->refusing < kMaxRefusing) state->scope->spawn(ServerConnection::refuseBusy(state, std::move(client)));
      continue;
    }
    auto connection = std::make_shared<ServerConnection>(state, std::move(client));
    // Runs in the scope that stop joins, so the loop goes straight back to accepting.
    state->scope->spawn(ServerConnection::run(std::move(connection)));
  }
  // Nobody waits on the listener any more: close it so new clients are refused at once.
  state->listener.reset();
}

}  // namespace lumora::net
