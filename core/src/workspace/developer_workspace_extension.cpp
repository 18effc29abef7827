/*
 * Runs the install and removal of the editor extension as coroutines that report German progress
 * texts and close with a single outcome event. The two session starters create an event channel,
 * hand its sink to a coroutine spawned in extensionSessions_ and return the stream with a cancel
 * function. The coroutine awaits the extension manager, judges the outcome from the wording of the
 * returned lines, refreshes the stored statuses unless cancelled, and then finishes the sink. A
 * third entry point works on a sink supplied by its caller and returns the raw lines, leaving the
 * closing event to that caller.
 */
#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "workspace/developer_workspace_service.h"

// The editor extension's install and removal sessions. Their work holds the extension
// manager and the session's sink only, so it may outlive this service; the session's own
// cancellable (stream.cancel() or requestCancel) stops a download or an editor command at
// once, and the terminal event follows only after the downloaded package is gone.
namespace lumora::workspace {

namespace {

using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;
using Sink = runtime::EventSink<ToolInstallProgress>;

// Covers two cases in both sessions: the manager returned no lines, or there is no manager at all.
constexpr const char* kNoEditorFound =
    "Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.";

ToolInstallProgress event(std::string message, DeveloperToolInstallState state) {
  return ToolInstallProgress{std::move(message), state, {}, {}};
}

// The outcome hangs on this exact, case-sensitive word in the manager's result lines. A failure
// line worded differently, or starting with a capital F, would count as a success.
bool isFailureLine(const std::string& line) { return line.find("fehlgeschlagen") != std::string::npos; }

// The callback keeps its own copy of the sink, so it doesn't depend on the caller's variable.
tools::ExtensionProgressCallback forwardTo(Sink sink) {
  return [sink](const std::string& text) { sink.emit(event(text, DeveloperToolInstallState::running)); };
}

// Refreshes the stored statuses the change may touch; called only while the owner lives.
using AfterChange = std::function<runtime::Task<void>()>;

// The callback reaches into the service through a raw pointer, so the owner's cancellable is
// checked before calling it. A null cancellable counts as not cancelled in GLib, and an empty
// callback is skipped.
runtime::Task<void> refreshUnlessGone(AfterChange afterChange, GCancellable* ownerCancellable) {
  if (afterChange && !g_cancellable_is_cancelled(ownerCancellable)) co_await afterChange();
}

// Parameters are taken by value because they must live in the coroutine frame across suspensions;
// the shared pointer keeps the manager alive meanwhile.
runtime::Task<void> runInstallSession(std::shared_ptr<tools::CorvanePlatformExtensionService> manager, Sink sink,
                                      bool forceReinstall, GCancellable* ownerCancellable, AfterChange afterChange) {
  // The owning service going away stops the session like a cancel.
  runtime::CancelConnection ownerGone(ownerCancellable,
                                      [cancellable = sink.cancellable()] { g_cancellable_cancel(cancellable); });
  sink.emit(event(forceReinstall ? "Installiere Corvane-Platform-Extension erneut in VS Code, Cursor, Antigravity "
                                   "und Code-Server..."
                                 : "Installiere Corvane-Platform-Extension in VS Code, Cursor, Antigravity und "
                                   "Code-Server...",
                  DeveloperToolInstallState::running));
  // The outcome is stored here rather than sent from the handlers, since C++ forbids co_await
  // inside a catch block and the refresh has to be awaited before the stream ends.
  std::optional<ToolInstallProgress> terminal;
  try {
    std::vector<std::string> lines;
    if (manager) {
      // Left empty, so no selection of editors is passed on.
      std::optional<std::vector<std::string>> allEditors;
      auto onProgress = forwardTo(sink);
      lines = co_await manager->installInAvailableEditors(std::move(allEditors), forceReinstall, std::move(onProgress),
                                                          sink.cancellable());
    }
    // Emptiness must be tested first: none_of is true for an empty range, so a run that found no
    // editor would otherwise be reported as a success.
    if (lines.empty()) {
      terminal = event(kNoEditorFound, DeveloperToolInstallState::failure);
    } else if (std::none_of(lines.begin(), lines.end(), isFailureLine)) {
      // Install succeeds only if no line reports a failure: with three lines of which one contains
      // the word, the session ends as failure.
      terminal = event("Extension-Installation abgeschlossen.", DeveloperToolInstallState::success);
    } else {
      terminal =
          event("Extension konnte nicht in allen Editoren installiert werden.", DeveloperToolInstallState::failure);
    }
  } catch (const runtime::CancelledError&) {
    terminal = event("Installation abgebrochen.", DeveloperToolInstallState::cancelled);
  } catch (...) {
    terminal =
        event("Extension-Installation fehlgeschlagen (" + runtime::describeException(std::current_exception()) + ")",
              DeveloperToolInstallState::failure);
  }
  // Even a partial change may have changed what is installed.
  if (terminal->state != DeveloperToolInstallState::cancelled) {
    co_await refreshUnlessGone(std::move(afterChange), ownerCancellable);
  }
  // Finishing comes after the refresh, so whoever reacts to the closing event finds that step
  // already done. The state is read above, before the event is moved out.
  sink.finish(std::move(*terminal));
}

// Follows the same course as the install session but judges the lines more leniently, as a single
// editor without a failure line is enough for success.
runtime::Task<void> runRemovalSession(std::shared_ptr<tools::CorvanePlatformExtensionService> manager, Sink sink,
                                      GCancellable* ownerCancellable, AfterChange afterChange) {
  // Ties this session to its owner: cancelling the owner's cancellable also cancels the one passed
  // to the manager.
  runtime::CancelConnection ownerGone(ownerCancellable,
                                      [cancellable = sink.cancellable()] { g_cancellable_cancel(cancellable); });
  sink.emit(event("Entferne Corvane-Platform-Extension aus VS Code, Cursor, Antigravity und Code-Server...",
                  DeveloperToolInstallState::running));
  std::optional<ToolInstallProgress> terminal;
  try {
    std::vector<std::string> lines;
    if (manager) {
      auto onProgress = forwardTo(sink);
      lines = co_await manager->uninstallFromAvailableEditors(std::move(onProgress), sink.cancellable());
    }
    // all_of is also true for an empty range, so without this check a missing editor would be
    // reported as a failed removal in every editor.
    if (lines.empty()) {
      terminal = event(kNoEditorFound, DeveloperToolInstallState::failure);
    } else if (std::all_of(lines.begin(), lines.end(), isFailureLine)) {
      // Three lines with one failure still end as success here; only three failures out of three
      // reach this branch.
      terminal = event("Extension konnte in keinem Editor entfernt werden.", DeveloperToolInstallState::failure);
    } else {
      terminal = event("Extension-Deinstallation abgeschlossen.", DeveloperToolInstallState::success);
    }
  } catch (const runtime::CancelledError&) {
    terminal = event("Deinstallation abgebrochen.", DeveloperToolInstallState::cancelled);
  } catch (...) {
    terminal =
        event("Extension-Deinstallation fehlgeschlagen (" + runtime::describeException(std::current_exception()) + ")",
              DeveloperToolInstallState::failure);
  }
  // Even a partial change may have changed what is installed.
  if (terminal->state != DeveloperToolInstallState::cancelled) {
    co_await refreshUnlessGone(std::move(afterChange), ownerCancellable);
  }
  sink.finish(std::move(*terminal));
}

// The cancel function holds its own copy of the stream, so it can be called independently of the
// session's stream member.
tools::ToolInstallSession sessionFor(runtime::EventStream<ToolInstallProgress> stream) {
  return tools::ToolInstallSession{stream, [stream] { stream.cancel(); }};
}

ToolInstallProgress abandoned() {
  return event("Extension-Installation fehlgeschlagen (abgebrochen)", DeveloperToolInstallState::failure);
}

}  // namespace

// Captures the bare service pointer, so the result may be called only while the service exists;
// refreshUnlessGone makes that check.
std::function<runtime::Task<void>()> DeveloperWorkspaceService::refreshAfterExtensionChange() {
  return [this] { return refreshStoredStatusesAfterChange("corvane-platform-extension"); };
}

tools::ToolInstallSession DeveloperWorkspaceService::installCorvanePlatformExtension(bool forceReinstall) {
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>(abandoned);
  // The manager may be null here; the session then reports that no editor was found. The
  // cancellable of extensionSessions_ serves as the owner's, linking the session to this service.
  extensionSessions_.spawn(runInstallSession(extensionManager_, std::move(sink), forceReinstall,
                                             extensionSessions_.cancellable(), refreshAfterExtensionChange()));
  return sessionFor(std::move(stream));
}

tools::ToolInstallSession DeveloperWorkspaceService::uninstallCorvanePlatformExtension() {
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>(abandoned);
  extensionSessions_.spawn(runRemovalSession(extensionManager_, std::move(sink), extensionSessions_.cancellable(),
                                             refreshAfterExtensionChange()));
  return sessionFor(std::move(stream));
}

// Reinstalls by force in the given editors and returns the manager's lines unjudged, or an empty
// list without a manager. Exceptions, cancellation included, pass through to the awaiting caller.
runtime::Task<std::vector<std::string>> DeveloperWorkspaceService::installCorvanePlatformExtensionWithProgress(
    runtime::EventSink<tools::ToolInstallProgress> sink, std::vector<std::string> editorKeys,
    std::function<bool()> isCancelled) {
  if (!extensionManager_) co_return std::vector<std::string>{};
  auto manager = extensionManager_->forEditors(editorKeys);
  // isCancelled merely silences further progress texts; stopping the work itself goes through the
  // sink's cancellable. An empty isCancelled lets all texts through.
  tools::ExtensionProgressCallback onProgress = [sink, isCancelled](const std::string& text) {
    if (isCancelled && isCancelled()) return;
    sink.emit(event(text, DeveloperToolInstallState::running));
  };
  // The keys are moved only now because forEditors above still needs them.
  std::optional<std::vector<std::string>> editors = std::move(editorKeys);
  co_return co_await manager->installInAvailableEditors(std::move(editors), true, std::move(onProgress),
                                                        sink.cancellable());
}

std::optional<std::string> DeveloperWorkspaceService::extensionEditorMetadata(
    const std::vector<tools::EditorExtensionStatus>& statuses) {
  return tools::extensionEditorsMetadata(statuses);
}

}  // namespace lumora::workspace
