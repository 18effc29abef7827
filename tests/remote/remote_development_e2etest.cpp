// The whole road of remote development on one machine: a browser at the gateway's front,
// the gateway's tunnel to this computer, the workspace agent, its proxy and the real
// code-server of a project cloned from the Git server. The workbench listing the project's
// repository proves every hop, the editor's WebSocket included.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "remote/code_server_controller.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "support/e2e_peers.h"
#include "support/fake_code_server.h"
#include "support/fake_gateway.h"
#include "support/git_https_server.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::runUntilComplete;

// Assembles the parts in the order in which they need each other: the cloned project, the gateway
// whose front address the settings name, the controller, the agent, and then the tunnel, which
// needs the agent's port. The project is started by an HTTP request through the gateway, and a
// browser then opens its page and looks for the repository's folder name. Teardown takes the
// tunnel down before the agent and checks that the code-server process went with it.
TEST(RemoteDevelopmentEndToEnd, TheBrowserReachesTheEditorThroughGatewayTunnelAgentAndProxy) {
  ASSERT_FALSE(test::sourceDirectory().empty()) << "LUMORA_BUILD_DIR must name this build";
  const auto codeServer = test::installPeer("code_server_peer.sh");
  test::installPeer("browser_driver.sh");

  test::GitHttpsServer git("glpat-e2e");
  git.createRepository("acme/shop/storefront", {{"README.md", "# Storefront\n"}});
  const std::string home = g_getenv("HOME");
  const std::string project = home + "/workspace/acme/shop";
  git.cloneTo("acme/shop/storefront", project + "/storefront");

  test::FakeGateway gateway;
  gateway.listen();
  gateway.allowComputer("computer-1", "agent-token-1");
  const std::string front = gateway.frontUrl();
  const std::string frontAuthority = front.substr(std::string("http://").size());

  // Cloud mode: the browser names the public host, which is the gateway's front here.
  auto settings = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
  // The settings were built without a preference store, so these values live in memory for the
  // test.
  runUntilComplete(settings->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  runUntilComplete(settings->setCloudPublicHostname(frontAuthority));
  runUntilComplete(settings->setCloudOverviewUrl(front + "/"));

  CodeServerControllerOptions controllerOptions;
  controllerOptions.executableCandidates = std::vector<std::string>{codeServer};
  // A free port picked at run time, so a code-server already on the usual 9001 cannot collide.
  controllerOptions.firstPort = test::freeTcpPort();
  controllerOptions.readinessTimeout = 90s;
  auto controller = std::make_shared<CodeServerControllerService>(settings, nullptr, controllerOptions);

  WorkspaceAgentServices services;
  services.controller = controller;
  services.settings = settings;
  WorkspaceAgentOptions agentOptions;
  // 0 lets the system choose a port; the tunnel options read the chosen one from agent->port()
  // after the start.
  agentOptions.port = 0;
  auto agent = std::make_shared<WorkspaceAgentService>(services, agentOptions);
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = home + "/workspace";
  snapshot.tools = test::remoteDevelopmentToolsInstalled();
  workspace::WorkspaceProject shop;
  shop.id = "p-shop";
  shop.name = "Shop";
  shop.slug = "shop";
  shop.path = project;
  shop.health = workspace::WorkspaceHealth::ready;
  snapshot.projects.push_back(shop);
  runUntilComplete(agent->startLocalRemoteDevelopment(snapshot));

  RemoteDevelopmentTunnelOptions tunnelOptions;
  tunnelOptions.agentPort = static_cast<std::uint16_t>(agent->port());
  RemoteDevelopmentTunnelService tunnel(tunnelOptions);
  tunnel.start(gateway.baseUrl(), RemoteDevelopmentTunnelIdentity::computer("computer-1", "agent-token-1"));
  // 200 rounds of 25 ms allow about 5 s; the loop ends early once connected, and the assertion
  // after it reports a tunnel that did not come up.
  for (int i = 0; i < 200 && tunnel.connectionState() != RemoteDevelopmentTunnelConnectionState::connected; ++i) {
    runUntilComplete(runtime::sleepFor(25ms));
  }
  ASSERT_EQ(tunnel.connectionState(), RemoteDevelopmentTunnelConnectionState::connected);

  // Start the project as the overview page does, through the gateway.
  runtime::HttpClient http;
  // The Origin header names the front itself, as a page served from there would send, and 120 s
  // leaves room for the controller's 90 s readiness wait.
  auto start = runtime::HttpRequest::post(front + "/api/agent/projects/shop/start")
                   .withHeader("Origin", front)
                   .withJson({{"projectId", "p-shop"}})
                   .withTimeout(120s);
  auto started = runUntilComplete(http.send(std::move(start)));
  ASSERT_EQ(started.status, 200) << started.body;
  const auto instance = runtime::Json::parse(started.body);
  EXPECT_EQ(instance["status"], "running");

  const std::string screenshot = std::string(g_getenv("LUMORA_BUILD_DIR")) + "/remote-development-workbench.png";
  auto browser = runUntilComplete(test::openInBrowser(front + "/project/shop/", "storefront", screenshot));
  EXPECT_TRUE(browser.ok) << browser.output;
  EXPECT_TRUE(gateway.protocolErrors().empty()) << testing::PrintToString(gateway.protocolErrors());

  tunnel.stop();
  runUntilComplete(agent->stopLocalRemoteDevelopment());
  // The id comes from the start answer; stopping the agent must have ended the whole process
  // group, not just its first process.
  EXPECT_FALSE(processGroupAlive(instance["processId"].get<int>()));
}
