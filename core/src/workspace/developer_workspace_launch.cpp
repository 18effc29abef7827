// Project launching: the programs a project can be opened with, the default one, and
// starting them on the project folder. Programs are started from an argv (never a shell),
// detached, in the project folder, and judged by their first two seconds.

#include <glib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"
#include "tools/editor_trust_settings_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

namespace {

// They cannot be pointed at a folder, and are not detected on Linux.
bool isDesktopApplication(std::string_view key) { return key == "claude-desktop" || key == "codex-desktop"; }

// Interactive command-line tools: they run inside a terminal opened in the project folder.
bool isTerminalTool(std::string_view key) { return key == "claude" || key == "codex"; }

const ProjectLaunchToolOption* catalogueRow(std::string_view key) {
  const auto& catalogue = DeveloperWorkspaceService::projectLaunchToolCatalogue();
  auto row = std::find_if(catalogue.begin(), catalogue.end(),
                          [key](const ProjectLaunchToolOption& option) { return option.executable == key; });
  return row == catalogue.end() ? nullptr : &*row;
}

// An absolute path, so the folder can never read as an option of the program.
std::string absolutePath(const std::string& path) {
  runtime::GCharPtr absolute(g_canonicalize_filename(path.c_str(), nullptr));
  return absolute.get();
}

std::string describeEnd(const runtime::DetachedLaunch& launch) {
  if (launch.exitCode) return "exit code " + std::to_string(*launch.exitCode);
  return "signal " + std::to_string(launch.terminatingSignal.value_or(0));
}

}  // namespace

const std::vector<ProjectLaunchToolOption>& DeveloperWorkspaceService::projectLaunchToolCatalogue() {
  static const std::vector<ProjectLaunchToolOption> catalogue{
      {"Cursor", "cursor", "assets/tech-icons/cursor.png"},
      {"Antigravity", "antigravity", "assets/tech-icons/antigravity.png"},
      {"Claude Code Desktop", "claude-desktop", "assets/tech-icons/claude-code.png"},
      {"Claude Code CLI", "claude", "assets/tech-icons/claude-code.png"},
      {"ChatGPT Desktop", "codex-desktop", "assets/tech-icons/codex.png"},
      {"Codex CLI", "codex", "assets/tech-icons/codex.png"},
      {"VS Code", "code", "assets/tech-icons/vscode.png"},
      {"IntelliJ IDEA Ultimate Edition", "idea", "assets/tech-icons/intellij-idea.png"},
  };
  return catalogue;
}

ProjectLaunchToolOption DeveloperWorkspaceService::defaultProjectToolOption() const {
  const auto* row = catalogueRow(defaultProjectToolExecutable_);
  return row ? *row : projectLaunchToolCatalogue().front();
}

runtime::Task<bool> DeveloperWorkspaceService::toolIsInstalled(std::string toolKey) {
  if (isDesktopApplication(toolKey)) co_return false;
  co_return co_await commandExists(std::move(toolKey));
}

runtime::Task<bool> DeveloperWorkspaceService::setDefaultProjectToolExecutable(std::string toolKey) {
  std::string key = runtime::trim(toolKey);
  if (!catalogueRow(key)) co_return false;
  std::string probe = key;
  const bool installed = co_await toolIsInstalled(std::move(probe));
  if (!installed) co_return false;
  // Stored first: a failed write leaves the default as it was.
  preferences_->setString(kDefaultProjectToolKey, key);
  defaultProjectToolExecutable_ = std::move(key);
  co_return true;
}

runtime::Task<std::vector<ProjectLaunchToolOption>> DeveloperWorkspaceService::installedProjectLaunchTools() {
  std::vector<ProjectLaunchToolOption> installed;
  auto persisted = co_await loadPersistedToolStatuses();
  for (const auto& option : projectLaunchToolCatalogue()) {
    bool found = false;
    if (persisted) {
      found = std::any_of(persisted->begin(), persisted->end(), [&option](const tools::DeveloperToolStatus& status) {
        return status.executable == option.executable && status.installed;
      });
    } else {
      std::string key = option.executable;
      found = co_await toolIsInstalled(std::move(key));
    }
    if (found) installed.push_back(option);
  }
  co_return installed;
}

