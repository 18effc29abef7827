#include "runtime/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/event_stream.h"
#include "runtime/loop.h"
#include "runtime/shared_task.h"
#include "runtime/task_scope.h"
#include "runtime/when_all.h"

using namespace lumora::runtime;
using namespace std::chrono_literals;

namespace {

Task<int> answerAfter(std::chrono::milliseconds delay, int value, GCancellable* cancellable = nullptr) {
  co_await sleepFor(delay, cancellable);
  co_return value;
}

Task<int> failAfterTwoAwaits() {
  co_await yieldToLoop();
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

Task<std::string> outer() {
  try {
    co_await failAfterTwoAwaits();
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not reached";
}

}  // namespace

TEST(Task, ReturnsValueAndExceptionCrossesAwaits) {
  EXPECT_EQ(runUntilComplete(answerAfter(1ms, 42)), 42);
  EXPECT_EQ(runUntilComplete(outer()), "caught boom");
  EXPECT_THROW(runUntilComplete(failAfterTwoAwaits()), std::runtime_error);
}

TEST(Task, UnstartedTaskIsDestroyedWithoutRunning) {
  bool ran = false;
  {
    auto task = [](bool& flag) -> Task<void> {
      flag = true;
      co_return;
    }(ran);
  }
  EXPECT_FALSE(ran);
}

TEST(Task, DeepSynchronousChainDoesNotOverflowTheStack) {
  auto leaf = []() -> Task<int> { co_return 1; };
  auto sum = [&]() -> Task<int> {
    int total = 0;
    for (int i = 0; i < 200000; ++i) total += co_await leaf();
    co_return total;
  };
  EXPECT_EQ(runUntilComplete(sum()), 200000);
}

TEST(Timer, CancelInTheMiddleResumesOnceWithCancelledError) {
  Cancellable cancellable;
  int resumed = 0;
  auto sleeper = [](GCancellable* c, int& count) -> Task<bool> {
    try {
      co_await sleepFor(10s, c);
    } catch (const CancelledError&) {
      ++count;
      co_return true;
    }
    ++count;
    co_return false;
  };
  postToLoop([&] { cancellable.cancel(); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runUntilComplete(sleeper(cancellable.get(), resumed)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Let any stray timer fire: nothing may resume the finished coroutine again.
  runUntilComplete(sleepFor(30ms));
  EXPECT_EQ(resumed, 1);
  EXPECT_THROW(runUntilComplete(sleepFor(1ms, cancellable.get())), CancelledError);
}

TEST(SharedTask, ThreeAwaitersSeeOneRunAndTheSameFailure) {
  int runs = 0;
  auto producer = [](int& count) -> Task<int> {
    ++count;
    co_await sleepFor(5ms);
    throw std::runtime_error("producer failed");
  };
  SharedTask<int> shared(producer(runs));
  auto awaiter = [](SharedTask<int> s) -> Task<void> {
    try {
      co_await s;
      ADD_FAILURE() << "expected an exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "producer failed");
    }
  };
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(awaiter(shared));
  runUntilComplete(whenAll(std::move(waiters)));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(shared.done());

  SharedTask<int> ok(answerAfter(1ms, 7));
  auto sum = [](SharedTask<int> s) -> Task<int> { co_return co_await s + co_await s; };
  EXPECT_EQ(runUntilComplete(sum(ok)), 14);
}

TEST(AsyncMutex, HoldersNeverOverlapAndWaitersGoInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<std::string> trace;
  auto worker = [](AsyncMutex& m, std::vector<std::string>& log, std::string name) -> Task<void> {
    auto guard = co_await m.lock();
    log.push_back(name + "+");
    co_await sleepFor(2ms);
    log.push_back(name + "-");
  };
  std::vector<Task<void>> workers;
  for (const char* name : {"a", "b", "c"}) workers.push_back(worker(mutex, trace, name));
  runUntilComplete(whenAll(std::move(workers)));
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncSemaphore, NeverMoreHoldersThanItsLimit) {
  AsyncSemaphore slots(2);
  int holding = 0;
  int most = 0;
  auto worker = [](AsyncSemaphore& s, int& now, int& peak) -> Task<void> {
    auto slot = co_await s.acquire();
    peak = std::max(peak, ++now);
    co_await sleepFor(2ms);
    --now;
  };
  std::vector<Task<void>> workers;
  for (int i = 0; i < 7; ++i) workers.push_back(worker(slots, holding, most));
  runUntilComplete(whenAll(std::move(workers)));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(holding, 0);
}

TEST(TaskScope, DestroyingTheScopeCancelsAndFramesEndByThemselves) {
  int cancelled = 0;
  int finished = 0;
  auto worker = [](GCancellable* c, int& cancelledCount, int& finishedCount) -> Task<void> {
    try {
      co_await sleepFor(10s, c);
    } catch (const CancelledError&) {
      ++cancelledCount;
      throw;
    }
    ++finishedCount;
  };
  {
    TaskScope scope;
    scope.spawn(worker(scope.cancellable(), cancelled, finished));
    scope.spawn(worker(scope.cancellable(), cancelled, finished));
    EXPECT_EQ(scope.running(), 2u);
  }
  runUntilComplete(sleepFor(20ms));
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(finished, 0);
}

TEST(TaskScope, JoinWaitsAndFailuresReachTheHandler) {
  std::vector<std::string> reported;
  auto previous = setUnhandledExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.emplace_back(ex.what());
    }
  });
  TaskScope scope;
  scope.spawn([]() -> Task<void> {
    co_await sleepFor(2ms);
    throw std::runtime_error("detached failure");
  }());
  scope.spawn([]() -> Task<void> { co_await sleepFor(4ms); }());
  runUntilComplete(scope.join());
  EXPECT_EQ(scope.running(), 0u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "detached failure");
  setUnhandledExceptionHandler(previous);
}

namespace {
struct Progress {
  std::string text;
  bool terminal = false;
};
}  // namespace

TEST(EventStream, BuffersUntilListenedAndEndsWithExactlyOneTerminalEvent) {
  auto [sink, stream] = makeEventChannel<Progress>();
  EXPECT_TRUE(sink.emit({"a"}));
  EXPECT_TRUE(sink.emit({"b"}));
  EXPECT_TRUE(sink.finish({"done", true}));
  EXPECT_FALSE(sink.finish({"again", true}));
  EXPECT_FALSE(sink.emit({"late"}));

  auto collect = [](EventStream<Progress> s) -> Task<std::vector<Progress>> {
    std::vector<Progress> events;
    while (auto event = co_await s.next()) events.push_back(*event);
    co_return events;
  };
  auto events = runUntilComplete(collect(stream));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].text, "done");
  EXPECT_TRUE(events[2].terminal);
  EXPECT_TRUE(stream.finished());
}

