#include "workspace/workspace_snapshot.h"

namespace lumora::workspace {

std::string WorkspaceRepository::displayLabel() const {
  auto first = relativePath.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return name;
  auto last = relativePath.find_last_not_of(" \t\r\n");
  return relativePath.substr(first, last - first + 1);
}

const tools::DeveloperToolStatus* DeveloperWorkspaceSnapshot::toolByExecutable(std::string_view executable) const {
  for (const auto& status : tools) {
    if (status.executable == executable) return &status;
  }
  return nullptr;
}

}  // namespace lumora::workspace
