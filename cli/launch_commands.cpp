// Opening a project: with one of the launch tools, in a terminal or in the file manager.

#include <glib.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/native_platform_shell.h"
#include "cli_app.h"
#include "cli_session.h"
#include "runtime/text.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::cli {

namespace {

using nlohmann::ordered_json;
using workspace::DeveloperWorkspaceService;
using workspace::ProjectLaunchToolOption;

// Compares the whole key with the executable name, case included, and returns a copy of the first
// matching row. No match gives an empty optional, which openCommand turns into a usage error.
std::optional<ProjectLaunchToolOption> catalogueOption(const std::string& key) {
  const auto& catalogue = DeveloperWorkspaceService::projectLaunchToolCatalogue();
  auto row = std::find_if(catalogue.begin(), catalogue.end(),
                          [&key](const ProjectLaunchToolOption& option) { return option.executable == key; });
  if (row == catalogue.end()) return std::nullopt;
  return *row;
}

// Joins the executable names for the usage error. The separator goes in front of each name except
// the first, so two rows a and b give "a, b" and an empty catalogue gives an empty string.
std::string catalogueKeys() {
  std::string keys;
  for (const auto& option : DeveloperWorkspaceService::projectLaunchToolCatalogue()) {
    if (!keys.empty()) keys += ", ";
    keys += option.executable;
  }
  return keys;
}

ordered_json optionJson(const ProjectLaunchToolOption& option) {
  return {{"executable", option.executable}, {"displayName", option.displayName}, {"iconAsset", option.iconAsset}};
}

// Opens the folder the chosen way; prints why not on failure.
runtime::Task<bool> openFolder(std::shared_ptr<DeveloperWorkspaceService> service, std::string folder,
                               std::optional<ProjectLaunchToolOption> tool, bool terminal, bool files) {
  app::NativePlatformShell shell;
  // The terminal is tried before the file manager, and both before a tool. openCommand lets at
  // most one of the three choices through, so this order decides nothing for its calls.
  if (terminal) {
    const bool opened = co_await shell.openPathInTerminal(std::move(folder));
    if (!opened) std::cerr << "No terminal could be started (x-terminal-emulator, gnome-terminal, konsole).\n";
    co_return opened;
  }
  if (files) {
    const bool opened = co_await shell.openPathInFileManager(std::move(folder));
    if (!opened) std::cerr << "xdg-open could not open the folder in a file manager.\n";
    co_return opened;
  }
  // With no tool named on the command line, the default from the workspace service is used, and it
  // passes through the same checks as an explicit choice.
  const ProjectLaunchToolOption option = tool.value_or(service->defaultProjectToolOption());
  // These two keys are refused before the installation check, so the user gets this reason whether
  // or not the program is present. The test also applies when one of them is the default tool.
  if (option.executable == "claude-desktop" || option.executable == "codex-desktop") {
    std::cerr << option.displayName << " cannot open a project folder.\n";
    co_return false;
  }
  std::string key = option.executable;
  const bool installed = co_await service->toolIsInstalled(std::move(key));
  if (!installed) {
    std::cerr << option.displayName << " is not installed on this computer (kestrix-cli launch-tools lists those that "
              << "are).\n";
    co_return false;
  }
  // The key was moved into the installation check and its content is unspecified afterwards, so it
  // is filled again before the launch.
  key = option.executable;
  const bool opened = co_await service->launchToolForProject(std::move(key), std::move(folder));
  if (!opened) std::cerr << option.displayName << " did not start.\n";
  co_return opened;
}

// Checks the arguments first, then the sign-in, the project, the organization and the folder, and
// opens only when all of them hold. Wrong usage throws UsageError; the later failures end with
// exit code 1.
runtime::Task<int> openCommand(Arguments args) {
  auto toolKey = args.takeOption("--tool");
  const bool terminal = args.takeFlag("--terminal");
  const bool files = args.takeFlag("--files");
  auto wanted = args.takePositional();
  args.expectEmpty();
  // A project name made only of spaces is rejected like a missing one, because the lookup below
  // uses the trimmed text.
  if (!wanted || runtime::trim(*wanted).empty()) throw UsageError("open needs a project id or slug");
  // Each choice counts as 0 or 1. With --tool and --files the sum is 1 + 0 + 1 = 2, which is
  // refused; a sum of 0 is valid and means the default tool.
  if (static_cast<int>(toolKey.has_value()) + static_cast<int>(terminal) + static_cast<int>(files) > 1) {
    throw UsageError("Choose one of --tool, --terminal and --files.");
  }
  std::optional<ProjectLaunchToolOption> tool;
  if (toolKey) {
    // Looked up before the session is opened, so a mistyped key is reported without needing a
    // sign-in. The message quotes the key as typed, not trimmed.
    tool = catalogueOption(runtime::trim(*toolKey));
    if (!tool) throw UsageError("Unknown tool \"" + *toolKey + "\"; the tools are " + catalogueKeys() + ".");
  }

  auto session = co_await signedInSession();
  if (!session) co_return 1;
  const std::string key = runtime::trim(*wanted);
  auto found = findSelectedOrganizationProject(*session, key);
  if (!found) co_return 1;
  auto organization = session->selectedOrganization();
  if (!organization) {
    std::cerr << "No organization is selected.\n";
    co_return 1;
  }

  // No backend call of the workspace service is needed to open a folder.
  std::shared_ptr<session::AuthSessionService> noSession;
  auto service = co_await openWorkspace(std::move(noSession));
  const std::string folder = service->projectDirectory(runtime::trim(organization->slug), found->slug);
  // False for a missing path and for a path that is a regular file, so both get the hint to clone.
  // A symbolic link to a directory passes, as the test follows links.
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    std::cerr << "The project has no folder at " << folder << " yet; kestrix-cli clone " << key << " fetches it.\n";
    co_return 1;
  }
  // Copies are moved into openFolder because the service is needed again to mark the project, and
  // the folder to print the outcome.
  auto forOpening = service;
  std::string target = folder;
  const bool opened = co_await openFolder(std::move(forOpening), std::move(target), std::move(tool), terminal, files);
  if (!opened) {
    // openFolder has already printed the specific reason, so this line adds the path.
    std::cerr << "Could not open " << folder << ".\n";
    co_return 1;
  }
  // Reached only after a successful opening, so a failed attempt does not mark the project as
  // opened.
  service->markProjectOpened(found->id);
  std::cout << "Opened " << folder << "\n";
  co_return 0;
}

