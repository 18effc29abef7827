#pragma once

#include <coroutine>
#include <deque>
#include <utility>

#include "runtime/loop.h"

namespace lumora::runtime {

// Mutual exclusion between coroutines on the loop: `co_await mutex.lock()` gives a guard
// that holds the lock until it is destroyed. Waiters get the lock in arrival order; the
// next one is resumed from a fresh loop iteration, never from inside the releasing code.
// The mutex must outlive every guard and waiter.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // Plain pointer only: g++ 12 may copy awaiter temporaries.
  struct LockAwaiter {
    AsyncMutex* mutex;
    bool await_ready() const noexcept {
      if (mutex->locked_) return false;
      mutex->locked_ = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> waiter) const { mutex->waiters_.push_back(waiter); }
    Guard await_resume() const noexcept { return Guard(mutex); }
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  LockAwaiter lock() { return LockAwaiter{this}; }
  bool locked() const { return locked_; }

 private:
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter, so nobody can slip in between.
    auto next = waiters_.front();
    waiters_.pop_front();
    scheduleResume(next);
  }

  bool locked_ = false;
  std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace lumora::runtime
