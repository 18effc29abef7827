#pragma once

#include <gio/gio.h>
#include <sigc++/sigc++.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/glib_ptr.h"
#include "runtime/task.h"

namespace lumora::runtime {
class PreferenceStore;
}

namespace lumora::remote {

// How this computer's remote-development services are reached.
enum class RemoteDevelopmentNetworkAccess {
  // Bound to loopback, reached as 127.0.0.1.
  localhost,
  // Bound to every IPv4 interface, reached under the computer's host name.
  allInterfaces,
  // Bound to loopback, reached through the platform's gateway under the assigned host name.
  cloud,
};

std::string_view toString(RemoteDevelopmentNetworkAccess access);
// The mode with this name; nothing for any other text.
std::optional<RemoteDevelopmentNetworkAccess> networkAccessFromName(std::string_view name);

// The port the workspace agent listens on; every locally built overview URL uses it.
inline constexpr int kWorkspaceAgentPort = 9400;
// The domain of the gateway's local-development deployment, reached on the build-time
// REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT instead of 443.
inline constexpr std::string_view kLocalDevelopmentGatewayDomain = "gateway.lumora.localhost";

// The seven languages of the overview page.
inline constexpr std::string_view kOverviewLanguages[] = {"de", "en", "es", "fr", "it", "nl", "pl"};

// "fr" for " FR-ca " or "fr_CA": the first piece of the lower-cased text when it is an
// overview language; nothing otherwise.
std::optional<std::string> overviewLanguageCode(std::optional<std::string_view> text);
// overviewLanguageCode, or "de".
std::string resolveOverviewLanguage(std::optional<std::string_view> text);
// The first entry of the header that names an overview language (order decides, weights
// do not), or "de".
std::string resolveOverviewLanguageFromAcceptLanguage(std::optional<std::string_view> header);

// The authority of a URL: its host, with ":" port unless the port is the scheme's default
// (443 for https, 80 otherwise); nothing when the text is no URL with a host.
std::optional<std::string> urlAuthority(std::string_view url);

// The settings that decide where the remote-development services bind and under which
// addresses the browser reaches them. Observable: `signalChanged` fires after each change.
class RemoteDevelopmentConfigService {
 public:
  static constexpr const char* kNetworkAccessKey = "remote_development_network_access";
  static constexpr const char* kPublicHostnameKey = "developer_computer_public_hostname";
  static constexpr const char* kOverviewUrlKey = "developer_computer_overview_url";

  // Null preferences: the defaults, never stored (for callers that need the settings before
  // the registered instance exists).
  explicit RemoteDevelopmentConfigService(std::shared_ptr<runtime::PreferenceStore> preferences);

  sigc::signal<void()>& signalChanged() { return changed_; }

  // Reads the three stored values; an unknown mode name reads as cloud.
  runtime::Task<void> initialize();

  RemoteDevelopmentNetworkAccess networkAccess() const { return networkAccess_; }
  const std::optional<std::string>& cloudPublicHostname() const { return cloudPublicHostname_; }
  const std::optional<std::string>& cloudOverviewUrl() const { return cloudOverviewUrl_; }

  // Each changes, notifies and stores only when the (trimmed) value differs; an empty host
  // or URL clears the value and removes its key.
  runtime::Task<void> setNetworkAccess(RemoteDevelopmentNetworkAccess access);
  runtime::Task<void> setCloudPublicHostname(std::string hostname);
  runtime::Task<void> setCloudOverviewUrl(std::string url);

  // "0.0.0.0" for allInterfaces, else "127.0.0.1"; the same as a GInetAddress.
  std::string bindAddress() const;
  runtime::GObjectPtr<GInetAddress> serverBindAddress() const;
  // How the browser names this computer: 127.0.0.1, the host name, or the assigned one.
  std::string clientHost() const;
  // The overview page: the platform's URL in cloud mode, else the agent's on this computer;
  // with an overview language, its "lang" parameter added.
  std::string overviewUrl(std::optional<std::string_view> language = std::nullopt) const;
  // One project's editor: below the overview URL at "project/<slug>/", or the code-server's
  // own port when there is no slug.
  std::string codeServerUrl(int port, std::string_view projectSlug) const;
  // Scheme and authority of the overview URL, for the screens.
  std::string serverDomainLabel() const;
  // The overview URL's authority, the origin code-server is told to trust.
  std::optional<std::string> overviewAuthority() const;

 private:
  std::string baseOverviewUrl() const;
  void store(const char* key, const std::optional<std::string>& value);

  std::shared_ptr<runtime::PreferenceStore> preferences_;
  RemoteDevelopmentNetworkAccess networkAccess_ = RemoteDevelopmentNetworkAccess::cloud;
  std::optional<std::string> cloudPublicHostname_;
  std::optional<std::string> cloudOverviewUrl_;
  sigc::signal<void()> changed_;
};

}  // namespace lumora::remote
