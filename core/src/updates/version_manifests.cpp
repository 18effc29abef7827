/*
 * Turns the published JSON manifests into plain structs and supplies the comparisons the version
 * checks share. fetchManifest delivers a JSON object, a fromJson function picks out and normalises
 * its fields, and compareSemver or parseDecimalInteger then weighs them against the installed
 * version. Missing text becomes empty and an unreadable number becomes 0, whereas a text field of
 * the wrong type throws and ends the reading of the whole manifest.
 */
#include "updates/version_manifests.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

#include "app/app_version_info.h"
#include "app/build_settings.h"

namespace lumora::updates {

using runtime::Json;

namespace {

// The GLib function changes ASCII letters only and ignores the locale, so keys such as "linux"
// compare the same under every user setting.
std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// "string or null": trimmed, empty when absent; any other type breaks the manifest.
std::string trimmedString(const Json& object, std::string_view key) {
  auto value = runtime::optionalString(object, key);
  return value ? app::trim(*value) : std::string();
}

// The second spelling counts only when the first is missing or null.
std::string trimmedStringEither(const Json& object, std::string_view first, std::string_view second) {
  // A first spelling that holds an empty string still counts as present, so the second is not
  // consulted then.
  auto it = object.find(first);
  if (it != object.end() && !it->is_null()) return trimmedString(object, first);
  return trimmedString(object, second);
}

// The pointer refers into `object` and is valid only as long as that object lives unchanged.
const Json* fieldEither(const Json& object, std::string_view first, std::string_view second) {
  auto it = object.find(first);
  if (it != object.end() && !it->is_null()) return &*it;
  it = object.find(second);
  return it != object.end() ? &*it : nullptr;
}

// An integer, or a string holding one; anything else counts as 0.
std::int64_t integerOrZero(const Json* value) {
  if (value == nullptr) return 0;
  // Unsigned values are tested before the general integer case: one above the signed 64-bit
  // maximum becomes 0 here instead of wrapping to a negative number.
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(number)
               : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // A string goes through the same strict parser as version pieces, so " 42 " gives 42 and "42 MB"
  // gives 0.
  if (value->is_string()) return parseDecimalInteger(value->get_ref<const std::string&>()).value_or(0);
  return 0;
}

const Json* field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

}  // namespace

std::string_view toString(AppUpdateInstallerType type) {
  switch (type) {
    case AppUpdateInstallerType::dmg:
      return "dmg";
    case AppUpdateInstallerType::exe:
      return "exe";
    case AppUpdateInstallerType::deb:
      return "deb";
    case AppUpdateInstallerType::unknown:
      break;
  }
  return "unknown";
}

AppUpdateInstallerType installerTypeFromText(std::string_view text) {
  const auto key = lowerCase(app::trim(text));
  // Compares against the texts of toString, so both directions share one spelling: " DEB " is
  // trimmed and lowered to "deb" and matches. The text "unknown" needs no entry, since it ends in
  // the same fallback.
  for (auto type : {AppUpdateInstallerType::dmg, AppUpdateInstallerType::exe, AppUpdateInstallerType::deb}) {
    if (key == toString(type)) return type;
  }
  return AppUpdateInstallerType::unknown;
}

RemoteAppUpdateAsset RemoteAppUpdateAsset::fromJson(const Json& object) {
  RemoteAppUpdateAsset asset;
  asset.platform = lowerCase(trimmedString(object, "platform"));
  asset.arch = lowerCase(trimmedString(object, "arch"));
  asset.installerType = installerTypeFromText(trimmedStringEither(object, "installer_type", "installerType"));
  asset.fileName = trimmedStringEither(object, "file_name", "fileName");
  asset.url = trimmedString(object, "url");
  asset.sha256 = lowerCase(trimmedString(object, "sha256"));
  // Accepts 1024 as well as "1024". A missing or unreadable size becomes 0, which usable() then
  // rejects.
  asset.sizeBytes = integerOrZero(fieldEither(object, "size_bytes", "sizeBytes"));
  // Published for people; checked like the rest, not kept.
  runtime::optionalString(object, "label");
  return asset;
}

// fromJson fills gaps with empty texts, `unknown` or 0 instead of failing; this is where such an
// incomplete asset is recognised.
bool RemoteAppUpdateAsset::usable() const {
  return !platform.empty() && !arch.empty() && !fileName.empty() && !url.empty() && !sha256.empty() &&
         installerType != AppUpdateInstallerType::unknown && sizeBytes >= 1;
}

// Writes the camel-case names, which fromJson accepts as second spellings, so an asset written
// here can be read back.
Json RemoteAppUpdateAsset::toJson() const {
  Json out;
  out["platform"] = platform;
  out["arch"] = arch;
  out["installerType"] = std::string(toString(installerType));
  out["fileName"] = fileName;
  out["url"] = url;
  out["sha256"] = sha256;
  out["sizeBytes"] = sizeBytes;
  return out;
}

RemoteAppVersionInfo RemoteAppVersionInfo::fromJson(const Json& object) {
  RemoteAppVersionInfo info;
  info.version = trimmedString(object, "version");
  info.build = integerOrZero(field(object, "build"));
  info.label = trimmedString(object, "version_label");
  // Written as the running program writes its own version, so the two compare by eye.
  if (info.label.empty()) info.label = app::AppVersionInfo::labelOf(info.version, std::to_string(info.build));
  const Json* assets = field(object, "assets");
  if (assets != nullptr && assets->is_array()) {
    for (const auto& entry : *assets) {
      // An entry that is not an object, or an asset that is not usable, is skipped and the others
      // still count. A text field of the wrong type inside an entry is different: its exception
      // leaves this loop and the whole manifest is lost.
      if (!entry.is_object()) continue;
      auto asset = RemoteAppUpdateAsset::fromJson(entry);
      if (asset.usable()) info.assets.push_back(std::move(asset));
    }
  }
  return info;
}

RemoteCvCliVersionInfo RemoteCvCliVersionInfo::fromJson(const Json& object) {
  RemoteCvCliVersionInfo info;
  info.version = trimmedString(object, "version");
  // Kept as raw JSON because the build may be published as a number or a string; label() settles
  // the text form.
  if (const Json* build = field(object, "build")) info.build = *build;
  info.versionLabel = trimmedString(object, "version_label");
  runtime::optionalString(object, "updated_at");
  return info;
}

std::string RemoteCvCliVersionInfo::label() const {
  if (!versionLabel.empty()) return versionLabel;
  std::string buildText;
  if (build && !build->is_null()) {
    // A string is used without its JSON quotes and any other value as its JSON text, so 7 and "7"
    // both become 7. With version "1.4.0" the label is "1.4.0-7"; with build 0 or "0" it is just
    // "1.4.0".
    buildText = app::trim(build->is_string() ? build->get_ref<const std::string&>() : build->dump());
  }
  if (!version.empty() && !buildText.empty() && buildText != "0") return version + "-" + buildText;
  return version;
}

RemoteVscodePluginVersionInfo RemoteVscodePluginVersionInfo::fromJson(const Json& object) {
  RemoteVscodePluginVersionInfo info;
  info.version = trimmedString(object, "version");
  // The extension installer reads these from the same manifest; here they are only checked.
  runtime::optionalString(object, "updated_at");
  runtime::optionalString(object, "download_url");
  return info;
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  auto trimmed = app::trim(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits.front() == '+') {
    // std::from_chars takes a leading minus but no plus, so the plus is removed first. The digit
    // test after it keeps "+-5" from passing as -5.
    digits.remove_prefix(1);
    if (digits.empty() || !g_ascii_isdigit(digits.front())) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // The whole text must be used up, so "12a" is refused, as are an empty text and a number that
  // does not fit 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int compareSemver(std::string_view a, std::string_view b) {
  // Always yields at least one number, since an empty text is one piece that reads as 0.
  auto pieces = [](std::string_view text) {
    std::vector<std::int64_t> numbers;
    for (;;) {
      auto dot = text.find('.');
      numbers.push_back(parseDecimalInteger(text.substr(0, dot)).value_or(0));
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    return numbers;
  };
  auto left = pieces(a);
  auto right = pieces(b);
  // "1.2" is padded to 1.2.0 and so equals "1.2.0". Pieces compare as numbers, which puts "1.10"
  // after "1.9".
  const auto length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  for (std::size_t i = 0; i < length; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

// Decided when the program is compiled, so it names the architecture of this build and not that of
// the processor it happens to run on.
std::optional<std::string> currentArchitectureKey() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x64";
#else
  return std::nullopt;
#endif
}

runtime::Task<std::optional<Json>> fetchManifest(std::shared_ptr<runtime::HttpClient> httpClient, std::string url,
                                                 std::chrono::milliseconds timeout) {
  auto request = runtime::HttpRequest::get(std::move(url)).withTimeout(timeout);
  auto response = co_await httpClient->send(std::move(request));
  if (response.status != 200) co_return std::nullopt;
  auto json = runtime::tryParse(response.body);
  // Thrown so that the calling check logs a broken body, while another status or a non-object
  // value ends quietly.
  if (!json) throw std::runtime_error("The version manifest is not valid JSON.");
  if (!json->is_object()) co_return std::nullopt;
  co_return std::move(*json);
}

}  // namespace lumora::updates
