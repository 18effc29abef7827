#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::app {

enum class WorkspaceRuntimeMode { local, workspace };

std::string_view toString(WorkspaceRuntimeMode mode);

// How the program was launched: on a developer's own computer, or inside a hosted workspace.
struct WorkspaceContext {
  WorkspaceRuntimeMode mode = WorkspaceRuntimeMode::local;
  std::optional<std::string> workspacePlatformId;
  std::optional<std::string> backendUrl;
  std::optional<std::string> agentTokenPath;
  std::optional<std::string> bootstrapTokenPath;

  static const WorkspaceContext& localContext();
  bool isWorkspace() const { return mode == WorkspaceRuntimeMode::workspace; }
  bool operator==(const WorkspaceContext&) const = default;
};

}  // namespace lumora::app
