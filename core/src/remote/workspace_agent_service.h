#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace_context.h"
#include "net/server.h"
#include "remote/code_server_instance.h"
#include "remote/developer_computer_service.h"
#include "remote/workspace_agent_code_server_proxy.h"
#include "remote/workspace_agent_overview.h"
#include "remote/workspace_agent_security.h"
#include "runtime/json.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::app {
class WorkspaceContextService;
}
namespace lumora::runtime {
class HttpClient;
class SecretStore;
}  // namespace lumora::runtime
namespace lumora::session {
class AuthSessionService;
}
namespace lumora::workspace {
class DeveloperWorkspaceService;
}

namespace lumora::remote {

class CodeServerControllerService;
class RemoteDevelopmentConfigService;

// The tunnel as the agent drives it: kept up for this workspace or this computer in cloud
// mode, stopped when remote development is switched off.
class WorkspaceAgentTunnel {
 public:
  virtual ~WorkspaceAgentTunnel() = default;
  virtual bool isConnected() const = 0;
  virtual bool runsForWorkspace(const std::string& workspaceId) const = 0;
  virtual bool runsForComputer(const std::string& computerId) const = 0;
  virtual void startForWorkspace(std::string gatewayBaseUrl, std::string workspaceId, std::string agentToken) = 0;
  virtual void startForComputer(std::string gatewayBaseUrl, DeveloperComputerRegistration registration) = 0;
  virtual void stop() = 0;
};

class RemoteDevelopmentTunnelService;

// The agent's view of the real tunnel service.
std::shared_ptr<WorkspaceAgentTunnel> agentTunnelOver(std::shared_ptr<RemoteDevelopmentTunnelService> tunnel);

// What the agent works with. Functions are asked when needed, so services built on first
// use are not built before; any of them may be empty where the agent runs without it.
struct WorkspaceAgentServices {
  std::shared_ptr<app::WorkspaceContextService> context;
  std::shared_ptr<CodeServerControllerService> controller;
  std::shared_ptr<RemoteDevelopmentConfigService> settings;
  std::function<session::AuthSessionService&()> session;
  std::function<workspace::DeveloperWorkspaceService*()> workspace;
  std::function<DeveloperComputerService*()> computers;
  std::shared_ptr<WorkspaceAgentTunnel> tunnel;
  // Keeps the local-network key.
  std::shared_ptr<runtime::SecretStore> secrets;
};

struct WorkspaceAgentOptions {
  // 0 picks a free port (tests).
  int port = 9400;
  std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(30);
  std::chrono::milliseconds configTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds syncRetryDelay = std::chrono::seconds(3);
  std::vector<std::string> tailscaleCandidates = {"/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale",
                                                  "tailscale"};
  // Whether a peer address is this machine (tests stand in a neighbour through it).
  std::function<bool(const std::string& peerAddress)> isLoopbackPeer;
};

// The local HTTP server that makes this computer a remote-development host: the overview
// page and its API, project starts (with clone) and stops, and every request that belongs
// to a running code-server handed to the proxy. In a hosted workspace it also reports to
// the platform; in cloud mode it keeps the tunnel up.
class WorkspaceAgentService : public std::enable_shared_from_this<WorkspaceAgentService> {
 public:
  static constexpr const char* kAccessKeySecret = "workspace_agent_access_key";

  WorkspaceAgentService(WorkspaceAgentServices services, WorkspaceAgentOptions options = {});
  ~WorkspaceAgentService();
  WorkspaceAgentService(const WorkspaceAgentService&) = delete;
  WorkspaceAgentService& operator=(const WorkspaceAgentService&) = delete;

  runtime::Task<void> startIfNeeded(std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot);
  runtime::Task<void> startLocalRemoteDevelopment(workspace::DeveloperWorkspaceSnapshot snapshot);
  runtime::Task<void> stopLocalRemoteDevelopment();
  runtime::Task<void> restartForNetworkAccessChange(std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot);
  void updateLocalSnapshot(workspace::DeveloperWorkspaceSnapshot snapshot);
  void updateLocalProjects(std::vector<workspace::WorkspaceProject> projects);
  void dispose();

