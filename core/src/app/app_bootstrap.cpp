#include "app/app_bootstrap.h"

#include <memory>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "app/deep_link_source.h"
#include "app/service_registry.h"
#include "app/tray_icon_service.h"
#include "app/url_launcher.h"
#include "app/workspace_context_service.h"
#include "remote/code_server_controller.h"
#include "remote/computer_remote_development.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/app_logger.h"
#include "runtime/git_trust.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "runtime/sentry_bootstrap.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "session/platform_deep_link_service.h"
#include "session/workspace_session_bootstrap.h"
#include "tools/editor_trust_settings_service.h"
#include "tools/support_debug_service.h"
#include "tools/tool_install_queue_service.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"
#include "workspace/developer_workspace_service_factory.h"

namespace lumora::app {

namespace {

// One preference store for the whole process: it reads its file once and writes every
// change at once, so two instances would overwrite each other's keys.
std::shared_ptr<runtime::PreferenceStore> sharedPreferenceStore(ServiceRegistry& registry) {
  if (!registry.isRegistered<runtime::PreferenceStore>()) {
    registry.registerSingleton(std::make_shared<runtime::PreferenceStore>());
  }
  return registry.shared<runtime::PreferenceStore>();
}

// Credentials go to the Secret Service, or to the one preference store where none answers.
std::shared_ptr<runtime::SecretStore> sharedSecretStore(ServiceRegistry& registry) {
  if (!registry.isRegistered<runtime::SecretStore>()) {
    registry.registerSingleton(runtime::makeSecretStore(sharedPreferenceStore(registry)));
  }
  return registry.shared<runtime::SecretStore>();
}

// A person who signs out expects this computer to stop offering their projects.
runtime::Task<void> switchOffRemoteDevelopmentForSignOut(bool sessionUsable) {
  auto& registry = di();
  if (!registry.isRegistered<remote::WorkspaceAgentService>()) co_return;
  remote::SignOutSwitchServices services;
  services.agent = registry.shared<remote::WorkspaceAgentService>();
  // Nothing to switch off: the computer's services are not even built.
  if (!services.agent->isRunning() && !services.agent->isEnabled()) co_return;
  if (registry.isRegistered<remote::RemoteDevelopmentConfigService>()) {
    services.settings = registry.shared<remote::RemoteDevelopmentConfigService>();
  }
  if (registry.isRegistered<remote::DeveloperComputerService>()) {
    services.computers = &registry.get<remote::DeveloperComputerService>();
  }
  if (registry.isRegistered<WorkspaceContextService>()) services.context = registry.shared<WorkspaceContextService>();
  co_await remote::switchOffRemoteDevelopmentBeforeSignOut(std::move(services), sessionUsable);
}

std::shared_ptr<session::AuthSessionService> makeAuthSessionService() {
  auto& registry = di();
  std::shared_ptr<UrlLauncher> urlLauncher =
      registry.isRegistered<UrlLauncher>() ? registry.shared<UrlLauncher>() : std::make_shared<DesktopUrlLauncher>();
  auto service = std::make_shared<session::AuthSessionService>(
      std::make_shared<runtime::HttpClient>(), sharedPreferenceStore(registry), sharedSecretStore(registry),
      std::move(urlLauncher), session::AuthSessionService::Options{});
  service->addSignOutStep(&switchOffRemoteDevelopmentForSignOut);
  return service;
}

std::optional<workspace::DeveloperWorkspaceSnapshot>& preUiSnapshot() {
  static std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot;
  return snapshot;
}

std::optional<std::string>& preUiFailure() {
  static std::optional<std::string> failure;
  return failure;
}

// Workspace mode signs in and starts the agent before the first screen. Whatever fails is
// logged and the start goes on; the startup screen runs the same steps again.
runtime::Task<void> bootstrapWorkspaceAgentBeforeUi() {
  auto& registry = di();
  auto contextService = registry.shared<WorkspaceContextService>();
  const auto context = co_await contextService->load();
  if (!context.isWorkspace()) co_return;
  auto auth = registry.shared<session::AuthSessionService>();
  try {
    auto signedIn = auth;
    co_await session::bootstrapWorkspaceSession(std::move(auth), std::move(contextService));
    auto& workspaceService = registry.get<workspace::DeveloperWorkspaceService>();
    co_await workspaceService.ensureWorkspaceDefaults();
    if (signedIn->isSignedIn()) {
      auto organization = signedIn->selectedOrganization();
      auto projects = signedIn->projects();
      // The signed-in user's name and e-mail: the tool check compares git's with them.
      std::optional<tools::GitIdentity> expectedIdentity;
      if (const auto& user = signedIn->user()) {
        expectedIdentity = tools::GitIdentity{runtime::trim(user->name), runtime::trim(user->email)};
      }
      std::optional<workspace::DeveloperWorkspaceSnapshot> reuseTools;
      preUiSnapshot() = co_await workspaceService.loadSnapshot(std::move(organization), std::move(projects),
                                                               std::move(expectedIdentity), std::move(reuseTools));
    }
    // 9. The agent, with the snapshot it serves.
    std::optional<workspace::DeveloperWorkspaceSnapshot> forAgent = preUiSnapshot();
    co_await registry.get<remote::WorkspaceAgentService>().startIfNeeded(std::move(forAgent));
  } catch (...) {
    // Kept for the startup screen, which shows it and tries again.
    preUiFailure() = runtime::describeException(std::current_exception());
    runtime::AppLogger::error("[main] Workspace agent pre-UI bootstrap failed; StartupScreen may retry",
                              std::current_exception(), runtime::currentStackTrace());
  }
}

}  // namespace

std::optional<std::string> takePreUiWorkspaceFailure() {
  auto failure = std::move(preUiFailure());
  preUiFailure().reset();
  return failure;
}

std::optional<workspace::DeveloperWorkspaceSnapshot> takePreUiWorkspaceSnapshot() {
  auto snapshot = std::move(preUiSnapshot());
  preUiSnapshot().reset();
  return snapshot;
}

namespace {

runtime::Task<bool> runsInHostedWorkspace() {
  const auto context = co_await di().get<WorkspaceContextService>().load();
  co_return context.isWorkspace();
}

// The workspace service learns the runtime mode, a project's components and the GitLab
// configuration through the registry, so each is asked when needed, never before.
void linkWorkspaceToSession(workspace::DeveloperWorkspaceService::Options& options) {
  options.isWorkspaceMode = runsInHostedWorkspace;
  workspace::connectWorkspaceToSession(
      options, []() -> session::AuthSessionService& { return di().get<session::AuthSessionService>(); });
}

}  // namespace

runtime::Task<void> registerSingletons(std::vector<std::string> arguments) {
  auto& registry = di();

  // 0. The CAs git is given per server hold even where the user sets GIT_SSL_CAINFO.
  runtime::applyGitTrustEnvironment();

  // 1. Version of the running program.
  co_await AppVersionInfo::initialize();

  // 2. Launch context, from the arguments.
  if (!registry.isRegistered<WorkspaceContextService>()) {
    auto contextService = std::make_shared<WorkspaceContextService>();
    contextService->parseLaunchArguments(arguments);
    registry.registerSingleton(contextService);
  }

  // 3. The sign-in session, built on first use.
  if (!registry.isRegistered<session::AuthSessionService>()) {
    registry.registerLazySingleton<session::AuthSessionService>(makeAuthSessionService);
  }

  // 4. The context is read once, before any service needs it.
  WorkspaceContext context = co_await registry.get<WorkspaceContextService>().load();

  // 5. In workspace mode the session talks to the workspace's backend (this builds it).
  if (context.isWorkspace()) {
    auto contextService = registry.shared<WorkspaceContextService>();
    co_await registry.get<session::AuthSessionService>().configureWorkspaceBackendUrl(std::move(contextService));
  }

  // 6. The developer workspace: tool status cache and script runners.
  if (!registry.isRegistered<workspace::DeveloperWorkspaceService>()) {
    auto workspaceService =
        workspace::makeDeveloperWorkspaceService(sharedPreferenceStore(registry), linkWorkspaceToSession);
    co_await workspaceService->initialize();
    registry.registerSingleton(workspaceService);
  }

  // 7. The install queue, built on first use.
  if (!registry.isRegistered<tools::ToolInstallQueueService>()) {
    registry.registerLazySingleton<tools::ToolInstallQueueService>(
        [] { return std::make_shared<tools::ToolInstallQueueService>(); });
  }

  // 8. Support reports for failed tasks, built on first use.
  if (!registry.isRegistered<tools::SupportDebugService>()) {
    registry.registerLazySingleton<tools::SupportDebugService>(
        [] { return std::make_shared<tools::SupportDebugService>(); });
  }

  // 9. The tray, built on first use.
  if (!registry.isRegistered<TrayIconService>()) {
    registry.registerLazySingleton<TrayIconService>([] { return std::make_shared<TrayIconService>(); });
  }

  // 10. Version check, built on first use with an HTTP client of its own.
  if (!registry.isRegistered<updates::AppVersionCheckService>()) {
    registry.registerLazySingleton<updates::AppVersionCheckService>(
        [] { return std::make_shared<updates::AppVersionCheckService>(); });
  }

  // 11. Self-update, built on first use with its own HTTP client and the real process exit.
  if (!registry.isRegistered<updates::AppUpdateService>()) {
    registry.registerLazySingleton<updates::AppUpdateService>([] {
      return std::make_shared<updates::AppUpdateService>(std::make_shared<runtime::HttpClient>(),
                                                         &updates::AppUpdateService::exitProcessNow);
    });
  }

  // 12. Deep links: the link the program was started with is kept before any screen exists.
  if (!registry.isRegistered<session::PlatformDeepLinkService>()) {
    std::shared_ptr<DeepLinkSource> source = registry.isRegistered<DeepLinkSource>()
                                                 ? registry.shared<DeepLinkSource>()
                                                 : std::make_shared<CommandLineDeepLinkSource>(arguments);
    auto deepLinks = std::make_shared<session::PlatformDeepLinkService>(std::move(source));
    co_await deepLinks->initialize();
    registry.registerSingleton(deepLinks);
  }

  // 13. Remote-development settings; a hosted workspace always runs in cloud mode, with the
  // editors' trust settings in place.
  if (!registry.isRegistered<remote::RemoteDevelopmentConfigService>()) {
    auto remoteSettings = std::make_shared<remote::RemoteDevelopmentConfigService>(sharedPreferenceStore(registry));
    co_await remoteSettings->initialize();
    const auto launch = co_await registry.get<WorkspaceContextService>().load();
    if (launch.isWorkspace()) {
      co_await remoteSettings->setNetworkAccess(remote::RemoteDevelopmentNetworkAccess::cloud);
      tools::EditorTrustSettingsService().ensureConfigured();
    }
    registry.registerSingleton(remoteSettings);
  }

  // 14. This computer's registration for remote development, built on first use.
  if (!registry.isRegistered<remote::DeveloperComputerService>()) {
    registry.registerLazySingleton<remote::DeveloperComputerService>([] {
      auto& registry = di();
      return std::make_shared<remote::DeveloperComputerService>(
          []() -> session::AuthSessionService& { return di().get<session::AuthSessionService>(); },
          sharedPreferenceStore(registry), sharedSecretStore(registry), std::make_shared<runtime::HttpClient>());
    });
  }

  // 15. The tunnel to the platform's gateway; the agent starts it.
  if (!registry.isRegistered<remote::RemoteDevelopmentTunnelService>()) {
    registry.registerSingleton(std::make_shared<remote::RemoteDevelopmentTunnelService>());
  }

  // 16. The code-server controller, with the records of the last run.
  if (!registry.isRegistered<remote::CodeServerControllerService>()) {
    auto controller = std::make_shared<remote::CodeServerControllerService>(
        registry.shared<remote::RemoteDevelopmentConfigService>(), std::make_shared<runtime::ProcessRunner>());
    co_await controller->restorePersistedState();
    remote::CodeServerControllerService::setInUse(controller);
    registry.registerSingleton(controller);
  }

  // 17. The workspace agent; not started here.
  if (!registry.isRegistered<remote::WorkspaceAgentService>()) {
    remote::WorkspaceAgentServices services;
    services.context = registry.shared<WorkspaceContextService>();
    services.controller = registry.shared<remote::CodeServerControllerService>();
    services.settings = registry.shared<remote::RemoteDevelopmentConfigService>();
    services.session = []() -> session::AuthSessionService& { return di().get<session::AuthSessionService>(); };
    services.workspace = []() -> workspace::DeveloperWorkspaceService* {
      return &di().get<workspace::DeveloperWorkspaceService>();
    };
    services.computers = []() -> remote::DeveloperComputerService* {
      return &di().get<remote::DeveloperComputerService>();
    };
    services.tunnel = remote::agentTunnelOver(registry.shared<remote::RemoteDevelopmentTunnelService>());
    services.secrets = sharedSecretStore(registry);
    registry.registerSingleton(std::make_shared<remote::WorkspaceAgentService>(std::move(services)));
  }
}

namespace {

// The application body as a plain coroutine: a coroutine lambda's captures would live in
// the lambda object, which is gone long before a body that waits on I/O finishes.
runtime::Task<void> applicationBody(std::vector<std::string> arguments, std::function<void()> startUserInterface) {
  co_await registerSingletons(std::move(arguments));
  const auto context = co_await di().get<WorkspaceContextService>().load();
  co_await bootstrapWorkspaceAgentBeforeUi();
  if (!context.isWorkspace()) co_await di().get<TrayIconService>().initialize();
  if (startUserInterface) startUserInterface();
}

}  // namespace

runtime::Task<void> runApplication(std::vector<std::string> arguments, std::function<void()> startUserInterface) {
  runtime::SentryBootstrap::configure(readCompileTimeEnv("SENTRY_DSN"));
  // Named first: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
  std::function<runtime::Task<void>()> body = [&arguments, &startUserInterface] {
    return applicationBody(std::move(arguments), std::move(startUserInterface));
  };
  co_await runtime::SentryBootstrap::run(std::move(body));
}

}  // namespace lumora::app
