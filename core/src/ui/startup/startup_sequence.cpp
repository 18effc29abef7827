#include "ui/startup/startup_sequence.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_bootstrap.h"
#include "app/app_version_info.h"
#include "app/service_registry.h"
#include "app/workspace_context_service.h"
#include "l10n/app_localizations.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"
#include "runtime/shared_task.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "session/workspace_session_bootstrap.h"
#include "tools/editor_trust_settings_service.h"
#include "tools/tool_check.h"
#include "updates/app_update_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::ui {

namespace {

constexpr std::string_view kToolCheckFailed = "[Startup] Tool check failed";
constexpr std::string_view kCvCliFailed = "[Startup] cv CLI auto-install failed";
constexpr std::string_view kTrustSettingsFailed = "[Startup] editor trust settings failed";
constexpr std::string_view kGitFailed = "[Startup] Git auto-config failed";
constexpr std::string_view kWorkspaceFailed = "[Startup] Workspace preparation failed";
constexpr std::string_view kUpdateError = "[Startup] Workspace auto-update error";
constexpr std::string_view kBootstrapFailed = "[Startup] Exception during bootstrap";

void logFailure(std::string_view what, std::exception_ptr error) {
  runtime::AppLogger::error(std::string(what), error, runtime::currentStackTrace());
}

void logLine(std::string line) { runtime::AppLogger::info(line); }

void showStatus(const std::weak_ptr<StartupView>& view, std::string_view prefix, std::string_view text = {},
                std::string_view suffix = {}) {
  if (auto shown = view.lock()) shown->setStatusText(std::string(prefix) + std::string(text) + std::string(suffix));
}

// "Prüfe <first tool being checked>…", or nothing when no row is being checked.
std::optional<std::string> checkingText(const tools::ToolCheckProgress& progress) {
  for (const auto& item : progress.items) {
    if (item.status == tools::ToolCheckItemStatus::checking) {
      return std::string(startup_texts::kCheckingPrefix) + item.name + "…";
    }
  }
  return std::nullopt;
}

std::string workspaceFailureNotice(std::exception_ptr error) {
  return l10n::AppLocalizations::of(l10n::systemLanguage())
      .localStartupWorkspaceFailed(runtime::describeException(error));
}

std::string autoUpdateLine(const updates::AppVersionCheckResult& result) {
  return "[Startup] Workspace auto-update " + result.currentVersion + " -> " + result.latestVersion;
}

std::string autoUpdateFailedLine(const updates::AppUpdateProgress& event) {
  return "[Startup] Workspace auto-update failed: " + event.message.value_or(std::string());
}

std::string routeAfter(const session::AuthSessionService& auth) {
  return auth.isSignedIn() ? std::string("/home") : std::string("/");
}

StartupOutcome signInOutcome() {
  StartupOutcome outcome;
  outcome.route = "/";
  return outcome;
}

// The first-run tool check; the statuses of its `done` event, or none.
runtime::Task<std::optional<std::vector<tools::DeveloperToolStatus>>> checkTools(
    std::shared_ptr<workspace::DeveloperWorkspaceService> workspaceService, tools::GitIdentity identity,
    std::weak_ptr<StartupView> view, bool* screenGone) {
  auto stream = workspaceService->inspectToolsWithProgress(std::move(identity));
  std::optional<std::vector<tools::DeveloperToolStatus>> statuses;
  try {
    while (true) {
      auto event = co_await stream.next();
      if (!event) break;
      if (view.expired()) {
        // Nobody is looking any more: stop listening, and no later set-up step runs. The
        // check itself finishes and keeps its result for the next start.
        *screenGone = true;
        co_return std::nullopt;
      }
      if (event->done) {
        statuses = event->completedTools();
        continue;
      }
      auto text = checkingText(*event);
      if (text) showStatus(view, *text);
    }
  } catch (...) {
    logFailure(kToolCheckFailed, std::current_exception());
    co_return statuses;
  }
  // A check that ended without its result (say, the cache could not be written) failed too;
  // the set-up goes on without statuses instead of waiting for ever.
  if (!statuses) logFailure(kToolCheckFailed, nullptr);
  co_return statuses;
}

}  // namespace

tools::GitIdentity expectedGitIdentity(const session::AuthSessionService& auth) {
  tools::GitIdentity identity;
  if (auth.user()) {
    identity.name = runtime::trim(auth.user()->name);
    identity.email = runtime::trim(auth.user()->email);
  }
  return identity;
}

StartupServices StartupServices::fromRegistry() {
  auto& registry = app::di();
  StartupServices services;
  services.auth = registry.shared<session::AuthSessionService>();
  services.context = registry.shared<app::WorkspaceContextService>();
  services.workspace = registry.shared<workspace::DeveloperWorkspaceService>();
  services.versionCheck = registry.shared<updates::AppVersionCheckService>();
  services.updates = registry.shared<updates::AppUpdateService>();
  services.startAgent = [](std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot) {
    return app::di().get<remote::WorkspaceAgentService>().startIfNeeded(std::move(snapshot));
  };
  services.ensureEditorTrustSettings = [] { tools::EditorTrustSettingsService().ensureConfigured(); };
  return services;
}

