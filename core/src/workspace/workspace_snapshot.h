#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/developer_tool_status.h"
#include "tools/project_component_descriptor.h"

namespace lumora::workspace {

using DateTime = std::chrono::system_clock::time_point;

// State of a project's local checkout.
enum class WorkspaceHealth { ready, needsClone, needsBootstrap };

// One repository folder found inside a project folder.
struct WorkspaceRepository {
  std::string name;
  std::string path;
  std::string relativePath;
  std::optional<std::string> gitlabUrl;
  bool isGitRepository = false;

  // The trimmed relative path, or the name when that is empty.
  std::string displayLabel() const;

  bool operator==(const WorkspaceRepository&) const = default;
};

// One project of the selected organization, as this computer sees it.
struct WorkspaceProject {
  std::string id;
  std::string name;
  std::string slug;
  std::string organizationSlug;
  std::string path;
  WorkspaceHealth health = WorkspaceHealth::needsClone;
  std::string description;
  std::optional<std::string> accessLevel;
  DateTime createdAt{};
  std::optional<DateTime> lastOpenedAt;
  std::string gitlabGroupPath;
  std::vector<WorkspaceRepository> repositories;
  std::vector<tools::ProjectComponentDescriptor> components;

  bool operator==(const WorkspaceProject&) const = default;
};

// What the main window shows: the workspace root, the tool statuses and the projects. A
// value; a change always makes a new snapshot.
struct DeveloperWorkspaceSnapshot {
  std::string workspaceRoot;
  std::vector<tools::DeveloperToolStatus> tools;
  std::vector<WorkspaceProject> projects;

  // The first status with this tool key, or null.
  const tools::DeveloperToolStatus* toolByExecutable(std::string_view executable) const;

  bool operator==(const DeveloperWorkspaceSnapshot&) const = default;
};

// How long ago a project was last opened here, in display order.
enum class ProjectRecencyGroup { today, last7Days, last30Days, older, notOpened };

// By the whole local calendar days between the last opening and `now`: under 1 today, up
// to 7 the last week, over 30 older, else the last month; never opened: notOpened.
ProjectRecencyGroup projectRecencyGroup(const std::optional<DateTime>& lastOpened,
                                        DateTime now = std::chrono::system_clock::now());

// Display order, stable: recently opened first (opened before never opened), then newer
// creation first, then names ignoring case.
void sortWorkspaceProjects(std::vector<WorkspaceProject>& projects);

}  // namespace lumora::workspace