  bool isRunning() const { return server_ != nullptr; }
  bool isEnabled() const { return enabled_; }
  int port() const;
  // The overview page as the program opens it in a browser: in the local-network mode with
  // the key, which lets the browser in from another computer too.
  runtime::Task<std::string> browserOverviewUrl();
  // The projects as the overview shows them.
  runtime::Task<std::vector<WorkspaceAgentOverviewProject>> overviewProjects();

 private:
  struct Request;
  static runtime::Task<void> serve(std::shared_ptr<WorkspaceAgentService> self, net::ServerExchange exchange);
  runtime::Task<void> route(net::ServerExchange exchange);
  runtime::Task<void> startProject(net::ServerExchange exchange, std::string slug, std::string language);
  runtime::Task<void> stopProject(net::ServerExchange exchange, std::string slug);

  void startServer(bool workspaceHeartbeat);
  runtime::Task<app::WorkspaceContext> loadContext();
  runtime::Task<std::string> accessKey();
  // Where and as whom the workspace talks to its backend; nothing outside workspace mode or
  // while a piece is missing.
  struct WorkspaceBackend {
    std::string baseUrl;
    std::string workspaceId;
    std::string agentToken;
  };
  runtime::Task<std::optional<WorkspaceBackend>> workspaceBackend();
  runtime::Task<std::optional<runtime::Json>> fetchWorkspaceConfig();
  runtime::Task<void> reportStatus(std::string projectId, std::string status);
  runtime::Task<void> sendWorkspaceHeartbeat();
  runtime::Task<std::optional<std::string>> tailscaleAddress();
  runtime::Task<void> syncGatewayConfigWithRetry();
  runtime::Task<bool> syncGatewayConfig();
  runtime::Task<void> ensureTunnel();
  runtime::Task<bool> ensureAuthenticatedForAgentOps();
  runtime::Task<void> refreshLocalProjectsFromSession();
  runtime::Task<std::optional<workspace::WorkspaceProject>> findLocalProject(std::string projectId, std::string slug,
                                                                             std::optional<runtime::Json> entry);
  runtime::Task<std::pair<bool, std::string>> cloneForAgent(workspace::WorkspaceProject project, std::string language);
  std::vector<std::string> missingDependencyLabels(const workspace::WorkspaceProject* project,
                                                   bool codeServerInstalled) const;
  runtime::Task<std::vector<WorkspaceAgentOverviewProject>> overviewProjectsWith(std::optional<runtime::Json> config);
  std::optional<std::string> iconUrlFor(const std::string& projectId) const;
  WorkspaceAgentOverviewContext overviewContext(const std::optional<runtime::Json>& config) const;
  std::optional<std::pair<CodeServerInstance, bool>> codeServerRoute(const std::string& path,
                                                                     const std::string& referer) const;
  AllowedHosts allowedHosts() const;
  session::AuthSessionService* session() const;
  workspace::DeveloperWorkspaceService* workspaceService() const;
  std::string workspaceRoot() const;

  WorkspaceAgentServices services_;
  WorkspaceAgentOptions options_;
  WorkspaceAgentCodeServerProxy proxy_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<runtime::TaskScope> heartbeat_;
  runtime::TaskScope work_;
  std::optional<app::WorkspaceContext> context_;
  std::vector<workspace::WorkspaceProject> localProjects_;
  std::optional<workspace::DeveloperWorkspaceSnapshot> snapshot_;
  std::optional<std::string> accessKey_;
  bool enabled_ = false;
  bool workspaceStarted_ = false;
};

// Whether a project counts as not cloned yet: no folder, or no Git checkout anywhere in it.
bool projectNeedsClone(const workspace::WorkspaceProject& project);

}  // namespace lumora::remote