runtime::Task<void> prepareWorkspaceIfNeeded(StartupServices services, std::weak_ptr<StartupView> view) {
  auto& auth = *services.auth;
  if (!auth.isSignedIn()) co_return;
  const bool cached = co_await services.workspace->hasPersistedToolStatuses();
  if (cached) co_return;

  const tools::GitIdentity identity = expectedGitIdentity(auth);
  showStatus(view, startup_texts::kCheckingTools);
  bool screenGone = false;
  auto statuses = co_await checkTools(services.workspace, identity, view, &screenGone);
  if (screenGone) co_return;

  if (statuses) {
    try {
      auto current = *statuses;
      statuses = co_await services.workspace->autoInstallCvCliIfNeeded(std::move(current));
    } catch (...) {
      logFailure(kCvCliFailed, std::current_exception());
    }
  }

  try {
    if (services.ensureEditorTrustSettings) services.ensureEditorTrustSettings();
  } catch (...) {
    logFailure(kTrustSettingsFailed, std::current_exception());
  }

  if (identity.isConfigured() && statuses) {
    showStatus(view, startup_texts::kConfiguringGit);
    try {
      auto email = identity.email;
      auto accountLabel = identity.email;
      auto name = identity.name;
      auto current = *statuses;
      co_await services.workspace->autoConfigureGitIfNeeded(std::move(email), std::move(accountLabel), std::move(name),
                                                            std::move(current));
    } catch (...) {
      logFailure(kGitFailed, std::current_exception());
    }
  }
}

namespace {

// Step 7 of a hosted workspace: defaults, the snapshot and the agent. A failure is its own
// matter: it is logged and shown on the main window, and the start-up goes on (the update
// and the route change still happen).
runtime::Task<std::optional<std::string>> prepareHostedWorkspace(StartupServices services) {
  // The steps before the first screen failed or not: they are repeated here either way.
  (void)app::takePreUiWorkspaceFailure();
  try {
    co_await services.workspace->ensureWorkspaceDefaults();
    std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot;
    if (services.auth->isSignedIn()) {
      auto organization = services.auth->selectedOrganization();
      auto projects = services.auth->projects();
      std::optional<tools::GitIdentity> identity = expectedGitIdentity(*services.auth);
      std::optional<workspace::DeveloperWorkspaceSnapshot> noReuse;
      snapshot = co_await services.workspace->loadSnapshot(std::move(organization), std::move(projects),
                                                           std::move(identity), std::move(noReuse));
    }
    if (services.startAgent) co_await services.startAgent(std::move(snapshot));
  } catch (...) {
    logFailure(kWorkspaceFailed, std::current_exception());
    co_return workspaceFailureNotice(std::current_exception());
  }
  co_return std::nullopt;
}

// Step 9: installs the update without asking. A successful install ends the process.
runtime::Task<void> autoUpdate(StartupServices services, updates::AppVersionCheckResult result,
                               std::weak_ptr<StartupView> view) {
  try {
    logLine(autoUpdateLine(result));
    showStatus(view, startup_texts::kUpdating);
    auto session = services.updates->install(*result.asset);
    while (true) {
      auto event = co_await session.events().next();
      if (!event) break;
      if (event->state == updates::AppUpdateState::failed) {
        logLine(autoUpdateFailedLine(*event));
        break;
      }
    }
  } catch (...) {
    logFailure(kUpdateError, std::current_exception());
  }
}

}  // namespace

runtime::Task<void> runStartupSequence(StartupServices services, std::weak_ptr<StartupView> view) {
  StartupOutcome outcome;
  try {
    // 1. The version check runs alongside everything else.
    auto versionCheckTask = services.versionCheck->checkForUpdate();
    runtime::SharedTask<std::optional<updates::AppVersionCheckResult>> versionCheck(std::move(versionCheckTask));

    // 2.–5. The session: in a hosted workspace its backend, the bootstrap exchange and the
    // workspace's organization; a stored session everywhere.
    const auto context = co_await services.context->load();
    const bool workspaceMode = context.isWorkspace();
    if (workspaceMode) {
      co_await session::bootstrapWorkspaceSession(services.auth, services.context);
    } else if (!services.auth->isSignedIn()) {
      co_await services.auth->restoreSession();
    }

    // 6. First run after sign-in: tools and automatic set-up.
    co_await prepareWorkspaceIfNeeded(services, view);

    // 7. A hosted workspace's defaults, snapshot and agent.
    if (workspaceMode) outcome.notice = co_await prepareHostedWorkspace(services);

    // 8. The version check's result, present only when an update is on offer.
    auto result = co_await versionCheck;

    // 9. A hosted workspace updates itself when it can.
    if (workspaceMode && result && result->asset) co_await autoUpdate(services, *result, view);

    // 10. Main window or sign-in; locally the offer follows.
    outcome.route = routeAfter(*services.auth);
    if (!workspaceMode) outcome.versionCheckResult = std::move(result);
  } catch (...) {
    logFailure(kBootstrapFailed, std::current_exception());
    outcome = signInOutcome();
  }
  if (auto shown = view.lock()) shown->finish(std::move(outcome));
}

}  // namespace lumora::ui
