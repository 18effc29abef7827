#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::app {

// Fills the service registry in its fixed order. Each step registers its service only when
// the type is not registered yet, so tests can put fakes in first.
runtime::Task<void> registerSingletons(std::vector<std::string> arguments);

// The library's program entry: error reporting, the registry, the launch context and the
// mode-specific preparation, then `startUserInterface` (the first frame comes after all of it).
runtime::Task<void> runApplication(std::vector<std::string> arguments, std::function<void()> startUserInterface);

// The snapshot a hosted workspace loaded before its first screen, handed over once (the
// agent and the main window start from it instead of loading again); nothing otherwise.
std::optional<workspace::DeveloperWorkspaceSnapshot> takePreUiWorkspaceSnapshot();
// Why the workspace-mode start before the first screen failed (sign-in, snapshot or
// agent), once; nothing when it did not fail.
std::optional<std::string> takePreUiWorkspaceFailure();

}  // namespace lumora::app
