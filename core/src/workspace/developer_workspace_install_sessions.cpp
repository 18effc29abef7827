#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "workspace/developer_workspace_service.h"

#include "runtime/text.h"

namespace lumora::workspace {

using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;

namespace {

constexpr const char* kExtensionToolKey = "corvane-platform-extension";

ToolInstallProgress event(std::string message, DeveloperToolInstallState state = DeveloperToolInstallState::running) {
  return ToolInstallProgress{std::move(message), state, {}, std::nullopt};
}

bool isEditorWithExtension(const std::string& key) {
  return key == "code" || key == "cursor" || key == "antigravity" || key == "code-server";
}

// Whether a just-started child is the given helper program: its argv[0], or argv[1] when
// the helper is a script that its interpreter runs.
bool startedProgramIs(pid_t pid, const std::string& program) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string cmdline;
  // The spawn returns as soon as the child has left our address space; its new arguments
  // appear a moment later, once the kernel has loaded the program (or its interpreter).
  for (int attempt = 0; attempt < 200 && cmdline.empty(); ++attempt) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return false;
    cmdline.assign(contents, length);
    g_free(contents);
    if (cmdline.empty()) g_usleep(250);
  }
  std::string_view rest = cmdline;
  for (int index = 0; index < 2 && !rest.empty(); ++index) {
    auto end = rest.find('\0');
    if (rest.substr(0, end) == program) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// A process that already runs as root no longer takes our signals.
bool refusesOurSignals(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == EPERM; }

}  // namespace

// One per session: its events, the step process that runs now, and whether it was cancelled.
struct DeveloperWorkspaceService::PlanSessionState {
  PlanSessionState(PlanSessionKind k, std::string key, runtime::EventSink<ToolInstallProgress> s)
      : kind(k), toolKey(std::move(key)), sink(std::move(s)) {}

  PlanSessionKind kind;
  std::string toolKey;
  runtime::EventSink<ToolInstallProgress> sink;
  std::shared_ptr<tools::ScriptProcess> process;
  // The running step went through pkexec: after authentication it runs as root, out of reach.
  bool processThroughPkexec = false;
  bool cancelled = false;
  // Cancelled while a root step ran: the cancel event waits until that step has ended.
  bool cancelEventPending = false;
  // Stops whatever step runs and keeps the runners from starting another.
  runtime::Cancellable stop;
  std::string pkexecPath;

