#include "app/app_bootstrap.h"

#include <memory>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "app/service_registry.h"
#include "app/workspace_context_service.h"
#include "runtime/sentry_bootstrap.h"

namespace lumora::app {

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

  // 5.-17. The workspace backend, the workspace, install queue, support, tray, version
  // check, update, deep links, remote development, computer, tunnel, code-server and agent
  // services follow in this order as they are built.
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
