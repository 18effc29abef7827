/*
 * Two commands that print what this build and environment resolve to: the launch context with the
 * backend URL in force, and the platform's links. Each handler takes its options, calls
 * expectEmpty so a stray argument fails before any lookup, fills an ordered_json and prints it
 * through printJson. The order of the assignments is the order of the keys in the output. The
 * registrars at the end add both handlers to the command table during static initialisation,
 * before runCli looks a name up.
 */
#include <nlohmann/json.hpp>

#include "app/build_settings.h"
#include "app/locale.h"
#include "app/platform_links.h"
#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "workspace/gitlab_public_config.h"

namespace lumora::cli {

namespace {

// An absent value becomes JSON null, so the key stays in the output. Both branches are spelled as
// ordered_json because the conditional needs one common type.
nlohmann::ordered_json optionalJson(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

runtime::Task<int> contextCommand(Arguments args) {
  std::vector<std::string> launchArguments;
  // The flag is handed on in the form of a launch argument, since the service takes its mode from
  // an argument list. It has to be parsed before load().
  if (args.takeFlag("--workspace-mode")) launchArguments.emplace_back("--workspace-mode");
  args.expectEmpty();
  app::WorkspaceContextService service;
  service.parseLaunchArguments(launchArguments);
  auto context = co_await service.load();
  auto backend = co_await service.apiBackendUrl(app::compiledBackendUrl());
  nlohmann::ordered_json out;
  out["mode"] = app::toString(context.mode);
  out["workspacePlatformId"] = optionalJson(context.workspacePlatformId);
  out["backendUrl"] = optionalJson(context.backendUrl);
  out["agentTokenPath"] = optionalJson(context.agentTokenPath);
  out["bootstrapTokenPath"] = optionalJson(context.bootstrapTokenPath);
  out["apiBackendUrl"] = backend;
  printJson(out);
  co_return 0;
}

runtime::Task<int> linksCommand(Arguments args) {
  auto locale = args.takeOption("--locale");
  args.expectEmpty();
  // A given --locale is used exactly as typed; the environment's preferred locales are resolved to
  // a supported language only without it.
  std::string shown = locale ? *locale : app::resolveSupportedLanguage(app::preferredLocalesFromEnvironment());
  auto gitlab = workspace::GitlabPublicConfig::fromEnv();
  nlohmann::ordered_json out;
  out["locale"] = shown;
  out["homepageLanguage"] = app::pathSegment(app::homepageLanguageFromLocale(shown));
  out["homepageBaseUrl"] = app::platformHomepageBaseUrl();
  out["localClientVersionManifestUri"] = app::platformLocalClientVersionManifestUri();
  out["cvCliVersionManifestUri"] = app::platformCvCliVersionManifestUri();
  out["vscodePluginVersionManifestUri"] = app::platformVscodePluginVersionManifestUri();
  out["supportUrl"] = app::platformSupportUrl(shown);
  out["docsUrl"] = app::platformDocsUrl(shown);
  out["setupAppUrl"] = app::platformSetupAppUrl(shown);
  out["frontend"] = {
      {"baseUrl", app::PlatformFrontendUrl::baseUrl()},
      {"baseUri", app::PlatformFrontendUrl::baseUri()},
      {"projectsCreateUri", app::PlatformFrontendUrl::projectsCreateUri()},
      {"settingsUri", app::PlatformFrontendUrl::settingsUri()},
      {"wikiUri", app::PlatformFrontendUrl::wikiUri()},
  };
  // Each inner pair starts with a string, so nlohmann builds an object here and not an array of
  // arrays.
  out["gitlab"] = {{"webOrigin", gitlab.webOrigin}, {"apiBaseUrl", gitlab.apiBaseUrl}};
  out["backendUrl"] = app::WorkspaceBackendUrl::normalizedCompiledUrl();
  out["vscodeVsixUrl"] = optionalJson(app::optionalEnvString("CORVANE_PLATFORM_VSCODE_VSIX_URL"));
  out["remoteDevelopmentGatewayLocalPort"] = app::requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT");
  printJson(out);
  co_return 0;
}

const CommandRegistrar contextRegistrar({"context", "[--workspace-mode]",
                                         "Print the launch context and the backend URL in force (JSON)",
                                         contextCommand});
const CommandRegistrar linksRegistrar({"links", "[--locale LOCALE]",
                                       "Print the platform links of this build (JSON)", linksCommand});

}  // namespace

}  // namespace lumora::cli
