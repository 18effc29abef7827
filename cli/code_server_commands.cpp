// Remote development: each project's code-server, started, stopped and listed from the
// same state file the app uses.

#include <glib.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_app.h"
#include "cli_session.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/text.h"

namespace lumora::cli {

namespace {

using remote::CodeServerControllerService;
using remote::CodeServerInstance;

// The controller as the app has it: the stored network settings and the last records.
runtime::Task<std::shared_ptr<CodeServerControllerService>> openController() {
  // The settings are initialised before the controller receives them, and the saved records are
  // restored before it is returned. Without that second wait, listInstances would not yet have the
  // records that stop, status and list look up.
  auto settings =
      std::make_shared<remote::RemoteDevelopmentConfigService>(std::make_shared<runtime::PreferenceStore>());
  co_await settings->initialize();
  auto controller =
      std::make_shared<CodeServerControllerService>(std::move(settings), std::make_shared<runtime::ProcessRunner>());
  co_await controller->restorePersistedState();
  co_return controller;
}

// The record whose project id or slug is `key`.
std::optional<CodeServerInstance> recordFor(const CodeServerControllerService& controller, const std::string& key) {
  // Returns a copy, as the list may be a temporary that ends with the loop.
  for (const auto& instance : controller.listInstances()) {
    if (instance.projectId == key || instance.projectSlug == key) return instance;
  }
  return std::nullopt;
}

void printInstance(const CodeServerInstance& instance) {
  std::cout << instance.projectSlug << "  " << instance.status << "  port " << instance.upstreamPort;
  if (instance.processId) std::cout << "  pid " << *instance.processId;
  std::cout << "\n  " << instance.url << "\n";
  if (instance.workspacePath) std::cout << "  " << *instance.workspacePath << "\n";
}

// Checks run from cheap to costly: the command line first, then the session, the project, the
// organization and the folder. The controller is opened only after they pass, so a refused start
// never gets as far as the saved code-server records.
runtime::Task<int> startCommand(Arguments args, bool json) {
  // Taken before the positional, otherwise the 8080 of "--port 8080 demo" would be read as the
  // project.
  auto portText = args.takeOption("--port");
  auto wanted = args.takePositional();
  args.expectEmpty();
  if (!wanted || runtime::trim(*wanted).empty()) throw UsageError("code-server start needs a project id or slug");
  std::optional<int> port;
  if (portText) {
    char* end = nullptr;
    const long value = std::strtol(portText->c_str(), &end, 10);
    // The first test catches text without digits, the second trailing characters as in "80x". The
    // range is checked while the value is still a long, so a huge number, which strtol clamps, is
    // refused before the cast to int.
    if (end == portText->c_str() || *end != '\0' || value < 1 || value > 65535) {
      throw UsageError("--port takes a port number");
    }
    port = static_cast<int>(value);
  }

  auto session = co_await signedInSession();
  // signedInSession has already written its note to stderr, so nothing is printed here. The same
  // goes for the project lookup below.
  if (!session) co_return 1;
  const std::string key = runtime::trim(*wanted);
  auto project = findSelectedOrganizationProject(*session, key);
  if (!project) co_return 1;
  auto organization = session->selectedOrganization();
  if (!organization) {
    std::cerr << "No organization is selected.\n";
    co_return 1;
  }
  // The workspace service accepts a null session. Here it only works out local paths, and the
  // project itself comes from the signed-in session above.
  std::shared_ptr<session::AuthSessionService> noSession;
  auto workspace = co_await openWorkspace(std::move(noSession));
  std::string folder = workspace->projectDirectory(runtime::trim(organization->slug), project->slug);
  // Start does not clone. A path that is missing or is not a directory ends the command with 1 and
  // names the command that fetches the project.
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    std::cerr << "The project has no folder at " << folder << " yet; kestrix-cli clone " << key << " fetches it.\n";
    co_return 1;
  }

  auto controller = co_await openController();
  std::string id = project->id;
  std::string slug = project->slug;
  std::string root = workspace->workspaceRoot();
  std::vector<workspace::WorkspaceRepository> repositories;
  // The repository list is passed empty, and port stays unset when --port was not given, which
  // leaves that choice to the controller.
  auto instance = co_await controller->startLocal(std::move(id), std::move(folder), std::move(slug),
                                                  std::move(repositories), std::move(root), port);
  if (json) {
    printJson(instance.toJson());
  } else {
    printInstance(instance);
  }
  co_return 0;
}

// Both actions need a saved record but no sign-in, because the project is matched against the
// records and not against the organization's list. Status shows the restored record; stop replaces
// it with what stopLocal returns.
runtime::Task<int> stopOrStatusCommand(Arguments args, bool json, bool stop) {
  auto wanted = args.takePositional();
  args.expectEmpty();
  if (!wanted || runtime::trim(*wanted).empty()) throw UsageError("needs a project id or slug");
  auto controller = co_await openController();
  const auto record = recordFor(*controller, runtime::trim(*wanted));
  if (!record) {
    std::cerr << "No code-server is recorded for \"" << runtime::trim(*wanted) << "\".\n";
    co_return 1;
  }
  CodeServerInstance shown = *record;
  if (stop) {
    // Copied out because the record is const and stopLocal is handed strings to move from.
    std::optional<std::string> id = record->projectId;
    std::string slug = record->projectSlug;
    shown = co_await controller->stopLocal(std::move(id), std::move(slug));
  }
  if (json) {
    printJson(shown.toJson());
  } else {
    printInstance(shown);
  }
  co_return 0;
}

runtime::Task<int> listCommand(Arguments args, bool json) {
  args.expectEmpty();
  auto controller = co_await openController();
  const auto instances = controller->listInstances();
  if (json) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& instance : instances) list.push_back(instance.toJson());
    // The list is wrapped in an object, so with no records the output is {"instances": []}. The
    // notes below are plain-text output and don't appear in JSON mode.
    printJson({{"instances", std::move(list)}});
    co_return 0;
  }
  if (instances.empty()) std::cout << "No code-server has run yet.\n";
  for (const auto& instance : instances) printInstance(instance);
  if (!controller->isCodeServerInstalled()) std::cout << "code-server is not installed.\n";
  co_return 0;
}

runtime::Task<int> codeServerCommand(Arguments args) {
  // Removed before the action is read and passed on as a bool, so --json may stand anywhere after
  // the command name.
  const bool json = args.takeFlag("--json");
  auto action = args.takePositional();
  if (!action) throw UsageError("code-server needs start, stop, status or list");
  if (*action == "start") co_return co_await startCommand(std::move(args), json);
  if (*action == "stop") co_return co_await stopOrStatusCommand(std::move(args), json, true);
  if (*action == "status") co_return co_await stopOrStatusCommand(std::move(args), json, false);
  if (*action == "list") co_return co_await listCommand(std::move(args), json);
  throw UsageError("code-server needs start, stop, status or list, not \"" + *action + "\"");
}

// Registered under one word: the action is picked by codeServerCommand, not by the lookup of
// command names.
const CommandRegistrar codeServerRegistrar({"code-server",
                                            "start|stop|status PROJECT [--port N] [--json] | list [--json]",
                                            "Start, stop or show a project's code-server, or list them all",
                                            codeServerCommand});

}  // namespace

}  // namespace lumora::cli
