/*
 * Keeps the program's version and build number in one function-local static. The first fill wins,
 * whether it comes from the values the build generated or from a given PackageInfo, and it holds
 * until resetForTesting clears it. The accessors return references into that static, so before the
 * first fill they read as empty strings.
 */
#include "app/app_version_info.h"

#include "app/build_settings.h"
#include "app/build_settings_generated.h"

namespace lumora::app {

namespace {
struct VersionState {
  bool initialized = false;
  std::string version;
  std::string buildNumber;
};
VersionState& state() {
  static VersionState s;
  return s;
}
}  // namespace

runtime::Task<void> AppVersionInfo::initialize() {
  if (!state().initialized) initializeFrom(compiledPackageInfo());
  co_return;
}

void AppVersionInfo::initializeFrom(const PackageInfo& info) {
  auto& s = state();
  if (s.initialized) return;
  // Only blank fields fall back; a value with blanks around it is stored as given, untrimmed.
  s.version = trim(info.version).empty() ? "0.0.0" : info.version;
  s.buildNumber = trim(info.buildNumber).empty() ? "0" : info.buildNumber;
  s.initialized = true;
}

bool AppVersionInfo::initialized() { return state().initialized; }
const std::string& AppVersionInfo::version() { return state().version; }
const std::string& AppVersionInfo::buildNumber() { return state().buildNumber; }

std::string AppVersionInfo::versionLabel() {
  const auto& s = state();
  return labelOf(s.version, s.buildNumber);
}

std::string AppVersionInfo::labelOf(const std::string& version, const std::string& buildNumber) {
  // The empty case covers a label asked for before the state is filled.
  return buildNumber == "0" || buildNumber.empty() ? version : version + "-" + buildNumber;
}

AppVersionInfo::PackageInfo AppVersionInfo::compiledPackageInfo() {
  return {std::string(generated::kAppVersion), std::string(generated::kAppBuildNumber)};
}

void AppVersionInfo::resetForTesting() { state() = {}; }

}  // namespace lumora::app
