/*
 * Wires the workspace service together from its options, restores the saved settings, and passes
 * tool-status and script calls on to the cache and the runners. Construction only stores and
 * connects collaborators; initialize() then loads the saved root and default tool before checking
 * that default against the installed tools. Later status writes repeat that check, so cache and
 * default stay in step.
 */
#include "workspace/developer_workspace_service.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "app/app_version_info.h"
#include "runtime/text.h"

namespace lumora::workspace {

namespace {

// An empty source falls back to the running app's own version, so the cache is handed a callable
// either way.
tools::ToolStatusCache::VersionSource versionSourceOr(tools::ToolStatusCache::VersionSource source) {
  if (source) return source;
  return [] { return app::AppVersionInfo::version(); };
}

}  // namespace

DeveloperWorkspaceService::DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                                                     std::shared_ptr<runtime::ProcessRunner> processRunner)
    : DeveloperWorkspaceService(std::move(preferences), std::move(processRunner), Options{}) {}

// Several initializers read members set earlier, because the parameters are already moved from:
// the cache uses preferences_, both shells use processRunner_, and installSteps_ uses both shells.
// The class must declare these members in that order.
DeveloperWorkspaceService::DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                                                     std::shared_ptr<runtime::ProcessRunner> processRunner,
                                                     Options options)
    : preferences_(std::move(preferences)),
      processRunner_(std::move(processRunner)),
      toolStatusCache_(preferences_, versionSourceOr(std::move(options.appVersion)), std::move(options.clock)),
      shell_(std::make_shared<tools::ShellScriptRunner>(processRunner_)),
      privilegedShell_(std::make_shared<tools::LinuxPrivilegedShellService>(
          processRunner_, std::move(options.privilegeCommands), std::move(options.temporaryDirectory))),
      installSteps_(shell_, privilegedShell_),
      cvCliVersionCheck_(std::move(options.cvCliVersionCheck)),
      extensionVersionCheck_(std::move(options.extensionVersionCheck)),
      editorExtensions_(std::move(options.editorExtensions)),
      probeTimeLimit_(options.probeTimeLimit),
      rootDirectory_(std::move(options.rootDirectory)) {
  extensionManager_ = std::move(options.extensionManager);
  // Has to follow the assignment above, since the manager serves as the fallback when no separate
  // extension source was given.
  if (!editorExtensions_) editorExtensions_ = extensionManager_;
  isWorkspaceMode_ = std::move(options.isWorkspaceMode);
  cloneRepositories_ = std::move(options.cloneRepositories);
  nativeAppGitToken_ = std::move(options.nativeAppGitToken);
  refreshUserProjects_ = std::move(options.refreshUserProjects);
  http_ = std::move(options.http);
  gitlabConfig_ = std::move(options.gitlabConfig);
  // At least one slot: a setting of 0 becomes 1, as a semaphore without slots would leave every
  // waiter suspended; 4 stays 4.
  snapshotGitSlots_ = std::make_shared<runtime::AsyncSemaphore>(std::max<std::size_t>(1, options.snapshotGitParallelism));
}

runtime::Task<void> DeveloperWorkspaceService::initialize() {
  // The tool cache reads itself lazily.
  auto stored = preferences_->getString(kWorkspaceRootKey);
  // A blank stored value counts as unset, and surrounding spaces are dropped: " /srv/work "
  // becomes "/srv/work".
  if (stored && !runtime::trim(*stored).empty()) workspaceRootOverride_ = runtime::trim(*stored);
  auto tool = preferences_->getString(kDefaultProjectToolKey);
  // The key is not checked against the catalogue here; defaultProjectToolOption() answers with the
  // first catalogue row when it is unknown.
  if (tool && !runtime::trim(*tool).empty()) defaultProjectToolExecutable_ = runtime::trim(*tool);
  co_await reconcileDefaultProjectToolWithInstalled();
  // Keeps the hooks and the scope block current for a machine that was set up before.
  if (g_file_test(workspaceGitConfigPath().c_str(), G_FILE_TEST_EXISTS)) co_await configureGitHooksLogged();
}

// An empty optional makes installedProjectLaunchTools() probe each catalogue tool instead of
// reading the list.
runtime::Task<std::optional<std::vector<tools::DeveloperToolStatus>>>
DeveloperWorkspaceService::loadPersistedToolStatuses() {
  co_return toolStatusCache_.load();
}

runtime::Task<void> DeveloperWorkspaceService::persistToolStatuses(std::vector<tools::DeveloperToolStatus> statuses) {
  // Must come before the reconcile, which reads the list back from this cache.
  toolStatusCache_.persist(std::move(statuses));
  // A default tool the new list says is missing gives way to an installed one at once, not
  // at the next start.
  co_await reconcileDefaultProjectToolWithInstalled();
}

runtime::Task<bool> DeveloperWorkspaceService::hasPersistedToolStatuses() { co_return toolStatusCache_.hasPersisted(); }

// The result is the script's exit code, and a plan session treats anything but 0 as a failed step.
// The cancellable is a raw pointer, so its owner must outlive the task; runPlanStep() holds the
// session state for that.
runtime::Task<int> DeveloperWorkspaceService::runShellScript(std::string script, tools::ScriptLineCallback onLine,
                                                             tools::ScriptStartedCallback onStarted,
                                                             GCancellable* cancellable) {
  co_return co_await shell_->runShellScript(std::move(script), std::move(onLine), std::move(onStarted), cancellable);
}

// Reached only for install steps marked privileged; uninstall scripts go through runShellScript()
// whatever their flags.
runtime::Task<int> DeveloperWorkspaceService::runLinuxPrivilegedInstallStep(std::string script,
                                                                            tools::ScriptLineCallback onLine,
                                                                            tools::ScriptStartedCallback onStarted,
                                                                            GCancellable* cancellable) {
  co_return co_await installSteps_.runLinuxPrivilegedInstallStep(std::move(script), std::move(onLine),
                                                                 std::move(onStarted), cancellable);
}

// Takes no script: runPlanStep() checks ensuresLinuxbrew before the privileged flag and ignores
// the script text of such a step.
runtime::Task<int> DeveloperWorkspaceService::runLinuxBrewEnsureStep(tools::ScriptLineCallback onLine,
                                                                     tools::ScriptStartedCallback onStarted,
                                                                     GCancellable* cancellable) {
  co_return co_await installSteps_.runLinuxBrewEnsureStep(std::move(onLine), std::move(onStarted), cancellable);
}

}  // namespace lumora::workspace
