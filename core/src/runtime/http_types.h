#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"

namespace lumora::runtime {

// Header fields in the order they were added. Names compare without regard to case, as
// HTTP wants; values are kept as given.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Adds a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> getAll(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool headerNameEquals(std::string_view a, std::string_view b);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: UTF-8 bytes, space as '+', everything but
// letters, digits and "*-._" percent-encoded.
std::string encodeForm(const FormFields& fields);
// The reverse, for query strings and form bodies; malformed escapes are kept literally.
FormFields decodeForm(std::string_view encoded);

// The request never got an HTTP answer: refused connection, unknown host, bad TLS
// certificate, broken connection. Keeps the GLib domain and code for callers that branch.
class HttpTransportError : public GioError {
 public:
  using GioError::GioError;
};

// A response body larger than the request allowed. Nothing past the limit was read and the
// connection was dropped. A transport error, as the request got no usable answer.
class HttpResponseTooLargeError : public HttpTransportError {
 public:
  HttpResponseTooLargeError(std::uint64_t limit, const std::string& message)
      : HttpTransportError(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, message), limit_(limit) {}
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

// An HTTP answer whose status the operation treats as failure (a download, a WebSocket
// handshake, or HttpResponse::throwIfError).
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, std::string reason, const std::string& message)
      : std::runtime_error(message), status_(status), reason_(std::move(reason)) {}
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

namespace detail {

// Receives one GIO-style completion. It lives in the awaiting coroutine's frame and the
// awaiter holds only a pointer to it, because g++ 12 may copy awaiter temporaries.
// Start the `_async` call with `&AsyncSlot::onReady, &slot`, then `co_await slot`.
class AsyncSlot {
 public:
  AsyncSlot() = default;
  AsyncSlot(const AsyncSlot&) = delete;
  AsyncSlot& operator=(const AsyncSlot&) = delete;
  ~AsyncSlot() {
    if (result_ != nullptr) g_object_unref(result_);
  }

  static void onReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<AsyncSlot*>(data);
    slot->result_ = G_ASYNC_RESULT(g_object_ref(result));
    // Resume from a fresh loop iteration: a completion can be delivered from inside
    // g_cancellable_cancel, where the resumed code must not tear down cancel handlers.
    if (slot->waiter_) scheduleResume(std::exchange(slot->waiter_, {}));
  }

  struct Awaiter {
    AsyncSlot* slot;
    bool await_ready() const noexcept { return slot->result_ != nullptr; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { slot->waiter_ = handle; }
    GAsyncResult* await_resume() const noexcept { return slot->result_; }
  };
  Awaiter operator co_await() noexcept { return Awaiter{this}; }

 private:
  std::coroutine_handle<> waiter_;
  GAsyncResult* result_ = nullptr;
};

// Cancels a cancellable when a time limit runs out. Lives in a coroutine frame next to
// the cancellable it fires; a zero limit means none.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, GCancellable* target);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return expired_; }
  void stop() { timer_.reset(); }

 private:
  static gboolean onExpired(gpointer data);

  GCancellable* target_;
  SourceHandle timer_;
  bool expired_ = false;
};

HttpHeaders headersFromSoup(SoupMessageHeaders* headers);
void appendHeaders(SoupMessageHeaders* target, const HttpHeaders& headers);

// scheme://host:port/path of a URI, without user info, query or fragment, so error
// messages and logs never carry a credential from a URL.
std::string urlForMessages(GUri* uri);
std::string urlForMessages(std::string_view url);

// Parses an absolute URL with one of the given schemes; std::invalid_argument otherwise.
GUriPtr parseUrl(const std::string& url, std::initializer_list<std::string_view> schemes);

// Turns a failed libsoup operation into an exception: TimeoutError when the deadline
// fired, CancelledError when the caller cancelled, HttpTransportError otherwise, with
// `what` ("GET http://host/path") leading the message. Consumes the error.
[[noreturn]] void throwRequestError(GError* error, const std::string& what, GCancellable* callerCancellable,
                                    const Deadline& deadline, std::chrono::milliseconds limit,
                                    SoupMessage* message);

std::string durationText(std::chrono::milliseconds duration);

}  // namespace detail

}  // namespace lumora::runtime
