/*
 * Commands that show, install and remove the platform's editor extension, and one that sets the
 * editors' trust settings. Status asks the extension service directly. Install and uninstall go
 * through a workspace service that returns a session, and followSession prints its events and
 * derives the exit code from the terminal one. The trust command works without a session and
 * reports the changes that ensureConfigured returns.
 */
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_app.h"
#include "cli_session.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "tools/corvane_platform_extension_service.h"
#include "tools/editor_trust_settings_service.h"
#include "tools/tool_install_session.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"

namespace lumora::cli {

namespace {

using tools::CorvanePlatformExtensionService;
using tools::DeveloperToolInstallState;

std::shared_ptr<CorvanePlatformExtensionService> makeExtensionService(
    CorvanePlatformExtensionService::Options options) {
  return std::make_shared<CorvanePlatformExtensionService>(std::make_shared<runtime::ProcessRunner>(),
                                                           std::make_shared<runtime::HttpClient>(), std::move(options));
}

runtime::Task<int> statusCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  // The version scan reads the listings the statuses already ran.
  auto extensions = makeExtensionService(workspace::platformExtensionOptions())->forOneInspection();
  auto statuses = co_await extensions->inspectEditorExtensionStatuses();
  auto highest = co_await extensions->getHighestInstalledExtensionVersion();
  if (json) {
    nlohmann::ordered_json editors = nlohmann::ordered_json::array();
    for (const auto& status : statuses) {
      editors.push_back({{"editor", status.editor},
                         {"available", status.available},
                         {"installed", status.installed},
                         {"cliPath", status.cliPath ? nlohmann::ordered_json(*status.cliPath) : nullptr}});
    }
    auto metadata = tools::extensionEditorsMetadata(statuses);
    printJson({{"editors", editors},
               {"highestInstalledVersion", highest ? nlohmann::ordered_json(*highest) : nullptr},
               {"extensionEditors", metadata ? nlohmann::ordered_json(*metadata) : nullptr}});
    co_return 0;
  }
  for (const auto& status : statuses) {
    // Installed is tested first. An editor that is available without the extension is "missing",
    // and one that is neither is "unavailable".
    const char* state = status.installed ? "installed" : status.available ? "missing" : "unavailable";
    std::cout << status.editor << ": " << state;
    if (status.cliPath) std::cout << " (" << *status.cliPath << ")";
    std::cout << "\n";
  }
  std::cout << "Highest installed version: " << highest.value_or("none") << "\n";
  co_return 0;
}

// Prints every event as it arrives; a stop signal cancels the session, which still ends with its
// own terminal event once the running editor command or download has stopped.
runtime::Task<int> followSession(tools::ToolInstallSession session) {
  // The watch holds a reference to the session. It is declared after the parameter and so
  // destroyed first, which keeps the reference valid for as long as a signal can use it.
  auto stop = cancelOnInterrupt(session);
  std::optional<DeveloperToolInstallState> terminal;
  while (auto event = co_await session.progress.next()) {
    // std::endl flushes each line, so progress shows at once even when the output goes to a pipe.
    std::cout << event->message << std::endl;
    // The loop goes on until next() yields nothing, so messages after a terminal event are still
    // printed. If several terminal events came, the last would decide.
    if (tools::isTerminal(event->state)) terminal = event->state;
  }
  // An unset terminal equals neither state, so a session that ends without a terminal event
  // returns 1, like a failed one. A cancelled session returns 130 after Ctrl+C and 143 after
  // SIGTERM.
  if (terminal == DeveloperToolInstallState::success) co_return 0;
  if (terminal == DeveloperToolInstallState::cancelled) co_return stop->exitCode();
  co_return 1;
}

// Only the extension manager is set and the other options keep their defaults. No signed-in
// session is involved, so these commands don't ask for a sign-in.
std::unique_ptr<workspace::DeveloperWorkspaceService> workspaceWith(
    std::shared_ptr<CorvanePlatformExtensionService> extensions) {
  workspace::DeveloperWorkspaceService::Options options;
  options.extensionManager = std::move(extensions);
  return std::make_unique<workspace::DeveloperWorkspaceService>(
      std::make_shared<runtime::PreferenceStore>(), std::make_shared<runtime::ProcessRunner>(), std::move(options));
}

runtime::Task<int> installCommand(Arguments args) {
  const bool force = args.takeFlag("--force");
  // Starts from the platform's own options and replaces only the URLs given, so --vsix-url alone
  // leaves the manifest URL as it was.
  auto options = workspace::platformExtensionOptions();
  if (auto manifest = args.takeOption("--manifest-url")) options.manifestUrl = *manifest;
  if (auto vsix = args.takeOption("--vsix-url")) options.vsixUrl = *vsix;
  args.expectEmpty();
  // The service is a local of this coroutine, so it stays alive until followSession has finished
  // with the session it produced.
  auto workspace = workspaceWith(makeExtensionService(std::move(options)));
  auto session = workspace->installCorvanePlatformExtension(force);
  co_return co_await followSession(std::move(session));
}

runtime::Task<int> uninstallCommand(Arguments args) {
  args.expectEmpty();
  auto workspace = workspaceWith(makeExtensionService(workspace::platformExtensionOptions()));
  auto session = workspace->uninstallCorvanePlatformExtension();
  co_return co_await followSession(std::move(session));
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // The separator is added only once there is text, so {"a", "b"} gives "a, b" and an empty list
  // gives an empty string.
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// One failed editor doesn't end the run: the remaining changes are still reported, and the exit
// code becomes 1 at the end.
runtime::Task<int> editorTrustCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto changes = tools::EditorTrustSettingsService().ensureConfigured();
  bool failed = false;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& change : changes) {
    failed = failed || change.outcome == tools::EditorTrustSettingsChange::Outcome::failed;
    const std::string outcome(tools::toString(change.outcome));
    if (json) {
      rows.push_back({{"editor", change.editor},
                      {"path", change.path},
                      {"outcome", outcome},
                      {"changedMembers", change.changedMembers}});
      // In JSON mode rows are only collected here and printed once after the loop, so the output
      // is a single array.
      continue;
    }
    std::cout << change.editor << ": " << outcome << " " << change.path;
    if (!change.changedMembers.empty()) std::cout << " (set " << joined(change.changedMembers) << ")";
    std::cout << "\n";
  }
  if (json) printJson(rows);
  // Goes to stderr, so in JSON mode stdout still holds a valid, empty array. The exit code is 0,
  // as nothing failed.
  if (changes.empty()) std::cerr << "HOME is not set; nothing to configure.\n";
  co_return failed ? 1 : 0;
}

// The two words of the name are matched as separate arguments. "extension install --force" uses up
// two of them and the handler sees just "--force", while "extension" alone matches none of these
// names and is reported as unknown.
const CommandRegistrar statusRegistrar({"extension status", "[--json]",
                                        "Show which editors were found and which have the platform's extension",
                                        statusCommand});
const CommandRegistrar installRegistrar({"extension install", "[--force] [--manifest-url URL] [--vsix-url URL]",
                                         "Install or update the platform's extension in every editor found "
                                         "(Ctrl+C cancels)",
                                         installCommand});
const CommandRegistrar uninstallRegistrar({"extension uninstall", "",
                                           "Remove the platform's extension from every editor found (Ctrl+C cancels)",
                                           uninstallCommand});
const CommandRegistrar editorTrustRegistrar({"editor-trust", "[--json]",
                                             "Turn off the workspace-trust prompts of VS Code, Cursor and Antigravity "
                                             "and print what changed",
                                             editorTrustCommand});

}  // namespace

}  // namespace lumora::cli
