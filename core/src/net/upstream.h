#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/message_head.h"

namespace lumora::net {

// Where a request goes: a numeric address (loopback in practice) and a port over plain TCP,
// or the absolute path of a Unix stream socket as the address (the port then unused).
struct Upstream {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;

  std::string key() const { return address + "|" + std::to_string(port); }
};

struct UpstreamClientOptions {
  // Idle connections kept per upstream for reuse.
  std::size_t maxIdlePerUpstream = 32;
  // A pooled connection idle for longer is closed instead of reused (upstreams drop idle
  // connections on their own schedule).
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds connectTimeout{10000};
  HeadLimits limits{8 * 1024, 64 * 1024, 100};
};

}  // namespace lumora::net
