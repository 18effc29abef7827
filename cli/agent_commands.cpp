// The workspace agent without a desktop: for hosted workspaces and servers, in the
// foreground until Ctrl+C, SIGTERM or SIGHUP.

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "cli_session.h"
#include "remote/code_server_controller.h"
#include "remote/computer_remote_development.h"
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

// Says what the platform was not told; the agent goes on (or stops) regardless.
void sayReportFailure(const std::optional<std::string>& failure, bool enabled) {
  // Callers pass the result of a switch straight in; no failure prints nothing.
  if (!failure) return;
  std::cerr << "The platform could not be told that remote development is " << (enabled ? "on" : "off") << ": "
            << *failure << "\n";
}

// No value means the option was absent and the default ports stay. The whole text must be a number
// from 1 to 65535: "94x0" stops at the x, an empty text has no digits, and "0" and "70000" are out
// of range, so all four throw. strtol returns its limit on overflow, which the range test rejects
// too.
std::optional<int> takePortOption(Arguments& args) {
  const auto text = args.takeOption("--port");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || value < 1 || value > 65535)
    throw UsageError("--port takes a port number");
  return static_cast<int>(value);
}

// Runs from reading the options to the end of the agent. The result is 0 after --print-url or a
// stop signal and 1 when the agent stopped running by itself. args is taken by value so that it
// lives in the coroutine's own frame.
runtime::Task<int> agentCommand(Arguments args) {
  const bool printUrl = args.takeFlag("--print-url");
  const auto wanted = takeNetworkAccessOption(args);
  // Another port than 9400, for a machine where that one is taken; the tunnel follows it.
  const auto port = takePortOption(args);
  // Follows the calls that take the known options, so what is left is unexpected. It also precedes
  // the creation of any service, so a mistyped option changes no settings.
  args.expectEmpty();

  auto preferences = std::make_shared<runtime::PreferenceStore>();
  auto secrets = runtime::makeSecretStore(preferences);
  auto settings = std::make_shared<remote::RemoteDevelopmentConfigService>(preferences);
  co_await settings->initialize();
  // Comes after initialize so that the command line has the last word over the loaded value;
  // without --network that value stays.
  if (wanted) co_await settings->setNetworkAccess(*wanted);
  auto context = std::make_shared<app::WorkspaceContextService>();
  const auto launch = co_await context->load();

  auto controller = std::make_shared<remote::CodeServerControllerService>(settings, nullptr);
  // Awaited before the agent is built, so the agent is given a controller that has finished
  // restoring.
  co_await controller->restorePersistedState();
  auto session =
      co_await openSession(std::make_shared<session::XdgOpenUrlLauncher>(std::make_shared<runtime::ProcessRunner>()));
  co_await session->restoreSession();
  // The copy is moved into openWorkspace; session itself is still needed below.
  auto forWorkspace = session;
  auto workspace = co_await openWorkspace(std::move(forWorkspace));
  auto computers = std::make_shared<remote::DeveloperComputerService>(
      [session]() -> session::AuthSessionService& { return *session; }, preferences, secrets,
      std::make_shared<runtime::HttpClient>());

  remote::WorkspaceAgentServices services;
  services.context = context;
  services.controller = controller;
  services.settings = settings;
  // These callbacks capture shared pointers, so the session, workspace and computers stay alive as
  // long as a callback does.
  services.session = [session]() -> session::AuthSessionService& { return *session; };
  services.workspace = [workspace] { return workspace.get(); };
  services.computers = [computers] { return computers.get(); };
  services.secrets = secrets;
  remote::RemoteDevelopmentTunnelOptions tunnelOptions;
  remote::WorkspaceAgentOptions agentOptions;
  // The two ports must change together: the agent listens on one and the tunnel leads to the
  // other. Setting just one would part them.
  if (port) {
    tunnelOptions.agentPort = static_cast<std::uint16_t>(*port);
    agentOptions.port = *port;
  }
  auto tunnel = std::make_shared<remote::RemoteDevelopmentTunnelService>(tunnelOptions);
  services.tunnel = remote::agentTunnelOver(tunnel);
  auto agent = std::make_shared<remote::WorkspaceAgentService>(services, agentOptions);
  // A session that ends while the agent runs takes remote development with it.
  remote::SignOutSwitchServices signOut{nullptr, settings, computers.get(), context};
  // The agent's services hold the session, so a strong pointer from the session back to the agent
  // would form a cycle that is never freed. The weak pointer avoids that.
  session->addSignOutStep([weakAgent = std::weak_ptr(agent), signOut](bool sessionUsable) {
    return remote::switchOffRemoteDevelopmentBeforeSignOut(weakAgent, signOut, sessionUsable);
  });

  // Needs the agent for the address but leaves before anything is started. The address is the one
  // thing this command writes to stdout, so a script can capture it; messages go to stderr.
  if (printUrl) {
    const auto url = co_await agent->browserOverviewUrl();
    std::cout << url << "\n";
    co_return 0;
  }

  // The projects it serves: the selected organization's, when someone is signed in.
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = workspace->workspaceRoot();
  // Being signed out is no error: the snapshot then holds the workspace root and no projects, and
  // the agent starts all the same.
  if (session->isSignedIn()) {
    auto organization = session->selectedOrganization();
    auto projects = session->projects();
    // Left empty: there is neither a Git identity to pass on nor an earlier snapshot to reuse.
    std::optional<tools::GitIdentity> identity;
    std::optional<workspace::DeveloperWorkspaceSnapshot> reuse;
    snapshot = co_await workspace->loadSnapshot(std::move(organization), std::move(projects), std::move(identity),
                                                std::move(reuse));
  } else {
    std::cerr << "Not signed in: the agent serves no projects until \"kestrix-cli login\".\n";
  }
  // A hosted workspace starts its agent directly. On a computer the switch also involves the
  // platform, and a failure to tell it is printed while the command carries on. The stop at the
  // end makes the same distinction.
  if (launch.isWorkspace()) {
    std::optional<workspace::DeveloperWorkspaceSnapshot> forStart = snapshot;
    co_await agent->startIfNeeded(std::move(forStart));
  } else {
    auto forStart = snapshot;
    sayReportFailure(
        co_await remote::switchComputerRemoteDevelopmentOn(agent, computers.get(), settings, std::move(forStart)),
        true);
    const bool registered = (co_await computers->loadRegistration()).has_value();
    // Registration matters here for cloud access, where the platform has to reach this computer;
    // the other modes give no warning.
    if (settings->networkAccess() == remote::RemoteDevelopmentNetworkAccess::cloud && !registered) {
      std::cerr << "This computer is not registered (kestrix-cli computer register): the platform cannot reach it.\n";
    }
  }
  const auto overview = co_await agent->browserOverviewUrl();
  std::cerr << "Workspace agent on port " << agent->port() << " (" << remote::toString(settings->networkAccess())
            << "); overview: " << overview << "\nCtrl+C stops it.\n";

  // Stopping is what the agent is for: it ends with 0 whichever signal asked for it.
  StopSignals stop(nullptr);
  while (stop.received() == 0 && agent->isRunning()) co_await runtime::sleepFor(std::chrono::milliseconds(200));
  // The loop above looks every 200 ms, so a signal is noticed within about that time. It also ends
  // when the agent is no longer running, for instance after the sign-out step. That case is tested
  // first, so it decides the result even if a signal came as well.
  if (!agent->isRunning()) {
    std::cerr << "The session ended; remote development is off.\n";
    // Both ways out of a running agent wait for this before they return.
    co_await workspace->sessionWorkFinished();
    co_return 1;
  }
  std::cerr << "Stopping the agent and its code-servers.\n";
  if (launch.isWorkspace()) {
    co_await agent->stopLocalRemoteDevelopment();
  } else {
    // The counterpart of the switch at the start: the platform is told "off", and a failure to do
    // so is printed without changing the exit code.
    sayReportFailure(co_await remote::switchComputerRemoteDevelopmentOff(agent, computers.get(), settings), false);
  }
  co_await workspace->sessionWorkFinished();
  co_return 0;
}

// An object at namespace scope: its constructor runs during static initialisation and receives the
// command's name, options, help text and function, so nothing in this file calls agentCommand
// directly.
const CommandRegistrar agentRegistrar({"agent", "[--network localhost|allInterfaces|cloud] [--port N] [--print-url]",
                                       "Run the workspace agent in the foreground (Ctrl+C stops it), or print the "
                                       "overview address",
                                       agentCommand});

}  // namespace

}  // namespace lumora::cli
