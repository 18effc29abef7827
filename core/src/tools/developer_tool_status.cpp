/*
 * Converts the record of one inspected tool to JSON and back, and derives from its metadata
 * whether an update is waiting. One table serves both directions of the category names, so they
 * cannot drift apart. Reading is strict for text and flags, where a wrong type throws, but lenient
 * for categories and metadata, which fall back or are converted.
 */
#include "tools/developer_tool_status.h"

#include <array>
#include <utility>

namespace lumora::tools {

namespace {

// The size is written out and must grow with the enum. If it were larger than the list, the spare
// entries would be `system` with an empty name, and an empty category name would then be found as
// `system`.
constexpr std::array<std::pair<DeveloperToolCategory, std::string_view>, 8> kCategoryNames{{
    {DeveloperToolCategory::system, "system"},
    {DeveloperToolCategory::remoteDevelopment, "remoteDevelopment"},
    {DeveloperToolCategory::asdfPlugin, "asdfPlugin"},
    {DeveloperToolCategory::versionManager, "versionManager"},
    {DeveloperToolCategory::mobile, "mobile"},
    {DeveloperToolCategory::aiApp, "aiApp"},
    {DeveloperToolCategory::aiTerminal, "aiTerminal"},
    {DeveloperToolCategory::ide, "ide"},
}};

std::string textOrEmpty(const runtime::Json& object, std::string_view key) {
  return runtime::optionalString(object, key).value_or(std::string());
}

// Null counts as absent and gives the fallback. Nothing is converted: the text "true" or the
// number 1 throws, with the key in the message.
bool flag(const runtime::Json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw runtime::JsonReadError(std::string(key) + " is not a boolean");
  return it->get<bool>();
}

// Metadata values are text; whatever else a writer put there is kept in its JSON text form.
std::string metadataText(const runtime::Json& value) {
  // Text is returned directly because dump would add quotes around it. A JSON true becomes "true",
  // so metadataFlag accepts it just like the text.
  if (value.is_string()) return value.get<std::string>();
  // Indent -1 keeps the text on one line, and the replace handler substitutes invalid UTF-8 where
  // the default would throw.
  return value.dump(-1, ' ', false, runtime::Json::error_handler_t::replace);
}

// Only the exact text "true" counts; "True", "1" and a missing key all give false.
bool metadataFlag(const std::map<std::string, std::string>& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->second == "true";
}

}  // namespace

std::string_view toString(DeveloperToolCategory category) {
  for (const auto& [value, name] : kCategoryNames) {
    if (value == category) return name;
  }
  return "system";
}

std::optional<DeveloperToolCategory> developerToolCategoryFromString(std::string_view name) {
  for (const auto& [value, text] : kCategoryNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool DeveloperToolStatus::hasUpdateAvailable() const {
  return metadataFlag(metadata, kMetadataCvUpdate) || metadataFlag(metadata, kMetadataExtensionUpdate);
}

runtime::Json toJson(const DeveloperToolStatus& status) {
  runtime::Json out = runtime::Json::object();
  out["name"] = status.name;
  out["executable"] = status.executable;
  out["category"] = std::string(toString(status.category));
  out["installLabel"] = status.installLabel;
  out["installed"] = status.installed;
  out["versionLabel"] = status.versionLabel;
  out["installHint"] = status.installHint;
  out["required"] = status.required;
  out["installEnabled"] = status.installEnabled;
  // An unset optional is left out, not written as null; it reads back as unset.
  if (status.executablePath) out["executablePath"] = *status.executablePath;
  if (status.infoText) out["infoText"] = *status.infoText;
  out["needsAttention"] = status.needsAttention;
  if (!status.metadata.empty()) {
    runtime::Json metadata = runtime::Json::object();
    for (const auto& [key, value] : status.metadata) metadata[key] = value;
    out["metadata"] = std::move(metadata);
  }
  return out;
}

DeveloperToolStatus developerToolStatusFromJson(const runtime::Json& object) {
  if (!object.is_object()) throw runtime::JsonReadError("tool status is not an object");
  DeveloperToolStatus status;
  status.name = textOrEmpty(object, "name");
  status.executable = textOrEmpty(object, "executable");
  auto category = runtime::optionalString(object, "category");
  // A missing and an unknown name both end as `system`, so a record with an unfamiliar category is
  // still read.
  status.category = category ? developerToolCategoryFromString(*category).value_or(DeveloperToolCategory::system)
                             : DeveloperToolCategory::system;
  status.installLabel = textOrEmpty(object, "installLabel");
  status.installed = flag(object, "installed", false);
  status.versionLabel = textOrEmpty(object, "versionLabel");
  status.installHint = textOrEmpty(object, "installHint");
  status.required = flag(object, "required", false);
  // The one flag that is true when absent, matching the default in the struct.
  status.installEnabled = flag(object, "installEnabled", true);
  status.executablePath = runtime::optionalString(object, "executablePath");
  status.infoText = runtime::optionalString(object, "infoText");
  status.needsAttention = flag(object, "needsAttention", false);
  auto metadata = object.find("metadata");
  // Metadata of another type, null included, is skipped without an error and leaves the map empty.
  if (metadata != object.end() && metadata->is_object()) {
    for (const auto& [key, value] : metadata->items()) status.metadata[key] = metadataText(value);
  }
  return status;
}

}  // namespace lumora::tools
