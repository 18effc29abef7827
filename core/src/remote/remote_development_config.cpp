/*
 * Holds the network access mode for remote development with the cloud host name and overview URL,
 * and derives from them the address to bind and the URLs to open. `initialize` loads the three
 * values from the preferences; each setter updates the member, signals the change and then stores
 * it. The overview and project URLs start from `baseOverviewUrl`, which looks at the current mode
 * on every call, so a change shows in the next URL built. The free functions convert mode names,
 * choose the overview language and reduce a URL to its authority.
 */
#include "remote/remote_development_config.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "app/build_settings.h"
#include "runtime/preference_store.h"
#include "runtime/text.h"

namespace lumora::remote {

namespace {

// `networkAccessFromName` searches this list. A mode missing here could be stored but not read
// back, and `initialize` would then fall back to cloud.
constexpr RemoteDevelopmentNetworkAccess kAllModes[] = {RemoteDevelopmentNetworkAccess::localhost,
                                                        RemoteDevelopmentNetworkAccess::allInterfaces,
                                                        RemoteDevelopmentNetworkAccess::cloud};

// An empty text becomes nothing, which makes `store` remove the key instead of saving an empty
// value.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string percentEncodeComponent(std::string_view text) {
  // Besides letters, digits and "-._~", only the listed characters stay as they are. A slash is
  // escaped too, so the text remains one path segment: "a b/c" becomes "a%20b%2Fc".
  runtime::GCharPtr escaped(g_uri_escape_string(std::string(text).c_str(), "!*'()", FALSE));
  return escaped ? std::string(escaped.get()) : std::string(text);
}

}  // namespace

std::string_view toString(RemoteDevelopmentNetworkAccess access) {
  switch (access) {
    case RemoteDevelopmentNetworkAccess::localhost:
      return "localhost";
    case RemoteDevelopmentNetworkAccess::allInterfaces:
      return "allInterfaces";
    case RemoteDevelopmentNetworkAccess::cloud:
      return "cloud";
  }
  return "cloud";
}

std::optional<RemoteDevelopmentNetworkAccess> networkAccessFromName(std::string_view name) {
  for (auto mode : kAllModes) {
    if (toString(mode) == name) return mode;
  }
  return std::nullopt;
}

std::optional<std::string> overviewLanguageCode(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Region and script are cut off after trimming and lowering, so " DE_at " is looked up as "de".
  // The result is the short code, not the text passed in.
  std::string lowered = runtime::toLowerAscii(runtime::trim(*text));
  const auto cut = lowered.find_first_of("-_");
  if (cut != std::string::npos) lowered.resize(cut);
  for (auto language : kOverviewLanguages) {
    if (language == lowered) return lowered;
  }
  return std::nullopt;
}

std::string resolveOverviewLanguage(std::optional<std::string_view> text) {
  return overviewLanguageCode(text).value_or("de");
}

std::string resolveOverviewLanguageFromAcceptLanguage(std::optional<std::string_view> header) {
  if (!header || runtime::trim(*header).empty()) return "de";
  std::string_view rest = *header;
  // Entries are tried in the order written; the weight after ";" is cut off and not compared. For
  // "xx,de-AT;q=0.8", if xx is not offered, the second entry is tried as "de-AT" and gives "de" if
  // that is offered. Spaces around an entry are trimmed by `overviewLanguageCode`.
  while (true) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    entry = entry.substr(0, entry.find(';'));
    if (auto code = overviewLanguageCode(entry)) return *code;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return "de";
}

