#pragma once

#include "runtime/text.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::app {

// The sentinel that marks a build-time setting as having no value.
inline constexpr std::string_view kNotConfigured = "not-configured";

// A required build-time setting that is missing or malformed, raised when it is used.
class SettingStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The support team's address for reports of failed installs (SUPPORT_EMAIL).
inline constexpr std::string_view kSupportEmailSetting = "SUPPORT_EMAIL";

// The compiled value of a known key; empty for unknown keys and for blank values.
std::string readCompileTimeEnv(std::string_view key);

// Trimmed value; throws SettingStateError "Required env KEY is not configured." when empty
// or "not-configured".
std::string requireEnvString(std::string_view key);
// requireEnvString without one trailing "/".
std::string requireEnvUrl(std::string_view key);
// requireEnvString as a decimal integer.
long long requireEnvInt(std::string_view key);
// Trimmed value, absent when empty or "not-configured".
std::optional<std::string> optionalEnvString(std::string_view key);

// The compiled backend API base URL, as built (not normalised).
std::string compiledBackendUrl();

// Host names of the platform's former domain, in lower case.
const std::vector<std::string>& legacyBackendHosts();
const std::vector<std::string>& legacyGitlabHosts();
const std::string& canonicalGitlabHost();

// Test hook: replaces the compiled values of keys for the life of the object.
class ScopedSettingOverride {
 public:
  ScopedSettingOverride(std::string key, std::string value);
  ScopedSettingOverride(const ScopedSettingOverride&) = delete;
  ScopedSettingOverride& operator=(const ScopedSettingOverride&) = delete;
  ~ScopedSettingOverride();

 private:
  std::string key_;
  std::optional<std::string> previous_;
};

// Trims ASCII white space at both ends.
using runtime::trim;

}  // namespace lumora::app
