/*
 * Looks up settings fixed at build time, with a process-wide override map that is consulted before
 * the compiled table. Values pass through readCompileTimeEnv, then the require and optional
 * functions trim them and treat the "not-configured" sentinel like a missing value, by an
 * exception or by nullopt. The backend URL and the host lists come from their own generated
 * constants, and of these only the backend URL can be overridden.
 */
#include "app/build_settings.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "app/build_settings_generated.h"

namespace lumora::app {

namespace {

// std::less<> lets find take a string_view without building a std::string first.
std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}

std::vector<std::string> lowerCaseList(const std::string_view* begin, const std::string_view* end) {
  std::vector<std::string> out;
  for (auto it = begin; it != end; ++it) {
    std::string host = trim(*it);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    // Blank entries are dropped, so an empty host never matches these lists.
    if (!host.empty()) out.push_back(host);
  }
  return out;
}

}  // namespace

std::string readCompileTimeEnv(std::string_view key) {
  std::string value;
  if (auto it = overrides().find(key); it != overrides().end()) {
    value = it->second;
  } else {
    // The loop runs to the end, so the last entry wins if a key occurs twice.
    for (const auto& setting : generated::kCompiledSettings) {
      if (setting.key == key) value = std::string(setting.value);
    }
  }
  return trim(value).empty() ? std::string() : value;
}

std::string requireEnvString(std::string_view key) {
  std::string value = trim(readCompileTimeEnv(key));
  if (value.empty() || value == kNotConfigured) {
    throw SettingStateError("Required env " + std::string(key) + " is not configured.");
  }
  return value;
}

std::string requireEnvUrl(std::string_view key) {
  std::string value = requireEnvString(key);
  // One slash only: "x//" becomes "x/".
  if (value.ends_with('/')) value.pop_back();
  return value;
}

long long requireEnvInt(std::string_view key) {
  std::string value = requireEnvString(key);
  long long result = 0;
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  if (*begin == '+') ++begin;  // a leading plus is still a decimal integer
  auto [ptr, ec] = std::from_chars(begin, end, result);
  // A number must use up the whole text: "12px" leaves ptr before end, a lone "+" leaves no
  // digits, and a value beyond long long sets ec.
  if (ec != std::errc() || ptr != end || begin == end) {
    throw SettingStateError("Required env " + std::string(key) + " must be an integer.");
  }
  return result;
}

std::optional<std::string> optionalEnvString(std::string_view key) {
  std::string value = trim(readCompileTimeEnv(key));
  if (value.empty() || value == kNotConfigured) return std::nullopt;
  return value;
}

std::string compiledBackendUrl() {
  if (auto it = overrides().find(std::string_view("BACKEND_API_BASE_URL")); it != overrides().end()) {
    return it->second;
  }
  return std::string(generated::kCompiledBackendUrl);
}

const std::vector<std::string>& legacyBackendHosts() {
  static const auto hosts =
      lowerCaseList(std::begin(generated::kLegacyBackendHosts), std::end(generated::kLegacyBackendHosts));
  return hosts;
}

const std::vector<std::string>& legacyGitlabHosts() {
  static const auto hosts =
      lowerCaseList(std::begin(generated::kLegacyGitlabHosts), std::end(generated::kLegacyGitlabHosts));
  return hosts;
}

const std::string& canonicalGitlabHost() {
  static const std::string host = trim(generated::kCanonicalGitlabHost);
  return host;
}

ScopedSettingOverride::ScopedSettingOverride(std::string key, std::string value) : key_(std::move(key)) {
  auto& map = overrides();
  // The earlier override is kept so that nested overrides of one key restore correctly when
  // destroyed in reverse order.
  if (auto it = map.find(key_); it != map.end()) previous_ = it->second;
  map[key_] = std::move(value);
}

ScopedSettingOverride::~ScopedSettingOverride() {
  auto& map = overrides();
  if (previous_) {
    map[key_] = *previous_;
  } else {
    map.erase(key_);
  }
}

}  // namespace lumora::app
