/*
 * Turns a tool key into the ordered steps that install or remove that tool. Only "cv" needs
 * probing before its install plan can be chosen; other keys, and removals, go straight to the plan
 * functions in tools. The preview methods forward to the same resolvers, so a preview and a
 * session draw on one source.
 */
#include <cctype>
#include <string>
#include <string_view>

#include "app/platform_links.h"
#include "tools/install_plan.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

namespace {

// An empty text counts as blank. The cast matters because isspace is undefined for negative char
// values, which bytes of UTF-8 text can be.
bool isBlank(std::string_view text) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

runtime::Task<tools::InstallPlan> DeveloperWorkspaceService::resolveInstallationSteps(std::string toolKey) {
  tools::InstallPlanInputs inputs;
  if (toolKey == "cv") {
    auto versionOutput = co_await cvCliVersionOutput();
    // Missing or blank output leaves cvCli at its default, and the PATH is then not probed.
    if (versionOutput && !isBlank(*versionOutput)) {
      bool configured = co_await cvCliDefaultShellPathIsConfigured();
      inputs.cvCli = configured ? tools::CvCliState::pathConfigured : tools::CvCliState::pathMissing;
    }
    // Only a plan that downloads needs the homepage; configuring works without it.
    if (tools::installPlanNeedsCvCliManifest(toolKey, inputs.cvCli)) {
      inputs.cvCliManifestUrl = app::platformCvCliVersionManifestUri();
    }
  }
  co_return tools::installationPlanFor(toolKey, inputs);
}

tools::InstallPlan DeveloperWorkspaceService::resolveUninstallationSteps(std::string_view toolKey) const {
  return tools::uninstallationPlanFor(toolKey);
}

bool DeveloperWorkspaceService::supportsToolUninstall(std::string_view toolKey) const {
  return tools::toolSupportsUninstall(toolKey);
}

runtime::Task<tools::InstallPlan> DeveloperWorkspaceService::previewInstallationSteps(std::string toolKey) {
  co_return co_await resolveInstallationSteps(std::move(toolKey));
}

tools::InstallPlan DeveloperWorkspaceService::previewUninstallationSteps(std::string_view toolKey) const {
  return resolveUninstallationSteps(toolKey);
}

}  // namespace lumora::workspace
