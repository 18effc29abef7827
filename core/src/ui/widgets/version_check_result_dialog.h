#pragma once

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <memory>
#include <optional>

#include <sigc++/sigc++.h>

#include "l10n/language.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"

namespace lumora::app {
class UrlLauncher;
}

namespace lumora::ui {

// Accessibility identifiers of the dialog's parts.
namespace version_check_ids {
inline constexpr const char* kDialog = "VersionCheckResultDialog";
inline constexpr const char* kTitle = "versionCheckTitle";
inline constexpr const char* kCloseIcon = "versionCheckCloseIcon";
inline constexpr const char* kInstalledRow = "versionCheckInstalledRow";
inline constexpr const char* kLatestRow = "versionCheckLatestRow";
inline constexpr const char* kBody = "versionCheckBody";
inline constexpr const char* kProgress = "versionCheckProgress";
inline constexpr const char* kStatus = "versionCheckStatus";
inline constexpr const char* kDownload = "versionCheckDownload";
inline constexpr const char* kPrimary = "versionCheckPrimary";
inline constexpr const char* kClose = "versionCheckClose";
}  // namespace version_check_ids

// Presents a version-check result: both versions, what can be done, and for an installable
// update the install with live progress. Closing it cancels a running install.
class VersionCheckResultDialog : public Gtk::Dialog {
 public:
  struct Services {
    std::shared_ptr<updates::AppUpdateService> updates;
    std::shared_ptr<app::UrlLauncher> urlLauncher;
    // The process's own.
    static Services fromRegistry();
  };

  VersionCheckResultDialog(Gtk::Window* parent, updates::AppVersionCheckResult result, l10n::Language language,
                           Services services);
  ~VersionCheckResultDialog() override;

  // Once, when the dialog has closed (any way).
  sigc::signal<void()>& signalClosed() { return closed_; }
  void close();
  // What the dialog shows of the install; none before one was started.
  const std::optional<updates::AppUpdateProgress>& shownProgress() const { return progress_; }

 private:
  void startInstall();
  void openDownloadPage();
  void showProgress();
  bool installRunning() const;

  updates::AppVersionCheckResult result_;
  l10n::Language language_;
  Services services_;
  std::optional<updates::AppUpdateProgress> progress_;
  std::shared_ptr<updates::AppUpdateSession> session_;
  Gtk::ProgressBar bar_;
  Gtk::Label status_;
  Gtk::Button* download_ = nullptr;
  Gtk::Button* primary_ = nullptr;
  sigc::connection pulse_;
  sigc::signal<void()> closed_;
  bool closing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  runtime::TaskScope scope_;
};

// Opens the dialog over the window of `anchor` (modal) and completes when it has closed.
runtime::Task<void> showVersionCheckResultDialog(Gtk::Widget& anchor, updates::AppVersionCheckResult result);

}  // namespace lumora::ui
