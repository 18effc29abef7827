#pragma once

#include <glib.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/url_launcher.h"
#include "cli_app.h"
#include "remote/remote_development_config.h"
#include "runtime/glib_ptr.h"
#include "runtime/task.h"
#include "session/auth_session_service.h"
#include "tools/tool_install_session.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::cli {

// The same stores and backend as the app, so a sign-in in one is seen by the other.
runtime::Task<std::shared_ptr<session::AuthSessionService>> openSession(std::shared_ptr<app::UrlLauncher> urlLauncher);

// A restored session, or nothing (with a note on stderr) when no one is signed in.
runtime::Task<std::shared_ptr<session::AuthSessionService>> signedInSession();

// The workspace service as the app builds it, initialised, with `session` (may be null) for
// the backend calls: clone records, the project list, the GitLab token and configuration.
runtime::Task<std::shared_ptr<workspace::DeveloperWorkspaceService>> openWorkspace(
    std::shared_ptr<session::AuthSessionService> session);

// The selected organization's project with this id or slug; nothing (with a note on
// stderr) when there is none.
std::optional<session::UserProject> findSelectedOrganizationProject(const session::AuthSessionService& session,
                                                                    std::string_view key);

// SIGINT, SIGTERM and SIGHUP (Ctrl+C, a plain kill, a closed terminal) all call `onStop`
// for as long as the watch lives, instead of ending the program at once and leaving its
// scripts and git running. The command then waits for its children and ends with
// `exitCode()`, 128 + the signal, as a shell reports a command a signal ended.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // The first of the signals that arrived; 0 while none did.
  int received() const { return received_; }
  // 128 + that signal; 130 (as for Ctrl+C) when the stop came another way.
  int exitCode() const;

 private:
  struct Slot {
    StopSignals* owner = nullptr;
    int number = 0;
    guint source = 0;
  };
  static gboolean onSignal(gpointer data);

  std::function<void()> onStop_;
  std::array<Slot, 3> slots_;
  int received_ = 0;
};

// A stop signal asks the session to cancel for as long as the watch lives; the session
// must outlive it.
std::unique_ptr<StopSignals> cancelOnInterrupt(tools::ToolInstallSession& session);

// "--network localhost|allInterfaces|cloud", when given; any other mode is a usage error.
std::optional<remote::RemoteDevelopmentNetworkAccess> takeNetworkAccessOption(Arguments& args);

// "[x]" for done, "[>]" running, "[!]" failed, "[-]" skipped, "[ ]" pending.
const char* stepMark(tools::InstallProgressStepStatus status);

}  // namespace lumora::cli
