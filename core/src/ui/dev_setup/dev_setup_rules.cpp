/*
 * Turns tool, project and queue data into what the setup screens show: grid columns, category
 * blocks, card actions, tints, labels and percentages. The functions keep no changing state and
 * work from their arguments, apart from the local time zone used for check times. A card combines
 * several of them: categoryBlocks() decides whether and where it appears, cardAction() what its
 * bar offers, cardActionClickable() whether that bar reacts, and toolTint() its colour. Some
 * results are pointers into the caller's data, so that data has to stay in place while they are
 * used.
 */
#include "ui/dev_setup/dev_setup_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "l10n/local_client_messages.h"
#include "runtime/text.h"
#include "tools/project_tool_requirements.h"

namespace lumora::ui::dev_setup {

using tools::DeveloperToolCategory;
using tools::DeveloperToolStatus;

// The first try rounds the column count up, which keeps cards at 240 or less: width 600 gives
// ceil(612 / 252) = 3 columns of 192. If that makes them narrower than 180, the count is rounded
// down by 192, which is 180 plus the gap: width 300 first gives 2 columns of 144, then floor(312 /
// 192) = 1 column of 300. The lower clamp keeps widthFor() from dividing by zero.
ToolGridMetrics ToolGridMetrics::forWidth(double width) {
  auto widthFor = [width](int n) { return (width - (n - 1) * kGap) / n; };
  int n = std::clamp(static_cast<int>(std::ceil((width + kGap) / 252.0)), 1, 999);
  double card = widthFor(n);
  if (card < 180 && n > 1) {
    n = std::clamp(static_cast<int>(std::floor((width + kGap) / 192.0)), 1, 999);
    card = widthFor(n);
  }
  return {n, card};
}

namespace {

// The title is a member pointer rather than a text, so the static table can serve whichever
// language the caller passes in.
struct BlockDefinition {
  const char* id;
  std::string (l10n::AppLocalizations::*title)() const;
  std::vector<DeveloperToolCategory> members;
};

// The order here is the order on screen. A tool whose category is in none of these blocks is not
// shown.
const std::vector<BlockDefinition>& blockDefinitions() {
  using L = l10n::AppLocalizations;
  static const std::vector<BlockDefinition> blocks{
      {"local-dev-setup-category-system", &L::localSectionSystem, {DeveloperToolCategory::system}},
      {"local-dev-setup-category-dev-tools",
       &L::localSectionDevTools,
       {DeveloperToolCategory::asdfPlugin, DeveloperToolCategory::versionManager}},
      {"local-dev-setup-category-mobile", &L::localSectionMobile, {DeveloperToolCategory::mobile}},
      {"local-dev-setup-category-ai-apps", &L::localSectionAiToolsApps, {DeveloperToolCategory::aiApp}},
      {"local-dev-setup-category-ai-terminal", &L::localSectionAiToolsTerminal, {DeveloperToolCategory::aiTerminal}},
      {"local-dev-setup-category-ide", &L::localSectionIdes, {DeveloperToolCategory::ide}},
      {"local-dev-setup-category-remote-development",
       &L::localSectionRemoteDevelopment,
       {DeveloperToolCategory::remoteDevelopment}},
  };
  return blocks;
}

}  // namespace

std::vector<ToolCategoryBlock> categoryBlocks(const l10n::AppLocalizations& l10n,
                                              const std::vector<DeveloperToolStatus>& tools,
                                              const workspace::WorkspaceProject* project) {
  // Unset means no project and so no filtering. A set that is present but empty means the project
  // needs no tools, and every block drops out.
  std::optional<std::set<std::string>> wanted;
  if (project != nullptr) {
    auto keys = tools::ProjectToolRequirements::executablesForProject(*project, true);
    wanted.emplace(keys.begin(), keys.end());
  }
  std::vector<ToolCategoryBlock> blocks;
  for (const auto& definition : blockDefinitions()) {
    ToolCategoryBlock block{definition.id, (l10n.*definition.title)(), {}};
    for (const auto& tool : tools) {
      if (std::find(definition.members.begin(), definition.members.end(), tool.category) == definition.members.end())
        continue;
      if (wanted && !wanted->contains(tool.executable)) continue;
      block.tools.push_back(tool);
    }
    if (block.tools.empty()) continue;
    // The extension comes first among the IDEs and the rest follow by name. Other blocks keep the
    // order of the incoming list.
    if (definition.members.front() == DeveloperToolCategory::ide) {
      std::stable_sort(block.tools.begin(), block.tools.end(), [](const auto& a, const auto& b) {
        bool aFirst = a.executable == kExtensionKey;
        bool bFirst = b.executable == kExtensionKey;
        if (aFirst != bFirst) return aFirst;
        return a.name < b.name;
      });
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// The result points into `snapshot` and is valid only until that snapshot is changed or destroyed.
// An id that is no longer listed gives null, just like no id.
const workspace::WorkspaceProject* selectedProject(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                   const std::optional<std::string>& projectId) {
  if (!projectId || projectId->empty()) return nullptr;
  for (const auto& project : snapshot.projects) {
    if (project.id == *projectId) return &project;
  }
  return nullptr;
}

// The pointers refer to elements of `projects`, which the caller must keep unchanged while using
// them. A blank query returns every project in its original order.
std::vector<const workspace::WorkspaceProject*> filterProjects(const std::vector<workspace::WorkspaceProject>& projects,
                                                               std::string_view query) {
  // Folded as the search dialog folds, so "ÜBER" finds "Überblick" here too.
  const std::string needle = runtime::foldCase(runtime::trim(query));
  std::vector<const workspace::WorkspaceProject*> out;
  for (const auto& project : projects) {
    if (needle.empty() || runtime::foldCase(project.name).find(needle) != std::string::npos ||
        runtime::foldCase(project.slug).find(needle) != std::string::npos)
      out.push_back(&project);
  }
  return out;
}

// The order of the tests sets the priority: an installed tool that has an update and also needs
// attention offers the update.
CardAction cardAction(const DeveloperToolStatus& status) {
  if (status.hasUpdateAvailable()) return CardAction::update;
  if (status.installed && status.needsAttention) return CardAction::attention;
  if (status.installed) return CardAction::installed;
  return status.installEnabled ? CardAction::install : CardAction::locked;
}

// A locked card stays clickable because the click is what tells the user which prerequisite is
// missing.
bool cardActionClickable(CardAction action, const DeveloperToolStatus& status) {
  switch (action) {
    case CardAction::installed:
      return false;
    case CardAction::attention:
      return status.installEnabled;
    default:
      return true;
  }
}

// Attention outranks an update here, the reverse of cardAction(), so a tool with both shows the
// update action in the warning tint.
ToolTint toolTint(const DeveloperToolStatus& status) {
  if ((status.installed || status.hasUpdateAvailable()) && !status.needsAttention) return ToolTint::success;
  if (status.needsAttention) return ToolTint::warning;
  return ToolTint::muted;
}

std::string formatCheckTime(tools::TimePoint time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900: day 5, month 2, year 124 at 9:07 prints
  // "05.03.2024 09:07".
  std::snprintf(text, sizeof text, "%02d.%02d.%d %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min);
  return text;
}

std::string taskStatusLabel(const l10n::AppLocalizations& l10n, tools::ToolInstallTaskStatus status, bool startAction) {
  using S = tools::ToolInstallTaskStatus;
  switch (status) {
    case S::queued:
      return l10n.localInstallQueueStatusQueued();
    case S::running:
      return startAction ? l10n.localInstallQueueStatusStarting() : l10n.localInstallQueueStatusRunning();
    case S::success:
      return l10n.localInstallQueueStatusSuccess();
    case S::failure:
      return l10n.localInstallQueueStatusFailure();
    case S::cancelled:
      return l10n.localInstallQueueStatusCancelled();
  }
  // Reached only by a value outside the enum. With no default case above, the compiler can warn
  // when a new status has no label.
  return {};
}

std::string checkItemLabel(const l10n::AppLocalizations& l10n, tools::ToolCheckItemStatus status) {
  using S = tools::ToolCheckItemStatus;
  switch (status) {
    case S::pending:
      return l10n.localToolCheckStatusPending();
    case S::checking:
      return l10n.localToolCheckStatusChecking();
    case S::installed:
      return l10n.localToolCheckStatusInstalled();
    case S::missing:
      return l10n.localToolCheckStatusMissing();
    case S::updateAvailable:
      return l10n.localToolCheckStatusUpdateAvailable();
  }
  return {};
}

// Pending and checking rows are the unfinished ones, so the count reaches the number of items once
// each has a result.
int finishedCheckRows(const tools::ToolCheckProgress& progress) {
  using S = tools::ToolCheckItemStatus;
  return static_cast<int>(std::count_if(progress.items.begin(), progress.items.end(), [](const auto& item) {
    return item.status == S::installed || item.status == S::missing || item.status == S::updateAvailable;
  }));
}

// Reads entries of the form key=state|path, split by ";", where the path is optional.
// "a=installed|/bin/a;b=missing" gives row a with a path and row b without one. The views point
// into the status, while the rows hold copies and may outlive it.
std::vector<ExtensionEditorRow> extensionEditorRows(const DeveloperToolStatus& status) {
  std::vector<ExtensionEditorRow> rows;
  auto found = status.metadata.find(tools::kMetadataExtensionEditors);
  if (found == status.metadata.end()) return rows;
  std::string_view text = found->second;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto equals = entry.find('=');
    // Skips entries without "=", including the empty ones between doubled separators.
    if (equals == std::string_view::npos) continue;
    ExtensionEditorRow row{std::string(entry.substr(0, equals)), {}, std::nullopt};
    std::string_view rest = entry.substr(equals + 1);
    auto bar = rest.find('|');
    // Without a bar the position is npos and substr takes the whole rest as the state. A bar with
    // nothing after it yields an empty path, not an absent one.
    row.state = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) row.cliPath = std::string(rest.substr(bar + 1));
    rows.push_back(std::move(row));
  }
  return rows;
}

ToolSettingsActions toolSettingsActions(const DeveloperToolStatus& status, bool supportsUninstall, bool queueActive) {
  ToolSettingsActions actions;
  actions.configureGit = status.executable == "git" && status.installed;
  // Only where the versions dialog has something to list: asdf itself names no plugin, and a
  // button that opens nothing is worse than none.
  actions.manageVersions = status.installed &&
                           (status.executable == "asdf" || status.category == DeveloperToolCategory::asdfPlugin ||
                            status.category == DeveloperToolCategory::versionManager) &&
                           versionsDialogApplies(status);
  // A tool that is not reported as installed but needs attention can still be removed, so a broken
  // installation can be cleaned up.
  actions.uninstall = (status.installed || status.needsAttention || status.hasUpdateAvailable()) && supportsUninstall;
  // Kept apart from the other flags: they say which actions apply to the tool, this one whether
  // they may be used at the moment.
  actions.enabled = !queueActive;
  return actions;
}

bool versionsDialogApplies(const DeveloperToolStatus& status) {
  auto manager = status.metadata.find(tools::kMetadataManager);
  // Any manager value other than "asdf" is enough by itself. With asdf, or with no manager entry,
  // a non-empty plugin name is required.
  if (manager != status.metadata.end() && manager->second != "asdf") return true;
  auto plugin = status.metadata.find(tools::kMetadataPluginName);
  return plugin != status.metadata.end() && !plugin->second.empty();
}

StepRunner stepRunner(const tools::InstallStep& step) {
  // Tested first, so a step that is also marked privileged still counts as the Homebrew routine
  // and not as a root step.
  if (step.ensuresLinuxbrew) return StepRunner::homebrewRoutine;
  return step.privileged ? StepRunner::root : StepRunner::user;
}

int finishedStepPercent(const std::vector<tools::InstallProgressStep>& steps) {
  // Avoids dividing zero by zero below.
  if (steps.empty()) return 0;
  using S = tools::InstallProgressStepStatus;
  auto finished = std::count_if(steps.begin(), steps.end(), [](const auto& step) {
    return step.status == S::done || step.status == S::failed || step.status == S::skipped;
  });
  // Failed and skipped steps count too, so a plan with failures can still reach 100. One of three
  // finished steps gives 33, two give 67.
  return static_cast<int>(std::lround(100.0 * static_cast<double>(finished) / static_cast<double>(steps.size())));
}

}  // namespace lumora::ui::dev_setup
