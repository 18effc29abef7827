/*
 * Connects coroutines and callables to the GLib main loop through sources that each run once. A
 * scheduled resume carries just the coroutine's address, so the frame must stay alive until the
 * source runs. sleepFor suspends in SleepAwaiter, where a timer and a cancel hook compete and
 * whichever acts first disarms the other.
 */
#include "runtime/loop.h"

#include <utility>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"

namespace lumora::runtime {

namespace {

gboolean resumeOnce(gpointer data) {
  std::coroutine_handle<>::from_address(data).resume();
  return G_SOURCE_REMOVE;
}

gboolean runFunctionOnce(gpointer data) {
  // Takes back ownership of the copy postToLoop allocated, so it is freed after the call.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

UnhandledExceptionHandler& unhandledHandler() {
  static UnhandledExceptionHandler handler = [](std::exception_ptr error) {
    // Logged without the error object: the error reporter, when on, chains in front of this
    // handler and has reported the error already.
    AppLogger::error("[main] Unhandled error in background task: " + describeException(error));
  };
  return handler;
}

// Waits for a timeout or a cancellation, whichever comes first, and resumes from the
// loop in both cases.
class SleepAwaiter {
 public:
  SleepAwaiter(std::chrono::milliseconds duration, GCancellable* cancellable)
      : duration_(duration), cancellable_(cancellable) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    timer_ = SourceHandle(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(duration_.count()),
                                             &SleepAwaiter::onTimeout, this, nullptr));
    // Hooked up after the timer starts, because onCancelled ignores a cancellation while no timer
    // is active.
    cancelHook_ = CancelConnection(cancellable_, [this] { onCancelled(); });
  }

  void await_resume() {
    cancelHook_.disconnect();
    if (cancelled_) throw CancelledError();
  }

 private:
  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<SleepAwaiter*>(data);
    // The return value removes the source, so the handle gives it up first. Resuming may destroy
    // this awaiter, so self is not touched afterwards.
    self->timer_.release();
    self->handle_.resume();
    return G_SOURCE_REMOVE;
  }

  void onCancelled() {
    // Without an active timer the wake-up is already settled, and a coroutine must not be resumed
    // twice for one suspension.
    if (!timer_.active()) return;
    timer_.reset();
    cancelled_ = true;
    // Resuming directly would run await_resume, and with it the disconnect, inside the cancel
    // callback itself.
    scheduleResume(handle_);
  }

  std::chrono::milliseconds duration_;
  GCancellable* cancellable_;
  std::coroutine_handle<> handle_;
  SourceHandle timer_;
  CancelConnection cancelHook_;
  bool cancelled_ = false;
};

}  // namespace

void scheduleResume(std::coroutine_handle<> handle) {
  // Default priority ranks this with ordinary timers instead of behind them, as the usual idle
  // priority would.
  g_idle_add_full(G_PRIORITY_DEFAULT, &resumeOnce, handle.address(), nullptr);
}

void postToLoop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &runFunctionOnce, new std::function<void()>(std::move(fn)), nullptr);
}

UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler) {
  return std::exchange(unhandledHandler(), std::move(handler));
}

void reportUnhandledException(std::exception_ptr error) {
  try {
    if (auto& handler = unhandledHandler()) handler(std::move(error));
  } catch (...) {
    // A failing handler must not take the loop down.
  }
}

Task<void> sleepFor(std::chrono::milliseconds duration, GCancellable* cancellable) {
  // A cancellable that has already fired throws here, before any timer exists.
  throwIfCancelled(cancellable);
  co_await SleepAwaiter(duration, cancellable);
}

Task<void> yieldToLoop() {
  struct Awaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { scheduleResume(h); }
    void await_resume() const noexcept {}
  };
  co_await Awaiter{};
}

}  // namespace lumora::runtime
