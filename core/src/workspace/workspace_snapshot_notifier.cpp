/*
 * Keeps the current workspace snapshot and runs the loads that replace it, telling listeners after
 * each change of state. Every load goes through one routine that takes a generation number before
 * it suspends and compares it afterwards, so only the newest load may touch the snapshot, the
 * error and the busy flags. Snapshots handed in from outside take a number too, while patches and
 * finished tool checks change the current snapshot without one.
 */
#include "workspace/workspace_snapshot_notifier.h"

#include <utility>

#include "runtime/app_logger.h"
#include "runtime/task_scope.h"

namespace lumora::workspace {

WorkspaceSnapshotNotifier::WorkspaceSnapshotNotifier(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

void WorkspaceSnapshotNotifier::notify() {
  if (!isDisposed_) changed_.emit();
}

void WorkspaceSnapshotNotifier::setToolCheckRequired() {
  toolCheckRequired_ = true;
  notify();
  if (callbacks_.onToolCheckRequiredChanged) callbacks_.onToolCheckRequiredChanged();
}

runtime::Task<void> WorkspaceSnapshotNotifier::ensureStarted() {
  if (isStarted_) co_return;
  // Set before the first suspension, so a second call made while the persisted statuses are being
  // queried returns at once.
  isStarted_ = true;
  const bool persisted = co_await callbacks_.hasPersistedToolStatuses();
  if (isDisposed_) co_return;
  if (persisted) {
    co_await initialLoad();
  } else {
    setToolCheckRequired();
  }
}

runtime::Task<void> WorkspaceSnapshotNotifier::initialLoad() {
  isInitialLoading_ = true;
  notify();
  co_await runLoad(Load::full, std::nullopt);
  notify();
}

runtime::Task<bool> WorkspaceSnapshotNotifier::runLoad(Load kind, std::optional<DeveloperWorkspaceSnapshot> from) {
  // If load 1 is still running when load 2 starts, the counter stands at 2; load 1 then finds 1 !=
  // 2 and drops its result or its failure.
  const std::uint64_t generation = ++generation_;
  std::optional<DeveloperWorkspaceSnapshot> result;
  std::exception_ptr failure;
  try {
    switch (kind) {
      case Load::full:
        result = co_await callbacks_.loadFull();
        break;
      case Load::reusingTools: {
        // The two kinds that build on a snapshot need `from` to hold one; restart picks them only
        // when it has a current snapshot.
        auto base = std::move(*from);
        result = co_await callbacks_.loadReusingTools(std::move(base));
        break;
      }
      case Load::toolsOnly: {
        auto base = std::move(*from);
        result = co_await callbacks_.refreshTools(std::move(base));
        break;
      }
    }
  } catch (...) {
    // Failures are kept and not rethrown, so whoever awaits a load learns of them through
    // lastError().
    failure = std::current_exception();
  }
  if (generation != generation_) {
    // Overtaken: a newer load or snapshot decides what is shown.
    runtime::AppLogger::info("[Workspace] Dropped a snapshot load overtaken by a newer one");
    co_return false;
  }
  // The newest load decides, whichever it is: a reload that overtook the first load ends
  // the first-load state too, or a failure would leave the window waiting for good.
  isInitialLoading_ = false;
  // Still reports itself as the newest, so restart clears its flags, but the result is discarded.
  if (isDisposed_) co_return true;
  if (result) {
    snapshot_ = std::move(result);
    lastError_ = nullptr;
  } else {
    // The previous snapshot stays in place, so after a failed reload both old data and an error
    // are present.
    lastError_ = failure;
  }
  co_return true;
}

runtime::Task<void> WorkspaceSnapshotNotifier::restart(bool quiet, bool refreshToolsOnly, bool reuseTools) {
  const auto current = snapshot_;
  bool newest = false;
  // A tools-only refresh without a snapshot has nothing to build on and ends up in the full load
  // below.
  if (refreshToolsOnly && current) {
    if (quiet) isQuiet_ = true;
    isRefreshing_ = true;
    notify();
    newest = co_await runLoad(Load::toolsOnly, current);
  } else if (quiet && reuseTools && current) {
    // This path leaves isRefreshing_ untouched, so a quiet reload that reuses tools is marked by
    // the quiet flag alone.
    isQuiet_ = true;
    notify();
    newest = co_await runLoad(Load::reusingTools, current);
  } else {
    if (quiet) isQuiet_ = true;
    isRefreshing_ = true;
    notify();
    if (reuseTools && current) {
      newest = co_await runLoad(Load::reusingTools, current);
    } else {
      newest = co_await runLoad(Load::full, std::nullopt);
    }
  }
  // The flags belong to the newest load; an overtaken one leaves them to it.
  if (newest) {
    isRefreshing_ = false;
    isQuiet_ = false;
  }
  notify();
}

void WorkspaceSnapshotNotifier::applySnapshot(DeveloperWorkspaceSnapshot snapshot) {
  // Makes every running load stale. Those loads will no longer clear the busy flags, so that has
  // to happen here.
  ++generation_;
  isRefreshing_ = false;
  isQuiet_ = false;
  isInitialLoading_ = false;
  snapshot_ = std::move(snapshot);
  lastError_ = nullptr;
  if (callbacks_.onSnapshotApplied) {
    // An exception from the receiver is logged and goes no further, so listeners still hear of the
    // new snapshot.
    try {
      callbacks_.onSnapshotApplied(*snapshot_);
    } catch (...) {
      runtime::AppLogger::error("[Workspace] Handing the snapshot on failed", std::current_exception());
    }
  }
  notify();
}

void WorkspaceSnapshotNotifier::updateSnapshot(
    const std::function<DeveloperWorkspaceSnapshot(DeveloperWorkspaceSnapshot)>& patch) {
  if (!snapshot_) return;
  // The generation stays as it is, so a patch does not overtake a running load.
  snapshot_ = patch(*snapshot_);
  notify();
}

void WorkspaceSnapshotNotifier::requestToolCheck() {
  // Repeated requests while a check is still outstanding signal nothing again.
  if (toolCheckRequired_) return;
  setToolCheckRequired();
}

void WorkspaceSnapshotNotifier::completeToolCheck(std::vector<tools::DeveloperToolStatus> statuses) {
  toolCheckRequired_ = false;
  if (callbacks_.onToolCheckRequiredChanged) callbacks_.onToolCheckRequiredChanged();
  // Without a snapshot there is nothing to put the statuses into, so the first load starts
  // instead. It runs in loads_, because this function cannot await it.
  if (!snapshot_) {
    notify();
    loads_.spawn(initialLoad());
    return;
  }
  snapshot_ = DeveloperWorkspaceSnapshot{snapshot_->workspaceRoot, std::move(statuses), snapshot_->projects};
  notify();
}

// Running loads are not stopped; on finishing they see the flag and leave the snapshot alone.
void WorkspaceSnapshotNotifier::dispose() { isDisposed_ = true; }

runtime::Task<void> WorkspaceSnapshotNotifier::join() { return loads_.join(); }

}  // namespace lumora::workspace
