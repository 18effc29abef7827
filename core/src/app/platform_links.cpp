/*
 * Builds the web addresses of the homepage and the customer frontend from build settings, and
 * rewrites hosts in URLs that come from elsewhere. Pages are appended to a base read anew on each
 * call, so a missing setting throws SettingStateError at the point of use. Host rewriting parses
 * the URL, compares the host with a lower-case list or with "localhost", and rebuilds it through
 * replaceUriHost. Text that does not parse is handed back trimmed by the normalising functions
 * instead of raising an error.
 */
#include "app/platform_links.h"

#include <glib.h>

#include <algorithm>

#include "app/build_settings.h"
#include "app/locale.h"
#include "runtime/glib_ptr.h"

namespace lumora::app {

namespace {

// Percent-encoding is kept as written so that a round trip changes only the host.
constexpr GUriFlags kUriFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD);

// A string_view need not end in a null byte, which g_uri_parse requires, hence the copy. Invalid
// text gives a null pointer, which callers must check.
runtime::GUriPtr parseUri(std::string_view text) {
  std::string copy(text);
  return runtime::GUriPtr(g_uri_parse(copy.c_str(), kUriFlags, nullptr));
}

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string stripTrailingSlashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// For locale "de-AT" and page "support" the path is "/de/support/".
std::string localizedHomepagePage(std::string_view locale, std::string_view page) {
  return platformHomepageBaseUrl() + "/" + std::string(pathSegment(homepageLanguageFromLocale(locale))) + "/" +
         std::string(page) + "/";
}

}  // namespace

std::string_view pathSegment(PlatformHomepageLanguage language) {
  return language == PlatformHomepageLanguage::de ? "de" : "en";
}

PlatformHomepageLanguage homepageLanguageFromLocale(std::string_view locale) {
  // Every language but German gets the English pages, even "fr", which the interface itself
  // supports.
  return canonicalLanguageCode(locale) == "de" ? PlatformHomepageLanguage::de : PlatformHomepageLanguage::en;
}

// requireEnvUrl drops a trailing slash, so the paths appended below can start with one without
// doubling it.
std::string platformHomepageBaseUrl() { return requireEnvUrl("HOMEPAGE_BASE_URL"); }
std::string platformLocalClientVersionManifestUri() { return platformHomepageBaseUrl() + "/local-client-version.json"; }
std::string platformCvCliVersionManifestUri() { return platformHomepageBaseUrl() + "/cv-cli-version.json"; }
std::string platformVscodePluginVersionManifestUri() {
  return platformHomepageBaseUrl() + "/vscode-plugin-version.json";
}
std::string platformSupportUrl(std::string_view locale) { return localizedHomepagePage(locale, "support"); }
std::string platformDocsUrl(std::string_view locale) { return localizedHomepagePage(locale, "docs"); }
std::string platformSetupAppUrl(std::string_view locale) { return localizedHomepagePage(locale, "downloads"); }

std::string PlatformFrontendUrl::baseUrl() { return requireEnvUrl("CUSTOMER_FRONTEND_URL"); }
std::string PlatformFrontendUrl::baseUri() { return baseUrl() + "/"; }
std::string PlatformFrontendUrl::projectsCreateUri() { return baseUrl() + "/projects/new/wizard"; }
std::string PlatformFrontendUrl::settingsUri() { return baseUrl() + "/settings"; }
std::string PlatformFrontendUrl::wikiUri() { return baseUrl() + "/wiki"; }
std::string PlatformFrontendUrl::projectEditUri(std::string_view projectId) {
  return baseUrl() + "/projects/" + trim(projectId) + "/edit";
}

// Returns an empty string both for text that does not parse and for a URI without a host.
std::string uriHost(std::string_view url) {
  auto uri = parseUri(trim(url));
  if (!uri) return {};
  // The pointer belongs to the parsed URI, so the host is copied before that is freed.
  const char* host = g_uri_get_host(uri.get());
  return host != nullptr ? trim(host) : std::string();
}

std::optional<std::string> replaceUriHost(std::string_view url, std::string_view newHost) {
  auto uri = parseUri(url);
  if (!uri) return std::nullopt;
  std::string host(newHost);
  // The parts are passed on as parsed, with the flags used for parsing, so user, port, path and
  // query survive: "localhost:8080" keeps its 8080, and an absent port stays absent.
  runtime::GUriPtr rebuilt(g_uri_build_with_user(
      kUriFlags, g_uri_get_scheme(uri.get()), g_uri_get_user(uri.get()), g_uri_get_password(uri.get()),
      g_uri_get_auth_params(uri.get()), host.c_str(), g_uri_get_port(uri.get()), g_uri_get_path(uri.get()),
      g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())));
  runtime::GCharPtr text(g_uri_to_string(rebuilt.get()));
  return std::string(text.get());
}

std::string WorkspaceBackendUrl::normalizeBackendBaseUrl(std::string_view url) {
  std::string trimmed = trim(url);
  auto uri = parseUri(trimmed);
  if (!uri) return trimmed;
  const char* host = g_uri_get_host(uri.get());
  // Host names compare without regard to case.
  if (host == nullptr || toLower(host) != "localhost") return trimmed;
  return replaceUriHost(trimmed, "127.0.0.1").value_or(trimmed);
}

std::string WorkspaceBackendUrl::normalizedCompiledUrl() { return normalizeBackendBaseUrl(compiledBackendUrl()); }

std::string WorkspaceBackendUrl::resolve(std::string_view compiledUrl, const std::optional<std::string>& contextBackendUrl,
                                         bool workspaceMode) {
  std::string base = normalizeBackendBaseUrl(compiledUrl);
  if (!workspaceMode) return base;
  std::string candidate = trim(contextBackendUrl.value_or(""));
  if (candidate.empty()) return base;
  // Lower case is needed to match the legacy list. A candidate that does not parse has an empty
  // host, which that list cannot contain, so it is returned as trimmed text.
  std::string host = toLower(uriHost(candidate));
  const auto& legacy = legacyBackendHosts();
  if (std::find(legacy.begin(), legacy.end(), host) != legacy.end()) return base;
  return normalizeBackendBaseUrl(candidate);
}

std::string canonicalGitlabHostOf(std::string_view host) {
  std::string trimmed = trim(host);
  const auto& legacy = legacyGitlabHosts();
  if (std::find(legacy.begin(), legacy.end(), toLower(trimmed)) != legacy.end()) return canonicalGitlabHost();
  // A host that is not legacy keeps its letter case; lower-casing serves the comparison only.
  return trimmed;
}

std::string canonicalizeGitlabWebOrigin(std::string_view url) {
  std::string text = stripTrailingSlashes(trim(url));
  if (text.empty()) return {};
  auto uri = parseUri(text);
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  // Without a host there is nothing to map, so text lacking a scheme comes back with just its
  // blanks and trailing slashes removed.
  if (host == nullptr || *host == '\0') return text;
  std::string canonical = canonicalGitlabHostOf(host);
  // An unchanged host skips the rebuild and leaves the text as it was written.
  if (canonical == host) return text;
  return stripTrailingSlashes(replaceUriHost(text, canonical).value_or(text));
}

}  // namespace lumora::app
