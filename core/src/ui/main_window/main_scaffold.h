#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtime/shared_task.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "tools/developer_tool_status.h"
#include "ui/dev_setup/dev_setup_context.h"
#include "ui/main_window/desktop_section.h"

namespace lumora::app {
class MainWindowPresenter;
class NativePlatformShell;
class TrayIconService;
class UrlLauncher;
}  // namespace lumora::app
namespace lumora::runtime {
class HttpClient;
}
namespace lumora::session {
class AuthSessionService;
class PlatformDeepLinkService;
struct PlatformOpenProjectDeepLink;
}  // namespace lumora::session
namespace lumora::tools {
class SupportDebugService;
class ToolInstallQueueService;
class ToolInstallTask;
}  // namespace lumora::tools
namespace lumora::workspace {
class DeveloperWorkspaceService;
class WorkspaceSnapshotNotifier;
}  // namespace lumora::workspace

namespace lumora::ui {

// Accessibility identifiers of the window's fixed parts.
namespace main_ids {
inline constexpr const char* kScaffold = "MainScaffold";
inline constexpr const char* kSidebar = "sidebar";
inline constexpr const char* kNoOrganization = "sidebar-no-org";
inline constexpr const char* kOrganizationName = "sidebar-organization-name";
inline constexpr const char* kSearch = "sidebar-search";
inline constexpr const char* kMoreSettings = "local-more-settings";
inline constexpr const char* kPageTitle = "shell-page-title";
inline constexpr const char* kHelp = "shell-help";
inline constexpr const char* kReloadBar = "shell-reload-bar";
inline constexpr const char* kLoadFailure = "workspace-load-failure";
inline constexpr const char* kLoadFailureReload = "workspace-load-failure-reload";
inline constexpr const char* kLoadFailureLogin = "workspace-load-failure-login";
inline constexpr const char* kLoadFailureError = "workspace-load-failure-error";
inline constexpr const char* kLoading = "workspace-loading";
inline constexpr const char* kBrowserPageConfirm = "local-browser-page-confirm";
}  // namespace main_ids

// The section the last main window showed in this process (projects at first).
DesktopSection rememberedDesktopSection();

struct MainScaffoldServices {
  std::shared_ptr<session::AuthSessionService> auth;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace;
  std::shared_ptr<tools::ToolInstallQueueService> queue;
  std::shared_ptr<app::UrlLauncher> urlLauncher;
  std::shared_ptr<tools::SupportDebugService> support;
  std::shared_ptr<app::NativePlatformShell> shell;
  // Loads organization logos.
  std::shared_ptr<runtime::HttpClient> http;
  // Open-project links and the tray's "show the window"; either may be absent.
  std::shared_ptr<session::PlatformDeepLinkService> deepLinks;
  std::shared_ptr<app::TrayIconService> tray;
  // Sees every snapshot the window applies (the workspace agent's view); may be empty.
  std::function<void(const workspace::DeveloperWorkspaceSnapshot&)> onSnapshotApplied;
  static MainScaffoldServices fromRegistry();
};

class MainScaffold;
struct SearchTarget;

// Builds a section's content for the window; the window owns (manages) what it returns.
using SectionBuilder = std::function<Gtk::Widget*(DesktopSection, MainScaffold&)>;

// The window the developer works in after signing in: sidebar, header and the selected
// section over the current workspace snapshot.
class MainScaffold : public Gtk::Box {
 public:
  static constexpr int kCompactBelowWidth = 880;
  static constexpr int kCompactSidebarWidth = 72;
  static constexpr int kFullSidebarWidth = 272;

  explicit MainScaffold(MainScaffoldServices services, SectionBuilder sections = {});
  ~MainScaffold() override;

  DesktopSection section() const { return section_; }
  bool compact() const { return compact_; }
  workspace::WorkspaceSnapshotNotifier& notifier() { return *notifier_; }
  std::optional<std::string> devSetupProjectFilter() const { return devSetupFilter_->value(); }
  const std::set<std::string>& expandedProjectIds() const { return expandedProjectIds_; }
  sigc::signal<void()>& signalExpandedProjectsChanged() { return expandedChanged_; }

  const MainScaffoldServices& services() const { return services_; }

