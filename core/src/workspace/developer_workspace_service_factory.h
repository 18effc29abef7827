#pragma once

#include <functional>
#include <memory>

#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "tools/corvane_platform_extension_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::session {
class AuthSessionService;
}

namespace lumora::workspace {

// The service with its real collaborators: processes, the published version manifests and
// the editor extension manager. The registry and the command-line tool both build it here.
// The collaborators alone, for a service built around the given process runner.
DeveloperWorkspaceService::Options makeDeveloperWorkspaceOptions(std::shared_ptr<runtime::ProcessRunner> processRunner);

// The editor extension manager's options as the app uses them: every project's code-server
// shares one extensions folder, and none may run while the extension is replaced under it.
// The command-line tool's extension commands use the same, so both see the same folders.
tools::CorvanePlatformExtensionService::Options platformExtensionOptions();

// `configure` adds what the caller knows beyond this folder (the launch context, the
// signed-in session) before the service is built.
std::shared_ptr<DeveloperWorkspaceService> makeDeveloperWorkspaceService(
    std::shared_ptr<runtime::PreferenceStore> preferences,
    std::function<void(DeveloperWorkspaceService::Options&)> configure = {});

// Points the per-project backend calls (clone records, the refreshed project list, the
// GitLab token and the GitLab configuration) at the signed-in session. `session` is asked
// only when a call needs it, so a session built on first use is not built here.
void connectWorkspaceToSession(DeveloperWorkspaceService::Options& options,
                               std::function<session::AuthSessionService&()> session);

}  // namespace lumora::workspace
