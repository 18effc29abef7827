#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/app_localizations.h"
#include "runtime/async_mutex.h"
#include "runtime/event_stream.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/shared_task.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "session/auth_models.h"
#include "tools/corvane_platform_extension_service.h"
#include "tools/default_shell.h"
#include "tools/developer_tool_status.h"
#include "tools/extension_status_source.h"
#include "tools/install_step.h"
#include "tools/linux_install_step_runner.h"
#include "tools/linux_privileged_shell_service.h"
#include "tools/shell_script_runner.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_check.h"
#include "tools/tool_install_session.h"
#include "tools/tool_status_cache.h"
#include "workspace/git_connection_status.h"
#include "workspace/gitlab_public_config.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::updates {
class CvCliVersionCheckService;
class VscodePluginVersionCheckService;
}  // namespace lumora::updates

namespace lumora::workspace {

// A program a project can be opened with.
struct ProjectLaunchToolOption {
  std::string displayName;
  std::string executable;  // the tool key
  std::string iconAsset;

  bool operator==(const ProjectLaunchToolOption&) const = default;
};

// Tool inspections under way, by row and identity.
using InspectionsInFlight = std::map<std::string, runtime::SharedTask<tools::DeveloperToolStatus>>;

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
    // Whether a newer cv CLI / editor extension is published; null: never asked.
    std::shared_ptr<updates::CvCliVersionCheckService> cvCliVersionCheck;
    std::shared_ptr<updates::VscodePluginVersionCheckService> extensionVersionCheck;
    // Answers detection's questions about the editor extension; null: no editor is found.
    std::shared_ptr<tools::ExtensionStatusSource> editorExtensions;
    // Installs and removes the editor extension (and answers for `editorExtensions` when
    // that is null); null: no editor can take the extension.
    std::shared_ptr<tools::CorvanePlatformExtensionService> extensionManager;
    // Limit of every probe (`which`, `--version`, asdf, git config).
    std::chrono::milliseconds probeTimeLimit = std::chrono::seconds(15);
    // Where the fixed system folders of tool lookup (/usr/bin, /home/linuxbrew, /opt/homebrew,
    // /snap/bin, ...) are found; tests point it at a fixture machine. Empty: the real root.
    std::string rootDirectory;
    // Whether the program runs in a hosted workspace; null: on the desktop.
    std::function<runtime::Task<bool>()> isWorkspaceMode;
    // The backend's clone records of a project (its components); null: none are asked.
    std::function<runtime::Task<session::ProjectCloneRepositoriesPayload>(std::string projectId)> cloneRepositories;
    // The GitLab configuration; null: the built-in one.
    std::shared_ptr<GitlabPublicConfigLoader> gitlabConfig;
    // The signed-in user's projects, refreshed from the backend; null: none (a project's own
    // access level decides whether it may be cloned).
    std::function<runtime::Task<std::vector<session::UserProject>>()> refreshUserProjects;
    // The backend's answer about this computer's GitLab token (host name, whether a token is
    // stored here); null: not signed in.
    std::function<runtime::Task<session::NativeAppGitTokenResult>(std::string hostname, bool hasLocalToken)>
        nativeAppGitToken;
    // For GitLab's REST API (the token check); null: one of its own.
    std::shared_ptr<runtime::HttpClient> http;
    // How many git processes a snapshot load runs at once.
    std::size_t snapshotGitParallelism = 8;
  };

  static constexpr const char* kWorkspaceRootKey = "platform_workspace_root";
  static constexpr const char* kProjectLastOpenedKeyPrefix = "platform_project_last_opened_";

  DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                            std::shared_ptr<runtime::ProcessRunner> processRunner, Options options);
  DeveloperWorkspaceService(std::shared_ptr<runtime::PreferenceStore> preferences,
                            std::shared_ptr<runtime::ProcessRunner> processRunner);
  DeveloperWorkspaceService(const DeveloperWorkspaceService&) = delete;
  DeveloperWorkspaceService& operator=(const DeveloperWorkspaceService&) = delete;

  // Runs once, right after registration.
  runtime::Task<void> initialize();

  // ---- Workspace tree and snapshot ---------------------------------------------------------
  // The override when set; else HOME/workspace in a hosted workspace, HOME/Documents/Lumora
  // on the desktop.
  std::string workspaceRoot() const;
  static std::string suggestedWorkspaceRoot();
  static std::string workspaceModeSuggestedRoot();
  // An empty text or the suggested root clears the override; anything else becomes it,
  // made absolute first ("~" is HOME, a relative path starts at the current folder).
  runtime::Task<bool> setWorkspaceRoot(std::string root);
  static std::string absoluteWorkspaceRoot(std::string_view root);
  // In a hosted workspace the root is the stored one, or HOME/workspace (stored, created).
  runtime::Task<void> ensureWorkspaceDefaults();
  bool workspaceMode() const { return workspaceMode_; }
  // Where a project lives: root/slug in a hosted workspace, root/organization/slug on the
  // desktop. Throws UnsafePathSegmentError when a slug cannot be a folder name.
  std::string projectDirectory(std::string_view organizationSlug, std::string_view projectSlug) const;
  std::map<std::string, DateTime> loadProjectLastOpenedMap(const std::vector<std::string>& projectIds) const;
  void markProjectOpened(const std::string& projectId);
  GitlabPublicConfig gitlabPublicConfig() const;
  runtime::Task<GitlabPublicConfig> ensureGitlabPublicConfigLoaded();
  // Points every checkout below the workspace root that still names the former GitLab host
  // (or SSH, or user information) at the current one; reports go to `onLine`. Returns how
  // many remotes changed.
  runtime::Task<int> migrateWorkspaceGitlabRemotes(std::string git,
                                                   std::function<void(const std::string&)> onLine = {});
  // The snapshot of the selected organization's projects. Tool statuses come from
  // `reuseToolsFrom`, else the persisted ones on the desktop, else a fresh check.
  runtime::Task<DeveloperWorkspaceSnapshot> loadSnapshot(std::optional<session::UserOrganization> organization,
                                                         std::vector<session::UserProject> projects,
                                                         std::optional<tools::GitIdentity> expectedGitIdentity,
                                                         std::optional<DeveloperWorkspaceSnapshot> reuseToolsFrom);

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

  // ---- Tool detection -------------------------------------------------------------------

  // A full check with live rows, at most three inspections at a time. The last event has
  // `done` set; the list is persisted before it. Starts at once.
  runtime::EventStream<tools::ToolCheckProgress> inspectToolsWithProgress(
      std::optional<tools::GitIdentity> expectedIdentity);
  // A full check without progress; a failing inspection fails it.
  runtime::Task<DeveloperWorkspaceSnapshot> refreshToolStatuses(DeveloperWorkspaceSnapshot snapshot,
                                                                std::optional<tools::GitIdentity> expectedIdentity);
  runtime::Task<DeveloperWorkspaceSnapshot> refreshSingleToolStatus(DeveloperWorkspaceSnapshot snapshot,
                                                                    std::string toolKey,
                                                                    std::optional<tools::GitIdentity> expectedIdentity);
  // After an install or removal the app ran (queue, clone steps, first-run steps): the stored
  // list gets the tools it may change inspected again before the session reports its end,
  // so whatever reads the statuses next sees the change. Without a stored list nothing is
  // done (the next read checks every tool). Never throws.
  runtime::Task<void> refreshStoredStatusesAfterChange(std::string toolKey);
  // Re-inspects, one after the other, the tools an install of `installedKey` may change.
  runtime::Task<DeveloperWorkspaceSnapshot> refreshRelatedToolStatuses(
      DeveloperWorkspaceSnapshot snapshot, std::string installedKey,
      std::optional<tools::GitIdentity> expectedIdentity);
  runtime::Task<DeveloperWorkspaceSnapshot> refreshGitToolStatus(DeveloperWorkspaceSnapshot snapshot,
                                                                 std::optional<tools::GitIdentity> expectedIdentity);
  // From the workspace Git configuration file; empty when Git or the file is missing.
  runtime::Task<tools::GitIdentity> loadGitIdentity();

  // ---- Git files and the GitLab token -------------------------------------------------------
  // ~/.config/lumora, or the former ~/.config/corvane-platform while only that one exists.
  std::string platformConfigDirectory() const;
  // The workspace Git configuration file (it need not exist).
  std::string workspaceGitConfigPath() const;
  // git's "store" file with the GitLab token; the hooks folder of the workspace.
  std::string gitCredentialStorePath() const;
  std::string gitHooksDirectory() const;
  // Hooks written, "core.hooksPath" set and the scope block in ~/.gitconfig up to date;
  // nothing without git. A failed config write throws ProcessError.
  runtime::Task<void> ensureWorkspaceGitHooksConfigured();
  runtime::Task<void> configurePlatformGitHooks(std::string configPath, std::string git);
  void ensurePlatformGitHooks();
  // Rewrites the scope block of ~/.gitconfig for the current workspace root (atomically,
  // and only when it changes). A file git cannot parse is left alone: ProcessError.
  runtime::Task<void> syncWorkspaceGitScope();
  // "store --file <credential store>", as the workspace Git config names the helper.
  std::string credentialStoreHelper() const;
  // The backend's token for this computer; BackendRequestException on every refusal.
  runtime::Task<session::NativeAppGitTokenResult> ensureNativeAppGitToken();
  // Puts the token into git's store for the GitLab origin, with the settings and hooks that
  // go with it, and points old remotes at the current GitLab. Throws ProcessError.
  runtime::Task<void> storeGitAccessTokenLocally(std::string token);
  runtime::Task<std::optional<std::string>> loadLocalGitAccessToken();
  runtime::Task<bool> hasLocalGitAccessToken();
  // The stored token, else one the backend hands out (stored on the way); nothing when
  // the backend has none for us.
  runtime::Task<std::optional<std::string>> resolveGitAccessTokenForOperations();

  // ---- Git set-up ----------------------------------------------------------------------------
  // Identity, credential helper, pull mode, hooks, the token, the scope block, remotes and
  // the removal of what earlier versions wrote globally, step by step. A cancel stops
  // before the next step.
  tools::ToolInstallSession configureGitIdentitySession(std::string email, std::string accountLabel, std::string name);
  // Runs the set-up when "git" is installed but needs attention and name and e-mail are
  // known; on success the list comes back with git inspected again (and is persisted).
  runtime::Task<std::vector<tools::DeveloperToolStatus>> autoConfigureGitIfNeeded(
      std::string email, std::string accountLabel, std::string name, std::vector<tools::DeveloperToolStatus> statuses);
  // Asks GitLab about the token ("personal_access_tokens/self", then "user"); never throws.
  runtime::Task<GitConnectionStatus> inspectGitToken(std::string token, std::string missingTokenMessage = {});
  runtime::Task<GitlabCliConnectionStatus> inspectGitlabCliConnection(std::string token);

  // ---- Managed tool versions ------------------------------------------------------------

  runtime::Task<std::vector<std::string>> loadManagedToolVersions(tools::DeveloperToolStatus status);
  runtime::Task<std::vector<std::string>> loadAsdfPluginVersions(std::string pluginName);

  // ---- Install plans ----------------------------------------------------------------------

  bool supportsToolUninstall(std::string_view toolKey) const;
  // The plans as they would run now, for showing them; nothing runs.
  runtime::Task<tools::InstallPlan> previewInstallationSteps(std::string toolKey);
  tools::InstallPlan previewUninstallationSteps(std::string_view toolKey) const;

  // ---- Install sessions -------------------------------------------------------------------

  // Runs the tool's install plan step by step; the work starts at once and the events wait
  // in the session until they are read. After an editor ("code", "cursor", "antigravity",
  // "code-server") the platform's extension is installed into it.
  tools::ToolInstallSession installTool(std::string toolKey);
  // Runs the tool's removal plan; "corvane-platform-extension" is the extension's own removal.
  tools::ToolInstallSession uninstallTool(std::string toolKey);
  // When the list holds a "cv" status that is not installed: installs the cv CLI silently
  // unless it already answers, inspects it again and persists the list with the new status in
  // its place. Otherwise, or when that install fails, the list comes back unchanged.
  runtime::Task<std::vector<tools::DeveloperToolStatus>> autoInstallCvCliIfNeeded(
      std::vector<tools::DeveloperToolStatus> statuses);
  // Completes once no session of this service has work left. A cancelled session ends its
  // stream at once while its process group may still be going down; callers about to exit
  // wait here. The service must outlive the work of its sessions.
  runtime::Task<void> sessionWorkFinished();
  // The snapshot after a finished task that was not cancelled: the tools an install of
  // `toolKey` may change inspected again when it succeeded, else that tool alone.
  runtime::Task<DeveloperWorkspaceSnapshot> refreshAfterInstallTask(DeveloperWorkspaceSnapshot snapshot,
                                                                    std::string toolKey, bool succeeded,
                                                                    std::optional<tools::GitIdentity> expectedIdentity);

  // ---- Cloning -------------------------------------------------------------------------------

  // Clones the project's repositories below its folder (existing checkouts fast-forwarded,
  // those with local changes skipped), then sets up the cv CLI and hooks, the configuration
  // links and the editor extension. The checklist travels with every event. `messages`
  // must outlive the session (the catalogues are static). Cancel stops the script's whole
  // process group; sessionWorkFinished() completes once it is gone.
  tools::ToolInstallSession cloneProjectGroup(WorkspaceProject project, std::string token,
                                              const l10n::AppLocalizations& messages);

  // ---- Project launching ---------------------------------------------------------------------

  static constexpr const char* kDefaultProjectToolKey = "platform_default_project_tool";
  // Every program a project can be opened with, in the order of preference.
  static const std::vector<ProjectLaunchToolOption>& projectLaunchToolCatalogue();
  // The row of the default tool; Cursor when the stored key names none.
  ProjectLaunchToolOption defaultProjectToolOption() const;
  // Makes a catalogue tool that is installed here the default (stored); anything else
  // changes nothing. True when `toolKey` is the default afterwards.
  runtime::Task<bool> setDefaultProjectToolExecutable(std::string toolKey);
  // Whether the tool's executable is found on this machine (the desktop applications never
  // are on Linux, as in detection).
  runtime::Task<bool> toolIsInstalled(std::string toolKey);
  // The catalogue rows installed here: from the persisted tool statuses when there are any,
  // else by looking for each tool.
  runtime::Task<std::vector<ProjectLaunchToolOption>> installedProjectLaunchTools();
  // With persisted tool statuses: a default that is not installed gives way to the first
  // installed launch tool.
  runtime::Task<void> reconcileDefaultProjectToolWithInstalled();
  // Opens the project folder with the tool, detached, in the folder; the terminal tools
  // "claude" and "codex" inside a terminal. True when the program started and did not fail
  // within its first two seconds; false for every failure (never throws).
  runtime::Task<bool> launchToolForProject(std::string toolKey, std::string projectPath);

  // ---- Editor extension -------------------------------------------------------------------

  // Installs (or with `forceReinstall` reinstalls) the platform's extension into every
  // editor found.
  tools::ToolInstallSession installCorvanePlatformExtension(bool forceReinstall);
  // Removes it from every editor found.
  tools::ToolInstallSession uninstallCorvanePlatformExtension();

 private:
  // What an extension session calls once it changed the extension.
  std::function<runtime::Task<void>()> refreshAfterExtensionChange();

  // ---- Tool detection internals -----------------------------------------------------------
  runtime::Task<std::optional<std::string>> resolveExecutable(std::string name);
  runtime::Task<bool> commandExists(std::string name);
  // Decoded stdout of a successful run, else nothing.
  runtime::Task<std::optional<std::string>> runCommand(std::string name, std::vector<std::string> arguments);
  static std::string decodeProcessOutput(std::optional<std::string_view> value);
  static std::string homeDirectory();
  // SHELL, or the login shell when SHELL is unset or blank.
  static std::optional<std::string> defaultShellPath();
  runtime::Task<bool> asdfDefaultShellPathIsConfigured();
  runtime::Task<bool> cvCliDefaultShellPathIsConfigured();
  runtime::Task<std::optional<std::string>> runAsdfCommand(std::vector<std::string> arguments);
  runtime::Task<std::vector<std::string>> loadInstalledAsdfPluginNames();
  runtime::Task<std::vector<tools::DeveloperToolStatus>> inspectTools(
      std::optional<tools::GitIdentity> expectedIdentity);
  // The catalogue as check entries whose inspections share one asdf probe.
  // `readExtensionsEarly`: the editor extension row's slowest reads start now rather than
  // when a worker reaches that row (the progress check takes rows three at a time).
  std::vector<tools::ToolCheckEntry> buildCheckEntries(std::optional<tools::GitIdentity> expectedIdentity,
                                                       bool readExtensionsEarly = false);
  runtime::Task<tools::DeveloperToolStatus> inspectEntry(tools::ToolCheckEntry entry);
  // One inspection of a row at a time: a check started while another runs (the window's
  // snapshot beside the developer setup's progress check) waits for the same answer instead
  // of asking every program again. `identityKey` tells checks for different identities apart.
  runtime::Task<tools::DeveloperToolStatus> inspectShared(tools::ToolCheckEntry entry, std::string identityKey);
  // The current status of one catalogue tool; nothing for keys outside the catalogue.
  runtime::Task<std::optional<tools::DeveloperToolStatus>> inspectSingleTool(
      std::string toolKey, std::optional<tools::GitIdentity> expectedIdentity);

  struct AsdfProbe {
    bool hasAsdf = false;
    std::optional<std::string> asdfPath;
    std::vector<std::string> plugins;
  };
  struct CheckState;
  static constexpr int kProgressWorkers = 3;
  // A fixed system path as found on this machine (see Options::rootDirectory).
  std::string onMachine(std::string_view absolutePath) const;
  std::vector<std::string> knownCandidates(std::string_view name) const;
  runtime::Task<AsdfProbe> probeAsdf();
  runtime::Task<tools::DeveloperToolStatus> inspectGenericTool(const tools::ToolCatalogueRow* row);
  runtime::Task<tools::DeveloperToolStatus> inspectChrome(const tools::ToolCatalogueRow* row);
  runtime::Task<tools::DeveloperToolStatus> inspectGit(const tools::ToolCatalogueRow* row,
                                                       std::optional<tools::GitIdentity> expected);
  runtime::Task<tools::DeveloperToolStatus> inspectAsdf(const tools::ToolCatalogueRow* row);
  runtime::Task<tools::DeveloperToolStatus> inspectAsdfPlugin(const tools::ToolCatalogueRow* row,
                                                              std::shared_ptr<CheckState> shared);
  runtime::Task<tools::DeveloperToolStatus> inspectCvCli(const tools::ToolCatalogueRow* row);
  runtime::Task<tools::DeveloperToolStatus> inspectAndroidSdk(const tools::ToolCatalogueRow* row);
  runtime::Task<tools::DeveloperToolStatus> inspectEditorExtension(
      const tools::ToolCatalogueRow* row, std::shared_ptr<tools::ExtensionStatusSource> extensions);
  runtime::Task<tools::DeveloperToolStatus> inspectDesktopApplication(const tools::ToolCatalogueRow* row);
  runtime::Task<void> runProgressCheck(std::shared_ptr<void> state);
  // Empty on a failed run.
  runtime::Task<void> readGitConfigValue(std::string git, std::string file, std::string key, std::string* value);
  runtime::Task<DeveloperWorkspaceSnapshot> patchToolStatus(DeveloperWorkspaceSnapshot snapshot,
                                                            tools::DeveloperToolStatus status);
  // A probe process: argv, the probe limit, output collected; never throws for a failed start.
  runtime::Task<std::optional<runtime::ProcessResult>> runProbe(std::vector<std::string> argv,
                                                                std::map<std::string, std::optional<std::string>> env);
  // The same with our own environment; not a coroutine, so no temporary reaches a co_await.
  runtime::Task<std::optional<runtime::ProcessResult>> runProbe(std::vector<std::string> argv) {
    return runProbe(std::move(argv), {});
  }
  runtime::Task<std::optional<std::string>> cvCliVersionOutput();
  // Decoded stdout of a successful probe, else nothing.
  runtime::Task<std::optional<std::string>> probeOutput(std::vector<std::string> argv);

  // ensureWorkspaceGitHooksConfigured for callers that go on without it; failures are logged.
  runtime::Task<void> configureGitHooksLogged();
  struct GitSetupState;
  runtime::Task<void> runGitSetup(std::shared_ptr<GitSetupState> state, std::string email, std::string accountLabel,
                                  std::string name);
  // Unsets the global store helper only where it is exactly what earlier versions wrote
  // (and the GitLab user name that came with it); the global identity is never touched.
  runtime::Task<void> removeLegacyGlobalGitIdentity(std::string git, std::string webOrigin);
  std::shared_ptr<runtime::HttpClient> http_;
  struct CloneRunState;
  static void requestCloneCancel(const std::shared_ptr<CloneRunState>& state);
  runtime::Task<void> runClone(std::shared_ptr<CloneRunState> state);
  // The lock file a clone run of `projectDirectory` holds, in the platform folder.
  std::string cloneLockPath(const std::string& projectDirectory) const;
  std::function<runtime::Task<std::vector<session::UserProject>>()> refreshUserProjects_;

  // ---- Git internals --------------------------------------------------------------------------
  // git with `arguments` (no prompt, our environment), collecting output; `input` on stdin.
  runtime::Task<runtime::ProcessResult> runGit(std::string git, std::vector<std::string> arguments,
                                               std::optional<std::string> input);
  runtime::Task<void> setGitConfigValue(std::string git, std::string file, std::string key, std::string value);
  // Not a coroutine: the texts become the coroutine's own strings before any co_await.
  runtime::Task<void> gitConfigSet(std::string_view git, std::string_view file, std::string_view key,
                                   std::string_view value) {
    return setGitConfigValue(std::string(git), std::string(file), std::string(key), std::string(value));
  }
  runtime::Task<void> unsetGitConfigValue(std::string git, std::string file, std::string key);
  // "credential.helper" in `file` as an empty value (which drops the helpers configured
  // before) followed by `helper`; rewritten only when it differs.
  runtime::Task<void> setWorkspaceCredentialHelpers(std::string git, std::string file, std::string helper);
  // ProcessError naming git's complaint when ~/.gitconfig exists and git cannot parse it.
  runtime::Task<void> requireReadableGlobalGitConfig(std::string git);
  runtime::Task<void> storeGitCredential(std::string helper, std::string git, std::string webOrigin, std::string token);
  std::function<runtime::Task<session::NativeAppGitTokenResult>(std::string, bool)> nativeAppGitToken_;

  // ---- Snapshot internals -------------------------------------------------------------------
  runtime::Task<bool> isWorkspaceModeNow();
  runtime::Task<WorkspaceProject> buildProject(session::UserProject project, std::string organizationSlug,
                                               std::optional<DateTime> lastOpened, std::optional<std::string> git);
  runtime::Task<WorkspaceRepository> inspectRepository(std::string projectDirectory, std::string path,
                                                       std::optional<std::string> git);
  runtime::Task<std::vector<tools::ProjectComponentDescriptor>> loadProjectComponents(std::string projectId);

  std::optional<std::string> workspaceRootOverride_;
  bool workspaceMode_ = false;
  std::function<runtime::Task<bool>()> isWorkspaceMode_;
  std::function<runtime::Task<session::ProjectCloneRepositoriesPayload>(std::string)> cloneRepositories_;
  std::shared_ptr<GitlabPublicConfigLoader> gitlabConfig_;
  std::shared_ptr<runtime::AsyncSemaphore> snapshotGitSlots_;

  // ---- Project launching internals --------------------------------------------------------
  // Starts the argv detached in `workingDirectory`; true unless it fails in the first seconds.
  runtime::Task<bool> launchDetachedChecked(runtime::ProcessCommand command);
  runtime::Task<bool> launchInTerminal(std::string toolKey, std::string toolPath, std::string projectPath);
  std::string defaultProjectToolExecutable_ = "cursor";

  // ---- Editor extension internals ---------------------------------------------------------
  // Installs into the given editors only, forced; every progress text goes to `sink` as a
  // running event unless `isCancelled` says the session was cancelled. Returns the result
  // lines (a line containing "fehlgeschlagen" is a failure).
  runtime::Task<std::vector<std::string>> installCorvanePlatformExtensionWithProgress(
      runtime::EventSink<tools::ToolInstallProgress> sink, std::vector<std::string> editorKeys,
      std::function<bool()> isCancelled);
  // The "extension_editors" metadata of the extension's tool status; nothing for no editors.
  static std::optional<std::string> extensionEditorMetadata(const std::vector<tools::EditorExtensionStatus>& statuses);

  std::shared_ptr<tools::CorvanePlatformExtensionService> extensionManager_;
  // Runs the extension sessions; they hold the manager, never this service.
  runtime::TaskScope extensionSessions_;

  // ---- Install plan internals ----------------------------------------------------------------
  runtime::Task<tools::InstallPlan> resolveInstallationSteps(std::string toolKey);
  tools::InstallPlan resolveUninstallationSteps(std::string_view toolKey) const;

  // ---- Install session internals -------------------------------------------------------------
  enum class PlanSessionKind { install, uninstall };
  struct PlanSessionState;
  // The session engine behind installTool and uninstallTool.
  tools::ToolInstallSession startPlanSession(PlanSessionKind kind, std::string toolKey);
  runtime::Task<void> runPlanSession(std::shared_ptr<PlanSessionState> state);
  runtime::Task<int> runPlanStep(std::shared_ptr<PlanSessionState> state, tools::InstallStep step);
  static void requestPlanSessionCancel(const std::shared_ptr<PlanSessionState>& state);
  // Installs the cv CLI unless `cv --version` answers; true when it is usable afterwards.
  // `shouldCancel` is asked before each event of the install; true cancels it.
  runtime::Task<bool> ensureCvCliInstalled(std::function<void(const std::string&)> onMessage,
                                           std::function<bool()> shouldCancel = {});
  // The list with `replacement` in place of the status with its key, persisted.
  runtime::Task<std::vector<tools::DeveloperToolStatus>> replaceToolStatusAndPersist(
      std::vector<tools::DeveloperToolStatus> statuses, tools::DeveloperToolStatus replacement);
  // SIGTERM to the script's whole process group, SIGKILL five seconds later; never aimed at
  // a process that has been reaped. Not awaited: the step ends when the group is gone.
  static void killProcessTree(const tools::ScriptProcess& process);
  friend struct InstallSessionTestAccess;
  runtime::TaskScope sessionWork_;
  // Tests hand the engine plans of their own here; nothing means the tool's real plan.
  std::function<std::optional<tools::InstallPlan>(PlanSessionKind, const std::string&)> planOverride_;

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
  std::shared_ptr<updates::CvCliVersionCheckService> cvCliVersionCheck_;
  std::shared_ptr<updates::VscodePluginVersionCheckService> extensionVersionCheck_;
  std::shared_ptr<tools::ExtensionStatusSource> editorExtensions_;
  std::chrono::milliseconds probeTimeLimit_;
  std::string rootDirectory_;
  // Inspections under way, by row and identity (see inspectShared); shared, so an inspection
  // ending late never reaches into a service that is gone.
  std::shared_ptr<InspectionsInFlight> inspectionsInFlight_ = std::make_shared<InspectionsInFlight>();
  // Progress checks run here; the service outlives them (it lives as long as the program).
  runtime::TaskScope checks_;
};

}  // namespace lumora::workspace
