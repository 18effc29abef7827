#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/server_options.h"
#include "net/socket.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace lumora::net {

class ServerConnection;
class ServerExchange;

// What a Server shares with its connections; they keep it alive until they end.
struct ServerState {
  using Handler = std::function<runtime::Task<void>(ServerExchange)>;

  ServerOptions options;
  Handler handler;
  std::unique_ptr<Socket> listener;
  std::unordered_set<ServerConnection*> connections;
  // Open connections per peer address (those exempt from the per-peer cap too).
  std::unordered_map<std::string, std::size_t> perPeer;
  std::size_t refusing = 0;  // connections being told 503
  bool stopping = false;
  std::unique_ptr<runtime::TaskScope> scope = std::make_unique<runtime::TaskScope>();
};

}  // namespace lumora::net
