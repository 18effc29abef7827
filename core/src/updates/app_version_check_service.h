#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/task.h"
#include "updates/version_manifests.h"

namespace lumora::updates {

struct AppVersionCheckResult {
  std::string currentVersion;  // the installed version label
  std::string latestVersion;   // the manifest's label
  bool updateAvailable = false;
  std::optional<RemoteAppUpdateAsset> asset;  // what this computer can install

  runtime::Json toJson() const;
};

// Compares this program with the application manifest on the homepage. A check never
// fails towards its caller: any problem means no information (logged, except a status
// other than 200).
class AppVersionCheckService {
 public:
  // With an HTTP client of its own, so another check's pool or time limits never delay it.
  AppVersionCheckService();
  explicit AppVersionCheckService(std::shared_ptr<runtime::HttpClient> httpClient,
                                  std::chrono::milliseconds timeout = kManifestTimeout);

  runtime::Task<std::optional<AppVersionCheckResult>> checkVersionStatus();
  // checkVersionStatus, but only when it offers an update.
  runtime::Task<std::optional<AppVersionCheckResult>> checkForUpdate();

  // The first linux asset for this computer's architecture.
  static std::optional<RemoteAppUpdateAsset> selectBestAsset(const std::vector<RemoteAppUpdateAsset>& assets);
  static std::optional<RemoteAppUpdateAsset> selectBestAsset(const std::vector<RemoteAppUpdateAsset>& assets,
                                                             const std::optional<std::string>& architectureKey);
  // The version decides; an equal version leaves it to the build number.
  static bool isUpdateAvailable(std::int64_t installedBuild, std::string_view installedVersion,
                                std::int64_t publishedBuild, std::string_view publishedVersion);
  static int compareSemver(std::string_view a, std::string_view b) { return updates::compareSemver(a, b); }

  const std::shared_ptr<runtime::HttpClient>& httpClient() const { return httpClient_; }

 private:
  std::shared_ptr<runtime::HttpClient> httpClient_;
  std::chrono::milliseconds timeout_;
};

}  // namespace lumora::updates
