/*
 * Names the two runtime modes and shares one default-constructed context: local mode, every
 * optional empty.
 */
#include "app/workspace_context.h"

namespace lumora::app {

std::string_view toString(WorkspaceRuntimeMode mode) {
  return mode == WorkspaceRuntimeMode::workspace ? "workspace" : "local";
}

const WorkspaceContext& WorkspaceContext::localContext() {
  static const WorkspaceContext local{};
  return local;
}

}  // namespace lumora::app
