/*
 * Runs installs and removals in the foreground through the install queue and prints their logs
 * live. runInForeground keeps a Foreground for the whole run and enqueues a task per key; when the
 * queue starts one, startSession opens the service's session and puts relayWithChecklist between
 * its events and the queue. LivePrinter follows the tasks by their change signal and gets
 * checklist rows from the relay. A stop signal cancels everything through cancelAll. Stored
 * statuses, failure reports and the exit code come only after the queue, the relays and the
 * service's session work have ended.
 */
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_app.h"
#include "cli_session.h"
#include "runtime/app_logger.h"
#include "runtime/event_stream.h"
#include "runtime/preference_store.h"
#include "runtime/task_scope.h"
#include "tools/support_debug_service.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_install_queue_service.h"
#include "workspace/developer_workspace_service_factory.h"

namespace lumora::cli {

namespace {

using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;
using TaskPtr = tools::ToolInstallQueueService::TaskPtr;

// startSession compares keys with this one and sends a match to the extension's own service
// methods instead of installTool and uninstallTool.
constexpr const char* kExtensionKey = "corvane-platform-extension";

enum class Action { install, uninstall };

// Builds the status the queue needs from the catalogue alone, without checking the machine. A key
// the catalogue does not know is not refused: it serves as its own name and the other fields keep
// their defaults.
tools::DeveloperToolStatus statusFor(const std::string& key) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.name = key;
  if (const auto* row = tools::findCatalogueRow(key)) {
    status.name = std::string(row->name);
    status.category = row->category;
    status.installLabel = std::string(row->installLabel);
    status.installHint = std::string(row->installHint);
    status.required = row->required;
  }
  return status;
}

// Prints the tasks' logs as they grow: running lines and success on stdout, failure and
// cancel lines on stderr; in a queue of several, a heading before each task.
class LivePrinter {
 public:
  explicit LivePrinter(bool headings) : headings_(headings) {}

  // Connects first and then syncs once by hand, so lines already in the log appear at once.
  // Following the same task again is harmless to the output, because sync counts what it has
  // printed.
  void follow(const TaskPtr& task) {
    connections_.push_back(task->signalChanged().connect([this, task] { sync(task); }));
    sync(task);
  }

  void checklist(const std::vector<tools::InstallProgressStep>& steps) {
    // An event that brings the same steps as the last one prints nothing, so the rows appear again
    // only when a label or mark has changed. An empty list does not reset the remembered one.
    if (steps.empty() || steps == lastChecklist_) return;
    lastChecklist_ = steps;
    for (const auto& step : steps) std::cout << "  " << stepMark(step.status) << " " << step.label << "\n";
    std::cout.flush();
  }

  // The slots capture this, so they have to be cut before the printer is gone; a later change of a
  // task would otherwise call into a destroyed object.
  ~LivePrinter() {
    for (auto& connection : connections_) connection.disconnect();
  }

 private:
  void sync(const TaskPtr& task) {
    auto& printed = printed_[task.get()];
    // The heading waits for the first log entry, so a task that is still queued, or is cancelled
    // without a line, prints none.
    if (headings_ && !printed.heading && !task->log().empty()) {
      printed.heading = true;
      std::cout << "==> " << task->name() << " (" << task->tool().executable << ")\n";
    }
    const auto& log = task->log();
    // Prints only what was added since the last call: with 3 entries printed and 5 in the log,
    // indices 3 and 4. This needs a log that only grows at its end.
    for (; printed.entries < log.size(); ++printed.entries) {
      const auto& entry = log[printed.entries];
      const bool bad =
          entry.state == DeveloperToolInstallState::failure || entry.state == DeveloperToolInstallState::cancelled;
      (bad ? std::cerr : std::cout) << entry.message << "\n";
    }
    // stdout may be buffered when piped, so it is flushed after each change; std::cerr flushes by
    // itself.
    std::cout.flush();
  }