  const char* cancelMessage() const {
    return kind == PlanSessionKind::install ? "Installation abgebrochen." : "Deinstallation abgebrochen.";
  }
  void finishCancelled() {
    cancelEventPending = false;
    sink.finish(event(cancelMessage(), DeveloperToolInstallState::cancelled));
  }
};

tools::ToolInstallSession DeveloperWorkspaceService::installTool(std::string toolKey) {
  return startPlanSession(PlanSessionKind::install, std::move(toolKey));
}

tools::ToolInstallSession DeveloperWorkspaceService::uninstallTool(std::string toolKey) {
  if (toolKey == kExtensionToolKey) return uninstallCorvanePlatformExtension();
  return startPlanSession(PlanSessionKind::uninstall, std::move(toolKey));
}

runtime::Task<void> DeveloperWorkspaceService::sessionWorkFinished() { co_await sessionWork_.join(); }

tools::ToolInstallSession DeveloperWorkspaceService::startPlanSession(PlanSessionKind kind, std::string toolKey) {
  const bool install = kind == PlanSessionKind::install;
  // Only reached when the work ended without a terminal event, which it never means to.
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>([install] {
    return event(install ? "Installation fehlgeschlagen." : "Deinstallation fehlgeschlagen.",
                 DeveloperToolInstallState::failure);
  });
  auto state = std::make_shared<PlanSessionState>(kind, std::move(toolKey), std::move(sink));
  state->pkexecPath = privilegedShell_->paths().pkexec;
  std::weak_ptr<PlanSessionState> weak = state;
  tools::ToolInstallSession session{std::move(stream), [weak] {
                                      if (auto alive = weak.lock()) requestPlanSessionCancel(alive);
                                    }};
  sessionWork_.spawn(runPlanSession(std::move(state)));
  return session;
}

void DeveloperWorkspaceService::requestPlanSessionCancel(const std::shared_ptr<PlanSessionState>& state) {
  if (state->cancelled || state->sink.closed()) return;
  state->cancelled = true;
  auto process = state->process;
  // Root steps started through pkexec cannot be signalled once authenticated; a signal to
  // the helper while it still asks for the password ends it, so it is sent either way.
  const bool outOfReach = process && (state->processThroughPkexec || refusesOurSignals(process->pid()));
  if (process) killProcessTree(*process);
  state->stop.cancel();
  if (outOfReach) {
    state->cancelEventPending = true;
    runtime::AppLogger::info("[InstallSession] Cancel requested for " + state->toolKey +
                             " while a step runs with administrator rights; waiting for it to end");
    state->sink.emit(
        event("Abbruch angefordert: Der laufende Schritt mit Administratorrechten lässt sich nicht abbrechen. "
              "Warte auf sein Ende…"));
    return;
  }
  state->finishCancelled();
}

void DeveloperWorkspaceService::killProcessTree(const tools::ScriptProcess& process) {
  // The runner owns the group: it sends SIGTERM to all of it now and SIGKILL after the grace
  // period, and signals nothing once the child has been reaped and its group is empty.
  process.terminate();
}

runtime::Task<int> DeveloperWorkspaceService::runPlanStep(std::shared_ptr<PlanSessionState> state,
                                                          tools::InstallStep step) {
  tools::ScriptLineCallback onLine = [weak = std::weak_ptr<PlanSessionState>(state)](const std::string& line) {
    auto alive = weak.lock();
    if (!alive || alive->cancelled) return;
    auto text = runtime::trim(line);
    if (!text.empty()) alive->sink.emit(event(std::move(text)));
  };
  tools::ScriptStartedCallback onStarted =
      [weak = std::weak_ptr<PlanSessionState>(state)](std::shared_ptr<tools::ScriptProcess> process) {
        auto alive = weak.lock();
        if (!alive) return;
        alive->processThroughPkexec = startedProgramIs(process->pid(), alive->pkexecPath);
        alive->process = std::move(process);
      };
  GCancellable* stop = state->stop.get();
  if (state->kind == PlanSessionKind::uninstall) {
    co_return co_await runShellScript(std::move(step.script), std::move(onLine), std::move(onStarted), stop);
  }
  if (step.ensuresLinuxbrew) {
    co_return co_await runLinuxBrewEnsureStep(std::move(onLine), std::move(onStarted), stop);
  }
  if (step.privileged) {
    co_return co_await runLinuxPrivilegedInstallStep(std::move(step.script), std::move(onLine), std::move(onStarted),
                                                     stop);
  }
  co_return co_await runShellScript(std::move(step.script), std::move(onLine), std::move(onStarted), stop);
}

runtime::Task<void> DeveloperWorkspaceService::runPlanSession(std::shared_ptr<PlanSessionState> state) {
  const bool install = state->kind == PlanSessionKind::install;
  try {
    std::optional<tools::InstallPlan> plan;
    if (planOverride_) plan = planOverride_(state->kind, state->toolKey);
    if (!plan) {
      if (install) {
        std::string key = state->toolKey;
        plan = co_await resolveInstallationSteps(std::move(key));
      } else {
        plan = resolveUninstallationSteps(state->toolKey);
      }
    }
    if (state->cancelled) co_return;
    if (plan->empty()) {
      state->sink.finish(event(
          "Für \"" + state->toolKey + "\" ist keine " + (install ? "Installation" : "Deinstallation") + " hinterlegt.",
          DeveloperToolInstallState::failure));
      co_return;
    }
    for (auto& step : *plan) {
      if (state->cancelled) break;
      state->sink.emit(event("Starte: " + step.label));
      int code = 1;
      try {
        // Moved copies: g++ 12 may destroy a copied argument of a co_await'ed call twice.
        auto stepState = state;
        auto stepToRun = step;
        code = co_await runPlanStep(std::move(stepState), std::move(stepToRun));
      } catch (const runtime::CancelledError&) {
        // Our own stop: the step ended because the session was cancelled.
        if (!state->cancelled) throw;
      }
      state->process.reset();
      state->processThroughPkexec = false;
      if (state->cancelled) break;
      if (code != 0) {
        const auto exitCode = std::to_string(code);
        state->sink.finish(event(install ? "Fehlgeschlagen bei: " + step.label + " (Exit-Code " + exitCode + ")"
                                         : step.label + " fehlgeschlagen (Exit-Code " + exitCode + ").",
                                 DeveloperToolInstallState::failure));
        co_return;
      }
    }
    if (state->cancelled) {
      // Sent at the request already, unless a root step had to be waited for.
      if (state->cancelEventPending) state->finishCancelled();
      co_return;
    }
    if (!install) {
      std::string removed = state->toolKey;
      co_await refreshStoredStatusesAfterChange(std::move(removed));
      if (state->cancelled) co_return;
      state->sink.finish(event("Deinstallation abgeschlossen.", DeveloperToolInstallState::success));
      co_return;
    }
    if (isEditorWithExtension(state->toolKey)) {
      state->sink.emit(event(state->toolKey == "code-server"
                                 ? "Installiere Corvane-Platform-Extension in Code-Server..."
                                 : "Installiere Corvane-Platform-Extension aus VSIX..."));
      std::weak_ptr<PlanSessionState> weak = state;
      std::function<bool()> isCancelled = [weak] {
        auto alive = weak.lock();
        return !alive || alive->cancelled;
      };
      // Every argument a moved local: g++ 12 may destroy a copied or temporary argument of a
      // co_await'ed call twice.
      std::vector<std::string> editors{state->toolKey};
      auto extensionSink = state->sink;
      auto results = co_await installCorvanePlatformExtensionWithProgress(std::move(extensionSink), std::move(editors),
                                                                          std::move(isCancelled));
      if (state->cancelled) co_return;
      for (const auto& line : results) {
        if (line.find("fehlgeschlagen") != std::string::npos) {
          state->sink.finish(
              event("Installation fehlgeschlagen: Corvane-Platform-Extension konnte nicht installiert werden.",
                    DeveloperToolInstallState::failure));
          co_return;
        }
      }
    }
    {
      std::string installed = state->toolKey;
      co_await refreshStoredStatusesAfterChange(std::move(installed));
    }
    if (state->cancelled) co_return;
    state->sink.finish(event("Installation abgeschlossen.", DeveloperToolInstallState::success));
  } catch (...) {
    auto text = runtime::describeException(std::current_exception());
    runtime::AppLogger::error("[InstallSession] " + state->toolKey + ": " + text, std::current_exception());
    if (state->cancelEventPending) {
      state->finishCancelled();
    } else {
      state->sink.finish(
          event(install ? "Installation fehlgeschlagen: " + text : "Deinstallation fehlgeschlagen (" + text + ")",
                DeveloperToolInstallState::failure));
    }
  }
}

runtime::Task<bool> DeveloperWorkspaceService::ensureCvCliInstalled(std::function<void(const std::string&)> onMessage,
                                                                    std::function<bool()> shouldCancel) {
  auto version = co_await cvCliVersionOutput();
  if (version && !runtime::trim(*version).empty()) co_return true;
  if (onMessage) onMessage("cv CLI wird installiert...");
  auto session = installTool("cv");
  bool succeeded = false;
  try {
    while (auto progress = co_await session.progress.next()) {
      if (shouldCancel && shouldCancel()) {
        session.requestCancel();
        co_return false;
      }
      auto text = runtime::trim(progress->message);
      if (!text.empty() && onMessage) onMessage(text);
      if (progress->state == DeveloperToolInstallState::success) {
        succeeded = true;
      } else if (progress->state != DeveloperToolInstallState::running) {
        co_return false;
      }
    }
  } catch (...) {
    co_return false;
  }
  if (succeeded) co_return true;
  auto again = co_await cvCliVersionOutput();
  co_return again && !runtime::trim(*again).empty();
}

runtime::Task<std::vector<tools::DeveloperToolStatus>> DeveloperWorkspaceService::autoInstallCvCliIfNeeded(
    std::vector<tools::DeveloperToolStatus> statuses) {
  auto cv = std::find_if(statuses.begin(), statuses.end(),
                         [](const tools::DeveloperToolStatus& status) { return status.executable == "cv"; });
  if (cv == statuses.end() || cv->installed) co_return statuses;
  // Moved locals only (a default argument is a temporary too): see runPlanSession.
  std::function<void(const std::string&)> discard = [](const std::string&) {};
  std::function<bool()> neverCancel;
  const bool usable = co_await ensureCvCliInstalled(std::move(discard), std::move(neverCancel));
  if (!usable) co_return statuses;
  std::string cvKey = "cv";
  std::optional<tools::GitIdentity> noIdentity;
  auto inspected = co_await inspectSingleTool(std::move(cvKey), std::move(noIdentity));
  if (!inspected) co_return statuses;
  co_return co_await replaceToolStatusAndPersist(std::move(statuses), std::move(*inspected));
}

runtime::Task<std::vector<tools::DeveloperToolStatus>> DeveloperWorkspaceService::replaceToolStatusAndPersist(
    std::vector<tools::DeveloperToolStatus> statuses, tools::DeveloperToolStatus replacement) {
  for (auto& status : statuses) {
    if (status.executable == replacement.executable) status = replacement;
  }
  auto stored = statuses;
  co_await persistToolStatuses(std::move(stored));
  co_return statuses;
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshAfterInstallTask(
    DeveloperWorkspaceSnapshot snapshot, std::string toolKey, bool succeeded,
    std::optional<tools::GitIdentity> expectedIdentity) {
  const bool git = toolKey == "git";
  const auto identity = expectedIdentity;
  DeveloperWorkspaceSnapshot refreshed;
  if (succeeded) {
    refreshed = co_await refreshRelatedToolStatuses(std::move(snapshot), std::move(toolKey), std::move(expectedIdentity));
  } else {
    refreshed = co_await refreshSingleToolStatus(std::move(snapshot), std::move(toolKey), std::move(expectedIdentity));
  }
  // A fresh git is set up for the platform right away when the user's identity is known.
  if (git && identity && !runtime::trim(identity->email).empty() && !runtime::trim(identity->name).empty()) {
    std::string email = runtime::trim(identity->email);
    std::string label = email;
    std::string name = runtime::trim(identity->name);
    auto statuses = refreshed.tools;
    refreshed.tools =
        co_await autoConfigureGitIfNeeded(std::move(email), std::move(label), std::move(name), std::move(statuses));
  }
  co_return refreshed;
}

}  // namespace lumora::workspace
