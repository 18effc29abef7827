/*
 * Drives the install queue with hand-fed sessions and checks running order, one active task per
 * tool, cancelling, failing, user prompts and removal. A test passes enqueue a start operation,
 * usually from a FakeSession, pushes events into that session's sink and then turns the loop, so
 * that the queue can drain the stream and send its signals. What arrives through a session
 * therefore shows in a task only after spin() or after waiting for idle(). The last test uses no
 * fakes and works on the application registry, which it resets before and after.
 */
#include "tools/tool_install_queue_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_bootstrap.h"
#include "app/service_registry.h"
#include "runtime/event_stream.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "tools/support_debug_service.h"

using namespace lumora;
using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;
using tools::ToolInstallQueueService;
using tools::ToolInstallTaskStatus;
using TaskPtr = ToolInstallQueueService::TaskPtr;

namespace {

// The key goes into the executable, and that is what activeTaskFor looks up: "docker" finds the
// task, not its label "Docker".
tools::DeveloperToolStatus tool(const std::string& key) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.name = key + "-name";
  return status;
}

// The default state is running, so a plain call makes an event that does not end the session.
ToolInstallProgress progress(std::string message, DeveloperToolInstallState state = DeveloperToolInstallState::running,
                             std::optional<std::string> userAction = std::nullopt) {
  return ToolInstallProgress{std::move(message), state, {}, std::move(userAction)};
}

// A session the test drives by hand; a cancel request ends it with the cancel event.
struct FakeSession {
  // Empty until the queue calls the start operation. emit() and finish() dereference it, so a test
  // may use them only once the task of this session has been started.
  std::optional<runtime::EventSink<ToolInstallProgress>> sink;
  int starts = 0;
  int cancels = 0;

  // Both lambdas capture this, so the session object must stay in place for as long as the queue
  // may start or cancel it.
  tools::ToolInstallTask::StartOperation start() {
    return [this] {
      ++starts;
      auto [s, stream] = runtime::makeEventChannel<ToolInstallProgress>();
      // Set before the session is returned, so a test can emit as soon as an enqueue that starts
      // its task at once has returned.
      sink = s;
      return tools::ToolInstallSession{
          stream, [this] {
            ++cancels;
            // The cancel answer travels down the same stream as other events, so the task turns
            // cancelled only when the loop delivers it.
            sink->finish(progress("Installation abgebrochen.", DeveloperToolInstallState::cancelled));
          }};
    };
  }
  void emit(ToolInstallProgress event) { sink->emit(std::move(event)); }
  void finish(DeveloperToolInstallState state, std::string message = "Ende") {
    sink->finish(progress(std::move(message), state));
  }
};

// Lets the draining loop take what the sessions sent, and the broadcasts go out.
void spin() {
  // Several turns, because taking an event, starting the next task and sending the broadcast need
  // not happen in the same one.
  for (int i = 0; i < 5; ++i) runtime::runUntilComplete(runtime::yieldToLoop());
}

std::vector<std::string> ids(const std::vector<TaskPtr>& tasks) {
  std::vector<std::string> out;
  // A null task becomes the text "null", so a wrong list shows up as a readable mismatch and not
  // as a crash.
  for (const auto& t : tasks) out.push_back(t ? t->id() : "null");
  return out;
}

TEST(ToolInstallQueue, RunsTasksOneAfterTheOtherAndKeepsTheirLogs) {
  ToolInstallQueueService queue;
  std::vector<TaskPtr> finished;
  queue.finishedTasks().connect([&finished](TaskPtr t) { finished.push_back(t); });
  FakeSession git;
  FakeSession docker;
  auto first = queue.enqueue("Git", git.start(), tool("git"));
  auto second = queue.enqueue("Docker", docker.start(), tool("docker"));
  EXPECT_EQ(first->id(), "install-0");
  EXPECT_EQ(second->id(), "install-1");
  // No loop turn has happened yet: enqueue itself starts a task when nothing else is running.
  EXPECT_EQ(first->status(), ToolInstallTaskStatus::running);
  EXPECT_TRUE(first->startedAt().has_value());
  EXPECT_EQ(second->status(), ToolInstallTaskStatus::queued);
  EXPECT_EQ(docker.starts, 0);
  // Queued and running tasks both count as active, here one of each.
  EXPECT_EQ(queue.activeCount(), 2u);

  git.emit(progress("Starte: Git"));
  // Both events are sent before the loop turns. The terminal one is logged too, which gives the
  // two entries checked below.
  git.finish(DeveloperToolInstallState::success, "Installation abgeschlossen.");
  spin();
  EXPECT_EQ(first->status(), ToolInstallTaskStatus::success);
  EXPECT_TRUE(first->finishedAt().has_value());
  EXPECT_FALSE(first->canCancel());
  ASSERT_EQ(first->log().size(), 2u);
  EXPECT_EQ(first->log()[0].message, "Starte: Git");
  EXPECT_EQ(first->log()[1].state, DeveloperToolInstallState::success);
  EXPECT_EQ(first->lastMessage(), "Installation abgeschlossen.");
  // The end of the first task starts the second within the same spin, and only now does docker
  // have a sink to finish.
  EXPECT_EQ(second->status(), ToolInstallTaskStatus::running);
  EXPECT_EQ(docker.starts, 1);

  docker.finish(DeveloperToolInstallState::failure, "Fehlgeschlagen bei: Docker (Exit-Code 1)");
  spin();
  EXPECT_EQ(second->status(), ToolInstallTaskStatus::failure);
  EXPECT_EQ(ids(finished), (std::vector<std::string>{"install-0", "install-1"}));
  EXPECT_EQ(queue.activeCount(), 0u);
  EXPECT_TRUE(queue.hasFailedTasks());
  // Waiting on a queue that is already idle has to complete as well, or the test would hang here.
  runtime::runUntilComplete(queue.idle());
}

