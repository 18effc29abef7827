#pragma once

#include <coroutine>
#include <cstddef>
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

// At most `limit` holders at a time (bounded parallelism of processes or requests);
// waiters get a place in arrival order. Must outlive every guard and waiter.
class AsyncSemaphore {
 public:
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    Guard(Guard&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (semaphore_ != nullptr) semaphore_->release();
    }

   private:
    AsyncSemaphore* semaphore_;
  };

  struct AcquireAwaiter {
    AsyncSemaphore* semaphore;
    bool await_ready() const noexcept {
      if (semaphore->available_ == 0) return false;
      --semaphore->available_;
      return true;
    }
    void await_suspend(std::coroutine_handle<> waiter) const { semaphore->waiters_.push_back(waiter); }
    Guard await_resume() const noexcept { return Guard(semaphore); }
  };

  explicit AsyncSemaphore(std::size_t limit) : available_(limit) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  AcquireAwaiter acquire() { return AcquireAwaiter{this}; }

 private:
  void release() {
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    scheduleResume(next);
  }

  std::size_t available_;
  std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace lumora::runtime
