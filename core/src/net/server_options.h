#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/message_head.h"

namespace lumora::net {

struct ServerOptions {
  // A numeric address: "127.0.0.1", "::1", "0.0.0.0", or "::" for every interface.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  HeadLimits limits;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds headerTimeout{30000};
  // A kept-alive connection with no request in sight is closed after this.
  std::chrono::milliseconds idleTimeout{60000};
  // Beyond this many open connections a new one gets a 503 and is closed.
  std::size_t maxConnections = 1024;
  // Unread request body the server reads away to keep a connection alive; more closes it.
  std::size_t maxDrainBytes = 256 * 1024;
  // How long a closing connection reads what the client still sends, so our last answer is
  // not lost to a reset.
  std::chrono::milliseconds lingerTimeout{1000};
  int backlog = 1024;
};

}  // namespace lumora::net
