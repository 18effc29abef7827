#include "app/app_bootstrap.h"

#include <memory>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "app/service_registry.h"
#include "app/workspace_context_service.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/sentry_bootstrap.h"
#include "workspace/developer_workspace_service.h"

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

}  // namespace

runtime::Task<void> registerSingletons(std::vector<std::string> arguments) {
  auto& registry = di();

  // 1. Version of the running program.
  co_await AppVersionInfo::initialize();

  // 2. Launch context, from the arguments.
  if (!registry.isRegistered<WorkspaceContextService>()) {
    auto contextService = std::make_shared<WorkspaceContextService>();
    contextService->parseLaunchArguments(arguments);
    registry.registerSingleton(contextService);
  }

  // 3. The sign-in session (lazy) joins here.

  // 4. The context is read once, before any service needs it.
  co_await registry.get<WorkspaceContextService>().load();

  // 5. The workspace backend joins here.

  // 6. The developer workspace: tool status cache and script runners.
  if (!registry.isRegistered<workspace::DeveloperWorkspaceService>()) {
    auto workspaceService = std::make_shared<workspace::DeveloperWorkspaceService>(
        sharedPreferenceStore(registry), std::make_shared<runtime::ProcessRunner>());
    co_await workspaceService->initialize();
    registry.registerSingleton(workspaceService);
  }

  // 7.-17. The install queue, support, tray, version check, update, deep links, remote
  // development, computer, tunnel, code-server and agent services follow in this order as
  // they are built.
}

runtime::Task<void> runApplication(std::vector<std::string> arguments, std::function<void()> startUserInterface) {
  runtime::SentryBootstrap::configure(readCompileTimeEnv("SENTRY_DSN"));
  co_await runtime::SentryBootstrap::run(
      [arguments = std::move(arguments), startUserInterface = std::move(startUserInterface)]() -> runtime::Task<void> {
        co_await registerSingletons(arguments);
        co_await di().get<WorkspaceContextService>().load();
        // Workspace mode prepares sign-in and the agent here; local mode starts the tray.
        if (startUserInterface) startUserInterface();
      });
}

}  // namespace lumora::app
