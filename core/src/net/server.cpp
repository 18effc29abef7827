#include "net/server.h"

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

Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<ServerState>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  state_->listener = Socket::listen(state_->options.address, state_->options.port, state_->options.backlog);
  port_ = state_->listener->localPort();
  state_->scope->spawn(acceptLoop(state_));
}

Server::~Server() { stopAll(*state_, StopMode::immediate); }

std::size_t Server::connectionCount() const { return state_->connections.size(); }

runtime::Task<void> Server::stop(StopMode mode) {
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
    if (state->stopping) break;
    if (state->connections.size() >= state->options.maxConnections) {
      if (state->refusing < kMaxRefusing) state->scope->spawn(ServerConnection::refuseBusy(state, std::move(client)));
      continue;
    }
    auto connection = std::make_shared<ServerConnection>(state, std::move(client));
    state->scope->spawn(ServerConnection::run(std::move(connection)));
  }
  // Nobody waits on the listener any more: close it so new clients are refused at once.
  state->listener.reset();
}

}  // namespace lumora::net
