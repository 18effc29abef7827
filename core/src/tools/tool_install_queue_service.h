#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "tools/developer_tool_status.h"
#include "tools/local_date_time.h"
#include "tools/tool_install_session.h"

namespace lumora::tools {

// A task is finished once it is neither `queued` nor `running`.
enum class ToolInstallTaskStatus { queued, running, success, failure, cancelled };
// What a task does to its tool, so its end is worded as an install or as a removal.
enum class ToolTaskAction { install, remove };

std::string_view toString(ToolInstallTaskStatus status);

struct ToolInstallLogEntry {
  std::string message;
  DeveloperToolInstallState state = DeveloperToolInstallState::running;
  TimePoint timestamp;

  bool operator==(const ToolInstallLogEntry&) const = default;
};

class ToolInstallQueueService;

// One requested install, update, configuration or removal. Observable: `signalChanged` fires
// after every change of its log or status.
class ToolInstallTask {
 public:
  using StartOperation = std::function<ToolInstallSession()>;

  ToolInstallTask(std::string id, DeveloperToolStatus tool, std::string name, StartOperation start,
                  ToolTaskAction action = ToolTaskAction::install);
  ToolInstallTask(const ToolInstallTask&) = delete;
  ToolInstallTask& operator=(const ToolInstallTask&) = delete;

  // "install-" and the queue's counter.
  const std::string& id() const { return id_; }
  // The tool's status when it was requested; its `executable` is the task's tool key.
  const DeveloperToolStatus& tool() const { return tool_; }
  const std::string& name() const { return name_; }
  ToolTaskAction action() const { return action_; }
  const std::vector<ToolInstallLogEntry>& log() const { return log_; }
  ToolInstallTaskStatus status() const { return status_; }
  const std::optional<TimePoint>& startedAt() const { return startedAt_; }
  const std::optional<TimePoint>& finishedAt() const { return finishedAt_; }
  // The last user action the running session asked for.
  const std::optional<std::string>& pendingUserAction() const { return pendingUserAction_; }
  bool isFinished() const {
    return status_ != ToolInstallTaskStatus::queued && status_ != ToolInstallTaskStatus::running;
  }
  // Message of the last log entry.
  std::optional<std::string> lastMessage() const;
  // Whether the running session can be asked to stop now.
  bool canCancel() const { return static_cast<bool>(cancel_); }

  // Set by the user interface once it has reacted to the task's end.
  bool finishHandled() const { return finishHandled_; }
  void setFinishHandled(bool handled);

  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  friend class ToolInstallQueueService;

  std::string id_;
  DeveloperToolStatus tool_;
  std::string name_;
  StartOperation start_;
  ToolTaskAction action_;
  std::vector<ToolInstallLogEntry> log_;
  bool finishHandled_ = false;
  std::optional<std::string> pendingUserAction_;
  ToolInstallTaskStatus status_ = ToolInstallTaskStatus::queued;
  std::optional<TimePoint> startedAt_;
  std::optional<TimePoint> finishedAt_;
  std::function<void()> cancel_;
  sigc::signal<void()> changed_;
};

// Runs requested tool sessions one after the other and keeps each one's log. At most one
// task runs at a time, and a tool is never queued twice while a task for it is active.
// Observable: `signalChanged` after every change of the list or of a task's status;
// `finishedTasks` and `userActionRequired` tell every listener, from a later loop turn.
class ToolInstallQueueService {
 public:
  using TaskPtr = std::shared_ptr<ToolInstallTask>;
  using Clock = std::function<TimePoint()>;

  explicit ToolInstallQueueService(Clock clock = {});
  ToolInstallQueueService(const ToolInstallQueueService&) = delete;
  ToolInstallQueueService& operator=(const ToolInstallQueueService&) = delete;

  // The new task, or the active task already there for the same tool key. The first queued
  // task starts before this returns when nothing runs.
  TaskPtr enqueue(std::string name, ToolInstallTask::StartOperation start, DeveloperToolStatus tool,
                  ToolTaskAction action = ToolTaskAction::install);
  // A queued task ends as cancelled at once; a running one is asked to stop and ends with its
  // session's cancel event; finished tasks stay as they are.
  void cancel(const TaskPtr& task);
  // Only finished tasks are removed.
  void remove(const TaskPtr& task);
  void clearFinished();

  // The first queued or running task of this tool key.
  TaskPtr activeTaskFor(std::string_view toolKey) const;
  std::vector<TaskPtr> tasks() const;
  std::size_t activeCount() const;
  bool hasFailedTasks() const;

  sigc::signal<void()>& signalChanged();
  sigc::signal<void(TaskPtr)>& finishedTasks();
  sigc::signal<void(TaskPtr)>& userActionRequired();

  // Completes when the draining loop has nothing left to run.
  runtime::Task<void> idle();

 private:
  struct State;
  static runtime::Task<void> drain(std::shared_ptr<State> state);
  static runtime::Task<void> runTask(std::shared_ptr<State> state, TaskPtr task);

  std::shared_ptr<State> state_;
  runtime::TaskScope draining_;
};

}  // namespace lumora::tools