namespace {

// Scheme and authority of a URL by the rule above; nothing without a scheme and host.
std::optional<std::pair<std::string, std::string>> schemeAndAuthority(std::string_view url) {
  runtime::GUriPtr parsed(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  const char* scheme = g_uri_get_scheme(parsed.get());
  if (host == nullptr || *host == '\0' || scheme == nullptr) return std::nullopt;
  // GLib returns an IPv6 host without its brackets. They are put back so that the port stays
  // separable: "::1" with port 8080 becomes "[::1]:8080".
  std::string authority = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
  const int port = g_uri_get_port(parsed.get());
  const int defaultPort = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
  if (port > 0 && port != defaultPort) authority += ":" + std::to_string(port);
  return std::make_pair(std::string(scheme), std::move(authority));
}

}  // namespace

std::optional<std::string> urlAuthority(std::string_view url) {
  auto parts = schemeAndAuthority(url);
  if (!parts) return std::nullopt;
  return parts->second;
}

RemoteDevelopmentConfigService::RemoteDevelopmentConfigService(std::shared_ptr<runtime::PreferenceStore> preferences)
    : preferences_(std::move(preferences)) {}

runtime::Task<void> RemoteDevelopmentConfigService::initialize() {
  if (!preferences_) co_return;
  const auto name = preferences_->getString(kNetworkAccessKey);
  // A missing name and an unknown one both give cloud. Loading emits no change signal.
  networkAccess_ = name ? networkAccessFromName(*name).value_or(RemoteDevelopmentNetworkAccess::cloud)
                        : RemoteDevelopmentNetworkAccess::cloud;
  cloudPublicHostname_ = preferences_->getString(kPublicHostnameKey);
  cloudOverviewUrl_ = preferences_->getString(kOverviewUrlKey);
  co_return;
}

void RemoteDevelopmentConfigService::store(const char* key, const std::optional<std::string>& value) {
  if (!preferences_) return;
  if (value) {
    preferences_->setString(key, *value);
  } else {
    preferences_->remove(key);
  }
}

runtime::Task<void> RemoteDevelopmentConfigService::setNetworkAccess(RemoteDevelopmentNetworkAccess access) {
  // Setting the current mode again neither signals nor writes. Otherwise the member changes before
  // the signal, so that a listener asking this service for a URL gets one for the new mode.
  if (access == networkAccess_) co_return;
  networkAccess_ = access;
  changed_.emit();
  store(kNetworkAccessKey, std::string(toString(access)));
}

runtime::Task<void> RemoteDevelopmentConfigService::setCloudPublicHostname(std::string hostname) {
  // Trimming comes before the comparison, so a host name differing only in outer spaces is no
  // change, and one of spaces alone clears the stored value.
  auto value = nonEmpty(runtime::trim(hostname));
  if (value == cloudPublicHostname_) co_return;
  cloudPublicHostname_ = std::move(value);
  changed_.emit();
  store(kPublicHostnameKey, cloudPublicHostname_);
}

runtime::Task<void> RemoteDevelopmentConfigService::setCloudOverviewUrl(std::string url) {
  auto value = nonEmpty(runtime::trim(url));
  if (value == cloudOverviewUrl_) co_return;
  cloudOverviewUrl_ = std::move(value);
  changed_.emit();
  store(kOverviewUrlKey, cloudOverviewUrl_);
}

// Only allInterfaces opens the server to the network; cloud stays on loopback just as localhost
// does.
std::string RemoteDevelopmentConfigService::bindAddress() const {
  return networkAccess_ == RemoteDevelopmentNetworkAccess::allInterfaces ? "0.0.0.0" : "127.0.0.1";
}

// Makes the same choice as `bindAddress`, as a GLib object; the two must be changed together. The
// new address arrives with a reference that `adoptRef` takes over.
runtime::GObjectPtr<GInetAddress> RemoteDevelopmentConfigService::serverBindAddress() const {
  return runtime::adoptRef(networkAccess_ == RemoteDevelopmentNetworkAccess::allInterfaces
                               ? g_inet_address_new_any(G_SOCKET_FAMILY_IPV4)
                               : g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
}

std::string RemoteDevelopmentConfigService::clientHost() const {
  switch (networkAccess_) {
    case RemoteDevelopmentNetworkAccess::localhost:
      return "127.0.0.1";
    case RemoteDevelopmentNetworkAccess::allInterfaces:
      return g_get_host_name();
    case RemoteDevelopmentNetworkAccess::cloud: {
      std::string host = runtime::trim(cloudPublicHostname_.value_or(""));
      return host.empty() ? "127.0.0.1" : host;
    }
  }
  return "127.0.0.1";
}

std::string RemoteDevelopmentConfigService::baseOverviewUrl() const {
  if (networkAccess_ == RemoteDevelopmentNetworkAccess::cloud) {
    if (const std::string url = runtime::trim(cloudOverviewUrl_.value_or("")); !url.empty()) return url;
    if (const std::string host = runtime::trim(cloudPublicHostname_.value_or("")); !host.empty()) {
      // The domain may appear anywhere in the host name, so subdomains match as well. The port
      // setting is required only on this path.
      if (host.find(kLocalDevelopmentGatewayDomain) != std::string::npos) {
        return "https://" + host + ":" + std::to_string(app::requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT")) +
               "/";
      }
      return "https://" + host + "/";
    }
  }
  return "http://" + clientHost() + ":" + std::to_string(kWorkspaceAgentPort) + "/";
}

std::string RemoteDevelopmentConfigService::overviewUrl(std::optional<std::string_view> language) const {
  std::string url = baseOverviewUrl();
  const auto code = overviewLanguageCode(language);
  if (!code) return url;
  if (!url.empty() && (url.back() == '?' || url.back() == '&')) return url + "lang=" + *code;
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "lang=" + *code;
}

std::string RemoteDevelopmentConfigService::codeServerUrl(int port, std::string_view projectSlug) const {
  std::string base = runtime::trim(baseOverviewUrl());
  const std::string slug = runtime::trim(projectSlug);
  if (base.empty() || slug.empty()) return "http://" + clientHost() + ":" + std::to_string(port) + "/";
  if (base.back() != '/') base += '/';
  return base + "project/" + percentEncodeComponent(slug) + "/";
}

std::string RemoteDevelopmentConfigService::serverDomainLabel() const {
  const std::string base = baseOverviewUrl();
  auto parts = schemeAndAuthority(base);
  return parts ? parts->first + "://" + parts->second : base;
}

std::optional<std::string> RemoteDevelopmentConfigService::overviewAuthority() const {
  return urlAuthority(baseOverviewUrl());
}

}  // namespace lumora::remote
