#include "workspace/developer_workspace_service.h"

// Stand-ins until the editor extension manager arrives: no editor can take the extension.
namespace lumora::workspace {

namespace {

tools::ToolInstallSession finishedSession(std::string message) {
  auto [sink, stream] = runtime::makeEventChannel<tools::ToolInstallProgress>();
  sink.finish(tools::ToolInstallProgress{std::move(message), tools::DeveloperToolInstallState::failure, {}, {}});
  return tools::ToolInstallSession{std::move(stream), [] {}};
}

}  // namespace

tools::ToolInstallSession DeveloperWorkspaceService::installCorvanePlatformExtension(bool) {
  return finishedSession("Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.");
}

tools::ToolInstallSession DeveloperWorkspaceService::uninstallCorvanePlatformExtension() {
  return finishedSession("Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.");
}

runtime::Task<std::vector<std::string>> DeveloperWorkspaceService::installCorvanePlatformExtensionWithProgress(
    runtime::EventSink<tools::ToolInstallProgress>, std::vector<std::string> editorKeys, std::function<bool()>) {
  std::vector<std::string> results;
  for (const auto& key : editorKeys) results.push_back(key + ": Extension-Installation fehlgeschlagen");
  co_return results;
}

}  // namespace lumora::workspace