runtime::Task<void> DeveloperWorkspaceService::reconcileDefaultProjectToolWithInstalled() {
  // Without a check on record nothing is known yet, and looking for every tool at each
  // start would cost processes; the first check settles it.
  const bool persisted = co_await hasPersistedToolStatuses();
  if (!persisted) co_return;
  try {
    auto installed = co_await installedProjectLaunchTools();
    const bool defaultInstalled = std::any_of(
        installed.begin(), installed.end(),
        [this](const ProjectLaunchToolOption& option) { return option.executable == defaultProjectToolExecutable_; });
    if (installed.empty() || defaultInstalled) co_return;
    // The list says it is installed; it was just checked, so it is not looked up again.
    std::string first = installed.front().executable;
    preferences_->setString(kDefaultProjectToolKey, first);
    defaultProjectToolExecutable_ = std::move(first);
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[ProjectLaunch] Default tool not reconciled: ") + error.what());
  }
}

runtime::Task<bool> DeveloperWorkspaceService::launchToolForProject(std::string toolKey, std::string projectPath) {
  const std::string key = runtime::trim(toolKey);
  if (isDesktopApplication(key)) co_return false;
  // Only the catalogue's programs: a key from a link or a command line must not start
  // whatever else is on PATH.
  if (!catalogueRow(key) || runtime::trim(projectPath).empty()) co_return false;
  try {
    const std::string folder = absolutePath(projectPath);
    std::string name = key;
    auto executable = co_await resolveExecutable(std::move(name));
    if (!executable) {
      runtime::AppLogger::info("[ProjectLaunch] " + key + " is not installed");
      co_return false;
    }
    tools::EditorTrustSettingsService().ensureConfigured();
    if (isTerminalTool(key)) {
      std::string tool = key;
      std::string toolPath = *executable;
      std::string directory = folder;
      co_return co_await launchInTerminal(std::move(tool), std::move(toolPath), std::move(directory));
    }
    runtime::ProcessCommand command;
    command.argv.push_back(*executable);
    for (auto& argument : tools::EditorTrustSettingsService::launchArgumentsFor(key)) {
      command.argv.push_back(std::move(argument));
    }
    command.argv.push_back(folder);
    command.workingDirectory = folder;
    co_return co_await launchDetachedChecked(std::move(command));
  } catch (const std::exception& error) {
    runtime::AppLogger::info("[ProjectLaunch] " + key + " not started: " + error.what());
    co_return false;
  }
}

runtime::Task<bool> DeveloperWorkspaceService::launchInTerminal(std::string toolKey, std::string toolPath,
                                                                std::string projectPath) {
  // The terminal finds the tool by its name; the folder it was found in goes first on PATH,
  // so one found only in a fixed folder (~/.local/bin, linuxbrew) runs as well.
  const char* path = g_getenv("PATH");
  std::string searchPath = std::filesystem::path(toolPath).parent_path().string();
  if (path != nullptr && *path != '\0') searchPath += std::string(":") + path;
  const std::vector<std::vector<std::string>> terminals{
      {"x-terminal-emulator", "-e", toolKey},
      {"gnome-terminal", "--working-directory=" + projectPath, "--", toolKey},
      {"konsole", "--workdir", projectPath, "-e", toolKey},
  };
  for (const auto& argv : terminals) {
    runtime::ProcessCommand command;
    command.argv = argv;
    command.workingDirectory = projectPath;
    command.environment["PATH"] = searchPath;
    const bool started = co_await launchDetachedChecked(std::move(command));
    if (started) co_return true;
  }
  co_return false;
}

runtime::Task<bool> DeveloperWorkspaceService::launchDetachedChecked(runtime::ProcessCommand command) {
  const std::string program = command.argv.front();
  try {
    auto launch = co_await processRunner_->launchDetached(std::move(command), runtime::kDesktopLaunchSettleTime);
    if (launch.succeeded()) co_return true;
    runtime::AppLogger::info("[ProjectLaunch] " + program + " ended at once with " + describeEnd(launch));
  } catch (const std::exception& error) {
    runtime::AppLogger::info("[ProjectLaunch] " + program + " could not be started: " + error.what());
  }
  co_return false;
}

}  // namespace lumora::workspace
