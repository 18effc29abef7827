#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.h"

namespace lumora::tools {

// Groups of the developer setup screen; persisted by name, so the order and names stay.
enum class DeveloperToolCategory {
  system,
  remoteDevelopment,
  asdfPlugin,
  versionManager,
  mobile,
  aiApp,
  aiTerminal,
  ide,
};

std::string_view toString(DeveloperToolCategory category);
// Unknown names give nothing; callers pick their own fallback.
std::optional<DeveloperToolCategory> developerToolCategoryFromString(std::string_view name);

// Metadata keys other parts of the program read.
inline constexpr const char* kMetadataPluginName = "pluginName";
inline constexpr const char* kMetadataManager = "manager";
inline constexpr const char* kMetadataCvUpdate = "cv_update";
inline constexpr const char* kMetadataCvLocalVersion = "cv_local_version";
inline constexpr const char* kMetadataCvRemoteVersion = "cv_remote_version";
inline constexpr const char* kMetadataExtensionUpdate = "extension_update";
inline constexpr const char* kMetadataExtensionLocalVersion = "extension_local_version";
inline constexpr const char* kMetadataExtensionRemoteVersion = "extension_remote_version";
inline constexpr const char* kMetadataExtensionEditors = "extension_editors";

// What one inspection found out about one tool. A value: a changed status is a new record.
struct DeveloperToolStatus {
  std::string name;
  // The tool key ("git", "asdf-plugin-nodejs", "corvane-platform-extension").
  std::string executable;
  DeveloperToolCategory category = DeveloperToolCategory::system;
  std::string installLabel;
  bool installed = false;
  std::string versionLabel;
  std::string installHint;
  bool required = false;
  bool installEnabled = true;
  std::optional<std::string> executablePath;
  std::optional<std::string> infoText;
  bool needsAttention = false;
  std::map<std::string, std::string> metadata;

  // A newer cv CLI or editor extension is published. Such a tool reads as not installed,
  // so "missing" means neither installed nor this.
  bool hasUpdateAvailable() const;

  bool operator==(const DeveloperToolStatus&) const = default;
};

// The stored form, keys in a fixed order; optional fields and an empty map are left out.
runtime::Json toJson(const DeveloperToolStatus& status);

// Reads the stored form of one status (an object). Text fields must be absent, null or text
// and flags absent, null or booleans; anything else throws runtime::JsonReadError, which
// spoils the whole document being read. Unknown categories read as `system`.
DeveloperToolStatus developerToolStatusFromJson(const runtime::Json& object);

}  // namespace lumora::tools
