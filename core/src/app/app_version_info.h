#pragma once

#include <string>

#include "runtime/task.h"

namespace lumora::app {

// Version and build number of the running program, as fixed by the build.
class AppVersionInfo {
 public:
  struct PackageInfo {
    std::string version;
    std::string buildNumber;
  };

  // Runs once per process; later calls return at once.
  static runtime::Task<void> initialize();
  // Same, from given package information (tests, and the first call of initialize).
  static void initializeFrom(const PackageInfo& info);
  static bool initialized();

  static const std::string& version();
  static const std::string& buildNumber();
  // "1.4.2" when the build number is "0", else "1.4.2-17".
  static std::string versionLabel();
  // The same form for any version and build number (a published one).
  static std::string labelOf(const std::string& version, const std::string& buildNumber);

  static PackageInfo compiledPackageInfo();
  // Only for tests.
  static void resetForTesting();
};

}  // namespace lumora::app
