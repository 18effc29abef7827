#pragma once

#include <sigc++/sigc++.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "runtime/task.h"
#include "tools/developer_tool_status.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::app {
class WorkspaceContextService;
}
namespace lumora::session {
class AuthSessionService;
}
namespace lumora::remote {
class CodeServerControllerService;
class RemoteDevelopmentTunnelService;
class WorkspaceAgentService;
}  // namespace lumora::remote

namespace lumora::ui::remote_dev {

// The services the section works with. The app takes the registry's; tests register their
// own instances there, or fill this by hand.
struct RemoteDevelopmentServices {
  std::shared_ptr<remote::WorkspaceAgentService> agent;
  std::shared_ptr<remote::CodeServerControllerService> controller;
  std::shared_ptr<remote::RemoteDevelopmentConfigService> settings;
  // Null: no health figures (the agent still drives whatever tunnel it has).
  std::shared_ptr<remote::RemoteDevelopmentTunnelService> tunnel;
  // Asked only when a cloud switch needs it: the service is built on first use.
  std::function<remote::DeveloperComputerService*()> computers;
  // Null: the local runtime mode.
  std::shared_ptr<app::WorkspaceContextService> context;
  std::shared_ptr<session::AuthSessionService> auth;
  // This computer's name for its registration; empty: the host name.
  std::function<std::string()> hostName;

  static RemoteDevelopmentServices fromRegistry();
};

// What a running operation asks of the screen that shows it. Held weakly: with the section
// gone, the operation still finishes and its questions are dropped.
class RemoteDevelopmentPresenter {
 public:
  virtual ~RemoteDevelopmentPresenter() = default;
  virtual void showOrganizationRequired() = 0;
  virtual void showMissingPrerequisites(std::vector<tools::DeveloperToolStatus> missing) = 0;
  virtual void showMissingProjectTools(workspace::WorkspaceProject project,
                                       std::vector<tools::DeveloperToolStatus> missing) = 0;
  virtual void showMessage(std::string message) = 0;
  // The window's snapshot again, tools only and quietly.
  virtual void refreshSnapshot() = 0;
};

// Switching remote development on and off, and starting and stopping project code-servers,
// without any widget. One instance per agent lives as long as a section shows it or one of
// its operations runs, so a section built anew while an operation runs sees it busy.
class RemoteDevelopmentSwitch : public std::enable_shared_from_this<RemoteDevelopmentSwitch> {
 public:
  // The instance for these services' agent: the one in use, or a new one.
  static std::shared_ptr<RemoteDevelopmentSwitch> forServices(const RemoteDevelopmentServices& services);

  explicit RemoteDevelopmentSwitch(RemoteDevelopmentServices services);
  RemoteDevelopmentSwitch(const RemoteDevelopmentSwitch&) = delete;
  RemoteDevelopmentSwitch& operator=(const RemoteDevelopmentSwitch&) = delete;

  const RemoteDevelopmentServices& services() const { return services_; }
  void setPresenter(std::weak_ptr<RemoteDevelopmentPresenter> presenter) { presenter_ = std::move(presenter); }

  // Fires whenever busy, the target, the cancel request or a project's busy state changes.
  sigc::signal<void()>& signalChanged() { return changed_; }

  bool busy() const { return busy_; }
  // The running operation's target (true: switching on); meaningless while not busy.
  bool pendingEnable() const { return pendingEnable_; }
  // Cancel was asked for the running operation (its dialog is gone; it stops at its next check).
  bool cancelRequested() const { return token_ && token_->cancelled; }
  bool projectBusy(const std::string& projectId) const { return busyProjects_.count(projectId) != 0; }

  // Each is ignored while an operation runs.
  void switchOn(workspace::DeveloperWorkspaceSnapshot snapshot);
  void switchOff();
  void cancel();

  // Ignored while the project's start or stop runs, so a second click never races the first.
  void startProject(workspace::DeveloperWorkspaceSnapshot snapshot, workspace::WorkspaceProject project);
  void stopProject(workspace::WorkspaceProject project);

  // Stores the access and lets a stopped agent rebind; ignored unless everything is off.
  void changeNetworkAccess(remote::RemoteDevelopmentNetworkAccess access,
                           std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot);

  // Completes when no operation or project start/stop of any switch runs (tests, shutdown).
  static runtime::Task<void> joinAll();

 private:
  struct CancelToken {
    bool cancelled = false;
  };

  static runtime::Task<void> runSwitchOn(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                         std::shared_ptr<CancelToken> token,
                                         workspace::DeveloperWorkspaceSnapshot snapshot);
  static runtime::Task<void> runSwitchOff(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                          std::shared_ptr<CancelToken> token);
  static runtime::Task<void> undoSwitchOn(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                          std::optional<std::string> organizationId,
                                          std::optional<remote::DeveloperComputerRegistration> reportedOn);
  static runtime::Task<void> runProjectStart(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                             workspace::DeveloperWorkspaceSnapshot snapshot,
                                             workspace::WorkspaceProject project);
  static runtime::Task<void> runProjectStop(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                            workspace::WorkspaceProject project);
  static runtime::Task<void> runNetworkChange(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                              remote::RemoteDevelopmentNetworkAccess access,
                                              std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot);
  runtime::Task<bool> workspaceMode();

  void begin(bool enable, std::shared_ptr<CancelToken> token);
  void finish();
  void setProjectBusy(const std::string& projectId, bool busy);
  std::shared_ptr<RemoteDevelopmentPresenter> presenter() const { return presenter_.lock(); }
  remote::DeveloperComputerService* computers() const;

  RemoteDevelopmentServices services_;
  std::weak_ptr<RemoteDevelopmentPresenter> presenter_;
  sigc::signal<void()> changed_;
  bool busy_ = false;
  bool pendingEnable_ = false;
  bool networkChangeRunning_ = false;
  std::shared_ptr<CancelToken> token_;
  std::set<std::string> busyProjects_;
};

// The fixed texts of failed switches and starts (service texts, German like theirs).
inline constexpr const char* kSwitchFailedPrefix = "Remote-Entwicklung konnte nicht geändert werden: ";
inline constexpr const char* kCodeServerStartFailedPrefix = "Code-Server konnte nicht gestartet werden: ";

}  // namespace lumora::ui::remote_dev
