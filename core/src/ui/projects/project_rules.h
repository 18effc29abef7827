#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/developer_tool_status.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::l10n {
class AppLocalizations;
}

// The projects section's decisions, without GTK: grid columns, recency groups, initials and
// the launchers a project offers.
namespace lumora::ui::projects {

enum class ProjectToolCategory { ide, aiApp, aiTerminal };

// One program of the fixed launcher table.
struct LauncherDefinition {
  std::string displayName;
  std::string launchKey;
  ProjectToolCategory category;
};

// One launcher as offered for a project.
struct ProjectToolState {
  std::string label;
  std::string launchKey;
  std::string iconAsset;  // empty: none

  bool operator==(const ProjectToolState&) const = default;
};

// The launcher table, in its own order.
const std::vector<LauncherDefinition>& launcherDefinitions();
// The icon asset of a launch key; empty for keys without one.
std::string launcherIconAsset(std::string_view launchKey);
// What a project can be opened with: IDEs, then AI apps, then AI terminals, each in table
// order. The same for every project; it does not depend on what is installed.
std::vector<ProjectToolState> projectTools();

// The grid's geometry at an available width.
struct GridLayout {
  int columns = 1;
  double cardWidth = 0;
};
inline constexpr int kGridGap = 12;
inline constexpr int kCardHeight = 148;
inline constexpr int kHeadingSlotHeight = 28;
inline constexpr int kProjectIconSize = 46;
// floor((width + 12) / 292) clamped to 1…4; an unknown or non-positive width counts as 280.
GridLayout gridLayoutForWidth(std::optional<double> availableWidth);

// Height of the empty state: the window height minus 220, clamped to 280…560.
int emptyStateHeight(int windowHeight);

// The projects of one recency group, in snapshot order.
struct ProjectDateGroup {
  workspace::ProjectRecencyGroup group;
  std::string heading;
  std::vector<workspace::WorkspaceProject> projects;
};
// Groups in the order today, last 7 days, last 30 days, older, not opened; empty groups
// are left out.
std::vector<ProjectDateGroup> groupProjectsByDate(const std::vector<workspace::WorkspaceProject>& projects,
                                                  const l10n::AppLocalizations& texts,
                                                  workspace::DateTime now);
std::string recencyHeading(const l10n::AppLocalizations& texts, workspace::ProjectRecencyGroup group);

// Up to two capital letters for a project without a picture; "CV" when nothing is usable.
std::string projectInitials(std::string_view name, std::string_view slug);

// Whether the project must be cloned before it can be opened: its health says so, or its
// folder is gone.
bool projectNeedsClone(const workspace::WorkspaceProject& project);

// Whether a tool counts as missing for opening: no status, or neither installed nor waiting
// for an update.
bool launchToolMissing(const workspace::DeveloperWorkspaceSnapshot& snapshot, std::string_view launchKey);

// The launcher the card's Open button uses: the project's entry with the default tool's key,
// else the default tool's own name and key.
ProjectToolState defaultToolEntry(const std::vector<ProjectToolState>& tools, const std::string& defaultKey,
                                  const std::string& defaultDisplayName, const std::string& defaultIconAsset);

// The description shown on a card: trimmed, on one line.
std::string oneLine(std::string_view text);

}  // namespace lumora::ui::projects
