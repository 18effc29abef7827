#pragma once

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "runtime/task_scope.h"
#include "tools/developer_tool_status.h"
#include "ui/dev_setup/dev_setup_context.h"
#include "ui/remote_dev/remote_development_dialogs.h"
#include "ui/remote_dev/remote_development_switch.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::workspace {
class WorkspaceSnapshotNotifier;
}

namespace lumora::ui {

class MainScaffold;

// The remote-development section as the main window hosts it, over the registry's services.
Gtk::Widget* buildRemoteDevelopmentSection(MainScaffold& window);

namespace remote_dev {

namespace section_ids {
inline constexpr const char* kSection = "local-remote-dev";
inline constexpr const char* kLoading = "local-remote-dev-snapshot-loading";
inline constexpr const char* kEmpty = "local-remote-dev-empty";
inline constexpr const char* kCreateProject = "local-remote-dev-create-project";
inline constexpr const char* kDisabledCard = "local-remote-dev-disabled";
// The switch: "Start remote development" while off, "Disable" while on.
inline constexpr const char* kActivate = "local-remote-dev-activate";
inline constexpr const char* kNetworkSelector = "local-remote-dev-network";
inline constexpr const char* kNetworkLocalhost = "local-remote-dev-network-localhost";
inline constexpr const char* kNetworkAllInterfaces = "local-remote-dev-network-all-interfaces";
inline constexpr const char* kNetworkCloud = "local-remote-dev-network-cloud";
inline constexpr const char* kNetworkLock = "local-remote-dev-network-lock";
inline constexpr const char* kNetworkLockedHint = "local-remote-dev-network-locked-hint";
inline constexpr const char* kControlCard = "local-remote-dev-control";
inline constexpr const char* kStatusTitle = "local-remote-dev-status-title";
inline constexpr const char* kStatusSubtitle = "local-remote-dev-status-subtitle";
inline constexpr const char* kOpenOverview = "local-remote-dev-open-overview";
inline constexpr const char* kTunnelHealth = "local-remote-dev-tunnel-health";
inline constexpr const char* kTunnelConnectedSince = "local-remote-dev-tunnel-connected-since";
inline constexpr const char* kTunnelReconnects = "local-remote-dev-tunnel-reconnects";
inline constexpr const char* kTunnelLastClose = "local-remote-dev-tunnel-last-close";
inline constexpr const char* kTunnelRoundTrip = "local-remote-dev-tunnel-round-trip";
inline constexpr const char* kAccessLink = "local-remote-dev-access-link";
inline constexpr const char* kCopyLink = "local-remote-dev-copy-link";
inline constexpr const char* kProjectGrid = "local-remote-dev-projects";
// A project card: this prefix and the project id; its parts append "-start", "-stop",
// "-clone", "-open", "-not-cloned" and "-busy".
inline constexpr const char* kProjectPrefix = "local-remote-dev-project-";
}  // namespace section_ids

// What the section asks of its host window. Empty entries fall back as noted.
struct RemoteDevelopmentActions {
  // Opens a page, telling the user when nothing could open it. Empty: nothing opens.
  std::function<void(const std::string& url, const std::string& label)> openUrl;
  // A short notice at the bottom of the window.
  std::function<void(const std::string& message)> notify;
  // The window's snapshot again, tools only and quietly.
  std::function<void()> refreshSnapshot;
  // The projects section's clone flow for one project. Empty: Clone cannot be clicked.
  std::function<void(const workspace::WorkspaceProject& project)> cloneProject;
  // Project creation on the platform. Empty: its page opens through `openUrl`.
  std::function<void()> createProject;
  // The window's missing-tools dialogs. Empty: the section's own, which lead to `openDevSetup`.
  std::function<void(const workspace::WorkspaceProject& project, std::vector<tools::DeveloperToolStatus> missing)>
      showMissingProjectTools;
  std::function<void(std::vector<tools::DeveloperToolStatus> missing)> showMissingPrerequisites;
  // Opens the overview page (the URL carries the local-network key where one is needed).
  // Empty: the section's own way (a platform browser session in the cloud).
  std::function<void(const std::string& url, const std::string& label)> openOverview;
  // The developer setup section, filtered to a project when one is given.
  std::function<void(std::optional<std::string> projectId)> openDevSetup;
};

// The actions of the main window: its notices, browser pages, snapshot and sections.
RemoteDevelopmentActions windowActions(MainScaffold& window);

// Switch remote development on and off, choose how the computer is reached, watch the
// connection, and start, stop, open or clone each project's code-server. Follows the
// snapshot holder, the code-server controller, the settings, the tunnel and the switch.
class RemoteDevelopmentSection : public Gtk::Box {
 public:
  RemoteDevelopmentSection(RemoteDevelopmentServices services, RemoteDevelopmentActions actions,
                           workspace::WorkspaceSnapshotNotifier* notifier,
                           const l10n::AppLocalizations* texts = nullptr);
  ~RemoteDevelopmentSection() override;

