#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "tools/developer_tool_status.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::workspace {

// The main window's holder of the current snapshot, with the rules for the first load,
// reloads and the first tool check.
//
// Results are applied in the order their loads started: every load, and every snapshot
// handed in, takes a new generation, and a load that finishes after a newer one started is
// dropped (switching organizations A → B → C quickly never leaves B's projects under C).
// The busy flags follow the newest load. Patches go through `updateSnapshot`, which
// applies them to whatever snapshot is current when they arrive, so two tool refreshes that
// finish together both land.
//
// Observable through `signalChanged`; nothing is signalled after `dispose`. The notifier
// and its callbacks must outlive every load they started (`join` waits for the one a
// finished tool check starts on its own).
class WorkspaceSnapshotNotifier {
 public:
  struct Callbacks {
    std::function<runtime::Task<bool>()> hasPersistedToolStatuses;
    std::function<runtime::Task<DeveloperWorkspaceSnapshot>()> loadFull;
    std::function<runtime::Task<DeveloperWorkspaceSnapshot>(DeveloperWorkspaceSnapshot)> loadReusingTools;
    std::function<void()> onToolCheckRequiredChanged;
    std::function<runtime::Task<DeveloperWorkspaceSnapshot>(DeveloperWorkspaceSnapshot)> refreshTools;
    // Sees every snapshot applied from outside (the workspace agent); may be empty.
    std::function<void(const DeveloperWorkspaceSnapshot&)> onSnapshotApplied;
  };

  explicit WorkspaceSnapshotNotifier(Callbacks callbacks);
  WorkspaceSnapshotNotifier(const WorkspaceSnapshotNotifier&) = delete;
  WorkspaceSnapshotNotifier& operator=(const WorkspaceSnapshotNotifier&) = delete;

  sigc::signal<void()>& signalChanged() { return changed_; }

  const std::optional<DeveloperWorkspaceSnapshot>& snapshot() const { return snapshot_; }
  // The failure of the last load; cleared by every successful one.
  std::exception_ptr lastError() const { return lastError_; }
  bool isQuiet() const { return isQuiet_; }
  bool isInitialLoading() const { return isInitialLoading_; }
  bool isRefreshing() const { return isRefreshing_; }
  bool isStarted() const { return isStarted_; }
  bool toolCheckRequired() const { return toolCheckRequired_; }
  bool isDisposed() const { return isDisposed_; }

  // Once: the first load when tool statuses are persisted, else the demand for a tool check.
  runtime::Task<void> ensureStarted();
  runtime::Task<void> restart(bool quiet = false, bool refreshToolsOnly = false, bool reuseTools = false);
  // A snapshot computed elsewhere; it overtakes every load still running.
  void applySnapshot(DeveloperWorkspaceSnapshot snapshot);
  // Applies `patch` to the current snapshot (nothing happens without one).
  void updateSnapshot(const std::function<DeveloperWorkspaceSnapshot(DeveloperWorkspaceSnapshot)>& patch);
  void requestToolCheck();
  void completeToolCheck(std::vector<tools::DeveloperToolStatus> statuses);
  void dispose();
  runtime::Task<void> join();

 private:
  enum class Load { full, reusingTools, toolsOnly };

  void notify();
  void setToolCheckRequired();
  runtime::Task<void> initialLoad();
  // Runs one load with a new generation; applies its result unless a newer one started.
  // True when this load was the newest when it ended.
  runtime::Task<bool> runLoad(Load kind, std::optional<DeveloperWorkspaceSnapshot> from);

  Callbacks callbacks_;
  sigc::signal<void()> changed_;
  std::optional<DeveloperWorkspaceSnapshot> snapshot_;
  std::exception_ptr lastError_;
  bool isQuiet_ = false;
  bool isInitialLoading_ = false;
  bool isRefreshing_ = false;
  bool isStarted_ = false;
  bool toolCheckRequired_ = false;
  bool isDisposed_ = false;
  std::uint64_t generation_ = 0;
  // The initial load a finished tool check starts without a caller to await it.
  runtime::TaskScope loads_;
};

}  // namespace lumora::workspace
