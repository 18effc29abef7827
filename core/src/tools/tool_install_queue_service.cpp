/*
 * Runs tool sessions strictly one at a time and records their events on the task objects.
 * Enqueuing appends a task and starts the drain loop if none is active; the loop picks the first
 * queued task, runs its session to the end and searches again until nothing is queued. Queue, loop
 * and pending broadcasts meet in one shared state object. Change signals fire directly inside the
 * calling step, while finish and user-action broadcasts are posted to the event loop.
 */
#include "tools/tool_install_queue_service.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/loop.h"

namespace lumora::tools {

std::string_view toString(ToolInstallTaskStatus status) {
  switch (status) {
    case ToolInstallTaskStatus::queued:
      return "queued";
    case ToolInstallTaskStatus::running:
      return "running";
    case ToolInstallTaskStatus::success:
      return "success";
    case ToolInstallTaskStatus::failure:
      return "failure";
    case ToolInstallTaskStatus::cancelled:
      return "cancelled";
  }
  return "queued";
}

ToolInstallTask::ToolInstallTask(std::string id, DeveloperToolStatus tool, std::string name, StartOperation start,
                                 ToolTaskAction action)
    : id_(std::move(id)), tool_(std::move(tool)), name_(std::move(name)), start_(std::move(start)), action_(action) {}

std::optional<std::string> ToolInstallTask::lastMessage() const {
  if (log_.empty()) return std::nullopt;
  return log_.back().message;
}

void ToolInstallTask::setFinishHandled(bool handled) {
  // Setting the same value again emits nothing, so a listener that sets the flag from within the
  // change signal does not loop.
  if (finishHandled_ == handled) return;
  finishHandled_ = handled;
  changed_.emit();
}

// Shared with the draining loop, which may outlive the service object.
struct ToolInstallQueueService::State {
  Clock clock;
  std::vector<TaskPtr> tasks;
  // True from the start of the drain loop until its Release guard runs; it keeps a second loop
  // from starting and tells idle() whether to wait.
  bool draining = false;
  // Rises with each new task and is not lowered by removals, so after "install-0" is removed the
  // next task is still "install-1".
  int counter = 0;
  sigc::signal<void()> changed;
  sigc::signal<void(TaskPtr)> finished;
  sigc::signal<void(TaskPtr)> userAction;
  std::vector<std::coroutine_handle<>> idleWaiters;

  TimePoint now() const { return clock ? clock() : std::chrono::system_clock::now(); }

