#include "workspace/developer_workspace_service_factory.h"

#include "runtime/http_client.h"
#include "runtime/process_runner.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"

namespace lumora::workspace {

std::shared_ptr<DeveloperWorkspaceService> makeDeveloperWorkspaceService(
    std::shared_ptr<runtime::PreferenceStore> preferences) {
  auto http = std::make_shared<runtime::HttpClient>();
  DeveloperWorkspaceService::Options options;
  options.cvCliVersionCheck = std::make_shared<updates::CvCliVersionCheckService>(http);
  options.extensionVersionCheck = std::make_shared<updates::VscodePluginVersionCheckService>(http);
  // The editor extension manager joins here once it exists.
  return std::make_shared<DeveloperWorkspaceService>(std::move(preferences), std::make_shared<runtime::ProcessRunner>(),
                                                     std::move(options));
}

}  // namespace lumora::workspace
