#include "app/workspace_context_service.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "app/platform_links.h"
#include "runtime/async_file.h"

namespace lumora::app {

namespace {

// The content of the context file when it is a JSON object; nullopt for a missing,
// unreadable or malformed file, which counts as no file at all.
runtime::Task<std::optional<nlohmann::json>> readContextObject(std::string path) {
  std::optional<std::string> text;
  try {
    text = co_await runtime::readFileIfExists(path);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!text) co_return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) co_return std::nullopt;
  co_return value;
}

// The platform writes strings; any other value is treated as if the key were missing.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void WorkspaceContextService::parseLaunchArguments(const std::vector<std::string>& arguments) {
  workspaceModeRequested_ = false;
  for (const auto& argument : arguments) {
    if (argument == kWorkspaceModeArgument) workspaceModeRequested_ = true;
  }
}

std::string WorkspaceContextService::configurationDirectory() {
  const char* home = g_getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/corvane-platform/";
}

runtime::Task<WorkspaceContext> WorkspaceContextService::load() {
  if (context_) co_return *context_;
  std::string directory = configurationDirectory();
  auto object = co_await readContextObject(directory + kContextFileName);
  // A concurrent first call may have finished while we read; its record is equal.
  if (context_) co_return *context_;
  if (!object && !workspaceModeRequested_) {
    context_ = WorkspaceContext::localContext();
    co_return *context_;
  }
  WorkspaceContext context;
  context.mode = WorkspaceRuntimeMode::workspace;
  if (object) {
    context.workspacePlatformId = stringMember(*object, "workspacePlatformId");
    context.backendUrl = stringMember(*object, "backendUrl");
  }
  context.agentTokenPath = directory + kAgentTokenFileName;
  context.bootstrapTokenPath = directory + kBootstrapTokenFileName;
  context_ = context;
  co_return context;
}

runtime::Task<std::string> WorkspaceContextService::apiBackendUrl(std::string compiledBackendUrl) {
  if (apiBackendUrl_) co_return *apiBackendUrl_;
  WorkspaceContext context = co_await load();
  if (!apiBackendUrl_) {
    apiBackendUrl_ = WorkspaceBackendUrl::resolve(compiledBackendUrl, context.backendUrl, context.isWorkspace());
  }
  co_return *apiBackendUrl_;
}

}  // namespace lumora::app
