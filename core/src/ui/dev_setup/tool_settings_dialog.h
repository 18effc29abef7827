#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/install_step.h"
#include "ui/dev_setup/dev_setup_context.h"

namespace Gtk {
class Widget;
}

namespace lumora::ui::dev_setup {

namespace settings_ids {
inline constexpr const char* kDialog = "local-tool-settings-dialog";
inline constexpr const char* kClose = "local-tool-settings-close";
inline constexpr const char* kPath = "local-tool-settings-path";
inline constexpr const char* kRevealPath = "local-tool-settings-reveal-path";
inline constexpr const char* kConfigure = "local-tool-settings-configure";
inline constexpr const char* kUninstall = "local-tool-settings-uninstall";
inline constexpr const char* kShowSteps = "local-tool-settings-show-steps";
inline constexpr const char* kBusyHint = "local-tool-settings-busy";
inline constexpr const char* kUninstallConfirm = "local-tool-uninstall-confirm";
inline constexpr const char* kVersionsDialog = "local-tool-versions-dialog";
inline constexpr const char* kVersionChip = "local-tool-version-chip";
inline constexpr const char* kVersionsEmpty = "local-tool-versions-empty";
inline constexpr const char* kStepsDialog = "local-tool-steps-dialog";
inline constexpr const char* kStepsEmpty = "local-tool-steps-empty";
// Each step: "local-tool-steps-step-1" (label and how it runs), "local-tool-steps-script-1".
inline constexpr const char* kStepPrefix = "local-tool-steps-step-";
inline constexpr const char* kScriptPrefix = "local-tool-steps-script-";
}  // namespace settings_ids

// What the settings dialog hands back to the section.
struct ToolSettingsCallbacks {
  std::function<void()> configureGit;
  std::function<void(const tools::DeveloperToolStatus&)> uninstall;
};

// The settings of one tool. Follows the queue and the snapshot: while a task for the tool is
// queued or running, configure and uninstall are disabled; every change rebuilds it from
// the newest status. Deletes itself when closed.
void showToolSettings(Gtk::Widget* anchor, const DevSetupServices& services, tools::DeveloperToolStatus status,
                      ToolSettingsCallbacks callbacks);

// Lists the installed versions of a managed tool (loaded before it opens).
void showToolVersions(Gtk::Widget* anchor, const DevSetupServices& services, const tools::DeveloperToolStatus& status,
                      std::function<void()> opened = {});

// The steps a plan would run, how each runs and the full script text; nothing runs here.
void showPlanSteps(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n, const std::string& title,
                   const tools::InstallPlan& plan);

// Loads the install (or removal) plan of `toolKey` and shows it.
void showToolPlanSteps(Gtk::Widget* anchor, const DevSetupServices& services, const tools::DeveloperToolStatus& status,
                       bool uninstall);

}  // namespace lumora::ui::dev_setup
