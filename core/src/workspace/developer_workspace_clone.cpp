// Cloning a project: its repositories through the generated script, then the cv CLI and
// hooks, the configuration links and the editor extension, as one cancellable session.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/crypto.h"
#include "runtime/loop.h"
#include "runtime/errors.h"
#include "runtime/text.h"
#include "session/backend_request_exception.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/git_remote.h"
#include "workspace/project_clone_layout.h"
#include "workspace/project_clone_lock.h"
#include "workspace/project_clone_script.h"
#include "workspace/project_config_links.h"
#include "workspace/workspace_project_gitlab_urls.h"

namespace lumora::workspace {

using runtime::AppLogger;
using runtime::Task;
using runtime::trim;
using tools::DeveloperToolInstallState;
using tools::InstallProgressStep;
using tools::InstallProgressStepStatus;
using tools::ToolInstallProgress;

namespace {

// Identifies a checklist row independently of its translated label; setStep finds rows by these
// ids.
constexpr const char* kLoadRepos = "load-repos";
constexpr const char* kCvCli = "cv-cli";
constexpr const char* kConfigLinks = "config-links";
constexpr const char* kExtension = "extension";
// Repository rows are this prefix plus the relative folder, as in "repo:app/web". The settling
// loop after the script tells them from the fixed steps by it.
const std::string kRepoPrefix = "repo:";
constexpr std::chrono::milliseconds kLockPollInterval{200};

// The repository whose folder `relative` would be, or hold, or lie in.
std::optional<std::string> folderClaimedBy(const std::map<std::string, std::string>& claimed,
                                           const std::string& relative) {
  for (const auto& [folder, name] : claimed) {
    // The slash keeps mere name prefixes apart: "app" clashes with "app/web" in either order, but
    // not with "app-tools".
    if (folder == relative || relative.starts_with(folder + "/") || folder.starts_with(relative + "/")) return name;
  }
  return std::nullopt;
}

// Call it only while the project lock is held and the script has ended; otherwise it could delete
// a download still being written. A folder that does not exist is no error, and a failed removal
// is logged without stopping the rest.
void removeCloneStagingFolders(const std::string& projectDir, const std::vector<std::string>& relativePaths) {
  for (const auto& relative : relativePaths) {
    const std::string staging = cloneStagingPath(projectDir, relative);
    std::error_code error;
    std::filesystem::remove_all(staging, error);
    if (error) AppLogger::error("[Workspace] Could not remove " + staging + ": " + error.message());
  }
}

}  // namespace

std::string DeveloperWorkspaceService::cloneLockPath(const std::string& projectDirectory) const {
  // By the folder it protects, resolved, so a root reached through a symlink shares its lock.
  std::error_code error;
  // weakly_canonical also resolves a path whose last parts do not exist yet, which is the normal
  // case before a first clone.
  std::string folder = std::filesystem::weakly_canonical(projectDirectory, error).generic_string();
  if (error) folder = projectDirectory;
  // The hash turns a path of any length into a flat file name without slashes. Every run must
  // derive it in the same way, or two runs on one folder would hold different locks.
  return platformConfigDirectory() + "/clone-locks/" + runtime::sha256Hex(folder).substr(0, 32) + ".lock";
}

// One clone run: its events and checklist, the script while it runs, whether it was cancelled.
struct DeveloperWorkspaceService::CloneRunState {
  CloneRunState(WorkspaceProject p, std::string t, const l10n::AppLocalizations& m,
                runtime::EventSink<ToolInstallProgress> s)
      : project(std::move(p)), token(std::move(t)), messages(m), sink(std::move(s)) {}

  WorkspaceProject project;
  std::string token;
  // Only a reference: the localizations passed to cloneProjectGroup must outlive the run.
  const l10n::AppLocalizations& messages;
  runtime::EventSink<ToolInstallProgress> sink;
  std::vector<InstallProgressStep> steps;
  // Set from the script's start callback and cleared once the script has returned, so
  // requestCloneCancel has a process to kill only in between.
  std::shared_ptr<tools::ScriptProcess> process;
  // Set once by requestCloneCancel and never cleared. runClone looks at it after its waits,
  // because a cancel can arrive during any of them.
  bool cancelled = false;
  // Stops the script, the cv CLI install and the extension download.
  runtime::Cancellable stop;
  // A reader that drops the stream cancels the run like requestCancel.
  runtime::CancelConnection readerGone;

