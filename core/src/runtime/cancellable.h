#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <utility>

#include "runtime/glib_ptr.h"

namespace lumora::runtime {

// Shared handle to a GCancellable. Cancellation is passed down explicitly as a plain
// GCancellable* (may be null); the owner keeps one of these.
class Cancellable {
 public:
  Cancellable() : ptr_(g_cancellable_new(), GObjectUnref{}) {}
  explicit Cancellable(GCancellable* adopt) : ptr_(adopt, GObjectUnref{}) {}

  GCancellable* get() const { return ptr_.get(); }
  void cancel() const { g_cancellable_cancel(ptr_.get()); }
  bool isCancelled() const { return g_cancellable_is_cancelled(ptr_.get()) != FALSE; }

 private:
  std::shared_ptr<GCancellable> ptr_;

 public:
  Cancellable(const Cancellable&) = default;
  Cancellable& operator=(const Cancellable&) = default;
};

inline bool isCancelled(GCancellable* cancellable) {
  return cancellable != nullptr && g_cancellable_is_cancelled(cancellable);
}

// Throws CancelledError when the cancellable has fired.
void throwIfCancelled(GCancellable* cancellable);

// Runs a callback when the cancellable fires (at once when it already has). The callback
// runs inside g_cancellable_cancel, so it must only schedule work, never resume a coroutine.
class CancelConnection {
 public:
  CancelConnection() = default;
  CancelConnection(GCancellable* cancellable, std::function<void()> onCancel);
  CancelConnection(const CancelConnection&) = delete;
  CancelConnection& operator=(const CancelConnection&) = delete;
  CancelConnection(CancelConnection&& other) noexcept;
  CancelConnection& operator=(CancelConnection&& other) noexcept;
  ~CancelConnection();

  void disconnect();

 private:
  GCancellable* cancellable_ = nullptr;
  gulong id_ = 0;
  std::unique_ptr<std::function<void()>> callback_;
};

// A cancellable that also fires when its parent fires; for an operation that adds its own
// reasons to stop (a time limit) to the caller's cancellation.
class LinkedCancellable {
 public:
  explicit LinkedCancellable(GCancellable* parent);
  GCancellable* get() const { return own_.get(); }
  void cancel() const { own_.cancel(); }

 private:
  Cancellable own_;
  CancelConnection link_;
};

}  // namespace lumora::runtime
