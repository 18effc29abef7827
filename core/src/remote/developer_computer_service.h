#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/json.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace lumora::runtime {
class HttpClient;
class PreferenceStore;
class SecretStore;
}  // namespace lumora::runtime

namespace lumora::session {
class AuthSessionService;
}

namespace lumora::remote {

// This computer as the platform registered it for remote development.
struct DeveloperComputerRegistration {
  std::string id;
  // Authenticates the heartbeat and the tunnel; a secret.
  std::string agentToken;
  std::string randomHostname;
  std::string publicHostname;
  std::string overviewUrl;

  bool operator==(const DeveloperComputerRegistration&) const = default;
};

// The backend's registration answer: "agentToken" and the "computer" object. Missing texts
// are empty; a missing overview URL is "https://<public host>/" when there is a host.
DeveloperComputerRegistration parseDeveloperComputerRegistration(const runtime::Json& json);

// A new random device identifier: a version-4 UUID in lower case with "-local-client".
std::string newStableDeviceId();

// The text the screens show for a failed remote-development backend call: an outdated
// registration (the computer is unknown to the platform) asks to set remote development up
// again; anything else shows its own text.
std::string formatRemoteDevBackendError(std::exception_ptr error);

// Whether the backend said it does not know this computer (404, or its message says so).
bool isComputerNotFound(std::exception_ptr error);

struct DeveloperComputerOptions {
  std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(30);
  // Empty: the version label of this build.
  std::string versionLabel;
  // Null: the computer's host name.
  std::function<std::string()> hostName;
};

// Registers this computer with the platform, keeps the registration (the agent token in
// the secret store, the rest in the preferences), reports when remote development is
// switched on or off, and sends the heartbeat while it is on.
class DeveloperComputerService {
 public:
  using Options = DeveloperComputerOptions;

  static constexpr const char* kIdKey = "developer_computer_id";
  static constexpr const char* kAgentTokenKey = "developer_computer_agent_token";
  static constexpr const char* kRandomHostnameKey = "developer_computer_random_hostname";
  static constexpr const char* kPublicHostnameKey = "developer_computer_public_hostname";
  static constexpr const char* kOverviewUrlKey = "developer_computer_overview_url";
  static constexpr const char* kDeviceIdKey = "developer_computer_stable_device_id";

  // `session` is asked only when a call needs it, so a session built on first use is not
  // built here.
  DeveloperComputerService(std::function<session::AuthSessionService&()> session,
                           std::shared_ptr<runtime::PreferenceStore> preferences,
                           std::shared_ptr<runtime::SecretStore> secrets, std::shared_ptr<runtime::HttpClient> http,
                           Options options = {});
  ~DeveloperComputerService();
  DeveloperComputerService(const DeveloperComputerService&) = delete;
  DeveloperComputerService& operator=(const DeveloperComputerService&) = delete;

  // The stored identifier, or a new one stored now.
  std::string deviceId();

  // Registers (again) with the given organization, else the selected one; throws
  // std::runtime_error "Keine Organisation ausgewählt." when there is none.
  runtime::Task<DeveloperComputerRegistration> ensureRegistered(std::string displayName, std::string organizationId);
  // The stored registration; nothing unless an identifier and an agent token are stored.
  runtime::Task<std::optional<DeveloperComputerRegistration>> loadRegistration();

  // Tells the platform, registering again once when it no longer knows this computer, then
  // starts or stops the heartbeat and sends one heartbeat at once. Returns the registration
  // in use from now on.
  runtime::Task<DeveloperComputerRegistration> markRemoteDevEnabled(bool enabled,
                                                                    std::optional<std::string> organizationId,
                                                                    DeveloperComputerRegistration registration);
  // One heartbeat; failures are logged and never reach the caller.
  runtime::Task<void> reportHeartbeat(DeveloperComputerRegistration registration, bool enabled);
  void startPeriodicHeartbeat(DeveloperComputerRegistration registration);
  void stopPeriodicHeartbeat();
  bool heartbeatRunning() const { return heartbeat_ != nullptr; }

 private:
  struct Heartbeat;
  static runtime::Task<void> sendHeartbeat(std::shared_ptr<const Heartbeat> heartbeat,
                                           DeveloperComputerRegistration registration, bool enabled,
                                           GCancellable* cancellable);
  static runtime::Task<void> heartbeatLoop(std::shared_ptr<const Heartbeat> heartbeat,
                                           DeveloperComputerRegistration registration, std::chrono::milliseconds period,
                                           GCancellable* cancellable);
  std::shared_ptr<const Heartbeat> heartbeatContext();
  std::string selectedOrganizationId();
  std::string hostName() const;

  std::function<session::AuthSessionService&()> session_;
  std::shared_ptr<runtime::PreferenceStore> preferences_;
  std::shared_ptr<runtime::SecretStore> secrets_;
  std::shared_ptr<runtime::HttpClient> http_;
  Options options_;
  std::unique_ptr<runtime::TaskScope> heartbeat_;
};

}  // namespace lumora::remote