  // For hosts without a snapshot holder (the holder's snapshot wins when there is one).
  void setSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot);

  RemoteDevelopmentSwitch& operations() { return *switch_; }
  // The grid's columns and whether the control card's buttons sit under the status, as
  // laid out last.
  int columns() const { return columns_; }
  bool buttonsStacked() const { return stacked_; }

 private:
  class Presenter;

  const std::optional<workspace::DeveloperWorkspaceSnapshot>& snapshot() const;
  void scheduleRebuild();
  void rebuild();
  Gtk::Widget* buildEmptyView();
  Gtk::Widget* buildSwitchedOffView();
  Gtk::Widget* buildNetworkSelector();
  Gtk::Widget* buildControlCard();
  Gtk::Widget* buildTunnelHealth();
  Gtk::Widget* buildAccessLink();
  Gtk::Widget* buildProjectGrid();
  Gtk::Widget* buildProjectCard(const workspace::WorkspaceProject& project);
  void updateTunnelHealth();
  void onWidth(int width);
  void applyLayout();
  void syncLoadingDialog();
  void switchOn();
  void openOverview();
  void openOverviewUrl(const std::string& url, const std::string& label);
  void openProject(const workspace::WorkspaceProject& project, const std::string& url);
  void copyAccessLink();
  void loadAccessUrl();
  void showMissing(std::optional<workspace::WorkspaceProject> project, std::vector<tools::DeveloperToolStatus> missing);

  RemoteDevelopmentServices services_;
  RemoteDevelopmentActions actions_;
  workspace::WorkspaceSnapshotNotifier* notifier_;
  const l10n::AppLocalizations& texts_;
  std::shared_ptr<RemoteDevelopmentSwitch> switch_;
  std::shared_ptr<Presenter> presenter_;
  std::optional<workspace::DeveloperWorkspaceSnapshot> ownSnapshot_;
  bool workspaceMode_ = false;
  // The overview with the local-network key, once the agent has handed it out.
  std::optional<std::string> accessUrl_;
  bool accessUrlLoading_ = false;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 16};
  Gtk::FlowBox* grid_ = nullptr;
  Gtk::Box* controlRow_ = nullptr;
  Gtk::Box* controlButtons_ = nullptr;
  Gtk::Label* healthSince_ = nullptr;
  Gtk::Label* healthReconnects_ = nullptr;
  Gtk::Label* healthLastClose_ = nullptr;
  Gtk::Label* healthRoundTrip_ = nullptr;
  RemoteDevelopmentLoadingDialog* loading_ = nullptr;
  bool loadingForEnable_ = false;

  int width_ = 0;
  int columns_ = 1;
  bool stacked_ = true;

  std::vector<sigc::connection> connections_;
  sigc::connection pendingRebuild_;
  sigc::connection pendingLayout_;
  dev_setup::Alive alive_ = dev_setup::makeAlive();
  runtime::TaskScope scope_;
};

}  // namespace remote_dev
}  // namespace lumora::ui
