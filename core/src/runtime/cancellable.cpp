/*
 * Ties C++ callbacks to a GCancellable's cancelled signal. A connection owns a reference, a
 * handler id and the callback together, and disconnect gives up all three; the linked cancellable
 * uses one to forward its parent's cancellation.
 */
#include "runtime/cancellable.h"

#include "runtime/errors.h"

namespace lumora::runtime {

void throwIfCancelled(GCancellable* cancellable) {
  if (isCancelled(cancellable)) throw CancelledError();
}

namespace {
void invokeCallback(GCancellable* /*cancellable*/, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}
}  // namespace

CancelConnection::CancelConnection(GCancellable* cancellable, std::function<void()> onCancel) {
  if (cancellable == nullptr) return;
  // Kept on the heap so that the address given to GLib stays valid when the connection is moved.
  callback_ = std::make_unique<std::function<void()>>(std::move(onCancel));
  cancellable_ = static_cast<GCancellable*>(g_object_ref(cancellable));
  id_ = g_cancellable_connect(cancellable_, G_CALLBACK(invokeCallback), callback_.get(), nullptr);
}

CancelConnection::CancelConnection(CancelConnection&& other) noexcept
    : cancellable_(std::exchange(other.cancellable_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      callback_(std::move(other.callback_)) {}

CancelConnection& CancelConnection::operator=(CancelConnection&& other) noexcept {
  if (this != &other) {
    disconnect();
    cancellable_ = std::exchange(other.cancellable_, nullptr);
    id_ = std::exchange(other.id_, 0);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

CancelConnection::~CancelConnection() { disconnect(); }

// The handler must be disconnected before the callback is freed. g_cancellable_disconnect waits
// for a running handler to finish, so calling this from inside the callback would deadlock.
void CancelConnection::disconnect() {
  if (cancellable_ == nullptr) return;
  // id 0 means the cancellable had already fired when we connected; nothing to disconnect.
  if (id_ != 0) g_cancellable_disconnect(cancellable_, id_);
  g_object_unref(std::exchange(cancellable_, nullptr));
  id_ = 0;
  callback_.reset();
}

// The lambda holds its own shared handle. A null parent leaves the link empty.
LinkedCancellable::LinkedCancellable(GCancellable* parent)
    : link_(parent, [own = own_] { own.cancel(); }) {}

}  // namespace lumora::runtime
