/*
 * Wires a DeveloperWorkspaceService to the objects it works with and, separately, to the signed-in
 * session. makeDeveloperWorkspaceService starts one process runner, fills the options from it,
 * lets the caller's `configure` change them and only then builds the service.
 * connectWorkspaceToSession fills the options that need a session with callbacks that hold the
 * accessor and call it when they run, so it has to be applied to the options before they are
 * handed to the service.
 */
#include "workspace/developer_workspace_service_factory.h"

#include "remote/code_server_controller.h"
#include "runtime/http_client.h"
#include "runtime/process_runner.h"
#include "session/auth_session_service.h"
#include "tools/corvane_platform_extension_service.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"

namespace lumora::workspace {

namespace {

// A coroutine taking the accessor by value, so its own frame keeps the accessor alive across the
// await. The project list is read after the refresh has finished, from the same session object.
runtime::Task<std::vector<session::UserProject>> refreshedProjects(
    std::function<session::AuthSessionService&()> session) {
  auto& signedIn = session();
  co_await signedIn.refreshProjectsForSelectedOrganization();
  co_return signedIn.projects();
}

}  // namespace

tools::CorvanePlatformExtensionService::Options platformExtensionOptions() {
  // Starts from the defaults and replaces just the two settings below; the others stay as the
  // extension service defines them.
  auto options = tools::CorvanePlatformExtensionService::defaultOptions();
  options.sharedExtensionsDirectory = [] {
    return std::optional<std::string>(remote::codeServerSharedExtensionsDirectory());
  };
  options.stopAllCodeServers = remote::stopAllRecordedCodeServers;
  return options;
}

DeveloperWorkspaceService::Options makeDeveloperWorkspaceOptions(
    std::shared_ptr<runtime::ProcessRunner> processRunner) {
  DeveloperWorkspaceService::Options options;
  // Each check has its own HTTP client: a slow manifest or a full pool of one never holds
  // up the other or the package download.
  options.cvCliVersionCheck = std::make_shared<updates::CvCliVersionCheckService>();
  options.extensionVersionCheck = std::make_shared<updates::VscodePluginVersionCheckService>();
  auto extensions = std::make_shared<tools::CorvanePlatformExtensionService>(
      std::move(processRunner), std::make_shared<runtime::HttpClient>(), platformExtensionOptions());
  // One object fills both roles, so whatever state it keeps is shared between them.
  options.editorExtensions = extensions;
  options.extensionManager = extensions;
  return options;
}

std::shared_ptr<DeveloperWorkspaceService> makeDeveloperWorkspaceService(
    std::shared_ptr<runtime::PreferenceStore> preferences,
    std::function<void(DeveloperWorkspaceService::Options&)> configure) {
  auto processRunner = std::make_shared<runtime::ProcessRunner>();
  // The runner is passed by copy here because the service takes the same one below.
  auto options = makeDeveloperWorkspaceOptions(processRunner);
  // Runs after the defaults are in place, so a caller can replace them as well as add to them. An
  // empty function is skipped.
  if (configure) configure(options);
  return std::make_shared<DeveloperWorkspaceService>(std::move(preferences), std::move(processRunner),
                                                     std::move(options));
}

void connectWorkspaceToSession(DeveloperWorkspaceService::Options& options,
                               std::function<session::AuthSessionService&()> session) {
  options.cloneRepositories = [session](std::string projectId) {
    return session().fetchProjectCloneRepositories(std::move(projectId));
  };
  // Calls a named coroutine instead of being one: a coroutine lambda would read its capture from
  // the closure, which might be gone when it resumes.
  options.refreshUserProjects = [session] { return refreshedProjects(session); };
  options.nativeAppGitToken = [session](std::string hostname, bool hasLocalToken) {
    return session().ensureNativeAppGitToken(std::move(hostname), hasLocalToken);
  };
  options.gitlabConfig = std::make_shared<GitlabPublicConfigLoader>(std::make_shared<runtime::HttpClient>(),
                                                                    [session] { return session().backendUrl(); });
}

}  // namespace lumora::workspace
