// The workspace agent without a desktop: for hosted workspaces and servers, in the
// foreground until Ctrl+C, SIGTERM or SIGHUP.

#include <glib-unix.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "cli_session.h"
#include "remote/code_server_controller.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "session/xdg_open_url_launcher.h"

namespace lumora::cli {

namespace {

runtime::Task<int> agentCommand(Arguments args) {
  const bool printUrl = args.takeFlag("--print-url");
  const auto wanted = takeNetworkAccessOption(args);
  args.expectEmpty();

  auto preferences = std::make_shared<runtime::PreferenceStore>();
  auto secrets = runtime::makeSecretStore(preferences);
  auto settings = std::make_shared<remote::RemoteDevelopmentConfigService>(preferences);
  co_await settings->initialize();
  if (wanted) co_await settings->setNetworkAccess(*wanted);
  auto context = std::make_shared<app::WorkspaceContextService>();
  const auto launch = co_await context->load();

  auto controller = std::make_shared<remote::CodeServerControllerService>(settings, nullptr);
  co_await controller->restorePersistedState();
  auto session =
      co_await openSession(std::make_shared<session::XdgOpenUrlLauncher>(std::make_shared<runtime::ProcessRunner>()));
  co_await session->restoreSession();
  auto forWorkspace = session;
  auto workspace = co_await openWorkspace(std::move(forWorkspace));
  auto computers = std::make_shared<remote::DeveloperComputerService>(
      [session]() -> session::AuthSessionService& { return *session; }, preferences, secrets,
      std::make_shared<runtime::HttpClient>());

  remote::WorkspaceAgentServices services;
  services.context = context;
  services.controller = controller;
  services.settings = settings;
  services.session = [session]() -> session::AuthSessionService& { return *session; };
  services.workspace = [workspace] { return workspace.get(); };
  services.computers = [computers] { return computers.get(); };
  services.secrets = secrets;
  auto tunnel = std::make_shared<remote::RemoteDevelopmentTunnelService>();
  services.tunnel = remote::agentTunnelOver(tunnel);
  auto agent = std::make_shared<remote::WorkspaceAgentService>(services);

  if (printUrl) {
    const auto url = co_await agent->browserOverviewUrl();
    std::cout << url << "\n";
    co_return 0;
  }

  // The projects it serves: the selected organization's, when someone is signed in.
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = workspace->workspaceRoot();
  if (session->isSignedIn()) {
    auto organization = session->selectedOrganization();
    auto projects = session->projects();
    std::optional<tools::GitIdentity> identity;
    std::optional<workspace::DeveloperWorkspaceSnapshot> reuse;
    snapshot = co_await workspace->loadSnapshot(std::move(organization), std::move(projects), std::move(identity),
                                                std::move(reuse));
  } else {
    std::cerr << "Not signed in: the agent serves no projects until \"kestrix-cli login\".\n";
  }
  if (launch.isWorkspace()) {
    std::optional<workspace::DeveloperWorkspaceSnapshot> forStart = snapshot;
    co_await agent->startIfNeeded(std::move(forStart));
  } else {
    auto forStart = snapshot;
    co_await agent->startLocalRemoteDevelopment(std::move(forStart));
  }
  const auto overview = co_await agent->browserOverviewUrl();
  std::cerr << "Workspace agent on port " << agent->port() << " (" << remote::toString(settings->networkAccess())
            << "); overview: " << overview << "\nCtrl+C stops it.\n";

  // Stopping is what the agent is for: it ends with 0 whichever signal asked for it.
  StopSignals stop(nullptr);
  while (stop.received() == 0) co_await runtime::sleepFor(std::chrono::milliseconds(200));
  std::cerr << "Stopping the agent and its code-servers.\n";
  co_await agent->stopLocalRemoteDevelopment();
  co_await workspace->sessionWorkFinished();
  co_return 0;
}

const CommandRegistrar agentRegistrar({"agent", "[--network localhost|allInterfaces|cloud] [--print-url]",
                                       "Run the workspace agent in the foreground (Ctrl+C stops it), or print the "
                                       "overview address",
                                       agentCommand});

}  // namespace

}  // namespace lumora::cli
