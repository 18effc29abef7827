#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <utility>

#include "runtime/glib_ptr.h"

namespace lumora::runtime {

// Awaits one GIO `_async` call. `start` receives the callback and user data to pass on;
// the result is handed back for the matching `_finish`. GIO delivers the callback from
// the main loop, so the coroutine resumes from the completion callback only. `start` should
// capture by reference: it runs inside await_suspend, while the awaiting frame is alive.
template <typename Start>
class GioAsync {
 public:
  explicit GioAsync(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    start_(&GioAsync::onReady, this);
  }
  GObjectPtr<GAsyncResult> await_resume() noexcept { return adoptRef(std::exchange(result_, nullptr)); }

 private:
  static void onReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GioAsync*>(data);
    self->result_ = static_cast<GAsyncResult*>(g_object_ref(result));
    self->handle_.resume();
  }

  // Plain members only: g++ 12 may copy awaiter temporaries, so nothing here may own.
  Start start_;
  std::coroutine_handle<> handle_;
  GAsyncResult* result_ = nullptr;
};

template <typename Start>
GioAsync<Start> gioAsync(Start start) {
  return GioAsync<Start>(std::move(start));
}

}  // namespace lumora::runtime
