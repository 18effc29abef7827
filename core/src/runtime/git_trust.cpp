/*
 * Works out and applies the environment changes that let a per-URL CA entry for git take effect
 * beside the user's own CA bundle. The first function only reads, through the callback it is
 * given, and returns a map in which an empty optional means the variable is to be unset. The
 * second feeds it the process environment and writes the result back.
 */
#include "runtime/git_trust.h"

#include <glib.h>

#include <charconv>

#include "runtime/app_logger.h"
#include "runtime/text.h"

namespace lumora::runtime {

namespace {

// git refuses counts it cannot parse; anything beyond this is not a configuration we read.
constexpr std::size_t kMaxConfigEntries = 10000;

std::optional<std::size_t> parseCount(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::size_t{0};
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, error] = std::from_chars(text->data(), end, value);
  // from_chars stops at the first character that is no digit, so ptr must have reached the end:
  // "3x" is refused.
  if (error != std::errc{} || ptr != end || value > kMaxConfigEntries) return std::nullopt;
  return value;
}

// "http.<url>.sslCAInfo", section and variable names in any letter case.
bool isPerUrlCaInfo(const std::string& key) {
  static constexpr std::string_view kPrefix = "http.";
  static constexpr std::string_view kSuffix = ".sslcainfo";
  // In "http.sslCAInfo" one dot would satisfy both prefix and suffix. The length test rejects that
  // general key by demanding something in between.
  if (key.size() <= kPrefix.size() + kSuffix.size()) return false;
  const std::string lower = toLowerAscii(key);
  return lower.starts_with(kPrefix) && lower.ends_with(kSuffix);
}

}  // namespace

EnvironmentChanges gitTrustEnvironmentChanges(const std::function<std::optional<std::string>(const std::string&)>& read) {
  const auto userBundle = read("GIT_SSL_CAINFO");
  if (!userBundle || userBundle->empty()) return {};
  const auto count = parseCount(read("GIT_CONFIG_COUNT"));
  if (!count) return {};
  bool perUrl = false;
  for (std::size_t i = 0; i < *count && !perUrl; ++i) {
    const auto key = read("GIT_CONFIG_KEY_" + std::to_string(i));
    perUrl = key && isPerUrlCaInfo(*key);
  }
  if (!perUrl) return {};
  // Entries count from 0, so the old count is the next free index: a count of 2 adds KEY_2 and
  // VALUE_2 and becomes 3.
  const std::string index = std::to_string(*count);
  return {{"GIT_SSL_CAINFO", std::nullopt},
          {"GIT_CONFIG_KEY_" + index, "http.sslCAInfo"},
          {"GIT_CONFIG_VALUE_" + index, *userBundle},
          {"GIT_CONFIG_COUNT", std::to_string(*count + 1)}};
}

void applyGitTrustEnvironment() {
  const auto changes = gitTrustEnvironmentChanges([](const std::string& name) -> std::optional<std::string> {
    // The value is copied at once, and all reads end before the first write, because setting a
    // variable can invalidate this pointer.
    const char* value = g_getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  if (changes.empty()) return;
  for (const auto& [name, value] : changes) {
    if (value) {
      g_setenv(name.c_str(), value->c_str(), TRUE);
    } else {
      g_unsetenv(name.c_str());
    }
  }
  AppLogger::info("[git] GIT_SSL_CAINFO moved to http.sslCAInfo so per-server CAs apply");
}

}  // namespace lumora::runtime
