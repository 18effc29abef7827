#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/tool_install_session.h"
#include "ui/dev_setup/dev_setup_context.h"
#include "ui/dev_setup/dev_setup_widgets.h"
#include "ui/dev_setup/live_log_view.h"

// Watching one session, and the Git set-up flow built on it.
namespace lumora::ui::dev_setup {

namespace session_ids {
inline constexpr const char* kProgressDialog = "local-session-progress-dialog";
inline constexpr const char* kMessage = "local-session-progress-message";
inline constexpr const char* kBar = "local-session-progress-bar";
inline constexpr const char* kStepPrefix = "local-session-progress-step-";
inline constexpr const char* kLogToggle = "local-session-progress-log-toggle";
inline constexpr const char* kLog = "local-session-progress-log";
inline constexpr const char* kCancel = "local-session-progress-cancel";
inline constexpr const char* kPrimary = "local-session-progress-primary";
inline constexpr const char* kGitSetupDialog = "local-git-setup-dialog";
inline constexpr const char* kGitBody = "local-git-setup-body";
inline constexpr const char* kGitTokenStatus = "local-git-token-status";
inline constexpr const char* kGitTokenValidity = "local-git-token-validity";
inline constexpr const char* kGitTokenCheck = "local-git-token-check";
inline constexpr const char* kGitClose = "local-git-setup-close";
}  // namespace session_ids

// Shows a session's progress until it ends. `finished` gets true when it succeeded (the
// dialog then closes by itself) and false once it is closed after any other end. Deletes
// itself when closed.
class SessionProgressDialog : public SelfOwnedDialog {
 public:
  SessionProgressDialog(Gtk::Widget* anchor, const DevSetupServices& services, std::string title,
                        tools::ToolInstallSession session, bool dismissible, std::function<void(bool)> finished);
  ~SessionProgressDialog() override;

 protected:
  void on_hide() override;

 private:
  void onEvent(const tools::ToolInstallProgress& event);
  void rebuild();
  void rebuildSteps();
  void scheduleRebuild();
  void finishWith(bool succeeded);
  DevSetupServices services_;
  tools::ToolInstallSession session_;
  std::function<void(bool)> finished_;
  std::vector<tools::ToolInstallLogEntry> log_;
  std::vector<tools::InstallProgressStep> steps_;
  std::optional<std::vector<tools::InstallProgressStep>> stepsShown_;
  std::optional<tools::DeveloperToolInstallState> terminal_;
  bool cancelRequested_ = false;
  bool dockerShown_ = false;
  bool logExpanded_ = false;
  bool reported_ = false;
  Gtk::Label message_;
  Gtk::ProgressBar bar_;
  Gtk::Spinner spinner_;
  Gtk::Box steps_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Button logToggle_;
  LiveLogView logView_;
  sigc::connection pendingRebuild_;
  Gtk::Button cancel_;
  Gtk::Button primary_;
  Alive alive_ = makeAlive();
  runtime::TaskScope scope_;
};

// The Git configuration flow: the set-up session (needs the user's name and e-mail), then
// the Git set-up dialog, then git inspected again and the snapshot patched. `done` runs at
// the end (also when it stops early).
void configureGit(Gtk::Widget* anchor, const DevSetupServices& services, std::function<void()> done = {});

// The Git identity and GitLab token panel. Deletes itself when closed; `closed` then runs.
void showGitSetupDialog(Gtk::Widget* anchor, const DevSetupServices& services, std::function<void()> closed = {});

}  // namespace lumora::ui::dev_setup
