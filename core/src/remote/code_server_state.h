#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/code_server_instance.h"

namespace lumora::remote {

// The first port code-servers get; each project keeps its port while its record exists.
inline constexpr int kFirstCodeServerPort = 9001;

// The lowest port from `firstPort` up that no record uses, running or stopped (a stopped
// project keeps its port reserved for its next start), and that `inUse` does not reject.
int nextFreeCodeServerPort(const std::vector<CodeServerInstance>& instances, int firstPort = kFirstCodeServerPort,
                           const std::function<bool(int port)>& inUse = {});

// A state-file entry: the record (always stopped), and the process that ran it (or was
// starting it) and the socket it listened on when the entry was written.
struct CodeServerStateRecord {
  CodeServerInstance instance;
  std::optional<int> lastProcessId;
  std::optional<std::string> lastSocketPath;
};

// The records of the state file, in file order; entries that are no usable records are
// skipped. Nothing when there is no file or its content is no JSON array; unreadable
// content throws std::runtime_error for the caller to log.
std::optional<std::vector<CodeServerStateRecord>> readCodeServerState(const std::string& path);

// Replaces the state file atomically (compact JSON array), creating its folder.
void writeCodeServerState(const std::string& path, const std::vector<CodeServerInstance>& instances);

}  // namespace lumora::remote
