#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "tools/tool_check.h"
#include "updates/app_version_check_service.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::app {
class WorkspaceContextService;
}
namespace lumora::session {
class AuthSessionService;
}
namespace lumora::updates {
class AppUpdateService;
}
namespace lumora::workspace {
class DeveloperWorkspaceService;
}

namespace lumora::ui {

// The services the start-up runs through. `fromRegistry` takes the process's own; tests
// hand in theirs.
struct StartupServices {
  std::shared_ptr<session::AuthSessionService> auth;
  std::shared_ptr<app::WorkspaceContextService> context;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace;
  std::shared_ptr<updates::AppVersionCheckService> versionCheck;
  std::shared_ptr<updates::AppUpdateService> updates;
  // Starts the workspace agent with the snapshot it serves.
  std::function<runtime::Task<void>(std::optional<workspace::DeveloperWorkspaceSnapshot>)> startAgent;
  // Puts the editors' trust settings in place; may throw.
  std::function<void()> ensureEditorTrustSettings;

  static StartupServices fromRegistry();
};

// How the start-up ends on screen.
struct StartupOutcome {
  std::string route;  // "/home" or "/"
  // Shown after the next frame (local mode, an update on offer).
  std::optional<updates::AppVersionCheckResult> versionCheckResult;
  // Shown on the main window: the workspace could not be prepared.
  std::optional<std::string> notice;
};

// What the start-up shows. The sequence keeps only a weak reference: once the screen is
// gone, nothing more is shown and the first-run set-up stops.
class StartupView {
 public:
  virtual ~StartupView() = default;
  virtual void setStatusText(const std::string& text) = 0;
  // After the current frame, leave for the outcome's route.
  virtual void finish(StartupOutcome outcome) = 0;
};

// The Git identity a user's commits should carry: their name and e-mail, trimmed (empty
// without a user).
tools::GitIdentity expectedGitIdentity(const session::AuthSessionService& auth);

// Status texts of the sequence (the same in every language).
namespace startup_texts {
inline constexpr std::string_view kCheckingTools = "Entwicklertools werden geprüft…";
inline constexpr std::string_view kCheckingPrefix = "Prüfe ";
inline constexpr std::string_view kConfiguringGit = "Git wird konfiguriert…";
inline constexpr std::string_view kUpdating = "Lumora Toolbox wird aktualisiert…";
}  // namespace startup_texts

// The whole start-up: session, workspace-mode preparation, the first-run tool check and
// set-up, the version check and, in a hosted workspace, the update without asking. Never
// throws; ends with `finish` while the view exists.
runtime::Task<void> runStartupSequence(StartupServices services, std::weak_ptr<StartupView> view);

// The first-run tool check and automatic set-up (cv CLI, editor trust settings, Git), only
// when signed in and no tool status cache exists yet.
runtime::Task<void> prepareWorkspaceIfNeeded(StartupServices services, std::weak_ptr<StartupView> view);

}  // namespace lumora::ui
