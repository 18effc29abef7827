#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

#include "runtime/loop.h"
#include "runtime/task.h"

namespace lumora::runtime {

// Runs the tasks side by side on the loop and completes when all have ended. The first
// exception is rethrown, but only after every task has ended, so no frame is left behind.
inline Task<void> whenAll(std::vector<Task<void>> tasks) {
  struct State {
    std::size_t remaining = 0;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
  };
  auto state = std::make_shared<State>();
  state->remaining = tasks.size();
  for (auto& task : tasks) {
    [](Task<void> inner, std::shared_ptr<State> s) -> detail::DetachedCoroutine {
      try {
        co_await std::move(inner);
      } catch (...) {
        if (!s->error) s->error = std::current_exception();
      }
      if (--s->remaining == 0 && s->waiter) scheduleResume(s->waiter);
    }(std::move(task), state);
  }
  struct Awaiter {
    State* s;
    bool await_ready() const noexcept { return s->remaining == 0; }
    void await_suspend(std::coroutine_handle<> h) const { s->waiter = h; }
    void await_resume() const {
      if (s->error) std::rethrow_exception(s->error);
    }
  };
  co_await Awaiter{state.get()};
}

}  // namespace lumora::runtime
