#pragma once

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/cancellable.h"
#include "runtime/loop.h"

namespace lumora::runtime {

namespace detail {
template <typename T>
struct ChannelState {
  std::deque<T> buffer;
  bool terminalQueued = false;     // the producer has sent its terminal event
  bool terminalDelivered = false;  // the consumer has taken it
  std::coroutine_handle<> waiter;
  std::optional<T> delivered;  // the event handed to the consumer's current next()
  Cancellable cancellable;
  std::function<T()> onAbandon;

  void wakeWaiter() {
    if (!waiter) return;
    if (!buffer.empty()) {
      delivered = takeFront();
    } else if (terminalQueued) {
      terminalDelivered = true;  // ended without a terminal event: the waiter gets nothing
    } else {
      return;
    }
    scheduleResume(std::exchange(waiter, {}));
  }
  T takeFront() {
    T value = std::move(buffer.front());
    buffer.pop_front();
    if (terminalQueued && buffer.empty()) terminalDelivered = true;
    return value;
  }
};

// Lives as long as any sink; finishing it on its way out guarantees a terminal event.
template <typename T>
struct SinkLifetime {
  explicit SinkLifetime(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  SinkLifetime(const SinkLifetime&) = delete;
  SinkLifetime& operator=(const SinkLifetime&) = delete;
  std::shared_ptr<ChannelState<T>> state;
  ~SinkLifetime() {
    if (state->terminalQueued) return;
    if (state->onAbandon) state->buffer.push_back(state->onAbandon());
    state->terminalQueued = true;
    state->wakeWaiter();
  }
};
}  // namespace detail

// Producer side of a progress stream. Events are buffered until the consumer takes them;
// exactly one terminal event ends the stream and everything sent after it is dropped.
template <typename T>
class EventSink {
 public:
  explicit EventSink(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(state), lifetime_(std::make_shared<detail::SinkLifetime<T>>(state)) {}

  bool emit(T event) const {
    if (state_->terminalQueued) return false;
    state_->buffer.push_back(std::move(event));
    state_->wakeWaiter();
    return true;
  }

  bool finish(T terminal) const {
    if (state_->terminalQueued) return false;
    state_->buffer.push_back(std::move(terminal));
    state_->terminalQueued = true;
    state_->wakeWaiter();
    return true;
  }

  bool closed() const { return state_->terminalQueued; }
  // Fires when the consumer asks to stop.
  GCancellable* cancellable() const { return state_->cancellable.get(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<detail::SinkLifetime<T>> lifetime_;
};

// Consumer side. `co_await stream.next()` yields events in order and an empty optional
// once the terminal event has been taken.
template <typename T>
class EventStream {
 public:
  EventStream() = default;
  explicit EventStream(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  auto next() { return NextAwaiter{state_.get()}; }

  // Asks the producer to stop; the producer still ends the stream with its terminal event.
  void cancel() const { state_->cancellable.cancel(); }
  bool finished() const { return state_->terminalDelivered; }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  // Awaiters hold plain pointers and keep nothing of their own: g++ 12 may copy or destroy
  // awaiter temporaries more than once, so all state lives in the shared channel.
  struct NextAwaiter {
    detail::ChannelState<T>* state;
    bool await_ready() {
      state->delivered.reset();
      if (state->terminalDelivered) return true;
      if (!state->buffer.empty()) {
        state->delivered = state->takeFront();
        return true;
      }
      if (state->terminalQueued) {
        state->terminalDelivered = true;
        return true;
      }
      return false;
    }
    void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
    std::optional<T> await_resume() { return std::exchange(state->delivered, std::nullopt); }
  };

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A connected sink and stream. `onAbandon` builds the terminal event sent when every sink
// is gone without having finished (a producer that died by an exception, say).
template <typename T>
std::pair<EventSink<T>, EventStream<T>> makeEventChannel(std::function<T()> onAbandon = {}) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->onAbandon = std::move(onAbandon);
  return {EventSink<T>(state), EventStream<T>(state)};
}

}  // namespace lumora::runtime