runtime::Task<int> launchToolsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  std::shared_ptr<session::AuthSessionService> noSession;
  auto service = co_await openWorkspace(std::move(noSession));
  auto installed = co_await service->installedProjectLaunchTools();
  // The default is asked for separately from the installed list and need not appear in it. In that
  // case no row gets the star, while the last line still names the default.
  const auto chosen = service->defaultProjectToolOption();
  if (json) {
    auto tools = ordered_json::array();
    for (const auto& option : installed) tools.push_back(optionJson(option));
    // With nothing installed, "tools" is an empty array and the note about it is left out, so the
    // output stays valid JSON.
    printJson({{"tools", std::move(tools)}, {"default", optionJson(chosen)}});
    co_return 0;
  }
  if (installed.empty()) std::cout << "No launch tool is installed.\n";
  for (const auto& option : installed) {
    std::cout << (option.executable == chosen.executable ? "* " : "  ") << option.executable << "  "
              << option.displayName << "\n";
  }
  std::cout << "Default: " << chosen.displayName << " (" << chosen.executable << ")\n";
  co_return 0;
}

const CommandRegistrar openRegistrar({"open", "PROJECT [--tool KEY | --terminal | --files]",
                                      "Open a project's folder with the default tool, another tool, a terminal or "
                                      "the file manager",
                                      openCommand});
const CommandRegistrar launchToolsRegistrar({"launch-tools", "[--json]",
                                             "The installed programs projects open with, and the default",
                                             launchToolsCommand});

}  // namespace

}  // namespace lumora::cli
