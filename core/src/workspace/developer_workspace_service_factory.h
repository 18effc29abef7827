#pragma once

#include <functional>
#include <memory>

#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

// The service with its real collaborators: processes, the published version manifests and
// the editor extension manager. The registry and the command-line tool both build it here.
// The collaborators alone, for a service built around the given process runner.
DeveloperWorkspaceService::Options makeDeveloperWorkspaceOptions(std::shared_ptr<runtime::ProcessRunner> processRunner);

// `configure` adds what the caller knows beyond this folder (the launch context, the
// signed-in session) before the service is built.
std::shared_ptr<DeveloperWorkspaceService> makeDeveloperWorkspaceService(
    std::shared_ptr<runtime::PreferenceStore> preferences,
    std::function<void(DeveloperWorkspaceService::Options&)> configure = {});

}  // namespace lumora::workspace
