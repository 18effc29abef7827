/*
 * Tells whether a newer cv CLI than the installed one is published. checkForUpdate hands its
 * client and time limit to a coroutine that fetches the manifest, reduces it to a label and lets
 * isUpdateAvailable decide. An empty result covers an unknown installed version, an unusable
 * manifest, no newer version and a caught exception alike.
 */
#include "updates/cv_cli_version_check_service.h"

#include <exception>
#include <utility>
#include <vector>

#include "app/platform_links.h"
#include "runtime/app_logger.h"

namespace lumora::updates {

namespace {

// Keeps empty pieces, so "1.4.0-" gives two and an empty text gives one. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> splitAtHyphen(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto hyphen = text.find('-');
    pieces.push_back(text.substr(0, hyphen));
    if (hyphen == std::string_view::npos) return pieces;
    text.remove_prefix(hyphen + 1);
  }
}

// Takes its arguments by value: the coroutine keeps its own copies while it waits, and so does not
// need the service to stay alive.
runtime::Task<std::optional<CvCliVersionCheckResult>> checkAgainstManifest(
    std::shared_ptr<runtime::HttpClient> httpClient, std::chrono::milliseconds timeout,
    std::optional<std::string> installedVersion) {
  if (!installedVersion || installedVersion->empty()) co_return std::nullopt;
  try {
    auto manifest = co_await fetchManifest(httpClient, app::platformCvCliVersionManifestUri(), timeout);
    if (!manifest) co_return std::nullopt;
    const auto published = RemoteCvCliVersionInfo::fromJson(*manifest).label();
    if (published.empty()) co_return std::nullopt;
    if (!CvCliVersionCheckService::isUpdateAvailable(*installedVersion, published)) co_return std::nullopt;
    co_return CvCliVersionCheckResult{*installedVersion, published};
  } catch (...) {
    runtime::AppLogger::error("[CvCliVersionCheck] Version check failed", std::current_exception(),
                              runtime::currentStackTrace());
  }
  co_return std::nullopt;
}

}  // namespace

CvCliVersionCheckService::CvCliVersionCheckService()
    : CvCliVersionCheckService(std::make_shared<runtime::HttpClient>()) {}

CvCliVersionCheckService::CvCliVersionCheckService(std::shared_ptr<runtime::HttpClient> httpClient,
                                                   std::chrono::milliseconds timeout)
    : httpClient_(std::move(httpClient)), timeout_(timeout) {}

runtime::Task<std::optional<CvCliVersionCheckResult>> CvCliVersionCheckService::checkForUpdate(
    std::optional<std::string> installedVersion) {
  return checkAgainstManifest(httpClient_, timeout_, std::move(installedVersion));
}

bool CvCliVersionCheckService::isUpdateAvailable(std::string_view installed, std::string_view published) {
  if (installed == published) return false;
  const auto local = splitAtHyphen(installed);
  const auto remote = splitAtHyphen(published);
  // "1.4.0-9" against "1.4.0-12" compares 9 with 12 and offers the update; "1.4.0-12" against
  // "1.5.0-1" ignores the builds, because the versions differ.
  if (local.size() == 2 && remote.size() == 2) {
    if (local[0] == remote[0]) {
      return parseDecimalInteger(local[1]).value_or(0) < parseDecimalInteger(remote[1]).value_or(0);
    }
    return compareSemver(remote[0], local[0]) > 0;
  }
  return compareSemver(published, installed) > 0;
}

}  // namespace lumora::updates
