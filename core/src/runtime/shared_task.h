#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/loop.h"
#include "runtime/task.h"

namespace lumora::runtime {

// One operation in flight with any number of awaiters. The operation starts when the
// SharedTask is made and runs to its end even when every awaiter has gone; each awaiter
// receives a copy of the result or the same exception.
template <typename T = void>
class SharedTask {
 public:
  SharedTask() = default;
  explicit SharedTask(Task<T> task) : state_(std::make_shared<State>()) { start(std::move(task), state_); }

  bool valid() const { return static_cast<bool>(state_); }
  bool done() const { return state_ && state_->done; }

  auto operator co_await() const noexcept { return Awaiter{state_.get()}; }

 private:
  struct State {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };

  // Plain pointer: the SharedTask being awaited keeps the state alive, and g++ 12 may copy
  // awaiter temporaries.
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) const { state->waiters.push_back(h); }
    T await_resume() const {
      if (state->error) std::rethrow_exception(state->error);
      if constexpr (!std::is_void_v<T>) return *state->value;
    }
  };

  static detail::DetachedCoroutine start(Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    for (auto waiter : std::exchange(state->waiters, {})) scheduleResume(waiter);
  }

  std::shared_ptr<State> state_;
};

}  // namespace lumora::runtime
