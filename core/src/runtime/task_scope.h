#pragma once

#include <coroutine>
#include <memory>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/task.h"

namespace lumora::runtime {

// Owner of detached tasks. Tasks spawned here receive the scope's cancellable through
// `cancellable()`; destroying the scope cancels them. Their frames are never destroyed
// from outside: each one runs to its end (promptly, once cancelled) and frees itself.
class TaskScope {
 public:
  TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

  GCancellable* cancellable() const { return state_->cancellable.get(); }

  // Starts the task at once; it runs until its first suspension before this returns.
  // An exception other than cancellation goes to the unhandled-exception handler.
  void spawn(Task<void> task);

  void cancel() const { state_->cancellable.cancel(); }
  std::size_t running() const { return state_->running; }

  // Completes when no spawned task is running any more.
  Task<void> join();

 private:
  struct State {
    Cancellable cancellable;
    std::size_t running = 0;
    std::vector<std::coroutine_handle<>> joiners;
  };
  std::shared_ptr<State> state_;
};

}  // namespace lumora::runtime
