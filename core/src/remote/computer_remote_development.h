#pragma once

#include <memory>
#include <optional>
#include <string>

#include "remote/developer_computer_service.h"
#include "runtime/task.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::app {
class WorkspaceContextService;
}

namespace lumora::remote {

class RemoteDevelopmentConfigService;
class WorkspaceAgentService;

// Tells the platform that remote development is on or off for this computer (and starts or
// stops the computer heartbeat) when it is served through the platform, that is in cloud
// mode with a stored registration. Nothing otherwise. Returns the registration reported
// (a forgotten computer is registered again); backend failures reach the caller.
runtime::Task<std::optional<DeveloperComputerRegistration>> reportComputerRemoteDevelopment(
    DeveloperComputerService& computers, const RemoteDevelopmentConfigService& settings, bool enabled);

// Switching remote development where no screen does it (the headless agent). On: the agent
// serves, then the platform is told (which starts the heartbeat). Off: the platform is told
// first, while the session still works, then agent, tunnel and code-servers stop. A failed
// report comes back as a text for the user; the switch happens regardless.
runtime::Task<std::optional<std::string>> switchComputerRemoteDevelopmentOn(
    std::shared_ptr<WorkspaceAgentService> agent, DeveloperComputerService* computers,
    std::shared_ptr<RemoteDevelopmentConfigService> settings, workspace::DeveloperWorkspaceSnapshot snapshot);
runtime::Task<std::optional<std::string>> switchComputerRemoteDevelopmentOff(
    std::shared_ptr<WorkspaceAgentService> agent, DeveloperComputerService* computers,
    std::shared_ptr<RemoteDevelopmentConfigService> settings);

// What switching remote development off before a sign-out works with.
struct SignOutSwitchServices {
  std::shared_ptr<WorkspaceAgentService> agent;
  std::shared_ptr<RemoteDevelopmentConfigService> settings;
  // Null: no computer registration to report to.
  DeveloperComputerService* computers = nullptr;
  // Null: the local runtime mode.
  std::shared_ptr<app::WorkspaceContextService> context;
};

// Before a session ends on a developer's own computer, remote development goes off: the
// platform is told while the session still works (with only the heartbeat when it does
// not), then the agent, its tunnel and the code-servers stop, so the computer no longer
// offers the signed-out person's projects. A hosted workspace keeps its agent. Report
// failures are logged and never stop the switch-off.
runtime::Task<void> switchOffRemoteDevelopmentBeforeSignOut(SignOutSwitchServices services, bool sessionUsable);

// The same for a step the session keeps: the agent is held weakly, as the agent holds the
// session and a strong hold would keep both alive for ever. A gone agent has nothing to stop.
runtime::Task<void> switchOffRemoteDevelopmentBeforeSignOut(std::weak_ptr<WorkspaceAgentService> agent,
                                                            SignOutSwitchServices others, bool sessionUsable);

}  // namespace lumora::remote
