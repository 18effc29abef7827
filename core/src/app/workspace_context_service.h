#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/workspace_context.h"
#include "runtime/task.h"

namespace lumora::app {

// Decides the runtime mode from the launch arguments and the context file the platform
// writes into hosted workspaces. The result is read once and never changes afterwards.
class WorkspaceContextService {
 public:
  static constexpr const char* kWorkspaceModeArgument = "--workspace-mode";
  static constexpr const char* kContextFileName = "workspace-context.json";
  static constexpr const char* kAgentTokenFileName = "workspace-agent.token";
  static constexpr const char* kBootstrapTokenFileName = "workspace-bootstrap.token";

  void parseLaunchArguments(const std::vector<std::string>& arguments);
  bool workspaceModeRequested() const { return workspaceModeRequested_; }

  runtime::Task<WorkspaceContext> load();
  // The backend base URL in force; the argument of the first call wins.
  runtime::Task<std::string> apiBackendUrl(std::string compiledBackendUrl);

  // HOME + "/.config/corvane-platform/" (HOME empty when unset).
  static std::string configurationDirectory();

 private:
  bool workspaceModeRequested_ = false;
  std::optional<WorkspaceContext> context_;
  std::optional<std::string> apiBackendUrl_;
};

}  // namespace lumora::app