TEST(ToolInstallQueue, OneActiveTaskPerToolKey) {
  ToolInstallQueueService queue;
  FakeSession git;
  FakeSession docker;
  FakeSession dockerAgain;
  queue.enqueue("Git", git.start(), tool("git"));
  auto first = queue.enqueue("Docker", docker.start(), tool("docker"));
  // The key "docker" already belongs to a waiting task, so that task comes back and this start
  // operation is dropped.
  auto same = queue.enqueue("Docker", dockerAgain.start(), tool("docker"));
  EXPECT_EQ(same, first);
  EXPECT_EQ(queue.tasks().size(), 2u);
  EXPECT_EQ(queue.activeTaskFor("docker"), first);
  EXPECT_EQ(queue.activeTaskFor("cv"), nullptr);

  git.finish(DeveloperToolInstallState::success);
  // Docker starts only when the end of Git has been taken in, so its sink does not exist before
  // this spin.
  spin();
  docker.finish(DeveloperToolInstallState::success);
  spin();
  EXPECT_EQ(queue.activeTaskFor("docker"), nullptr);
  // Once the first has finished, a new request makes a new task with the next number.
  auto later = queue.enqueue("Docker", dockerAgain.start(), tool("docker"));
  EXPECT_NE(later, first);
  // The repeated request used up no number: Git took 0, Docker took 1, so this one gets 2.
  EXPECT_EQ(later->id(), "install-2");
  dockerAgain.finish(DeveloperToolInstallState::success);
  runtime::runUntilComplete(queue.idle());
}

TEST(ToolInstallQueue, CancelsQueuedTasksAtOnceAndRunningOnesThroughTheirSession) {
  ToolInstallQueueService queue;
  std::vector<TaskPtr> finished;
  queue.finishedTasks().connect([&finished](TaskPtr t) { finished.push_back(t); });
  FakeSession git;
  FakeSession docker;
  auto running = queue.enqueue("Git", git.start(), tool("git"));
  auto waiting = queue.enqueue("Docker", docker.start(), tool("docker"));

  // A waiting task has no session to ask, so the queue ends it directly: it gets a finish time but
  // no start time.
  queue.cancel(waiting);
  EXPECT_EQ(waiting->status(), ToolInstallTaskStatus::cancelled);
  EXPECT_TRUE(waiting->finishedAt().has_value());
  EXPECT_FALSE(waiting->startedAt().has_value());
  EXPECT_TRUE(finished.empty()) << "broadcasts go out from a later loop turn";
  spin();
  EXPECT_EQ(ids(finished), std::vector<std::string>{"install-1"});

  ASSERT_TRUE(running->canCancel());
  // For a running task this only calls the session's cancel function. The status follows once the
  // loop has delivered the cancelled event.
  queue.cancel(running);
  EXPECT_EQ(git.cancels, 1);
  runtime::runUntilComplete(queue.idle());
  EXPECT_EQ(running->status(), ToolInstallTaskStatus::cancelled);
  EXPECT_EQ(running->log().back().message, "Installation abgebrochen.");
  // The cancelled task is passed over when Git ends and is not started after all.
  EXPECT_EQ(docker.starts, 0);
  // The order is that of finishing, not of queueing.
  EXPECT_EQ(ids(finished), (std::vector<std::string>{"install-1", "install-0"}));

  // Finished tasks are left alone.
  queue.cancel(running);
  EXPECT_EQ(git.cancels, 1);
  EXPECT_EQ(running->status(), ToolInstallTaskStatus::cancelled);
}

