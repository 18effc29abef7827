#pragma once

#include <string>
#include <string_view>

namespace lumora::tools {

// The Android SDK set-up: command-line tools, environment, SDK packages and a default
// emulator, as one bash script.
struct DeveloperMobileSetupScripts {
  // The one archive the script downloads itself, pinned by its published SHA-256.
  static constexpr std::string_view kCommandLineToolsArchiveUrl =
      "https://dl.google.com/android/repository/commandlinetools-linux-11076708_latest.zip";
  static constexpr std::string_view kCommandLineToolsArchiveSha256 =
      "2d2d50857e4eb553af5a6dc3ad507a17adf43d115264b1afc116f95c92e5e258";

  // errexit, nounset and pipefail set; ends with a line break.
  static std::string androidSdkBootstrapScript();
  // The package arguments of `sdkmanager --install` before the system image, one per line,
  // each in double quotes and followed by a line-continuation backslash.
  static std::string androidSdkPackagesScript();
};

}  // namespace lumora::tools
