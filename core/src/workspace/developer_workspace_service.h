#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/task.h"
#include "tools/developer_tool_status.h"
#include "tools/linux_install_step_runner.h"
#include "tools/linux_privileged_shell_service.h"
#include "tools/shell_script_runner.h"
#include "tools/tool_status_cache.h"

namespace lumora::workspace {

// The central service of the developer's machine: the tool status cache and the script
// runners now; detection, installs, the workspace snapshot, cloning and Git join it.
class DeveloperWorkspaceService {
 public:
  struct Options {
    // Absolute paths of sudo and pkexec.
    tools::PrivilegeCommandPaths privilegeCommands;
    // Where private folders for elevated scripts and downloads go; empty: the system's.
    std::string temporaryDirectory;
    // The running program's version; defaults to AppVersionInfo.
    tools::ToolStatusCache::VersionSource appVersion;
    // Defaults to the system clock.
    tools::ToolStatusCache::Clock clock;
  };

  DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                            std::shared_ptr<runtime::ProcessRunner> processRunner, Options options);
  DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                            std::shared_ptr<runtime::ProcessRunner> processRunner);
  DeveloperWorkspaceService(const DeveloperWorkspaceService&) = delete;
  DeveloperWorkspaceService& operator=(const DeveloperWorkspaceService&) = delete;

  // Runs once, right after registration.
  runtime::Task<void> initialize();

  // The stored tool list, or nothing when there is none for this version and platform.
  // Read from the store once per process; afterwards only persistToolStatuses changes it.
  runtime::Task<std::optional<std::vector<tools::DeveloperToolStatus>>> loadPersistedToolStatuses();
  // Replaces the stored list; a failed write throws.
  runtime::Task<void> persistToolStatuses(std::vector<tools::DeveloperToolStatus> statuses);
  runtime::Task<bool> hasPersistedToolStatuses();
  // When the list in memory was saved (the last check time).
  std::optional<tools::TimePoint> savedAt() const { return toolStatusCache_.savedAt(); }

  runtime::PreferenceStore& preferences() const { return *preferences_; }
  tools::LinuxPrivilegedShellService& privilegedShell() const { return *privilegedShell_; }

 private:
  // The runners every install, removal and clone goes through.
  runtime::Task<int> runShellScript(std::string script, tools::ScriptLineCallback onLine,
                                    tools::ScriptStartedCallback onStarted, GCancellable* cancellable = nullptr);
  runtime::Task<int> runLinuxPrivilegedInstallStep(std::string script, tools::ScriptLineCallback onLine,
                                                   tools::ScriptStartedCallback onStarted,
                                                   GCancellable* cancellable = nullptr);
  runtime::Task<int> runLinuxBrewEnsureStep(tools::ScriptLineCallback onLine, tools::ScriptStartedCallback onStarted,
                                            GCancellable* cancellable = nullptr);

  std::shared_ptr<runtime::PreferenceStore> preferences_;
  std::shared_ptr<runtime::ProcessRunner> processRunner_;
  tools::ToolStatusCache toolStatusCache_;
  std::shared_ptr<tools::ShellScriptRunner> shell_;
  std::shared_ptr<tools::LinuxPrivilegedShellService> privilegedShell_;
  tools::LinuxInstallStepRunner installSteps_;
};

}  // namespace lumora::workspace
