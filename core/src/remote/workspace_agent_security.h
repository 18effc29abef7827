#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "remote/workspace_agent_request_rules.h"

namespace lumora::remote {

// Who may talk to the agent. The agent fronts code-servers that give a shell to whoever
// reaches them, so a request must name a host the agent answers for (no DNS rebinding),
// state changes and WebSocket upgrades must come from a page of one of those hosts (no
// cross-site requests), and in the local-network mode a neighbour must hold the key.

// Whether the peer address (as the server reports it) is this machine's loopback.
bool isLoopbackPeer(std::string_view address);

// `path` below `root` after normalising both (no "..", no leaving through the root).
bool isPathBelow(std::string_view path, std::string_view root);

// The machine's names and addresses, as hosts of the local-network mode.
std::vector<std::string> localHostNamesAndAddresses();

}  // namespace lumora::remote