TEST(ToolInstallQueue, SessionsThatEndBadlyFailTheirTaskAndTheQueueGoesOn) {
  ToolInstallQueueService queue;
  FakeSession silent;
  FakeSession after;
  // The start operation throws inside enqueue, which turns the exception into a failure entry made
  // of a fixed prefix and the exception's text, so the status is final on return.
  auto throwing = queue.enqueue(
      "Kaputt", []() -> tools::ToolInstallSession { throw std::runtime_error("kein Plan"); }, tool("broken"));
  // The failed task must already have freed the queue, since silent.emit below needs a started
  // session without a spin in between.
  auto noTerminal = queue.enqueue("Still", silent.start(), tool("silent"));
  auto last = queue.enqueue("Danach", after.start(), tool("after"));
  EXPECT_EQ(throwing->status(), ToolInstallTaskStatus::failure);
  ASSERT_EQ(throwing->log().size(), 1u);
  EXPECT_EQ(throwing->log()[0].message, "Installation fehlgeschlagen: kein Plan");
  EXPECT_EQ(throwing->log()[0].state, DeveloperToolInstallState::failure);

  // A session whose producer goes away without a terminal event.
  silent.emit(progress("halb fertig"));
  // The copy inside start() went away when it returned, so this drops the last sink and the stream
  // ends.
  silent.sink.reset();
  spin();
  EXPECT_EQ(noTerminal->status(), ToolInstallTaskStatus::failure);
  EXPECT_EQ(last->status(), ToolInstallTaskStatus::running);
  after.finish(DeveloperToolInstallState::success);
  runtime::runUntilComplete(queue.idle());
  EXPECT_EQ(last->status(), ToolInstallTaskStatus::success);
}

TEST(ToolInstallQueue, UserActionsAreKeptWhileRunningAndToldToEveryListener) {
  ToolInstallQueueService queue;
  std::vector<std::string> heard;
  // The broadcast comes after the event was taken, so the action must still be pending when the
  // listener dereferences it.
  queue.userActionRequired().connect([&heard](TaskPtr t) { heard.push_back("a:" + *t->pendingUserAction()); });
  queue.userActionRequired().connect([&heard](TaskPtr t) { heard.push_back("b:" + t->id()); });
  int changes = 0;
  FakeSession docker;
  auto task = queue.enqueue("Docker", docker.start(), tool("docker"));
  // Connected after enqueue, so the change to running is not counted. The three events below must
  // each report at least one change.
  task->signalChanged().connect([&changes] { ++changes; });
  docker.emit(progress("Bitte bestätigen", DeveloperToolInstallState::running, tools::kDockerDesktopConfirmAction));
  spin();
  EXPECT_EQ(task->pendingUserAction(), tools::kDockerDesktopConfirmAction);
  EXPECT_EQ(heard, (std::vector<std::string>{"a:docker-desktop-confirm", "b:install-0"}));
  docker.emit(progress("weiter"));
  spin();
  // An event without an action leaves the earlier one pending; only the end of the task clears it.
  EXPECT_EQ(task->pendingUserAction(), tools::kDockerDesktopConfirmAction);
  docker.finish(DeveloperToolInstallState::success);
  runtime::runUntilComplete(queue.idle());
  EXPECT_FALSE(task->pendingUserAction().has_value());
  EXPECT_GE(changes, 3);
}

TEST(ToolInstallQueue, RemovesOnlyFinishedTasks) {
  ToolInstallQueueService queue;
  int changes = 0;
  queue.signalChanged().connect([&changes] { ++changes; });
  FakeSession a;
  FakeSession b;
  FakeSession c;
  auto done = queue.enqueue("A", a.start(), tool("a"));
  // Each task ends before the next is queued, so all three start at once and have a sink to
  // finish.
  a.finish(DeveloperToolInstallState::success);
  spin();
  auto failed = queue.enqueue("B", b.start(), tool("b"));
  b.finish(DeveloperToolInstallState::failure);
  spin();
  auto active = queue.enqueue("C", c.start(), tool("c"));

  // The task is still running, so the call leaves the list at three entries.
  queue.remove(active);
  EXPECT_EQ(queue.tasks().size(), 3u);
  // Queueing and finishing have raised the counter already, so the removal is measured as a
  // difference of exactly one.
  const int before = changes;
  queue.remove(done);
  EXPECT_EQ(ids(queue.tasks()), (std::vector<std::string>{"install-1", "install-2"}));
  EXPECT_EQ(changes, before + 1);
  // Failed tasks count as finished too, so B goes and only the running C stays.
  queue.clearFinished();
  EXPECT_EQ(ids(queue.tasks()), std::vector<std::string>{"install-2"});
  c.finish(DeveloperToolInstallState::success);
  runtime::runUntilComplete(queue.idle());
}

}  // namespace

namespace {

TEST(ToolInstallQueue, QueueAndSupportReportsAreBuiltOnFirstUseAtStartUp) {
  // Declared first and so destroyed last, after the registry has been reset.
  lumora::test::TempHome home;
  auto& registry = app::di();
  registry.resetForTesting();
  runtime::runUntilComplete(app::registerSingletons({}));
  ASSERT_TRUE(registry.isRegistered<tools::ToolInstallQueueService>());
  ASSERT_TRUE(registry.isRegistered<tools::SupportDebugService>());
  // Comparing addresses shows that both calls return the same object and not two equal ones.
  EXPECT_EQ(&registry.get<tools::ToolInstallQueueService>(), &registry.get<tools::ToolInstallQueueService>());
  EXPECT_EQ(registry.get<tools::SupportDebugService>().supportEmail(), "support@lumora.example");
  registry.resetForTesting();
}

}  // namespace
