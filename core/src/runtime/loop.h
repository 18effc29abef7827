#pragma once

#include <gio/gio.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/task.h"

namespace lumora::runtime {

// Resumes the coroutine from a fresh main-loop iteration, never from inside the caller.
void scheduleResume(std::coroutine_handle<> handle);

// Runs a callable from a fresh main-loop iteration.
void postToLoop(std::function<void()> fn);

// Where exceptions of detached tasks end up. Returns the previous handler so that a
// replacement can chain to it.
using UnhandledExceptionHandler = std::function<void(std::exception_ptr)>;
UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler);
void reportUnhandledException(std::exception_ptr error);

// Suspends for the given time; throws CancelledError when the cancellable fires first.
Task<void> sleepFor(std::chrono::milliseconds duration, GCancellable* cancellable = nullptr);

// Yields to the main loop once.
Task<void> yieldToLoop();

namespace detail {
template <typename T>
struct RunState {
  std::optional<T> value;
};
template <>
struct RunState<void> {};
}  // namespace detail

// Drives the default main context until the task finishes. Only for main functions and tests.
template <typename T>
T runUntilComplete(Task<T> task) {
  bool done = false;
  std::exception_ptr error;
  detail::RunState<T> state;
  [](Task<T> inner, bool& doneRef, std::exception_ptr& errorRef,
     detail::RunState<T>& stateRef) -> detail::DetachedCoroutine {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
      } else {
        stateRef.value.emplace(co_await std::move(inner));
      }
    } catch (...) {
      errorRef = std::current_exception();
    }
    doneRef = true;
    g_main_context_wakeup(nullptr);
  }(std::move(task), done, error, state);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}

}  // namespace lumora::runtime
