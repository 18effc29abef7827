#pragma once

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

// Ctrl+C asks the session to cancel for as long as the handle lives; the session must
// outlive it.
runtime::SourceHandle cancelOnInterrupt(tools::ToolInstallSession& session);

// "--network localhost|allInterfaces|cloud", when given; any other mode is a usage error.
std::optional<remote::RemoteDevelopmentNetworkAccess> takeNetworkAccessOption(Arguments& args);

// "[x]" for done, "[>]" running, "[!]" failed, "[-]" skipped, "[ ]" pending.
const char* stepMark(tools::InstallProgressStepStatus status);

}  // namespace lumora::cli
