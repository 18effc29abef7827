#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/dev_setup/dev_setup_context.h"
#include "ui/dev_setup/dev_setup_widgets.h"

// The install queue's windows: the queue list, one task's details with its live log and
// help for a failed task, the cancel confirmation and the downloads button of the header.
namespace lumora::ui::dev_setup {

namespace queue_ids {
inline constexpr const char* kQueueDialog = "local-install-queue-dialog";
inline constexpr const char* kQueueEmpty = "local-install-queue-empty";
inline constexpr const char* kQueueClearFinished = "local-install-queue-clear-finished";
inline constexpr const char* kQueueClose = "local-install-queue-close";
// Rows and their buttons append the task id: "local-install-queue-task-install-1".
inline constexpr const char* kQueueRowPrefix = "local-install-queue-task-";
inline constexpr const char* kQueueCancelPrefix = "local-install-queue-cancel-";
inline constexpr const char* kQueueRemovePrefix = "local-install-queue-remove-";
inline constexpr const char* kDetailsDialog = "local-install-task-details";
inline constexpr const char* kDetailsStatus = "local-install-task-status";
inline constexpr const char* kDetailsMessage = "local-install-task-message";
inline constexpr const char* kDetailsProgress = "local-install-task-progress";
inline constexpr const char* kDetailsLogToggle = "local-install-task-log-toggle";
inline constexpr const char* kDetailsLog = "local-install-task-log";
inline constexpr const char* kDetailsCancel = "local-install-task-cancel";
inline constexpr const char* kDetailsClose = "local-install-task-close";
inline constexpr const char* kDetailsDockerWait = "local-install-task-docker-wait";
inline constexpr const char* kHelpBox = "local-install-help";
inline constexpr const char* kHelpAction = "local-install-help-action";
inline constexpr const char* kHelpReveal = "local-install-help-reveal";
inline constexpr const char* kCancelConfirm = "local-install-cancel-confirm";
inline constexpr const char* kDownloadsButton = "nav-tool-download";
inline constexpr const char* kDownloadsBadge = "nav-tool-download-badge";
inline constexpr const char* kDockerConfirm = "local-docker-desktop-confirm";
}  // namespace queue_ids

// Asks whether to stop the named task; `answer` gets true only for the stop button.
void confirmInstallCancel(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n, const std::string& taskName,
                          std::function<void(bool)> answer);

// Confirms the task (after asking) and cancels it in the queue.
void cancelTaskAfterConfirmation(Gtk::Widget* anchor, const DevSetupServices& services,
                                 const tools::ToolInstallQueueService::TaskPtr& task);

// The queue list; rebuilt on every change of the queue. Deletes itself when closed.
void openInstallQueueDialog(Gtk::Widget* anchor, const DevSetupServices& services);

// One task's details; rebuilt on every change of the task. Deletes itself when closed.
void openInstallTaskDetails(Gtk::Widget* anchor, const DevSetupServices& services,
                            tools::ToolInstallQueueService::TaskPtr task);

// The Docker Desktop hint a session can ask for. "Open" asks the desktop to bring Docker
// Desktop forward, which this platform cannot do, so it only closes like "Continue".
SelfOwnedDialog* showDockerDesktopConfirmation(Gtk::Widget* anchor, const l10n::AppLocalizations& l10n);

// The header's downloads button: a badge with the active count, or "!" when only a failed
// task is left; a click opens the queue dialog. Follows the queue by itself.
class DownloadsToolbarButton : public Gtk::Button {
 public:
  explicit DownloadsToolbarButton(DevSetupServices services);
  ~DownloadsToolbarButton() override;
  // The badge text ("" when no badge shows).
  std::string badgeText() const;

 private:
  void refresh();
  DevSetupServices services_;
  Gtk::Box box_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Label badge_;
  sigc::connection queueChanged_;
};

}  // namespace lumora::ui::dev_setup
