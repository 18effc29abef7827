#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/developer_tool_status.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::tools {

// Which tools a project needs, derived from its components. Stateless.
class ProjectToolRequirements {
 public:
  // Tool keys in first-seen order, without repeats: the minimum setup, the keys of every
  // component, then (when asked) the recommended browser, editor extension and, for app
  // projects, the Android SDK.
  static std::vector<std::string> executablesForProject(const workspace::WorkspaceProject& project,
                                                        bool includeRecommended = true);

  // The snapshot's statuses of the project's required keys, by display name. Keys without
  // a status (such as "xcode") are left out.
  static std::vector<DeveloperToolStatus> toolsForProject(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                          const workspace::WorkspaceProject& project);

  // Those of toolsForProject that are neither installed nor waiting for an update.
  static std::vector<DeveloperToolStatus> missingToolsForProject(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                                 const workspace::WorkspaceProject& project);

  // "code-server", "corvane-platform-extension", then the project's required keys.
  static std::vector<std::string> remoteDevelopmentExecutablesForProject(const workspace::WorkspaceProject& project);

  // What keeps the project from remote development, by display name. Code-Server and the
  // editor extension count as missing while no check has reported on them.
  static std::vector<DeveloperToolStatus> missingRemoteDevelopmentToolsForProject(
      const workspace::DeveloperWorkspaceSnapshot& snapshot, const workspace::WorkspaceProject& project);

  // The tech stack a component stands for: its own, or the default of its type.
  static std::string resolveTechStack(const ProjectComponentDescriptor& component);
  // The tool keys of one component.
  static std::vector<std::string> unixStackExecutables(std::string_view techStack, std::string_view componentType);

  // Stand-ins for Code-Server and the editor extension before any check.
  static DeveloperToolStatus codeServerPlaceholder();
  static DeveloperToolStatus extensionPlaceholder();
};

// The tool keys whose statuses an install of `installedKey` may have changed, in the order
// they are inspected again. `currentKeys` is the current status list's keys, in order.
std::vector<std::string> relatedExecutablesForInstall(std::string_view installedKey,
                                                      const std::vector<std::string>& currentKeys);

}  // namespace lumora::tools
