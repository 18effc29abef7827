#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sigc++/signal.h>

#include "app/native_platform_shell.h"
#include "app/url_launcher.h"
#include "l10n/app_localizations.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "tools/support_debug_service.h"
#include "tools/tool_check.h"
#include "tools/tool_install_queue_service.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/workspace_snapshot_notifier.h"

namespace lumora::ui::dev_setup {

// The developer setup's project filter. The window owns it and every section built for it
// observes it, so the sidebar, the search, open-project links and the section's own chooser
// all change the one value.
class ProjectFilter {
 public:
  const std::optional<std::string>& value() const { return value_; }
  // An empty id clears the filter. Observers hear only of real changes.
  void set(std::optional<std::string> projectId);
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  std::optional<std::string> value_;
  sigc::signal<void()> changed_;
};

// What the developer setup screens work with. The host (the main window) fills it; tests
// fill it with real services over fake machines.
struct DevSetupServices {
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace;
  std::shared_ptr<tools::ToolInstallQueueService> queue;
  std::shared_ptr<tools::SupportDebugService> support;
  std::shared_ptr<app::UrlLauncher> urlLauncher;
  std::shared_ptr<app::NativePlatformShell> shell;
  // The snapshot holder, held weakly: a dialog may outlive the window that owns it (a
  // sign-out replaces the window). Empty where a screen is shown alone.
  std::weak_ptr<workspace::WorkspaceSnapshotNotifier> notifier;
  // The window's project filter; a section without one keeps a filter of its own.
  std::shared_ptr<ProjectFilter> projectFilter;
  // The signed-in user's name and e-mail (empty fields when unknown).
  std::function<tools::GitIdentity()> currentUser;
  // Shows a short notice; with `open`, the notice offers an Open button running it.
  // Empty: the window's bottom notification.
  std::function<void(std::string message, std::function<void()> open)> notify;
  const l10n::AppLocalizations* messages = nullptr;

  const l10n::AppLocalizations& l10n() const;
  void showNotice(std::string message, std::function<void()> open = {}) const;
  tools::GitIdentity user() const;
  // The snapshot holder while its window lives; null after it or where there is none.
  std::shared_ptr<workspace::WorkspaceSnapshotNotifier> snapshotHolder() const { return notifier.lock(); }
};

// The lifetime token of a widget that starts async work: work that finds it expired drops
// its result instead of touching a destroyed widget.
using Alive = std::shared_ptr<int>;
inline Alive makeAlive() { return std::make_shared<int>(0); }

namespace detail {
template <typename T>
runtime::Task<void> deliver(runtime::Task<T> task, std::weak_ptr<int> alive, std::function<void(T)> done,
                            std::function<void(std::exception_ptr)> failed) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (error) {
    if (failed) failed(error);
  } else if (done) {
    done(std::move(*value));
  }
}

inline runtime::Task<void> deliverVoid(runtime::Task<void> task, std::weak_ptr<int> alive, std::function<void()> done,
                                       std::function<void(std::exception_ptr)> failed) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (error) {
    if (failed) failed(error);
  } else if (done) {
    done();
  }
}
}  // namespace detail

// Runs `task` in `scope` and hands its result (or failure) to a callback on the loop, only
// while `alive` lives. Screens stay plain callbacks; the coroutine rules stay here.
template <typename T>
void runAsync(runtime::TaskScope& scope, const Alive& alive, runtime::Task<T> task, std::function<void(T)> done,
              std::function<void(std::exception_ptr)> failed = {}) {
  std::weak_ptr<int> token = alive;
  scope.spawn(detail::deliver<T>(std::move(task), std::move(token), std::move(done), std::move(failed)));
}
inline void runAsync(runtime::TaskScope& scope, const Alive& alive, runtime::Task<void> task,
                     std::function<void()> done, std::function<void(std::exception_ptr)> failed = {}) {
  std::weak_ptr<int> token = alive;
  scope.spawn(detail::deliverVoid(std::move(task), std::move(token), std::move(done), std::move(failed)));
}

// For loads whose result opens a window of its own (nothing to outlive): a scope and token
// that last as long as the program.
runtime::TaskScope& detachedScope();
const Alive& detachedAlive();

}  // namespace lumora::ui::dev_setup
