#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/app_localizations.h"
#include "tools/developer_tool_status.h"
#include "tools/install_step.h"
#include "tools/local_date_time.h"
#include "tools/tool_check.h"
#include "tools/tool_install_queue_service.h"
#include "workspace/workspace_snapshot.h"

// The developer setup section's decisions, free of widgets so they can be checked alone.
namespace lumora::ui::dev_setup {

inline constexpr const char* kExtensionKey = "corvane-platform-extension";

// Columns and card width of the tool grid for an available width.
struct ToolGridMetrics {
  int columns = 1;
  double cardWidth = 0;
  static constexpr int kGap = 12;
  static ToolGridMetrics forWidth(double width);
};

// One block of the section: its identifier, title and the tools in display order.
struct ToolCategoryBlock {
  std::string id;
  std::string title;
  std::vector<tools::DeveloperToolStatus> tools;
};

// The blocks that have tools, in their fixed order. With a project, only the tools it needs
// (recommended ones included) are kept.
std::vector<ToolCategoryBlock> categoryBlocks(const l10n::AppLocalizations& l10n,
                                              const std::vector<tools::DeveloperToolStatus>& tools,
                                              const workspace::WorkspaceProject* project);

// The project whose id is `projectId`, or none.
const workspace::WorkspaceProject* selectedProject(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                   const std::optional<std::string>& projectId);

// Projects whose name or slug holds the trimmed, lower-cased query.
std::vector<const workspace::WorkspaceProject*> filterProjects(const std::vector<workspace::WorkspaceProject>& projects,
                                                               std::string_view query);

// What the bottom of a tool card shows when no queue task is active for it.
enum class CardAction { update, attention, installed, install, locked };
CardAction cardAction(const tools::DeveloperToolStatus& status);
// Whether clicking the card's action bar does something.
bool cardActionClickable(CardAction action, const tools::DeveloperToolStatus& status);

enum class ToolTint { success, warning, muted };
ToolTint toolTint(const tools::DeveloperToolStatus& status);

// dd.MM.yyyy HH:mm in local time.
std::string formatCheckTime(tools::TimePoint time);

// The status label of a queue task; `startAction` picks "starting" over "running".
std::string taskStatusLabel(const l10n::AppLocalizations& l10n, tools::ToolInstallTaskStatus status, bool startAction);

// The label of one tool-check row.
std::string checkItemLabel(const l10n::AppLocalizations& l10n, tools::ToolCheckItemStatus status);

// Rows that are finished (installed, missing or update available).
int finishedCheckRows(const tools::ToolCheckProgress& progress);

// One editor row of the editor extension's "extension_editors" metadata.
struct ExtensionEditorRow {
  std::string key;
  std::string state;  // "installed", "missing" or "unavailable"
  std::optional<std::string> cliPath;
};
std::vector<ExtensionEditorRow> extensionEditorRows(const tools::DeveloperToolStatus& status);

// What the settings dialog may offer now. `queueActive` is true while the queue has a
// queued or running task for the tool: changing a tool under a running install is refused.
struct ToolSettingsActions {
  bool configureGit = false;
  bool manageVersions = false;
  bool uninstall = false;
  bool enabled = true;
};
ToolSettingsActions toolSettingsActions(const tools::DeveloperToolStatus& status, bool supportsUninstall,
                                        bool queueActive);

// Whether the versions dialog can list anything for this status.
bool versionsDialogApplies(const tools::DeveloperToolStatus& status);

// How a plan step runs, for the steps view.
enum class StepRunner { user, root, homebrewRoutine };
StepRunner stepRunner(const tools::InstallStep& step);

// Percentage of finished (done, failed or skipped) steps, rounded.
int finishedStepPercent(const std::vector<tools::InstallProgressStep>& steps);

}  // namespace lumora::ui::dev_setup
