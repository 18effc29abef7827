/*
 * Tells whether a newer editor extension than the installed one is published. The service only
 * holds the client and the time limit; a coroutine fetches the manifest, reads its version and
 * compares the dotted numbers. Problems that throw are logged and end, like an up-to-date
 * extension, in an empty result.
 */
#include "updates/vscode_plugin_version_check_service.h"

#include <exception>
#include <utility>

#include "app/platform_links.h"
#include "runtime/app_logger.h"

namespace lumora::updates {

namespace {

// Owns copies of all its arguments, so the service may be destroyed while the request is still
// running.
runtime::Task<std::optional<VscodePluginVersionCheckResult>> checkAgainstManifest(
    std::shared_ptr<runtime::HttpClient> httpClient, std::chrono::milliseconds timeout,
    std::optional<std::string> installedVersion) {
  if (!installedVersion || installedVersion->empty()) co_return std::nullopt;
  try {
    auto manifest = co_await fetchManifest(httpClient, app::platformVscodePluginVersionManifestUri(), timeout);
    if (!manifest) co_return std::nullopt;
    const auto published = RemoteVscodePluginVersionInfo::fromJson(*manifest).version;
    // Equal versions give nothing, and padding counts as equal: published "1.2.0" against
    // installed "1.2" compares as 0. An older published version is not offered either.
    if (published.empty() || compareSemver(published, *installedVersion) <= 0) co_return std::nullopt;
    co_return VscodePluginVersionCheckResult{*installedVersion, published};
  } catch (...) {
    runtime::AppLogger::error("[VscodePluginVersionCheck] Version check failed", std::current_exception(),
                              runtime::currentStackTrace());
  }
  co_return std::nullopt;
}

}  // namespace

VscodePluginVersionCheckService::VscodePluginVersionCheckService()
    : VscodePluginVersionCheckService(std::make_shared<runtime::HttpClient>()) {}

VscodePluginVersionCheckService::VscodePluginVersionCheckService(std::shared_ptr<runtime::HttpClient> httpClient,
                                                                 std::chrono::milliseconds timeout)
    : httpClient_(std::move(httpClient)), timeout_(timeout) {}

runtime::Task<std::optional<VscodePluginVersionCheckResult>> VscodePluginVersionCheckService::checkForUpdate(
    std::optional<std::string> installedVersion) {
  return checkAgainstManifest(httpClient_, timeout_, std::move(installedVersion));
}

}  // namespace lumora::updates