  // Broadcasts go out from a later loop turn, so a listener never runs inside our loop.
  static void publish(const std::shared_ptr<State>& self, sigc::signal<void(TaskPtr)> State::*signal,
                      const TaskPtr& task) {
    // The weak pointer lets a posted broadcast lapse once the state is gone. The task is captured
    // by shared pointer, so listeners get a live object even if it has left the list by then.
    std::weak_ptr<State> weak = self;
    runtime::postToLoop([weak, signal, task] {
      if (auto alive = weak.lock()) ((*alive).*signal).emit(task);
    });
  }
};

ToolInstallQueueService::ToolInstallQueueService(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
}

sigc::signal<void()>& ToolInstallQueueService::signalChanged() { return state_->changed; }
sigc::signal<void(ToolInstallQueueService::TaskPtr)>& ToolInstallQueueService::finishedTasks() {
  return state_->finished;
}
sigc::signal<void(ToolInstallQueueService::TaskPtr)>& ToolInstallQueueService::userActionRequired() {
  return state_->userAction;
}

ToolInstallQueueService::TaskPtr ToolInstallQueueService::activeTaskFor(std::string_view toolKey) const {
  for (const auto& task : state_->tasks) {
    if (!task->isFinished() && task->tool().executable == toolKey) return task;
  }
  return nullptr;
}

// Returns a copy of the list that shares the task objects, so a caller can iterate it while
// removing tasks from the queue.
std::vector<ToolInstallQueueService::TaskPtr> ToolInstallQueueService::tasks() const { return state_->tasks; }

std::size_t ToolInstallQueueService::activeCount() const {
  return static_cast<std::size_t>(
      std::count_if(state_->tasks.begin(), state_->tasks.end(), [](const TaskPtr& t) { return !t->isFinished(); }));
}

bool ToolInstallQueueService::hasFailedTasks() const {
  return std::any_of(state_->tasks.begin(), state_->tasks.end(),
                     [](const TaskPtr& t) { return t->status() == ToolInstallTaskStatus::failure; });
}

ToolInstallQueueService::TaskPtr ToolInstallQueueService::enqueue(std::string name,
                                                                  ToolInstallTask::StartOperation start,
                                                                  DeveloperToolStatus tool, ToolTaskAction action) {
  // Must come before the tool is moved into the new task below. On a duplicate the given start
  // operation is dropped unused and the counter does not move.
  if (auto active = activeTaskFor(tool.executable)) return active;
  auto task = std::make_shared<ToolInstallTask>("install-" + std::to_string(state_->counter++), std::move(tool),
                                                std::move(name), std::move(start), action);
  state_->tasks.push_back(task);
  state_->changed.emit();
  // Checked after the change signal, because a listener may itself enqueue and so have started the
  // loop already. A running loop finds the new task in its next search.
  if (!state_->draining) draining_.spawn(drain(state_));
  return task;
}

void ToolInstallQueueService::cancel(const TaskPtr& task) {
  if (!task) return;
  // The drain loop only picks queued tasks, so changing the status is enough to skip this one. It
  // never started: startedAt stays empty and its log gets no entry.
  if (task->status_ == ToolInstallTaskStatus::queued) {
    task->status_ = ToolInstallTaskStatus::cancelled;
    task->finishedAt_ = state_->now();
    task->changed_.emit();
    State::publish(state_, &State::finished, task);
    state_->changed.emit();
    return;
  }
  if (task->status_ == ToolInstallTaskStatus::running && task->cancel_) {
    // A copy: the session may end at once, and the loop then drops the task's operation.
    auto requestCancel = task->cancel_;
    requestCancel();
  }
}

void ToolInstallQueueService::remove(const TaskPtr& task) {
  if (!task || !task->isFinished()) return;
  auto& tasks = state_->tasks;
  auto it = std::find(tasks.begin(), tasks.end(), task);
  if (it == tasks.end()) return;
  tasks.erase(it);
  state_->changed.emit();
}

void ToolInstallQueueService::clearFinished() {
  auto& tasks = state_->tasks;
  // Unfinished tasks keep their relative order, which is also the order they will run in.
  auto end = std::remove_if(tasks.begin(), tasks.end(), [](const TaskPtr& t) { return t->isFinished(); });
  if (end == tasks.end()) return;
  tasks.erase(end, tasks.end());
  state_->changed.emit();
}

runtime::Task<void> ToolInstallQueueService::idle() {
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept { return !state->draining; }
    void await_suspend(std::coroutine_handle<> h) const { state->idleWaiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  // The awaiter holds a raw pointer, so this local copy keeps the state alive while the coroutine
  // is suspended, even if the service is destroyed.
  auto keep = state_;
  co_await Awaiter{keep.get()};
}

runtime::Task<void> ToolInstallQueueService::drain(std::shared_ptr<State> state) {
  if (state->draining) co_return;
  state->draining = true;
  struct Release {
    State* state;
    // Runs on every way out of the loop, including an exception, so the queue cannot stay marked
    // as draining. Exchanging the waiter list for an empty one resumes each waiter once.
    ~Release() {
      state->draining = false;
      for (auto waiter : std::exchange(state->idleWaiters, {})) runtime::scheduleResume(waiter);
    }
  } release{state.get()};
  for (;;) {
    // Searches from the front each round, because the list may have grown or shrunk during the
    // await and old iterators would be invalid. With A finished, B cancelled and C queued, C runs
    // next.
    auto next = std::find_if(state->tasks.begin(), state->tasks.end(),
                             [](const TaskPtr& t) { return t->status() == ToolInstallTaskStatus::queued; });
    if (next == state->tasks.end()) break;
    // Moved locals: g++ 12 may destroy a copied argument of a co_await'ed call twice.
    TaskPtr task = *next;
    auto taskState = state;
    co_await runTask(std::move(taskState), std::move(task));
  }
}

runtime::Task<void> ToolInstallQueueService::runTask(std::shared_ptr<State> state, TaskPtr task) {
  task->startedAt_ = state->now();
  task->status_ = ToolInstallTaskStatus::running;
  task->changed_.emit();
  state->changed.emit();

  std::optional<DeveloperToolInstallState> outcome;
  try {
    ToolInstallSession session = task->start_();
    // An exception here or in the start operation lands in the catch below, so a session that
    // cannot start ends as a logged failure and the loop goes on to the next task.
    if (!session.progress.valid()) throw std::runtime_error("Die Sitzung liefert keinen Fortschritt.");
    task->cancel_ = session.requestCancel;
    while (auto event = co_await session.progress.next()) {
      task->log_.push_back(ToolInstallLogEntry{event->message, event->state, state->now()});
      // An event with a user action replaces the pending one and is broadcast. A running event
      // without one leaves it standing, and a terminal event without one clears it.
      if (event->userAction) {
        task->pendingUserAction_ = event->userAction;
        State::publish(state, &State::userAction, task);
      } else if (event->state != DeveloperToolInstallState::running) {
        task->pendingUserAction_.reset();
      }
      // The stream is read until it ends, not just to the first terminal event, so the last
      // terminal state counts.
      if (event->state != DeveloperToolInstallState::running) outcome = event->state;
      task->changed_.emit();
    }
  } catch (...) {
    auto text = runtime::describeException(std::current_exception());
    runtime::AppLogger::info("[InstallQueue] " + task->tool().executable + " failed: " + text);
    task->log_.push_back(
        ToolInstallLogEntry{"Installation fehlgeschlagen: " + text, DeveloperToolInstallState::failure, state->now()});
    outcome = DeveloperToolInstallState::failure;
  }
  // Drops the session's cancel handle before the final signals, so listeners already see
  // canCancel() as false.
  task->cancel_ = nullptr;
  task->finishedAt_ = state->now();
  // An empty outcome equals neither state, so a stream that ends after running events alone counts
  // as a failure.
  task->status_ = outcome == DeveloperToolInstallState::success     ? ToolInstallTaskStatus::success
                  : outcome == DeveloperToolInstallState::cancelled ? ToolInstallTaskStatus::cancelled
                                                                    : ToolInstallTaskStatus::failure;
  task->changed_.emit();
  State::publish(state, &State::finished, task);
  state->changed.emit();
}

}  // namespace lumora::tools
