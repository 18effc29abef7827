/*
 * Holds the launcher table and the small decisions behind the project views: tool order, grid
 * size, date groups, initials and whether something must be cloned or installed first. The
 * functions keep no state between calls, and apart from projectNeedsClone, which looks at the
 * disk, they work from their arguments and fixed tables. projectTools turns the launcher table
 * into display entries, and defaultToolEntry picks one from such a list.
 */
#include "ui/projects/project_rules.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "l10n/app_localizations.h"
#include "runtime/text.h"

namespace lumora::ui::projects {

using workspace::ProjectRecencyGroup;

// Built on the first call and kept for the program's life, so the reference stays valid. Row order
// is the display order within a category.
const std::vector<LauncherDefinition>& launcherDefinitions() {
  static const std::vector<LauncherDefinition> table{
      {"Claude Code Desktop", "claude-desktop", ProjectToolCategory::aiApp},
      {"ChatGPT Desktop", "codex-desktop", ProjectToolCategory::aiApp},
      {"Claude Code CLI", "claude", ProjectToolCategory::aiTerminal},
      {"Codex CLI", "codex", ProjectToolCategory::aiTerminal},
      {"IntelliJ IDEA Ultimate Edition", "idea", ProjectToolCategory::ide},
      {"VS Code", "code", ProjectToolCategory::ide},
      {"Cursor", "cursor", ProjectToolCategory::aiApp},
      {"Antigravity", "antigravity", ProjectToolCategory::aiApp},
  };
  return table;
}

// Keys match exactly, including case. An unknown key gives an empty path, so a new row in the
// launcher table needs a branch here to get an icon.
std::string launcherIconAsset(std::string_view key) {
  if (key == "claude" || key == "claude-desktop") return "assets/tech-icons/claude-code.png";
  if (key == "codex" || key == "codex-desktop") return "assets/tech-icons/codex.png";
  if (key == "cursor") return "assets/tech-icons/cursor.png";
  if (key == "antigravity") return "assets/tech-icons/antigravity.png";
  if (key == "code") return "assets/tech-icons/vscode.png";
  if (key == "idea") return "assets/tech-icons/intellij-idea.png";
  return {};
}

std::vector<ProjectToolState> projectTools() {
  std::vector<ProjectToolState> tools;
  // One pass per category puts IDEs first, then AI apps, then terminal tools. A category missing
  // from this list would drop its launchers.
  for (auto category : {ProjectToolCategory::ide, ProjectToolCategory::aiApp, ProjectToolCategory::aiTerminal}) {
    for (const auto& row : launcherDefinitions()) {
      if (row.category == category) {
        tools.push_back(ProjectToolState{row.displayName, row.launchKey, launcherIconAsset(row.launchKey)});
      }
    }
  }
  return tools;
}

GridLayout gridLayoutForWidth(std::optional<double> availableWidth) {
  double width = availableWidth.value_or(0);
  // An unknown, infinite, NaN, zero or negative width becomes 280, which yields one column.
  if (!std::isfinite(width) || width <= 0) width = 280;
  // n cards need n * 280 plus n - 1 gaps. Adding one gap to the width lets a plain division count
  // them: 560 plus one gap gives exactly 2.
  const int fitting = static_cast<int>(std::floor((width + kGridGap) / (280 + kGridGap)));
  GridLayout layout;
  // At 200 pixels nothing fits, yet one column remains with a 200 pixel card. Beyond four columns
  // the cards grow instead.
  layout.columns = std::clamp(fitting, 1, 4);
  layout.cardWidth = (width - (layout.columns - 1) * kGridGap) / layout.columns;
  return layout;
}

// A 600 pixel window gives 380; 400 is raised to 280, and 900 is cut to 560.
int emptyStateHeight(int windowHeight) { return std::clamp(windowHeight - 220, 280, 560); }

std::string recencyHeading(const l10n::AppLocalizations& texts, ProjectRecencyGroup group) {
  switch (group) {
    case ProjectRecencyGroup::today:
      return texts.localDateToday();
    case ProjectRecencyGroup::last7Days:
      return texts.localDateLast7Days();
    case ProjectRecencyGroup::last30Days:
      return texts.localDateLast30Days();
    case ProjectRecencyGroup::older:
      return texts.localDateOlder();
    case ProjectRecencyGroup::notOpened:
      // Leaves the switch for the shared return below, which also covers a value outside the enum.
      break;
  }
  return texts.localDateNotOpenedYet();
}

std::vector<ProjectDateGroup> groupProjectsByDate(const std::vector<workspace::WorkspaceProject>& projects,
                                                  const l10n::AppLocalizations& texts, workspace::DateTime now) {
  std::vector<ProjectDateGroup> groups;
  // The list fixes the heading order, projects keep their input order inside a group, and empty
  // groups are left out. Using one `now` throughout keeps a project from changing group between
  // passes.
  for (auto group : {ProjectRecencyGroup::today, ProjectRecencyGroup::last7Days, ProjectRecencyGroup::last30Days,
                     ProjectRecencyGroup::older, ProjectRecencyGroup::notOpened}) {
    ProjectDateGroup entry{group, recencyHeading(texts, group), {}};
    for (const auto& project : projects) {
      if (workspace::projectRecencyGroup(project.lastOpenedAt, now) == group) entry.projects.push_back(project);
    }
    if (!entry.projects.empty()) groups.push_back(std::move(entry));
  }
  return groups;
}

std::string projectInitials(std::string_view name, std::string_view slug) {
  std::string source = runtime::trim(name);
  if (source.empty()) source = runtime::trim(slug);
  std::vector<std::string> parts;
  std::string current;
  for (char c : source) {
    // Only ASCII letters and digits form words; every other byte separates them. "my-app 2" gives
    // "MA", and "Über" loses its first letter and gives "BE".
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word) {
      current += c;
    } else if (!current.empty()) {
      parts.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word.
      current.clear();
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  std::string letters;
  // Reached also when a non-blank name has no ASCII letter or digit; the slug is not tried then.
  if (parts.empty()) return "CV";
  if (parts.size() == 1) {
    letters = parts.front().substr(0, 2);
  } else {
    letters = {parts[0][0], parts[1][0]};
  }
  std::transform(letters.begin(), letters.end(), letters.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return letters;
}

bool projectNeedsClone(const workspace::WorkspaceProject& project) {
  if (project.health == workspace::WorkspaceHealth::needsClone) return true;
  const std::string path = runtime::trim(project.path);
  // With the error code, an unreadable path counts as not being a directory instead of throwing,
  // so the project needs cloning.
  std::error_code error;
  return path.empty() || !std::filesystem::is_directory(path, error);
}

bool launchToolMissing(const workspace::DeveloperWorkspaceSnapshot& snapshot, std::string_view launchKey) {
  const auto* status = snapshot.toolByExecutable(launchKey);
  // An unknown tool counts as missing. One with an update available counts as present, even if not
  // flagged installed.
  return status == nullptr || !(status->installed || status->hasUpdateAvailable());
}

ProjectToolState defaultToolEntry(const std::vector<ProjectToolState>& tools, const std::string& defaultKey,
                                  const std::string& defaultDisplayName, const std::string& defaultIconAsset) {
  // The first match wins; otherwise the caller's defaults form an entry, so there is a result even
  // for an empty list.
  for (const auto& tool : tools) {
    if (tool.launchKey == defaultKey) return tool;
  }
  return ProjectToolState{defaultDisplayName, defaultKey, defaultIconAsset};
}

std::string oneLine(std::string_view text) {
  std::string line = runtime::trim(text);
  // Replaces character by character, so an inner "\r\n" becomes two spaces.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return line;
}

}  // namespace lumora::ui::projects