  // What sections and dialogs call.
  void selectDesktopSection(DesktopSection section);
  void activateDevSetupTab(std::optional<std::string> projectId);
  // Unfolds the project's entries (none: only tells the listeners again).
  void expandProject(const std::optional<std::string>& projectId);
  void restartWorkspaceSnapshot(bool quiet = false, bool refreshToolsOnly = false, bool reuseTools = false);
  runtime::Task<void> logout();
  // Signs out and leaves for the sign-in screen; the window may be gone when it ends.
  void signOutFromSection();
  void openUrl(const std::string& url, const std::string& label);
  // Asks first (title, body; Cancel and Open), then opens the page.
  void openBrowserPage(const std::string& body, const std::string& label, const std::string& title,
                       const std::string& url);
  // Selects the organization in the session and brings the window's state after it.
  void selectOrganization(const std::string& organizationId);
  void showOrganizationSwitcher();
  void openSearch();
  // A short notice at the bottom of the window; with `open`, it offers an Open action.
  void showNotice(const std::string& message, std::function<void()> open = {});
  // What the developer setup screens get from this window.
  dev_setup::DevSetupServices devSetupServices();
  void openHelp();
  void openDocs();
  // Counts changes of `expandedProjectIds`.
  int expandedProjectsRevision() const { return expandedRevision_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  enum class Gate { restoring, signedOut, toolCheck, workspace };

  class Presenter;

  Gate currentGate() const;
  void setSection(DesktopSection section);
  void connectShortcuts();
  bool onKeyPress(GdkEventKey* event);
  void handlePendingOpenProject();
  void onInstallTaskFinished(const std::shared_ptr<tools::ToolInstallTask>& task);
  void onInstallUserAction(const std::shared_ptr<tools::ToolInstallTask>& task);
  // The whole organization change; false when the session could not switch.
  static runtime::Task<bool> changeOrganization(MainScaffold* self, std::weak_ptr<bool> alive, std::string id);
  static runtime::Task<void> runOrganizationSwitcher(MainScaffold* self, std::weak_ptr<bool> alive);
  static runtime::Task<void> runSearch(MainScaffold* self, std::weak_ptr<bool> alive);
  static runtime::Task<void> handleSearchTarget(MainScaffold* self, std::weak_ptr<bool> alive, SearchTarget target);
  static runtime::Task<void> handleOpenProject(MainScaffold* self, std::weak_ptr<bool> alive,
                                               session::PlatformOpenProjectDeepLink link);
  void onSessionChanged();
  void rebuildBody();
  Gtk::Widget* buildSidebar();
  Gtk::Widget* buildHeader();
  void refreshSidebar();
  void refreshHeader();
  void refreshContentPane();
  void showSectionContent();
  void setCompact(bool compact);

  MainScaffoldServices services_;
  SectionBuilder sections_;
  // Shared with the loads it starts, which may end after the window.
  std::shared_ptr<workspace::WorkspaceSnapshotNotifier> notifier_;
  DesktopSection section_;
  // The one developer setup filter; the section observes it.
  std::shared_ptr<dev_setup::ProjectFilter> devSetupFilter_ = std::make_shared<dev_setup::ProjectFilter>();
  std::set<std::string> expandedProjectIds_;
  sigc::signal<void()> expandedChanged_;
  int expandedRevision_ = 0;
  Gate gate_ = Gate::restoring;
  bool searchOpen_ = false;
  bool switcherOpen_ = false;
  bool dockerConfirmShowing_ = false;
  std::shared_ptr<Presenter> presenter_;
  bool compact_ = false;

  Gtk::Widget* body_ = nullptr;
  Gtk::Box* sidebar_ = nullptr;
  Gtk::Button* organizationButton_ = nullptr;
  Gtk::Label* organizationLabel_ = nullptr;
  std::vector<std::pair<DesktopSection, Gtk::Button*>> sectionButtons_;
  std::vector<Gtk::Label*> sidebarLabels_;
  Gtk::Label* pageTitle_ = nullptr;
  Gtk::ProgressBar* reloadBar_ = nullptr;
  Gtk::Box* pane_ = nullptr;
  Gtk::Widget* paneChild_ = nullptr;
  Gtk::Widget* sectionContent_ = nullptr;
  std::optional<DesktopSection> sectionShown_;

  std::vector<sigc::connection> connections_;
  sigc::connection pulse_;
  sigc::connection compactIdle_;
  sigc::connection keyPress_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The cv CLI and Git steps of the first-run check, started on its final statuses.
  runtime::SharedTask<std::vector<tools::DeveloperToolStatus>> toolCheckSteps_;
  runtime::TaskScope scope_;
};

// The sections the application shows.
Gtk::Widget* defaultSection(DesktopSection section, MainScaffold& window);

// The "/home" route's screen on the shell background.
Gtk::Widget* buildMainScaffold();

}  // namespace lumora::ui