  struct Printed {
    std::size_t entries = 0;
    bool heading = false;
  };
  bool headings_;
  // Keyed by address, which stays unique as long as the tasks live; Foreground::tasks holds on to
  // them during the run.
  std::map<const tools::ToolInstallTask*, Printed> printed_;
  std::vector<sigc::connection> connections_;
  std::vector<tools::InstallProgressStep> lastChecklist_;
};

// Passes a session's events on unchanged and shows its checklist rows as they change.
runtime::Task<void> relayWithChecklist(runtime::EventStream<ToolInstallProgress> from,
                                       runtime::EventSink<ToolInstallProgress> to, LivePrinter* printer) {
  while (auto event = co_await from.next()) {
    // Must come before the forwarding below, which moves the event away.
    printer->checklist(event->steps);
    // Any state other than running is final for the queue, so it closes the channel through
    // finish() instead of emit().
    if (event->state == DeveloperToolInstallState::running) {
      to.emit(std::move(*event));
    } else {
      to.finish(std::move(*event));
    }
  }
}

// Lives in the coroutine frame of runInForeground, while the relays and the queued start functions
// hold raw pointers into it. Members are destroyed in reverse order, so relays goes before the
// printer it points to; keep them in this order.
struct Foreground {
  std::shared_ptr<workspace::DeveloperWorkspaceService> service;
  tools::ToolInstallQueueService queue;
  std::unique_ptr<LivePrinter> printer;
  runtime::TaskScope relays;
  std::vector<TaskPtr> tasks;
  bool interrupted = false;
};

// Called by the queue when a task's turn comes. The queue reads from a new channel that the relay
// fills from the session's own stream, while the cancel function is handed over as it is and
// reaches the session directly.
tools::ToolInstallSession startSession(Foreground* fg, Action action, const std::string& key) {
  auto& service = *fg->service;
  tools::ToolInstallSession inner;
  if (key == kExtensionKey) {
    inner = action == Action::install ? service.installCorvanePlatformExtension(false)
                                      : service.uninstallCorvanePlatformExtension();
  } else {
    inner = action == Action::install ? service.installTool(key) : service.uninstallTool(key);
  }
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>();
  fg->relays.spawn(relayWithChecklist(std::move(inner.progress), std::move(sink), fg->printer.get()));
  return tools::ToolInstallSession{std::move(stream), std::move(inner.requestCancel)};
}

// Goes from the back, so the waiting tasks are gone before the running one is cancelled; the other
// way round the queue could start the next task in between. With A running and B and C waiting,
// the order is C, B, A.
void cancelAll(Foreground* fg) {
  fg->interrupted = true;
  // Queued tasks end at once without a line; the running one prints its cancel event.
  for (auto it = fg->tasks.rbegin(); it != fg->tasks.rend(); ++it) fg->queue.cancel(*it);
}

// A report that cannot be written only prints a message: the exception ends here, so further
// failed tasks still get their reports and the exit code stays the same.
runtime::Task<void> reportFailure(TaskPtr task) {
  tools::SupportDebugService support;
  try {
    auto reported = task;  // moved locals only: g++ 12 may destroy a copied argument twice
    auto path = co_await support.writeDebugReport(std::move(reported));
    std::cerr << "Debug report: " << path << "\n";
    std::cerr << "E-mail draft: " << support.buildMailtoUri(path, *task) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "Could not write the debug report: " << error.what() << "\n";
  }
}

// Keeps the stored tool list (the last check) true to what the finished tasks changed, as
// the main window does with its snapshot. Nothing is stored when no check ever ran.
runtime::Task<void> refreshStoredStatuses(std::shared_ptr<workspace::DeveloperWorkspaceService> service,
                                          std::vector<TaskPtr> tasks) {
  for (const auto& task : tasks) {
    if (task->status() == tools::ToolInstallTaskStatus::cancelled) continue;
    try {
      // Loaded anew for each task, so that a second task builds on what the refresh after the
      // first one stored.
      auto stored = co_await service->loadPersistedToolStatuses();
      if (!stored) co_return;
      workspace::DeveloperWorkspaceSnapshot snapshot;
      snapshot.tools = std::move(*stored);
      const bool succeeded = task->status() == tools::ToolInstallTaskStatus::success;
      std::string toolKey = task->tool().executable;
      std::optional<tools::GitIdentity> noIdentity;
      (void)co_await service->refreshAfterInstallTask(std::move(snapshot), std::move(toolKey), succeeded,
                                                      std::move(noIdentity));
    } catch (const std::exception& error) {
      // Logged, not printed, and the loop goes on: trouble with the stored list does not change
      // the outcome of the install itself.
      runtime::AppLogger::info(std::string("[ToolsCli] Could not refresh the stored tool list: ") + error.what());
    }
  }
}

runtime::Task<int> runInForeground(std::vector<std::string> keys, Action action) {
  Foreground fg;
  fg.service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  co_await fg.service->initialize();
  fg.printer = std::make_unique<LivePrinter>(keys.size() > 1);
  // Declared after fg, whose address it captures, so it is destroyed first. It exists before the
  // first task is queued, so a signal finds the handler in place from the start.
  StopSignals stop([&fg] { cancelAll(&fg); });
  for (const auto& key : keys) {
    auto status = statusFor(key);
    std::string name = status.name;
    // The start function may run long after this pass of the loop, so it captures the pointer, the
    // action and a copy of the key by value.
    auto* fgPointer = &fg;
    auto task = fg.queue.enqueue(
        std::move(name), [fgPointer, action, key] { return startSession(fgPointer, action, key); }, std::move(status));
    // Lists a task once even if enqueue returns one that is already there, so that it is
    // cancelled, refreshed and reported only once.
    if (std::find(fg.tasks.begin(), fg.tasks.end(), task) == fg.tasks.end()) fg.tasks.push_back(task);
    fg.printer->follow(task);
  }
  co_await fg.queue.idle();
  // An idle queue does not mean that the relays have returned; they still use fg.printer and must
  // finish before fg goes away.
  co_await fg.relays.join();
  // A cancelled step may still be taking its process group down; leave nothing behind.
  co_await fg.service->sessionWorkFinished();

  // Moved copies: g++ 12 may destroy a copied argument of a co_await'ed call twice.
  auto refreshService = fg.service;
  auto finishedTasks = fg.tasks;
  co_await refreshStoredStatuses(std::move(refreshService), std::move(finishedTasks));

  bool failed = false;
  for (const auto& task : fg.tasks) {
    if (task->status() != tools::ToolInstallTaskStatus::failure) continue;
    failed = true;
    auto failedTask = task;
    co_await reportFailure(std::move(failedTask));
  }
  // An interruption outranks a failure: even if one task had already failed, Ctrl+C gives 128 + 2
  // = 130 and not 1.
  if (fg.interrupted) co_return stop.exitCode();
  co_return failed ? 1 : 0;
}

runtime::Task<int> installCommand(Arguments args) {
  auto key = args.takePositional();
  if (!key) throw UsageError("Missing tool key.");
  args.expectEmpty();
  // Named first: g++ 12 cannot keep an initializer list inside a co_await expression.
  std::vector<std::string> keys{*key};
  co_return co_await runInForeground(std::move(keys), Action::install);
}

runtime::Task<int> uninstallCommand(Arguments args) {
  auto key = args.takePositional();
  if (!key) throw UsageError("Missing tool key.");
  args.expectEmpty();
  // Named first: g++ 12 cannot keep an initializer list inside a co_await expression.
  std::vector<std::string> keys{*key};
  co_return co_await runInForeground(std::move(keys), Action::uninstall);
}

// Takes positionals until none is left and installs in the order given. Repeated keys are not
// filtered here; runInForeground copes with them.
runtime::Task<int> queueCommand(Arguments args) {
  std::vector<std::string> keys;
  while (auto key = args.takePositional()) keys.push_back(*key);
  args.expectEmpty();
  if (keys.empty()) throw UsageError("Missing tool keys.");
  co_return co_await runInForeground(std::move(keys), Action::install);
}

const CommandRegistrar installRegistrar(
    {"tools install", "KEY",
     "Install a tool with its live log (Ctrl+C, SIGTERM or SIGHUP cancels: exit 128 + signal; exit 1 on failure with a debug report)",
     installCommand});
const CommandRegistrar uninstallRegistrar({"tools uninstall", "KEY",
                                           "Remove a tool with its live log (Ctrl+C, SIGTERM or SIGHUP cancels: exit 128 + signal)",
                                           uninstallCommand});
const CommandRegistrar queueRegistrar({"tools queue", "KEY...",
                                       "Install several tools one after the other through the install queue",
                                       queueCommand});

}  // namespace

}  // namespace lumora::cli
