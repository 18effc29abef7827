#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gateway.h"
#include "git_server.h"
#include "platform_backend.h"

namespace lumora::localplatform {

// The ports the `local` build profile points the app at.
inline constexpr std::uint16_t kDefaultBackendPort = 47110;
inline constexpr std::uint16_t kDefaultGitPort = 47111;
inline constexpr std::uint16_t kDefaultGatewayPort = 47112;

struct LocalPlatformOptions {
  // Everything that outlives a run: keys, repositories, issued tokens, settings.
  std::string dataDirectory;
  // 0 picks free ports (tests); the program uses the defaults above.
  std::uint16_t backendPort = 0;
  std::uint16_t gitPort = 0;
  std::uint16_t gatewayPort = 0;
  // A Debian package offered by the version manifest; empty offers none.
  std::string packagePath;
  // Sets the demo account's password (kept in the data folder); empty keeps the stored one.
  std::string demoPassword;
  // The version the manifest announces (the tree's own, so the app sees no update).
  std::string appVersion = "0.0.0";
  std::string appBuild = "0";
};

// The whole platform on one machine: the backend with its identity provider and sign-in
// page, GitLab's two token checks, the homepage (manifests, package download, help pages),
// a Git server over HTTPS with the sample repositories, and the remote-development gateway
// with its browser front. Needs the GLib main loop running to answer.
class LocalPlatform {
 public:
  explicit LocalPlatform(LocalPlatformOptions options);
  LocalPlatform(const LocalPlatform&) = delete;
  LocalPlatform& operator=(const LocalPlatform&) = delete;
  ~LocalPlatform();

  std::string backendUrl() const { return backend_->baseUrl(); }
  std::string homepageUrl() const { return backendUrl() + "/site"; }
  std::string frontendUrl() const { return backendUrl() + "/app"; }
  std::string gitlabApiUrl() const { return backendUrl() + "/api/v4"; }
  std::string gitOrigin() const { return git_->origin(); }
  std::string gatewayFrontUrl() const { return gateway_->frontUrl(); }
  std::string caFile() const { return git_->caFile(); }
  // The editor extension the platform publishes, as a package of its own making.
  std::string extensionPackagePath() const { return options_.dataDirectory + "/site/corvane-platform.vsix"; }
  const std::string& dataDirectory() const { return options_.dataDirectory; }
  const std::string& username() const { return backend_->identity.accountUsername; }
  const std::string& password() const { return backend_->identity.accountPassword; }

  PlatformBackend& backend() { return *backend_; }
  GitServer& git() { return *git_; }
  Gateway& gateway() { return *gateway_; }

 private:
  void loadSettings();
  void loadState();
  void saveState() const;
  void seedRepositories();
  void makeExtensionPackage() const;
  void installHomepage();

  LocalPlatformOptions options_;
  std::string gitToken_;
  std::unique_ptr<GitServer> git_;
  std::unique_ptr<Gateway> gateway_;
  // Last: its routes read the members above.
  std::unique_ptr<PlatformBackend> backend_;
};

// The sample account: two organizations, projects with component and package repositories,
// and one project the user is no member of. `gitOrigin` and `apiUrl` are the Git server's web
// origin and the GitLab API base.
void seedSampleAccount(PlatformBackend& backend, const std::string& gitOrigin, const std::string& apiUrl);

// The repositories the sample account's projects clone: path -> files of the first commit.
std::map<std::string, std::map<std::string, std::string>> sampleRepositories();

}  // namespace lumora::localplatform
