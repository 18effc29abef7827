/*
 * Runs tasks that nobody awaits and counts them in a state shared with the wrapper coroutines, so
 * the count and the joiners can outlive the scope.
 */
#include "runtime/task_scope.h"

#include "runtime/errors.h"
#include "runtime/loop.h"

namespace lumora::runtime {

TaskScope::TaskScope() : state_(std::make_shared<State>()) {}

TaskScope::~TaskScope() { state_->cancellable.cancel(); }

void TaskScope::spawn(Task<void> task) {
  ++state_->running;
  // The lambda captures nothing: its closure dies with this statement, while its parameters live
  // in the coroutine frame until the task ends.
  [](Task<void> inner, std::shared_ptr<State> state) -> detail::DetachedCoroutine {
    try {
      co_await std::move(inner);
    } catch (const CancelledError&) {
      // Cancellation is the expected way for a detached task to end early.
    } catch (...) {
      reportUnhandledException(std::current_exception());
    }
    if (--state->running == 0) {
      for (auto joiner : std::exchange(state->joiners, {})) scheduleResume(joiner);
    }
  }(std::move(task), state_);
}

Task<void> TaskScope::join() {
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept { return state->running == 0; }
    void await_suspend(std::coroutine_handle<> h) const { state->joiners.push_back(h); }
    void await_resume() const noexcept {}
  };
  // Read when the join is first awaited, so the scope must still exist then; afterwards this copy
  // keeps the state alive.
  auto keepAlive = state_;
  co_await Awaiter{keepAlive.get()};
}

}  // namespace lumora::runtime
