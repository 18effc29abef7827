#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/server_exchange.h"
#include "net/server_options.h"
#include "runtime/task.h"

namespace lumora::net {

struct ServerState;

// The data path's HTTP/1.1 server: non-blocking sockets on the default main context, one
// GLib source per connection, keep-alive and pipelining (answers leave in request order),
// 100-continue, chunked and sized bodies both ways, and the limits in ServerOptions.
// Each request runs the handler as a task; the connection waits for it before reading
// the next request.
class Server {
 public:
  using Handler = std::function<runtime::Task<void>(ServerExchange)>;
  enum class StopMode {
    graceful,   // stop accepting, finish answers in flight, close idle connections
    immediate,  // stop accepting and cut every connection
  };

  // Listens at once; throws std::system_error when the address cannot be bound.
  Server(ServerOptions options, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Cuts everything like an immediate stop; the connection tasks end on the loop's next
  // iterations, so await stop() first where the loop stops right after.
  ~Server();

  std::uint16_t port() const { return port_; }
  std::size_t connectionCount() const;

  // Completes once every connection has ended.
  runtime::Task<void> stop(StopMode mode);

 private:
  static runtime::Task<void> acceptLoop(std::shared_ptr<ServerState> state);

  std::shared_ptr<ServerState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace lumora::net
