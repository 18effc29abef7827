// The programs bench/agent runs: the workspace agent with its real code-server controller
// and proxy, serving one cloned project "bench", and the stand-in the controller starts as
// that project's code-server (HTTP answers and a WebSocket echo at every path).
#include <glib-unix.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/allocator.h"
#include "bench_loop.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "remote/workspace_agent_service.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/websocket_client.h"

using namespace lumora;
using bench::portArgument;
using bench::runLoop;

namespace {

// Reports the tool as installed without looking for it on the machine; runAgent puts the result in
// a hand-made snapshot. Fields not set here keep their defaults.
tools::DeveloperToolStatus installedTool(std::string executable, std::string name) {
  tools::DeveloperToolStatus tool;
  tool.executable = std::move(executable);
  tool.name = std::move(name);
  tool.installed = true;
  return tool;
}

// Set-up happens before runLoop and tear-down after it. No main loop is running at either point,
// so the coroutines there are driven by runUntilComplete.
int runAgent(int port, std::string codeServer, std::string projectFolder, std::string workspaceRoot) {
  // There is no preference store behind these settings, so the access mode is set in code on the
  // next line.
  auto settings = std::make_shared<remote::RemoteDevelopmentConfigService>(nullptr);
  runtime::runUntilComplete(settings->setNetworkAccess(remote::RemoteDevelopmentNetworkAccess::localhost));
  remote::CodeServerControllerOptions controllerOptions;
  // The list has one candidate, the program named on the command line, so a code-server installed
  // on the machine is not among the choices.
  controllerOptions.executableCandidates = std::vector<std::string>{std::move(codeServer)};
  controllerOptions.readinessInterval = std::chrono::milliseconds(50);
  // The agent gets this same controller, and it is kept here as well because the code-servers are
  // stopped through it after the loop ends.
  auto controller = std::make_shared<remote::CodeServerControllerService>(settings, nullptr, controllerOptions);

  remote::WorkspaceAgentServices services;
  services.controller = controller;
  services.settings = settings;
  remote::WorkspaceAgentOptions options;
  options.port = port;
  auto agent = std::make_shared<remote::WorkspaceAgentService>(services, options);

  // Built by hand instead of loaded through a workspace service, so this mode needs neither a
  // session nor a platform.
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = std::move(workspaceRoot);
  snapshot.tools = {installedTool("code-server", "Code-Server"),
                    installedTool("corvane-platform-extension", "Corvane Platform Extension")};
  workspace::WorkspaceProject project;
  project.id = "p-bench";
  project.name = "Bench";
  project.slug = "bench";
  project.path = std::move(projectFolder);
  project.health = workspace::WorkspaceHealth::ready;
  snapshot.projects.push_back(std::move(project));
  runtime::runUntilComplete(agent->startLocalRemoteDevelopment(std::move(snapshot)));
  runLoop();
  // The wait matters: returning straight after the loop would end this process before the
  // code-servers had been stopped. The agent is disposed after that.
  runtime::runUntilComplete(controller->stopAllLocal());
  agent->dispose();
  return 0;
}

// Ends when receive yields no message. The message is moved into sendOwned, so it must not be read
// after that call.
runtime::Task<void> echo(runtime::HttpServerRequest, runtime::WebSocketConnection socket) {
  while (auto message = co_await socket.receive()) socket.sendOwned(std::move(*message));
}

// Started by the controller with code-server's arguments; only --socket matters here.
int runCodeServer(int argc, char** argv) {
  std::optional<std::string> socketPath;
  // argv[0] is the program and argv[1] the mode, so the scan starts at 2. Stopping at i + 1 < argc
  // leaves a trailing --socket without a value ignored. When the option occurs twice, the last
  // value wins.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--socket") socketPath = argv[i + 1];
  }
  // Needs an absolute path; a missing, empty or relative one ends the program with 2.
  if (!socketPath || socketPath->empty() || socketPath->front() != '/') {
    std::fprintf(stderr, "code-server stand-in: no --socket\n");
    return 2;
  }
  // The chmod below works on the socket file by its path, so it has to come after the server is
  // created. Mode 0600 leaves reading and writing to the owner.
  runtime::HttpServer server(*socketPath);
  ::chmod(socketPath->c_str(), 0600);
  server.setFallback([](runtime::HttpServerRequest) -> runtime::Task<runtime::HttpServerResponse> {
    co_return runtime::HttpServerResponse::text(200, "ok");
  });
  server.setWebSocketFallback(&echo);
  runLoop();
  return 0;
}

// Returns 2 so that main can pass it on as the exit code. The text goes to stderr, which leaves
// stdout to the ready line that runLoop prints.
int usage() {
  std::fprintf(stderr,
               "usage: agent_bench_server agent PORT CODE_SERVER_PROGRAM PROJECT_FOLDER WORKSPACE_ROOT\n"
               "       agent_bench_server code-server [code-server arguments]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumora::runtime::tuneAllocatorForLargeMessages();
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  // Four values follow the mode word, hence argc 6. The code-server mode takes any number of
  // arguments and checks them itself.
  if (mode == "agent" && argc == 6) return runAgent(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (mode == "code-server") return runCodeServer(argc, argv);
  return usage();
}
