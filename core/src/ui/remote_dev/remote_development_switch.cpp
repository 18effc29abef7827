/*
 * Switches remote development on and off, starts and stops project code-servers and changes the
 * network access, in coroutines that outlive the widget which asked. A public call decides on the
 * spot whether it may run, marks the matching busy state and spawns a static coroutine that
 * co-owns the switch through a shared_ptr. The coroutine catches what the services throw, reports
 * through the presenter if one is still there, and clears the busy state it was started under. On
 * and off share one busy flag and one cancel token, while projects have a set of busy ids and the
 * network change a flag of its own.
 */
#include "ui/remote_dev/remote_development_switch.h"

#include <glibmm/miscutils.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "app/service_registry.h"
#include "app/workspace_context_service.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"
#include "runtime/task_scope.h"
#include "session/auth_session_service.h"
#include "ui/remote_dev/remote_development_rules.h"

namespace lumora::ui::remote_dev {

namespace {

using remote::RemoteDevelopmentNetworkAccess;

// Operations outlive the section that started them (a switch-off must finish even when the
// user moves to another section), so they run in a scope of the program's lifetime.
runtime::TaskScope& operations() {
  // Allocated once and never deleted, so no static destructor tears the scope down at exit while
  // an operation is still suspended in it.
  static auto* scope = new runtime::TaskScope();
  return *scope;
}

// Weak on purpose: remembering the instance must not keep it alive. Once the last section and
// operation let go, lock() in forServices() comes back empty and a new switch is made.
std::weak_ptr<RemoteDevelopmentSwitch>& current() {
  static std::weak_ptr<RemoteDevelopmentSwitch> instance;
  return instance;
}

// A blank id counts as no selection: "" and " \t" both give nullopt. An id with other characters
// is returned as it stands, surrounding blanks included.
std::optional<std::string> selectedOrganization(const RemoteDevelopmentServices& services) {
  if (!services.auth) return std::nullopt;
  const auto& id = services.auth->selectedOrganizationId();
  if (!id || id->find_first_not_of(" \t\n") == std::string::npos) return std::nullopt;
  return id;
}

}  // namespace

// Agent, controller, settings and auth are fetched without asking whether they are registered. The
// others stay null when they are not, which the switch takes as "feature absent". hostName is left
// empty, so runSwitchOn() falls back to the system's host name.
RemoteDevelopmentServices RemoteDevelopmentServices::fromRegistry() {
  auto& registry = app::di();
  RemoteDevelopmentServices services;
  services.agent = registry.shared<remote::WorkspaceAgentService>();
  services.controller = registry.shared<remote::CodeServerControllerService>();
  services.settings = registry.shared<remote::RemoteDevelopmentConfigService>();
  if (registry.isRegistered<remote::RemoteDevelopmentTunnelService>()) {
    services.tunnel = registry.shared<remote::RemoteDevelopmentTunnelService>();
  }
  if (registry.isRegistered<remote::DeveloperComputerService>()) {
    // Looks the service up at the moment of the call, not now. The pointer is a plain view;
    // callers must not delete it.
    services.computers = []() -> remote::DeveloperComputerService* {
      return &app::di().get<remote::DeveloperComputerService>();
    };
  }
  if (registry.isRegistered<app::WorkspaceContextService>()) {
    services.context = registry.shared<app::WorkspaceContextService>();
  }
  services.auth = registry.shared<session::AuthSessionService>();
  return services;
}

std::shared_ptr<RemoteDevelopmentSwitch> RemoteDevelopmentSwitch::forServices(
    const RemoteDevelopmentServices& services) {
  // The agent's address alone decides whether the remembered switch fits. On a match the other
  // services passed in are ignored and the existing switch keeps its own. A different agent
  // replaces the remembered switch, which lives on only while someone still holds it.
  if (auto existing = current().lock(); existing && existing->services_.agent == services.agent) return existing;
  auto created = std::make_shared<RemoteDevelopmentSwitch>(services);
  current() = created;
  return created;
}

// Instances have to be owned by a shared_ptr, as forServices() makes them: the operations call
// shared_from_this(), which throws on an object without such an owner.
RemoteDevelopmentSwitch::RemoteDevelopmentSwitch(RemoteDevelopmentServices services)
    : services_(std::move(services)) {}

runtime::Task<void> RemoteDevelopmentSwitch::joinAll() { return operations().join(); }

remote::DeveloperComputerService* RemoteDevelopmentSwitch::computers() const {
  return services_.computers ? services_.computers() : nullptr;
}

// Loads the context anew for every operation. A true result overrides the cloud setting in both
// runSwitchOn() and runSwitchOff(). This coroutine uses `this`, so the caller has to hold the
// switch across the await, as those two do through `self`.
runtime::Task<bool> RemoteDevelopmentSwitch::workspaceMode() {
  if (!services_.context) co_return false;
  const auto context = co_await services_.context->load();
  co_return context.isWorkspace();
}

// All three fields are set before the signal goes out, so a handler that reads busy(),
// pendingEnable() or cancelRequested() sees one consistent state. It has to come before the spawn,
// because the coroutine ends in finish(), which takes the same fields back.
void RemoteDevelopmentSwitch::begin(bool enable, std::shared_ptr<CancelToken> token) {
  busy_ = true;
  pendingEnable_ = enable;
  token_ = std::move(token);
  changed_.emit();
}

// Drops only the switch's hold on the token; the coroutine has its own. From here
// cancelRequested() is false again and the next operation starts with a new token.
void RemoteDevelopmentSwitch::finish() {
  busy_ = false;
  pendingEnable_ = false;
  token_.reset();
  changed_.emit();
}

// Raises the flag and nothing more: the running coroutine reads it at its next check, and no await
// is interrupted. Without a running operation, or on a second request, nothing happens and no
// signal is sent.
void RemoteDevelopmentSwitch::cancel() {
  if (!busy_ || !token_ || token_->cancelled) return;
  token_->cancelled = true;
  changed_.emit();
}

void RemoteDevelopmentSwitch::switchOn(workspace::DeveloperWorkspaceSnapshot snapshot) {
  if (busy_) return;
  auto token = std::make_shared<CancelToken>();
  // The token is copied here and moved into the coroutine below, so cancel() and the coroutine's
  // checks look at the same flag.
  begin(true, token);
  operations().spawn(runSwitchOn(shared_from_this(), std::move(token), std::move(snapshot)));
}

void RemoteDevelopmentSwitch::switchOff() {
  if (busy_) return;
  auto token = std::make_shared<CancelToken>();
  begin(false, token);
  operations().spawn(runSwitchOff(shared_from_this(), std::move(token)));
}

// Works through prerequisites, cloud registration, agent start and the report to the platform, in
// that order. `stop` ends the sequence early without an error, while an exception lands in
// `failure`. `started` and `reportedOn` record what has been done so far, which tells the code
// after the try what to undo.
runtime::Task<void> RemoteDevelopmentSwitch::runSwitchOn(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                                         std::shared_ptr<CancelToken> token,
                                                         workspace::DeveloperWorkspaceSnapshot snapshot) {
  const auto& services = self->services_;
  bool started = false;
  bool stop = false;
  std::optional<std::string> organization;
  std::optional<remote::DeveloperComputerRegistration> reportedOn;
  // Kept for later because C++ forbids co_await inside a catch handler, and the undo has to await.
  std::exception_ptr failure;
  try {
    const bool inWorkspace = co_await self->workspaceMode();
    // The cloud setting counts only outside a workspace. With access set to cloud but inWorkspace
    // true, `cloud` is false, so neither an organization nor a registration is asked for.
    const bool cloud = services.settings->networkAccess() == RemoteDevelopmentNetworkAccess::cloud && !inWorkspace;

    const auto missing = missingPrerequisites(snapshot, services.controller->resolveExecutable().has_value());
    // Looked at before the prerequisites, so that a cancelled switch-on brings up no dialog.
    if (token->cancelled) {
      stop = true;
    } else if (!missing.empty()) {
      if (auto presenter = self->presenter()) presenter->showMissingPrerequisites(missing);
      stop = true;
    }

    if (!stop && cloud) {
      // Remembered for the whole operation: the report and the undo name this organization even if
      // the user selects another one meanwhile.
      organization = selectedOrganization(services);
      auto* computers = self->computers();
      if (!organization) {
        if (auto presenter = self->presenter()) presenter->showOrganizationRequired();
        stop = true;
      } else if (computers == nullptr) {
        // Goes to the outer catch and is shown with the general failure prefix, unlike a failed
        // registration below, whose text is shown by itself.
        throw std::runtime_error("Keine Registrierung für diesen Computer verfügbar.");
      } else {
        std::optional<remote::DeveloperComputerRegistration> registration;
        std::string registrationError;
        // A failed registration is caught here so that it ends as a message and `stop`, not as
        // `failure`. With nothing started yet, the undo is then skipped.
        try {
          std::string name = services.hostName ? services.hostName() : std::string(Glib::get_host_name());
          std::string organizationId = *organization;
          registration = co_await computers->ensureRegistered(std::move(name), std::move(organizationId));
        } catch (...) {
          registrationError = remote::formatRemoteDevBackendError(std::current_exception());
        }
        if (!registration) {
          if (auto presenter = self->presenter()) presenter->showMessage(registrationError);
          stop = true;
        } else {
          std::string hostname = registration->publicHostname;
          // The host name and overview address are stored before the agent starts. undoSwitchOn()
          // leaves them in place, so they stay after a cancelled switch-on.
          co_await services.settings->setCloudPublicHostname(std::move(hostname));
          std::string overview = registration->overviewUrl;
          co_await services.settings->setCloudOverviewUrl(std::move(overview));
          if (token->cancelled) stop = true;
        }
      }
    }

    if (!stop) {
      auto forAgent = snapshot;
      co_await services.agent->startLocalRemoteDevelopment(std::move(forAgent));
      // Set only once the start has returned. A start that throws leaves it false, which is why
      // the undo condition below also asks the agent itself.
      started = true;
      if (token->cancelled) stop = true;
    }

    if (!stop && cloud) {
      auto* computers = self->computers();
      std::optional<remote::DeveloperComputerRegistration> stored;
      if (computers != nullptr) stored = co_await computers->loadRegistration();
      // Without a stored registration there is nothing to report on, and the switch-on still
      // counts as done.
      if (stored) {
        auto organizationId = organization;
        auto registration = *stored;
        // Filled only when the report went through. If the call throws, it stays empty and the
        // undo sends no "off".
        reportedOn = co_await computers->markRemoteDevEnabled(true, std::move(organizationId), std::move(registration));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // A cancelled or failed switch-on leaves nothing running, and the platform told "off"
  // again if it had heard "on".
  const bool cancelled = token->cancelled;
  // The flag was read once just above, so a cancel that arrives during the undo changes nothing
  // further down.
  if (cancelled || failure) {
    if (started || services.agent->isRunning()) {
      auto organizationId = organization;
      auto reported = reportedOn;
      co_await undoSwitchOn(self, std::move(organizationId), std::move(reported));
    }
  }
  // Logged in either case, but shown only when the user did not cancel.
  if (failure) {
    runtime::AppLogger::error("[RemoteDevelopment] switching on failed", failure);
    if (!cancelled) {
      if (auto presenter = self->presenter()) {
        presenter->showMessage(kSwitchFailedPrefix + remote::formatRemoteDevBackendError(failure));
      }
    }
  }
  if (!cancelled) {
    if (auto presenter = self->presenter()) presenter->refreshSnapshot();
  }
  // Last on purpose: busy holds until the undo is through, so a new switch cannot start while the
  // agent is still being stopped.
  self->finish();
}

// Takes back the platform report first and then stops the agent. Each step has its own try, so a
// failed report still lets the agent be stopped, and neither failure keeps runSwitchOn() from
// reaching finish().
runtime::Task<void> RemoteDevelopmentSwitch::undoSwitchOn(
    std::shared_ptr<RemoteDevelopmentSwitch> self, std::optional<std::string> organizationId,
    std::optional<remote::DeveloperComputerRegistration> reportedOn) {
  if (reportedOn) {
    try {
      auto* computers = self->computers();
      auto registration = *reportedOn;
      if (computers != nullptr) {
        co_await computers->markRemoteDevEnabled(false, std::move(organizationId), std::move(registration));
      }
    } catch (...) {
      runtime::AppLogger::error("[RemoteDevelopment] reporting the undone switch-on failed",
                                std::current_exception());
    }
  }
  try {
    co_await self->services_.agent->stopLocalRemoteDevelopment();
  } catch (...) {
    runtime::AppLogger::error("[RemoteDevelopment] undoing the switch-on failed", std::current_exception());
  }
}

// Tells the platform "off" where the cloud is in use, then stops the agent. Cancelling works only
// up to the check after the registration is loaded.
runtime::Task<void> RemoteDevelopmentSwitch::runSwitchOff(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                                          std::shared_ptr<CancelToken> token) {
  const auto& services = self->services_;
  std::exception_ptr failure;
  std::optional<std::string> reportFailure;
  bool stop = false;
  try {
    const bool inWorkspace = co_await self->workspaceMode();
    const bool cloud = services.settings->networkAccess() == RemoteDevelopmentNetworkAccess::cloud && !inWorkspace;
    // Null in local or workspace mode. Then no registration is loaded, `stored` stays empty and
    // the agent is stopped without any report.
    auto* computers = cloud ? self->computers() : nullptr;
    std::optional<remote::DeveloperComputerRegistration> stored;
    if (computers != nullptr) stored = co_await computers->loadRegistration();
    // Once the platform has been told "off", the switch-off finishes whatever is asked
    // meanwhile: stopping halfway would leave the agent serving a computer the platform
    // calls switched off.
    if (token->cancelled) {
      stop = true;
    } else if (stored) {
      try {
        auto organizationId = selectedOrganization(services);
        auto registration = *stored;
        co_await computers->markRemoteDevEnabled(false, std::move(organizationId), std::move(registration));
      } catch (...) {
        // Held back until the agent has stopped, because a failed report must not prevent that. If
        // the stop throws too, only that second failure is shown.
        reportFailure = remote::formatRemoteDevBackendError(std::current_exception());
      }
    }
    if (!stop) {
      co_await services.agent->stopLocalRemoteDevelopment();
      if (reportFailure) {
        if (auto presenter = self->presenter()) presenter->showMessage(*reportFailure);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag alone does not mean the switch-off was given up. With a cancel during the agent's
  // stop the token is true but `stop` is false, so `cancelled` is false and the snapshot is
  // refreshed.
  const bool cancelled = token->cancelled && stop;
  if (failure) {
    runtime::AppLogger::error("[RemoteDevelopment] switching off failed", failure);
    if (auto presenter = self->presenter()) {
      presenter->showMessage(kSwitchFailedPrefix + remote::formatRemoteDevBackendError(failure));
    }
  }
  if (!cancelled) {
    if (auto presenter = self->presenter()) presenter->refreshSnapshot();
  }
  self->finish();
}

// Ids instead of one flag, so different projects can start or stop side by side while each has one
// operation at a time.
void RemoteDevelopmentSwitch::setProjectBusy(const std::string& projectId, bool busy) {
  if (busy) {
    busyProjects_.insert(projectId);
  } else {
    busyProjects_.erase(projectId);
  }
  changed_.emit();
}

// Independent of the on/off switch's busy flag. Missing tools are reported before the clone check,
// and a project that still needs cloning is dropped without a message.
void RemoteDevelopmentSwitch::startProject(workspace::DeveloperWorkspaceSnapshot snapshot,
                                           workspace::WorkspaceProject project) {
  if (projectBusy(project.id)) return;
  const auto missing =
      missingProjectTools(snapshot, project, services_.controller->resolveExecutable().has_value());
  if (!missing.empty()) {
    if (auto shown = presenter()) shown->showMissingProjectTools(project, missing);
    return;
  }
  if (remote::projectNeedsClone(project)) return;
  // Has to precede the next line, which moves `project` and its id away.
  setProjectBusy(project.id, true);
  operations().spawn(runProjectStart(shared_from_this(), std::move(snapshot), std::move(project)));
}

void RemoteDevelopmentSwitch::stopProject(workspace::WorkspaceProject project) {
  if (projectBusy(project.id)) return;
  setProjectBusy(project.id, true);
  operations().spawn(runProjectStop(shared_from_this(), std::move(project)));
}

// The start is handed copies, because `project.id` is needed afterwards to clear the busy mark and
// `snapshot` to update the agent.
runtime::Task<void> RemoteDevelopmentSwitch::runProjectStart(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                                             workspace::DeveloperWorkspaceSnapshot snapshot,
                                                             workspace::WorkspaceProject project) {
  std::string failure;
  try {
    auto id = project.id;
    auto path = project.path;
    auto slug = project.slug;
    auto repositories = project.repositories;
    auto root = snapshot.workspaceRoot;
    co_await self->services_.controller->startLocal(std::move(id), std::move(path), std::move(slug),
                                                    std::move(repositories), std::move(root));
    // Inside the try, so an update that throws is also reported as a failed start.
    if (self->services_.agent->isRunning()) self->services_.agent->updateLocalSnapshot(snapshot);
  } catch (...) {
    failure = runtime::describeException(std::current_exception());
    runtime::AppLogger::error("[RemoteDevelopment] code-server start failed", std::current_exception());
  }
  // Reached on success and failure alike; otherwise the project would stay busy and ignore every
  // later start and stop. It comes before the message, so the project is free by the time that is
  // shown.
  self->setProjectBusy(project.id, false);
  if (!failure.empty()) {
    if (auto presenter = self->presenter()) presenter->showMessage(kCodeServerStartFailedPrefix + failure);
  }
}

runtime::Task<void> RemoteDevelopmentSwitch::runProjectStop(std::shared_ptr<RemoteDevelopmentSwitch> self,
                                                            workspace::WorkspaceProject project) {
  std::string failure;
  try {
    std::optional<std::string> id = project.id;
    auto slug = project.slug;
    co_await self->services_.controller->stopLocal(std::move(id), std::move(slug));
  } catch (...) {
    failure = runtime::describeException(std::current_exception());
    runtime::AppLogger::error("[RemoteDevelopment] code-server stop failed", std::current_exception());
  }
  self->setProjectBusy(project.id, false);
  if (!failure.empty()) {
    if (auto presenter = self->presenter()) presenter->showMessage(failure);
  }
}

// Refused while a switch, another network change, the agent or a code-server runs. Choosing the
// access already in force also returns here, which spares the agent a restart.
void RemoteDevelopmentSwitch::changeNetworkAccess(remote::RemoteDevelopmentNetworkAccess access,
                                                  std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
  if (busy_ || networkChangeRunning_ || services_.agent->isRunning()) return;
  if (anyCodeServerRunning(services_.controller->listInstances())) return;
  if (services_.settings->networkAccess() == access) return;
  networkChangeRunning_ = true;
  operations().spawn(runNetworkChange(shared_from_this(), access, std::move(snapshot)));
}

// Stores the access first and then restarts the agent. If the restart throws, the new access stays
// stored.
runtime::Task<void> RemoteDevelopmentSwitch::runNetworkChange(
    std::shared_ptr<RemoteDevelopmentSwitch> self, remote::RemoteDevelopmentNetworkAccess access,
    std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
  try {
    co_await self->services_.settings->setNetworkAccess(access);
    co_await self->services_.agent->restartForNetworkAccessChange(std::move(snapshot));
  } catch (...) {
    runtime::AppLogger::error("[RemoteDevelopment] network access change failed", std::current_exception());
    if (auto presenter = self->presenter()) {
      presenter->showMessage(kSwitchFailedPrefix + runtime::describeException(std::current_exception()));
    }
  }
  self->networkChangeRunning_ = false;
  self->changed_.emit();
}

}  // namespace lumora::ui::remote_dev
