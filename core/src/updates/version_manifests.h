#pragma once

#include <gio/gio.h>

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

namespace lumora::updates {

// The homepage answers within this time or the check gives up.
inline constexpr std::chrono::milliseconds kManifestTimeout{8000};

// Kinds of published packages; only `deb` can be installed here.
enum class AppUpdateInstallerType { dmg, exe, deb, unknown };

std::string_view toString(AppUpdateInstallerType type);
// Trimmed and matched without regard to case; anything else is `unknown`.
AppUpdateInstallerType installerTypeFromText(std::string_view text);

// One downloadable package of the application manifest.
struct RemoteAppUpdateAsset {
  std::string platform;  // lower case
  std::string arch;      // lower case
  AppUpdateInstallerType installerType = AppUpdateInstallerType::unknown;
  std::string fileName;
  std::string url;
  std::string sha256;  // lower-case hex
  std::int64_t sizeBytes = 0;

  // Throws runtime::JsonReadError when a text field holds something other than a string.
  static RemoteAppUpdateAsset fromJson(const runtime::Json& object);
  // Everything needed to fetch, verify and install it is there.
  bool usable() const;
  runtime::Json toJson() const;

  bool operator==(const RemoteAppUpdateAsset&) const = default;
};

// The application manifest ("local-client-version.json").
struct RemoteAppVersionInfo {
  std::string version;
  std::int64_t build = 0;
  std::string label;
  std::vector<RemoteAppUpdateAsset> assets;  // usable ones only, in manifest order

  static RemoteAppVersionInfo fromJson(const runtime::Json& object);
};

// The cv CLI manifest ("cv-cli-version.json").
struct RemoteCvCliVersionInfo {
  std::string version;
  std::optional<runtime::Json> build;  // as published, any JSON value
  std::string versionLabel;

  static RemoteCvCliVersionInfo fromJson(const runtime::Json& object);
  // The published label, or version and build joined by "-" (a build of "0" is left off).
  std::string label() const;
};

// The editor-extension manifest ("vscode-plugin-version.json").
struct RemoteVscodePluginVersionInfo {
  std::string version;

  static RemoteVscodePluginVersionInfo fromJson(const runtime::Json& object);
};

// Dotted numbers compared piece by piece (-1, 0 or 1); a piece that is not a decimal
// integer counts as 0 and the shorter list is padded with zeros.
int compareSemver(std::string_view a, std::string_view b);

// A decimal integer with an optional sign, surrounded by optional white space.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// The manifest's architecture key for this build ("x64", "arm64"); none for others.
std::optional<std::string> currentArchitectureKey();

// GETs a manifest. The JSON object on status 200; nothing for any other status or for a
// JSON value that is not an object. Time-outs, network errors and a body that is not JSON
// at all throw.
runtime::Task<std::optional<runtime::Json>> fetchManifest(std::shared_ptr<runtime::HttpClient> httpClient,
                                                          std::string url, std::chrono::milliseconds timeout);

}  // namespace lumora::updates
