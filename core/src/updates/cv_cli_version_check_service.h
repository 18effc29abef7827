#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_client.h"
#include "runtime/task.h"
#include "updates/version_manifests.h"

namespace lumora::updates {

struct CvCliVersionCheckResult {
  std::string localVersion;
  std::string remoteVersion;
};

// Compares the installed cv CLI with its manifest on the homepage. Never fails towards
// the caller: any problem means no information.
class CvCliVersionCheckService {
 public:
  // With an HTTP client of its own, so another check's pool or time limits never delay it.
  CvCliVersionCheckService();
  explicit CvCliVersionCheckService(std::shared_ptr<runtime::HttpClient> httpClient,
                                    std::chrono::milliseconds timeout = kManifestTimeout);

  // Present only when the published version is newer than `installedVersion`.
  runtime::Task<std::optional<CvCliVersionCheckResult>> checkForUpdate(std::optional<std::string> installedVersion);

  // "x.y.z-build" texts: with the same version the build numbers decide; otherwise the
  // dotted numbers do.
  static bool isUpdateAvailable(std::string_view installed, std::string_view published);
  static int compareSemver(std::string_view a, std::string_view b) { return updates::compareSemver(a, b); }

  const std::shared_ptr<runtime::HttpClient>& httpClient() const { return httpClient_; }

 private:
  std::shared_ptr<runtime::HttpClient> httpClient_;
  std::chrono::milliseconds timeout_;
};

}  // namespace lumora::updates
