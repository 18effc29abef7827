#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/message_head.h"

namespace lumora::net {

struct ServerOptions {
  // A numeric address: "127.0.0.1", "::1", "0.0.0.0", or "::" for every interface.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  HeadLimits limits;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds headerTimeout{30000};
  // A kept-alive connection with no request in sight is closed after this; so is one whose
  // answer the client stops reading, or whose body stops arriving, for this long.
  std::chrono::milliseconds idleTimeout{60000};
  // Beyond this many open connections a new one gets a 503 and is closed. 0: derived from
  // the descriptor limit (raised to its hard value first), with room left for the
  // connections each request opens onwards and for the program's own files.
  std::size_t maxConnections = 0;
  // Beyond this many open connections from one address a new one from there gets a 503, so
  // one neighbour cannot take every slot. Addresses `exemptFromPeerCap` names (by default
  // this machine's loopback: the gateway's tunnel and the user's browser) count only
  // towards the total.
  std::size_t maxConnectionsPerPeer = 64;
  std::function<bool(std::string_view address)> exemptFromPeerCap;
  // A request body must have arrived within this time from its first read, however it
  // trickles in (each read still waits no longer than the idle time-out).
  std::chrono::milliseconds bodyTimeout{10 * 60 * 1000};

  // Unread request body the server reads away to keep a connection alive; more closes it.
  std::size_t maxDrainBytes = 256 * 1024;
  // How long a closing connection reads what the client still sends, so our last answer is
  // not lost to a reset.
  std::chrono::milliseconds lingerTimeout{1000};
  int backlog = 1024;
};

// Raises the soft limit of open descriptors to the hard one (once per process) and returns
// the soft limit in force.
std::size_t raiseDescriptorLimit();
// The connection cap for a descriptor limit: half of it after a reserve for the program's
// own files, since a proxied request holds a second descriptor upstream.
std::size_t connectionCapFor(std::size_t descriptorLimit);
// Whether a numeric address is this machine's loopback (127.0.0.0/8, ::1, mapped IPv4).
bool isLoopbackAddress(std::string_view address);

}  // namespace lumora::net