  // Each event carries the checklist as it stands at that moment, so a step has to be changed
  // before the emit that should show it. A terminal state finishes the stream.
  void emit(std::string message, DeveloperToolInstallState state = DeveloperToolInstallState::running) {
    if (sink.closed()) return;
    ToolInstallProgress event{std::move(message), state, steps, std::nullopt};
    if (tools::isTerminal(state)) {
      sink.finish(std::move(event));
    } else {
      sink.emit(std::move(event));
    }
  }
  // Changes the list in memory only; readers see it with the next emit. An id that is not in the
  // list changes nothing.
  void setStep(const std::string& id, InstallProgressStepStatus status) {
    for (auto& step : steps) {
      if (step.id == id) step = InstallProgressStep{step.id, step.label, status};
    }
  }
  bool hasStep(const std::string& id) const {
    return std::any_of(steps.begin(), steps.end(), [&](const InstallProgressStep& step) { return step.id == id; });
  }
  InstallProgressStepStatus stepStatus(const std::string& id) const {
    for (const auto& step : steps) {
      if (step.id == id) return step.status;
    }
    return InstallProgressStepStatus::pending;
  }
};

tools::ToolInstallSession DeveloperWorkspaceService::cloneProjectGroup(WorkspaceProject project, std::string token,
                                                                       const l10n::AppLocalizations& messages) {
  // The factory holds `messages` by reference too, which is a further reason for the localizations
  // to outlive the stream.
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>([&messages] {
    return ToolInstallProgress{messages.localCloneIncomplete(), DeveloperToolInstallState::failure};
  });
  auto state = std::make_shared<CloneRunState>(std::move(project), std::move(token), messages, std::move(sink));
  // The state owns readerGone, whose callback would own the state in turn if it held a shared
  // pointer, and neither would ever be freed. The weak pointer breaks that ring, and a cancel that
  // comes after the end finds nothing to do.
  std::weak_ptr<CloneRunState> weak = state;
  state->readerGone = runtime::CancelConnection(state->sink.cancellable(), [weak] {
    if (auto alive = weak.lock()) requestCloneCancel(alive);
  });
  tools::ToolInstallSession session{std::move(stream), [weak] {
                                      if (auto alive = weak.lock()) requestCloneCancel(alive);
                                    }};
  // Gives this function's shared pointer to the coroutine, which from then on keeps the state
  // alive. The weak pointers therefore have to be taken before this line.
  sessionWork_.spawn(runClone(std::move(state)));
  return session;
}

void DeveloperWorkspaceService::requestCloneCancel(const std::shared_ptr<CloneRunState>& state) {
  // A second request, or one after the stream has closed, does nothing, so no further terminal
  // event is sent.
  if (state->cancelled || state->sink.closed()) return;
  // Set before anything is stopped: output that still arrives from the dying script is then
  // dropped, and the resulting CancelledError is recognised as wanted.
  state->cancelled = true;
  // SIGTERM to the script's process group now, SIGKILL five seconds later.
  if (state->process) killProcessTree(*state->process);
  state->stop.cancel();
  // The final event of a cancelled run is sent here and not in runClone, which is why the
  // cancelled checks there return without a message.
  state->emit(state->messages.localCloneCancelled(), DeveloperToolInstallState::cancelled);
}

// Holds the state by shared pointer for the whole run, while the callbacks it hands out hold weak
// ones. Trouble before the script starts mostly ends the run at once; a failed repository or link
// only sets `failed`, so that the remaining steps still run.
Task<void> DeveloperWorkspaceService::runClone(std::shared_ptr<CloneRunState> state) {
  const auto& messages = state->messages;
  const WorkspaceProject& project = state->project;
  bool failed = false;
  try {
    // 1. Only project members may clone; organization administrators see projects too.
    std::vector<session::UserProject> userProjects;
    // Without this callback the list stays empty and canCloneWorkspaceProject has to decide on
    // that.
    if (refreshUserProjects_) userProjects = co_await refreshUserProjects_();
    if (state->cancelled) co_return;
    if (!canCloneWorkspaceProject(project, userProjects)) {
      state->emit(messages.localCloneMembershipRequiredBody(project.name), DeveloperToolInstallState::failure);
      co_return;
    }

    // 2. Git and the token.
    std::string gitName = "git";
    auto git = co_await resolveExecutable(std::move(gitName));
    if (state->cancelled) co_return;
    if (!git) {
      state->emit(messages.localCloneGitRequired(), DeveloperToolInstallState::failure);
      co_return;
    }
    if (trim(state->token).empty()) {
      state->emit(messages.localCloneGitTokenMissing(), DeveloperToolInstallState::failure);
      co_return;
    }
    // A bad slug fails here, before anything is created.
    const std::string projectDir = projectDirectory(project.organizationSlug, project.slug);

    // One run at a time per project folder: another run (the window's, the agent's, another
    // command line) would otherwise clear this run's half-done downloads, and this one its.
    std::optional<ProjectCloneLock> projectLock;
    {
      const std::string lockFile = cloneLockPath(projectDir);
      // The loop tries again about five times a second; this keeps the waiting message to a single
      // one.
      bool announced = false;
      for (;;) {
        // Tries without blocking and then sleeps as a coroutine, so the event loop keeps running
        // and a cancel is noticed within one 200 ms interval. The lock variable sits outside this
        // block because it must last through the script and the cleanup after it.
        projectLock = ProjectCloneLock::tryAcquire(lockFile);
        if (projectLock) break;
        if (!announced) {
          state->emit("Ein anderer Klon dieses Projekts läuft noch – warte auf sein Ende…");
          announced = true;
        }
        co_await runtime::sleepFor(kLockPollInterval);
        if (state->cancelled) co_return;
      }
    }

    // 3. The repository list.
    state->steps = {
        InstallProgressStep{kLoadRepos, messages.localCloneStepLoadRepos(), InstallProgressStepStatus::running}};
    state->emit(messages.localCloneLoadingRepos());
    session::ProjectCloneRepositoriesPayload payload;
    std::optional<std::string> loadError;
    try {
      // Thrown inside the inner try so that a missing callback is logged and reported like a
      // failed request.
      if (!cloneRepositories_) throw std::runtime_error("Die Repository-Liste ist nicht verfügbar.");
      std::string projectId = project.id;
      payload = co_await cloneRepositories_(std::move(projectId));
    } catch (const session::BackendRequestException& error) {
      AppLogger::error("Repository-Liste für " + project.slug + " konnte nicht geladen werden",
                       std::current_exception());
      // A backend message is shown as it came, whereas another exception's text is wrapped in a
      // translated sentence.
      loadError = error.message();
    } catch (const std::exception& error) {
      AppLogger::error("Repository-Liste für " + project.slug + " konnte nicht geladen werden",
                       std::current_exception());
      loadError = messages.localCloneLoadReposFailed(error.what());
    }
    // Checked before loadError, since a request that failed during a cancel must not be reported
    // as a failure.
    if (state->cancelled) co_return;
    if (loadError) {
      state->setStep(kLoadRepos, InstallProgressStepStatus::failed);
      state->emit(*loadError, DeveloperToolInstallState::failure);
      co_return;
    }

    // 4. Repositories with a name.
    std::vector<session::ProjectCloneRepository> repositories;
    for (auto& repository : payload.repositories) {
      // Moves the entries out of the payload, so payload.repositories must not be read after this
      // loop; its gitlabGroupPath is still needed.
      if (!trim(repository.name).empty()) repositories.push_back(std::move(repository));
    }
    if (repositories.empty()) {
      state->setStep(kLoadRepos, InstallProgressStepStatus::failed);
      state->emit(messages.localCloneNoRepositories(), DeveloperToolInstallState::failure);
      co_return;
    }

    // 5. The checklist. Where each repository lands, and its path on GitLab, are checked
    // here: a backend value that is not a safe folder name fails that repository alone.
    const std::string groupPath =
        resolveGitlabGroupPathForClone(payload.gitlabGroupPath, project.organizationSlug, project.slug);
    // scriptList and relativePaths grow together, one entry for each accepted repository. The
    // paths later serve to recognise progress lines and to find leftover downloads.
    std::vector<CloneScriptRepository> scriptList;
    std::vector<std::string> relativePaths;
    std::vector<std::pair<std::string, std::string>> refused;  // step id, reason
    // Folders already given to a repository, with its name: two repositories in one folder
    // (or one inside the other's checkout) would point one checkout at both in turn.
    std::map<std::string, std::string> claimed;
    state->steps = {
        InstallProgressStep{kLoadRepos, messages.localCloneStepLoadRepos(), InstallProgressStepStatus::done}};
    for (const auto& repository : repositories) {
      std::string relative;
      std::string label;
      try {
        relative = checkedLocalRepositoryRelativePath(repository);
        std::string remotePath = repository.gitlabRepositoryPath(groupPath);
        requireSafeRemotePath(remotePath, "Der GitLab-Pfad");
        if (containsControlCharacter(repository.name)) {
          throw UnsafePathSegmentError("Der Repository-Name enthält Steuerzeichen.");
        }
        // With "app" already given to one repository, a second one at "app" or "app/web" is
        // refused, and its label gets its name added so the two rows can be told apart.
        if (auto owner = folderClaimedBy(claimed, relative)) {
          label = relative + " (" + trim(repository.name) + ")";
          throw UnsafePathSegmentError("Der Ordner " + relative + " ist schon dem Repository \"" + *owner +
                                       "\" zugeordnet.");
        }
        // Claimed only after every check has passed, so a refused repository does not block its
        // folder for a later one.
        claimed.emplace(relative, trim(repository.name));
        scriptList.push_back(CloneScriptRepository{std::move(remotePath), relative, repository.name});
        relativePaths.push_back(relative);
      } catch (const UnsafePathSegmentError& error) {
        // Still empty when the checked lookup itself threw. The unchecked path serves only as a
        // label here and never reaches the script.
        if (relative.empty()) relative = localRepositoryRelativePath(repository);
        if (label.empty()) label = relative;
        // A row of its own even where its folder name is another row's.
        std::string stepId = kRepoPrefix + label;
        // Row ids must be unique because setStep changes every row with a matching id. If
        // "repo:app (Web)" is taken, the next tries are "repo:app (Web) #2" and "repo:app (Web)
        // #3".
        for (int n = 2; state->hasStep(stepId); ++n) stepId = kRepoPrefix + label + " #" + std::to_string(n);
        refused.emplace_back(stepId, repository.name + ": " + error.what());
        // Starts as pending although it is already refused: the first event shows the complete
        // list, and the loop after it marks each refusal as failed together with its reason.
        state->steps.push_back(InstallProgressStep{stepId, label, InstallProgressStepStatus::pending});
        continue;
      }
      // The id must be exactly the prefix plus the relative path, because the script's output
      // callback builds the same text to find this row.
      state->steps.push_back(InstallProgressStep{kRepoPrefix + relative, relative, InstallProgressStepStatus::pending});
    }
    state->steps.push_back(
        InstallProgressStep{kCvCli, messages.localCloneStepCvCli(), InstallProgressStepStatus::pending});
    state->steps.push_back(
        InstallProgressStep{kConfigLinks, messages.localCloneStepConfigLinks(), InstallProgressStepStatus::pending});
    state->steps.push_back(
        InstallProgressStep{kExtension, messages.localCloneStepExtension(), InstallProgressStepStatus::pending});
    auto gitlab = co_await ensureGitlabPublicConfigLoaded();
    if (state->cancelled) co_return;
    state->emit(messages.localCloneProgress(static_cast<long long>(repositories.size()), payload.gitlabGroupPath));
    for (const auto& [stepId, reason] : refused) {
      state->setStep(stepId, InstallProgressStepStatus::failed);
      AppLogger::error("Klonen von " + project.slug + "/" + stepId.substr(kRepoPrefix.size()) +
                       " fehlgeschlagen: " + reason);
      state->emit(reason);
    }

    // 6. The script.
    int exitCode = 0;
    // When every repository was refused there is nothing to run; exitCode stays 0 and the failed
    // rows alone make the run incomplete.
    if (!scriptList.empty()) {
      auto origin = gitlabCloneOrigin(gitlab.webOrigin);
      // Goes to the outer catch, which logs it and ends the run with a failure event.
      if (!origin) throw std::runtime_error("GIT_API_BASE_URL or GitLab web origin must be configured.");
      std::string script = buildCloneScript(*origin, projectDir, scriptList);
      // The script text is built without the token; the script receives it through its
      // environment.
      std::map<std::string, std::optional<std::string>> environment{{"TOKEN", trim(state->token)}};
      std::weak_ptr<CloneRunState> weak = state;
      // Holds the state weakly and its own copy of the paths, so a late line cannot touch a run
      // that is gone.
      tools::ScriptLineCallback onLine = [weak, relativePaths](const std::string& line) {
        auto alive = weak.lock();
        if (!alive || alive->cancelled) return;
        std::string text = trim(line);
        if (text.empty()) return;
        if (auto event = parseProjectCloneProgressLine(text, relativePaths)) {
          // Updates the row first, so that the line emitted below already carries the new status.
          // Lines that are not progress events are passed on as plain messages.
          alive->setStep(kRepoPrefix + event->relativePath, event->status);
          if (isProjectCloneFailureLogLine(text)) {
            AppLogger::error("Klonen von " + alive->project.slug + "/" + event->relativePath +
                             " fehlgeschlagen: " + text);
          }
        }
        alive->emit(std::move(text));
      };
      // Gives requestCloneCancel the process it has to kill; until this has run, a cancel can act
      // only through the cancellable.
      tools::ScriptStartedCallback onStarted = [weak](std::shared_ptr<tools::ScriptProcess> process) {
        if (auto alive = weak.lock()) alive->process = std::move(process);
      };
      if (state->cancelled) co_return;
      GCancellable* stop = state->stop.get();
      try {
        exitCode = co_await shell_->runShellScriptWithEnvironment(std::move(script), std::move(environment),
                                                                  std::move(onLine), std::move(onStarted), stop);
      } catch (const runtime::CancelledError&) {
        // With the flag set this is the expected end of a cancelled script, and control goes on to
        // the cleanup below. Without it nobody asked to stop, so the error counts as unexpected.
        if (!state->cancelled) throw;
      }
      // Dropped at once so that a cancel in a later step does not signal a process group that has
      // already ended.
      state->process.reset();
      // A stopped script leaves the download it was in: its whole group is gone by now and
      // the lock keeps other runs out, so what is left of this run's downloads goes.
      if (state->cancelled) removeCloneStagingFolders(projectDir, relativePaths);
    }
    if (state->cancelled) co_return;

    // 7. Settle the repository steps.
    for (auto& step : state->steps) {
      // The fixed steps are left alone here, as they have not started yet or are already done.
      if (step.id.rfind(kRepoPrefix, 0) != 0) continue;
      if (step.status == InstallProgressStepStatus::running) {
        // With exit code 1, a row still running becomes failed and one still pending becomes
        // skipped, while a finished row stays done. With exit code 0 a row still running counts as
        // done.
        step.status = exitCode != 0 ? InstallProgressStepStatus::failed : InstallProgressStepStatus::done;
      } else if (step.status == InstallProgressStepStatus::pending) {
        step.status = InstallProgressStepStatus::skipped;
      }
      // Catches failures reported by the script as well as repositories refused before it started.
      if (step.status == InstallProgressStepStatus::failed) failed = true;
    }
    // A script can also fail without any row showing it, and the exit code alone must then make
    // the run incomplete.
    if (exitCode != 0) failed = true;

    // 8. cv CLI and hooks; a missing CLI does not fail the clone.
    state->setStep(kCvCli, InstallProgressStepStatus::running);
    state->emit(messages.localCloneInstallCvCli());
    {
      std::weak_ptr<CloneRunState> weak = state;
      std::function<void(const std::string&)> onMessage = [weak](const std::string& message) {
        auto alive = weak.lock();
        std::string text = trim(message);
        if (alive && !alive->cancelled && !text.empty()) alive->emit(std::move(text));
      };
      // A state that no longer exists counts as cancelled, so the install does not go on for a run
      // that has ended.
      std::function<bool()> shouldCancel = [weak] {
        auto alive = weak.lock();
        return !alive || alive->cancelled;
      };
      const bool usable = co_await ensureCvCliInstalled(std::move(onMessage), std::move(shouldCancel));
      if (!usable && !state->cancelled) state->emit(messages.localCloneCvCliFailed());
    }
    if (!state->cancelled) co_await configureGitHooksLogged();  // a broken ~/.gitconfig must not fail the clone
    if (state->cancelled) co_return;
    // Reached whether or not the CLI turned out usable; a missing one shows only in the message
    // above.
    state->setStep(kCvCli, InstallProgressStepStatus::done);

    // 9. Configuration links.
    state->setStep(kConfigLinks, InstallProgressStepStatus::running);
    state->emit(messages.localCloneConfigLinks());
    {
      // A raw pointer is enough: the call is not awaited, and this coroutine holds the state
      // throughout.
      auto* raw = state.get();
      const int linked = linkLocalConfigurationEntries(
          [raw](const std::string& message) {
            std::string text = trim(message);
            if (!text.empty() && !raw->cancelled) raw->emit(std::move(text));
          },
          projectDir);
      // Marks the run incomplete without ending it, so the extension step still follows.
      if (linked == 1) {
        state->setStep(kConfigLinks, InstallProgressStepStatus::failed);
        failed = true;
      } else {
        state->setStep(kConfigLinks, InstallProgressStepStatus::done);
      }
    }
    if (state->cancelled) co_return;

    // 10. The platform's editor extension, into every editor found.
    state->setStep(kExtension, InstallProgressStepStatus::running);
    state->emit(messages.localCloneInstallExtension());
    // Without a manager nothing is installed, and the step still ends as done.
    if (extensionManager_) {
      std::weak_ptr<CloneRunState> weak = state;
      tools::ExtensionProgressCallback onProgress = [weak](const std::string& message) {
        auto alive = weak.lock();
        std::string text = trim(message);
        if (alive && !alive->cancelled && !text.empty()) alive->emit(std::move(text));
      };
      std::optional<std::vector<std::string>> allEditors;
      GCancellable* stop = state->stop.get();
      try {
        co_await extensionManager_->installInAvailableEditors(std::move(allEditors), false, std::move(onProgress),
                                                              stop);
      } catch (const runtime::CancelledError&) {
        // Same rule as for the script: wanted after a cancel, unexpected otherwise.
        if (!state->cancelled) throw;
      } catch (const std::exception& error) {
        // Extension problems are only reported.
        if (!state->cancelled) state->emit(error.what());
      }
    }
    if (state->cancelled) co_return;
    {
      // Read next by remote development and the snapshot that follows the clone.
      std::string extensionKey = "corvane-platform-extension";
      // Runs before the final event, so whoever reacts to the end of the clone finds the refreshed
      // statuses.
      co_await refreshStoredStatusesAfterChange(std::move(extensionKey));
    }
    if (state->cancelled) co_return;
    state->setStep(kExtension, InstallProgressStepStatus::done);

    // 11. The result.
    if (failed) {
      state->emit(messages.localCloneIncomplete(), DeveloperToolInstallState::failure);
    } else {
      state->emit(messages.localCloneSuccess(), DeveloperToolInstallState::success);
    }
  } catch (...) {
    AppLogger::error("Projekt-Klon für " + project.slug + " ist unerwartet fehlgeschlagen", std::current_exception());
    // After a cancel the error is only logged, because the stream already had its final event.
    if (!state->cancelled) {
      // The cause goes out first as a running event, since the terminal event after it closes the
      // stream.
      state->emit(runtime::describeException(std::current_exception()));
      state->emit(messages.localCloneIncomplete(), DeveloperToolInstallState::failure);
    }
  }
}

}  // namespace lumora::workspace
