#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "remote/code_server_instance.h"

namespace lumora::remote {

// The first port code-servers get; each project keeps its port while its record exists.
inline constexpr int kFirstCodeServerPort = 9001;

// The lowest port from kFirstCodeServerPort up that no record uses, running or stopped:
// a stopped project keeps its port reserved for its next start.
int nextFreeCodeServerPort(const std::vector<CodeServerInstance>& instances);

// The records of the state file, in file order. A missing file, content that is no JSON
// array, or entries that are no usable records give fewer (or no) records; unreadable
// content throws std::runtime_error for the caller to log.
std::vector<CodeServerInstance> readCodeServerState(const std::string& path);

// Replaces the state file atomically (compact JSON array), creating its folder.
void writeCodeServerState(const std::string& path, const std::vector<CodeServerInstance>& instances);

}  // namespace lumora::remote
