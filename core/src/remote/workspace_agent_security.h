#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::remote {

// Who may talk to the agent. The agent fronts code-servers that give a shell to whoever
// reaches them, so a request must name a host the agent answers for (no DNS rebinding),
// state changes and WebSocket upgrades must come from a page of one of those hosts (no
// cross-site requests), and in the local-network mode a neighbour must hold the key.

// "host" or "host:port" in lower case; brackets of IPv6 literals kept. Nothing for a
// value that is no authority (user information, paths, blanks, control characters).
std::optional<std::string> normalizedAuthority(std::string_view value);

// The authority of an Origin header ("http://host:port"); nothing for "null", other
// schemes, paths or anything unparsable.
std::optional<std::string> originAuthority(std::string_view origin);

// Whether the peer address (as the server reports it) is this machine's loopback.
bool isLoopbackPeer(std::string_view address);

// A path segment taken from outside (a slug): non-empty, no "/", "\", "..", ".", NUL or
// other control characters.
bool isSafePathSegment(std::string_view segment);

// `path` below `root` after normalising both (no "..", no leaving through the root).
bool isPathBelow(std::string_view path, std::string_view root);

// The machine's names and addresses, as hosts of the local-network mode.
std::vector<std::string> localHostNamesAndAddresses();

// The authorities a request may name: each host with and without the port (a host without
// port only when the port is the scheme default is not worth the distinction here: browsers
// always send the port the agent listens on).
class AllowedHosts {
 public:
  void add(std::string_view host, std::optional<int> port);
  void addAuthority(std::string_view authority);
  bool contains(std::string_view authority) const;
  const std::set<std::string>& entries() const { return entries_; }

 private:
  std::set<std::string> entries_;
};

// The cookie that carries the local-network key, and how the key is found in a request.
inline constexpr std::string_view kAgentKeyCookie = "kestrix_agent_key";
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);
// Comparison that takes as long for every wrong key of the same length.
bool keysMatch(std::string_view a, std::string_view b);

}  // namespace lumora::remote
