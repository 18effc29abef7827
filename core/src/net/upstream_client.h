#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/connection_pool.h"
#include "net/message_head.h"
#include "net/upstream.h"
#include "net/upstream_exchange.h"
#include "runtime/task.h"

namespace lumora::net {

struct BufferedResponse {
  ResponseHead head;
  std::string body;
};

// HTTP/1.1 client for upstreams on the data path, with a bounded pool of idle connections
// per upstream. Bodies stream in both directions through UpstreamExchange.
class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamClientOptions options = {});
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Takes a pooled connection or opens one and prepares the request. The head's
  // Content-Length or Transfer-Encoding: chunked says how its body will be framed.
  runtime::Task<UpstreamExchange> send(Upstream upstream, RequestHead head);
  // The whole exchange with a body in memory; for small calls and tests.
  runtime::Task<BufferedResponse> fetch(Upstream upstream, RequestHead head, std::string body = {});

  std::size_t idleConnections(const Upstream& upstream) const;
  // Connections opened so far, pooled ones reused not counted.
  std::size_t connectionsOpened() const;
  void closeIdle();

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace lumora::net
