#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/connection_pool.h"
#include "net/message_head.h"
#include "net/socket.h"
#include "net/upstream.h"
#include "runtime/task.h"

namespace lumora::net {

// One request to an upstream over a pooled or fresh connection. The head leaves with the
// first body bytes or end(); the body is framed as the head says (Content-Length, chunked,
// or none). A request without a body and with an idempotent method that fails on a reused
// connection before any answer arrived is sent once more on a fresh one. When the answer
// has been read to its end and both sides allow it, the connection goes back to the pool;
// otherwise it is closed when the exchange goes away.
class UpstreamExchange {
 public:
  UpstreamExchange(std::shared_ptr<ConnectionPool> pool, Upstream upstream, RequestHead head,
                   std::unique_ptr<Socket> socket, bool reused);
  UpstreamExchange(UpstreamExchange&&) noexcept;
  UpstreamExchange& operator=(UpstreamExchange&&) noexcept;
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;
  ~UpstreamExchange();

  runtime::Task<void> write(std::string data);
  runtime::Task<void> end();
  // The final response head (interim 1xx answers other than 101 are skipped). Throws
  // ConnectionError when the upstream closes, breaks the protocol or is unreachable.
  runtime::Task<ResponseHead> readHead();
  // The next piece of the response body; empty at its end. Throws ConnectionError when the
  // upstream closes inside the body.
  runtime::Task<std::optional<std::string>> readBody();
  // Whether body bytes are already here, so reading them will not wait.
  bool hasBufferedBody() const;
  bool reused() const;

  // After a 101: the raw connection and the bytes that came after the head.
  std::unique_ptr<Socket> detachSocket();
  std::string takeBufferedInput();
  // Drops the connection; it is never reused.
  void abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumora::net
