/*
 * Compares the installed program with a published manifest and picks the package that fits this
 * computer. Both public checks run checkAgainstManifest; checkForUpdate additionally drops a
 * result that offers no update. Failures are logged and come back as an empty result, not as an
 * exception.
 */
#include "updates/app_version_check_service.h"

#include <exception>
#include <utility>

#include "app/app_version_info.h"
#include "app/platform_links.h"
#include "runtime/app_logger.h"

namespace lumora::updates {

namespace {

// Takes its collaborators by value: the caller may drop the service while this runs.
runtime::Task<std::optional<AppVersionCheckResult>> checkAgainstManifest(
    std::shared_ptr<runtime::HttpClient> httpClient, std::chrono::milliseconds timeout) {
  // The try block spans the whole check, so an empty result can mean a missing manifest, a
  // manifest without a version, or an error. Only the error is logged here.
  try {
    co_await app::AppVersionInfo::initialize();
    auto manifest = co_await fetchManifest(httpClient, app::platformLocalClientVersionManifestUri(), timeout);
    if (!manifest) co_return std::nullopt;
    auto published = RemoteAppVersionInfo::fromJson(*manifest);
    if (published.version.empty()) co_return std::nullopt;

    // A build number that does not parse counts as 0, so at equal versions a published build of 1
    // or more is an update.
    const auto installedBuild = parseDecimalInteger(app::AppVersionInfo::buildNumber()).value_or(0);
    AppVersionCheckResult result;
    result.currentVersion = app::AppVersionInfo::versionLabel();
    result.latestVersion = published.label;
    result.updateAvailable = AppVersionCheckService::isUpdateAvailable(
        installedBuild, app::AppVersionInfo::version(), published.build, published.version);
    // Chosen independently of updateAvailable: an update may come without a matching asset, and an
    // asset may be present when there is no update.
    result.asset = AppVersionCheckService::selectBestAsset(published.assets);
    co_return result;
  } catch (...) {
    runtime::AppLogger::error("[AppVersionCheck] Version check failed", std::current_exception(),
                              runtime::currentStackTrace());
  }
  co_return std::nullopt;
}

// Callers cannot tell "up to date" from a failed check, as both are empty; checkVersionStatus
// keeps them apart.
runtime::Task<std::optional<AppVersionCheckResult>> onlyWithUpdate(std::shared_ptr<runtime::HttpClient> httpClient,
                                                                   std::chrono::milliseconds timeout) {
  auto result = co_await checkAgainstManifest(std::move(httpClient), timeout);
  if (result && result->updateAvailable) co_return result;
  co_return std::nullopt;
}

}  // namespace

// The "asset" key is written even without an asset, as null.
runtime::Json AppVersionCheckResult::toJson() const {
  runtime::Json out;
  out["currentVersion"] = currentVersion;
  out["latestVersion"] = latestVersion;
  out["updateAvailable"] = updateAvailable;
  out["asset"] = asset ? asset->toJson() : runtime::Json(nullptr);
  return out;
}

AppVersionCheckService::AppVersionCheckService() : AppVersionCheckService(std::make_shared<runtime::HttpClient>()) {}

AppVersionCheckService::AppVersionCheckService(std::shared_ptr<runtime::HttpClient> httpClient,
                                               std::chrono::milliseconds timeout)
    : httpClient_(std::move(httpClient)), timeout_(timeout) {}

// Passes a copy of the client pointer into the task, which therefore does not refer back to this
// object.
runtime::Task<std::optional<AppVersionCheckResult>> AppVersionCheckService::checkVersionStatus() {
  return checkAgainstManifest(httpClient_, timeout_);
}

runtime::Task<std::optional<AppVersionCheckResult>> AppVersionCheckService::checkForUpdate() {
  return onlyWithUpdate(httpClient_, timeout_);
}

std::optional<RemoteAppUpdateAsset> AppVersionCheckService::selectBestAsset(
    const std::vector<RemoteAppUpdateAsset>& assets) {
  return selectBestAsset(assets, currentArchitectureKey());
}

// The first match in manifest order wins, and both strings must match exactly. An unknown
// architecture selects nothing.
std::optional<RemoteAppUpdateAsset> AppVersionCheckService::selectBestAsset(
    const std::vector<RemoteAppUpdateAsset>& assets, const std::optional<std::string>& architectureKey) {
  if (!architectureKey) return std::nullopt;
  for (const auto& asset : assets) {
    if (asset.platform == "linux" && asset.arch == *architectureKey) return asset;
  }
  return std::nullopt;
}

// The version decides first, and the build counts only on a tie. Published 2.1.0 build 5 beats
// installed 2.0.9 build 90; at equal versions, build 6 beats build 5; an installed 2.2.0 is not
// offered 2.1.0, whatever the builds.
bool AppVersionCheckService::isUpdateAvailable(std::int64_t installedBuild, std::string_view installedVersion,
                                               std::int64_t publishedBuild, std::string_view publishedVersion) {
  const int order = compareSemver(publishedVersion, installedVersion);
  if (order != 0) return order > 0;
  return installedBuild < publishedBuild;
}

}  // namespace lumora::updates
