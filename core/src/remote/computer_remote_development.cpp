/*
 * Switches remote development on or off for this computer by combining two steps: starting or
 * stopping the agent, and reporting the new state to the platform. The order differs by direction:
 * switching on starts the agent before the report, switching off reports before the agent stops.
 * Both go through tellPlatform, which turns a failed report into text, whereas the sign-out path
 * logs the failure and carries on.
 */
#include "remote/computer_remote_development.h"

#include <exception>
#include <utility>

#include "app/workspace_context_service.h"
#include "remote/remote_development_config.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"

namespace lumora::remote {

runtime::Task<std::optional<DeveloperComputerRegistration>> reportComputerRemoteDevelopment(
    DeveloperComputerService& computers, const RemoteDevelopmentConfigService& settings, bool enabled) {
  if (settings.networkAccess() != RemoteDevelopmentNetworkAccess::cloud) co_return std::nullopt;
  auto stored = co_await computers.loadRegistration();
  if (!stored) co_return std::nullopt;
  // Left empty on purpose of the callee's fallback: markRemoteDevEnabled then uses the
  // organization selected in the session.
  std::optional<std::string> selectedOrganization;
  auto registration = std::move(*stored);
  co_return co_await computers.markRemoteDevEnabled(enabled, std::move(selectedOrganization), std::move(registration));
}

namespace {

runtime::Task<std::optional<std::string>> tellPlatform(DeveloperComputerService* computers,
                                                       std::shared_ptr<RemoteDevelopmentConfigService> settings,
                                                       bool enabled) {
  // Having nobody to report to gives the same empty result as a successful report, so callers see
  // no error.
  if (computers == nullptr || !settings) co_return std::nullopt;
  try {
    co_await reportComputerRemoteDevelopment(*computers, *settings, enabled);
  } catch (...) {
    runtime::AppLogger::error("[RemoteDevelopment] reporting the switch failed", std::current_exception());
    co_return formatRemoteDevBackendError(std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace

runtime::Task<std::optional<std::string>> switchComputerRemoteDevelopmentOn(
    std::shared_ptr<WorkspaceAgentService> agent, DeveloperComputerService* computers,
    std::shared_ptr<RemoteDevelopmentConfigService> settings, workspace::DeveloperWorkspaceSnapshot snapshot) {
  // An exception from the start leaves here before the report, so the platform is not told "on"
  // for an agent that failed to start.
  co_await agent->startLocalRemoteDevelopment(std::move(snapshot));
  co_return co_await tellPlatform(computers, std::move(settings), true);
}

runtime::Task<std::optional<std::string>> switchComputerRemoteDevelopmentOff(
    std::shared_ptr<WorkspaceAgentService> agent, DeveloperComputerService* computers,
    std::shared_ptr<RemoteDevelopmentConfigService> settings) {
  // The failure text is held until the agent has stopped; returning it at once would leave the
  // agent serving.
  auto failure = co_await tellPlatform(computers, std::move(settings), false);
  co_await agent->stopLocalRemoteDevelopment();
  co_return failure;
}

runtime::Task<void> switchOffRemoteDevelopmentBeforeSignOut(SignOutSwitchServices services, bool sessionUsable) {
  // An agent that is enabled but not running still has to be switched off, so only one that is
  // neither ends the work here.
  if (!services.agent || (!services.agent->isRunning() && !services.agent->isEnabled())) co_return;
  if (services.context) {
    const auto context = co_await services.context->load();
    if (context.isWorkspace()) co_return;
  }
  runtime::AppLogger::info("[RemoteDevelopment] switching off before the sign-out");
  if (services.computers != nullptr && services.settings) {
    try {
      // The full report updates the computer through the session. Without a usable session only
      // the heartbeat is sent, which identifies itself with the registration's agentToken, and
      // only in cloud mode with a stored registration.
      if (sessionUsable) {
        co_await reportComputerRemoteDevelopment(*services.computers, *services.settings, false);
      } else if (services.settings->networkAccess() == RemoteDevelopmentNetworkAccess::cloud) {
        // The session cannot say it any more; the computer's own token still can.
        if (auto registration = co_await services.computers->loadRegistration()) {
          co_await services.computers->reportHeartbeat(std::move(*registration), false);
        }
      }
    } catch (...) {
      runtime::AppLogger::error("[RemoteDevelopment] reporting the switch-off before the sign-out failed",
                                std::current_exception());
    }
  }
  // Stands outside the try block so that the agent stops after a failed report too.
  co_await services.agent->stopLocalRemoteDevelopment();
}

runtime::Task<void> switchOffRemoteDevelopmentBeforeSignOut(std::weak_ptr<WorkspaceAgentService> agent,
                                                            SignOutSwitchServices others, bool sessionUsable) {
  // The strong hold taken here lasts for the whole switch-off, so the agent cannot be destroyed
  // between its steps.
  others.agent = agent.lock();
  if (!others.agent) co_return;
  co_await switchOffRemoteDevelopmentBeforeSignOut(std::move(others), sessionUsable);
}

}  // namespace lumora::remote
