#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::app {

// Languages the homepage is published in.
enum class PlatformHomepageLanguage { de, en };

std::string_view pathSegment(PlatformHomepageLanguage language);
// German for a locale whose canonical language is German, English for everything else.
PlatformHomepageLanguage homepageLanguageFromLocale(std::string_view locale);

// Homepage links; every call reads HOMEPAGE_BASE_URL and throws SettingStateError when unset.
std::string platformHomepageBaseUrl();
std::string platformLocalClientVersionManifestUri();
std::string platformCvCliVersionManifestUri();
std::string platformVscodePluginVersionManifestUri();
std::string platformSupportUrl(std::string_view locale);
std::string platformDocsUrl(std::string_view locale);
std::string platformSetupAppUrl(std::string_view locale);

// Pages of the customer web application (CUSTOMER_FRONTEND_URL).
struct PlatformFrontendUrl {
  static std::string baseUrl();
  static std::string baseUri();
  static std::string projectsCreateUri();
  static std::string settingsUri();
  static std::string wikiUri();
  static std::string projectEditUri(std::string_view projectId);
};

// The backend base URL: the compiled one, or in workspace mode the one the platform wrote
// into the launch context unless it names a host of the former domain.
struct WorkspaceBackendUrl {
  // "localhost" becomes "127.0.0.1" (port and path kept); anything else is only trimmed.
  static std::string normalizeBackendBaseUrl(std::string_view url);
  // normalizeBackendBaseUrl of the compiled URL.
  static std::string normalizedCompiledUrl();
  static std::string resolve(std::string_view compiledUrl, const std::optional<std::string>& contextBackendUrl,
                             bool workspaceMode);
};

// GitLab host mapping: the former GitLab host becomes the current one.
std::string canonicalGitlabHostOf(std::string_view host);
std::string canonicalizeGitlabWebOrigin(std::string_view url);

// Host of a URL, trimmed; empty when the text does not parse as an absolute URI.
std::string uriHost(std::string_view url);
// The URL with its host replaced (scheme, user info, port, path, query and fragment kept);
// nullopt when the text does not parse.
std::optional<std::string> replaceUriHost(std::string_view url, std::string_view newHost);

}  // namespace lumora::app
