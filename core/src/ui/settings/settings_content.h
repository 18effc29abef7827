#pragma once

#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "l10n/app_localizations.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::app {
class NativePlatformShell;
class UrlLauncher;
}  // namespace lumora::app

namespace lumora::runtime {
class HttpClient;
}

namespace lumora::session {
class AuthSessionService;
}

namespace lumora::updates {
class AppVersionCheckService;
}

namespace lumora::ui {

class DirectoryPicker;

// Accessibility identifiers of the settings content.
namespace settings_ids {
inline constexpr const char* kContent = "SettingsContent";
inline constexpr const char* kUserCard = "settings-user-card";
inline constexpr const char* kUserAvatar = "settings-user-avatar";
inline constexpr const char* kUserName = "settings-user-name";
inline constexpr const char* kUserEmail = "settings-user-email";
inline constexpr const char* kUserMenu = "settings-user-menu";
inline constexpr const char* kUserEdit = "settings-user-edit";
inline constexpr const char* kLogout = "local-settings-logout";
inline constexpr const char* kEditUserDialog = "EditUserDialog";
inline constexpr const char* kOrganizationRow = "settings-organization-row";
inline constexpr const char* kOrganizationName = "settings-organization-name";
inline constexpr const char* kOrganizationLine = "settings-organization-line";
inline constexpr const char* kDefaultToolRow = "settings-default-tool-row";
inline constexpr const char* kDefaultToolMenu = "settings-default-tool-menu";
inline constexpr const char* kDefaultToolSelect = "settings-default-tool-select";
inline constexpr const char* kWorkspaceRootRow = "settings-workspace-root-row";
inline constexpr const char* kWorkspaceRootMenu = "settings-workspace-root-menu";
inline constexpr const char* kWorkspaceRootSpinner = "settings-workspace-root-spinner";
inline constexpr const char* kWorkspaceRootOpen = "settings-workspace-root-open";
inline constexpr const char* kWorkspaceRootCopy = "settings-workspace-root-copy";
inline constexpr const char* kWorkspaceRootEdit = "settings-workspace-root-edit";
inline constexpr const char* kWebPanelRow = "settings-web-panel-row";
inline constexpr const char* kWikiRow = "settings-wiki-row";
inline constexpr const char* kCheckForUpdatesRow = "settings-check-updates-row";
inline constexpr const char* kCheckForUpdatesSpinner = "settings-check-updates-spinner";
inline constexpr const char* kLanguageRow = "settings-language-row";
inline constexpr const char* kDiagnosticsRow = "settings-diagnostics-row";
inline constexpr const char* kDiagnosticsSpinner = "settings-diagnostics-spinner";
inline constexpr const char* kAboutEnvironment = "settings-about-environment";
inline constexpr const char* kAboutVersion = "settings-about-version";
inline constexpr const char* kAboutBuild = "settings-about-build";
}  // namespace settings_ids

// The settings: the signed-in user, the selected organization, the workspace (default tool
// and root), links to the web application, the language, the support report, the version
// check and the build. Shown as a section of the main window and as the stand-alone
// "/settings" screen. Rebuilds on every change of the session.
class SettingsContent : public Gtk::Box {
 public:
  struct Actions {
    // Required: signs out and leaves the screen.
    std::function<void()> signOut;
    // The main window's organization switcher; without it the content opens its own and
    // selects the organization itself.
    std::function<void()> showOrganizationSwitcher;
    // The main window's full reload of the snapshot, run after the root changed.
    std::function<void()> restartSnapshot;
  };

  // What the content works with; `fromRegistry` takes the process's services.
  struct Services {
    std::shared_ptr<session::AuthSessionService> session;
    std::shared_ptr<workspace::DeveloperWorkspaceService> workspace;
    std::shared_ptr<updates::AppVersionCheckService> versionCheck;
    std::shared_ptr<app::UrlLauncher> urlLauncher;
    std::shared_ptr<app::NativePlatformShell> shell;
    std::shared_ptr<DirectoryPicker> directoryPicker;
    // Loads the avatar and organization logos.
    std::shared_ptr<runtime::HttpClient> http;
    // Where support reports go (the install reports' folder).
    std::string supportDirectory;