TEST(EventStream, ConsumerWaitsForLiveEventsAndCancelReachesTheProducer) {
  auto [sink, stream] = makeEventChannel<Progress>();
  auto producer = [](EventSink<Progress> out) -> Task<void> {
    out.emit({"started"});
    try {
      co_await sleepFor(10s, out.cancellable());
      out.finish({"finished", true});
    } catch (const CancelledError&) {
      out.finish({"cancelled", true});
    }
  };
  TaskScope scope;
  scope.spawn(producer(sink));
  auto consume = [](EventStream<Progress> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    while (auto event = co_await s.next()) {
      texts.push_back(event->text);
      if (texts.size() == 1) s.cancel();
    }
    co_return texts;
  };
  auto texts = runUntilComplete(consume(stream));
  EXPECT_EQ(texts, (std::vector<std::string>{"started", "cancelled"}));
}

TEST(EventStream, AbandonedProducerStillEndsTheStream) {
  auto channel = makeEventChannel<Progress>([] { return Progress{"abandoned", true}; });
  auto stream = channel.second;
  {
    auto sink = std::move(channel.first);
    sink.emit({"one"});
  }
  auto collect = [](EventStream<Progress> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    while (auto event = co_await s.next()) texts.push_back(event->text);
    co_return texts;
  };
  EXPECT_EQ(runUntilComplete(collect(stream)), (std::vector<std::string>{"one", "abandoned"}));
}
