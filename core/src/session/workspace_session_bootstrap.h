#pragma once

#include <memory>
#include <string>

#include "runtime/task.h"

namespace lumora::app {
class WorkspaceContextService;
}

namespace lumora::session {

class AuthSessionService;

// The device identifier a hosted workspace presents with its bootstrap token: host name,
// "-", the user name (USER, else USERNAME, else "user") and "-local-client".
std::string workspaceBootstrapDeviceId();

// Signs a hosted workspace in before any screen exists: points the session at the
// workspace's backend, exchanges the one-time bootstrap token when the platform left one
// (the file is deleted once the exchange succeeded), restores a stored session otherwise,
// and selects the workspace's organization. Errors reach the caller.
runtime::Task<void> bootstrapWorkspaceSession(std::shared_ptr<AuthSessionService> auth,
                                              std::shared_ptr<app::WorkspaceContextService> contextService);

}  // namespace lumora::session