    static Services fromRegistry();
  };

  SettingsContent(Actions actions, Services services);
  explicit SettingsContent(Actions actions);
  SettingsContent(const SettingsContent&) = delete;
  SettingsContent& operator=(const SettingsContent&) = delete;
  ~SettingsContent() override;

  // Loads the installed launch tools again (tool statuses changed, e.g. an editor was
  // installed). The main window calls it whenever its snapshot's tools change.
  void reloadLaunchTools();

  // ---- State, as the screen shows it ----
  bool loadingTools() const { return loadingTools_; }
  bool workspaceRootBusy() const { return workspaceRootBusy_; }
  bool checkingForUpdates() const { return checkingForUpdates_; }
  bool writingDiagnostics() const { return writingDiagnostics_; }
  const std::string& workspaceRoot() const { return workspaceRoot_; }
  const std::string& defaultToolKey() const { return defaultToolKey_; }
  const std::vector<workspace::ProjectLaunchToolOption>& installedTools() const { return installedTools_; }
  // The path of the last support report written.
  const std::string& lastDiagnosticsReport() const { return lastDiagnosticsReport_; }
  // How many times the content has been built (rebuilds are coalesced per loop turn).
  int buildCount() const { return buildCount_; }

  // ---- Actions of the rows (what their taps and menu entries run) ----
  void checkForUpdates();
  void editWorkspaceRoot();
  void openWorkspaceRoot();
  void copyWorkspaceRoot();
  void selectDefaultTool();
  void editUser();
  void openWebPanel();
  void openWiki();
  void switchOrganization();
  void writeDiagnostics();

 private:
  using Alive = std::shared_ptr<bool>;

  void scheduleRebuild();
  void rebuild();
  Gtk::Widget* buildUserBlock();
  Gtk::Widget* buildOrganizationBlock();
  Gtk::Widget* buildWorkspaceBlock();
  Gtk::Widget* buildLinksBlock();
  Gtk::Widget* buildApplicationBlock();
  Gtk::Widget* buildAboutBlock();
  void spawn(runtime::Task<void> task);
  void showNotice(const std::string& message) const;
  void storeToolList(std::vector<workspace::ProjectLaunchToolOption> tools);

  static runtime::Task<void> loadWorkspaceSettings(SettingsContent* self, Alive alive, bool reconcile);
  static runtime::Task<void> runCheckForUpdates(SettingsContent* self, Alive alive);
  static runtime::Task<void> runEditWorkspaceRoot(SettingsContent* self, Alive alive);
  static runtime::Task<void> runOpenWorkspaceRoot(SettingsContent* self, Alive alive);
  static runtime::Task<void> runSelectDefaultTool(SettingsContent* self, Alive alive);
  static runtime::Task<void> runEditUser(SettingsContent* self, Alive alive);
  static runtime::Task<void> runOpenUrl(SettingsContent* self, Alive alive, std::string url, std::string failure);
  static runtime::Task<void> runSwitchOrganization(SettingsContent* self, Alive alive);
  static runtime::Task<void> runWriteDiagnostics(SettingsContent* self, Alive alive);

  const l10n::AppLocalizations& texts_;
  Actions actions_;
  Services services_;

  bool initialized_ = false;
  bool loadingTools_ = true;
  bool workspaceRootBusy_ = false;
  bool checkingForUpdates_ = false;
  bool writingDiagnostics_ = false;
  bool switchingOrganization_ = false;
  bool pickingRoot_ = false;
  bool choosingTool_ = false;
  std::string workspaceRoot_;
  std::string defaultToolKey_ = "cursor";
  std::vector<workspace::ProjectLaunchToolOption> installedTools_;
  // Each load of the tools takes a number; only the newest one's result is kept.
  unsigned toolLoadGeneration_ = 0;
  std::string lastDiagnosticsReport_;
  int buildCount_ = 0;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  sigc::connection sessionChanged_;
  sigc::connection queueFinished_;
  sigc::connection rebuildIdle_;
  Alive alive_ = std::make_shared<bool>(true);
  // Last member: the tasks' cancellation fires before anything else goes.
  runtime::TaskScope tasks_;
};

}  // namespace lumora::ui
