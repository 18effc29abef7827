// The editor as a user reaches it: a project cloned from a real Git server, the real
// code-server started by the controller, our proxy in front of it, and headless chromium
// loading /project/<slug>/ through the proxy until the workbench's explorer lists the
// project's repository (which needs the proxied WebSocket to work).

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/server.h"
#include "remote/code_server_controller.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "remote/workspace_agent_code_server_proxy.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/text.h"
#include "support/e2e_peers.h"
#include "support/fake_code_server.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::runUntilComplete;

TEST(CodeServerEndToEnd, TheWorkbenchOfAClonedProjectOpensThroughTheProxy) {
  ASSERT_FALSE(test::sourceDirectory().empty()) << "LUMORA_BUILD_DIR must name this build";
  const auto codeServer = test::installPeer("code_server_peer.sh");
  test::installPeer("browser_driver.sh");

  // The project, cloned over HTTPS from the Git server as the clone does it.
  test::GitHttpsServer git("glpat-e2e");
  git.createRepository("acme/web/storefront",
                       {{"README.md", "# Shop front\n"}, {"src/index.js", "console.log('hi');\n"}});
  const std::string home = g_getenv("HOME");
  const std::string project = home + "/workspace/acme/web";
  std::filesystem::create_directories(project);
  git.cloneTo("acme/web/storefront", project + "/storefront");

  CodeServerControllerOptions options;
  options.executableCandidates = std::vector<std::string>{codeServer};
  options.firstPort = test::freeTcpPort();
  options.readinessTimeout = 90s;
  auto settings = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
  runUntilComplete(settings->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  auto controller = std::make_shared<CodeServerControllerService>(settings, nullptr, options);
  workspace::WorkspaceRepository repository;
  repository.name = "storefront";
  repository.path = project + "/storefront";
  auto instance = runUntilComplete(
      controller->startLocal("p-web", project, "web", {repository}, home + "/workspace", std::nullopt));
  ASSERT_TRUE(instance.processId);
  // The editor's terminal is this user's alone: a 0600 socket in a 0700 folder, no TCP port.
  ASSERT_TRUE(instance.socketPath);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(*instance.socketPath).type(), fs::file_type::socket);
  EXPECT_EQ(fs::status(*instance.socketPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(*instance.socketPath).parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_THAT(test::tcpPortsListenedOnBy(*instance.processId), ::testing::IsEmpty());

  // The proxy on a bare server, as the agent mounts it under /project/<slug>/.
  WorkspaceAgentCodeServerProxy proxy;
  std::vector<std::string> paths;
  net::ServerOptions serverOptions;
  net::Server server(serverOptions, [&](net::ServerExchange exchange) -> runtime::Task<void> {
    const std::string target = exchange.request().target;
    const std::string path = target.substr(0, target.find('?'));
    paths.push_back(path);
    auto current = controller->findInstance("p-web", "web");
    return proxy.handle(*current, publicPrefixFor("web", path), std::move(exchange),
                        path.rfind("/project/web", 0) == 0);
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/project/web/";
  const std::string screenshot = std::string(g_getenv("LUMORA_BUILD_DIR")) + "/code-server-workbench.png";
  auto browser = runUntilComplete(test::openInBrowser(url, "storefront", screenshot));
  EXPECT_TRUE(browser.ok) << browser.output;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  EXPECT_THAT(browser.output, ::testing::HasSubstr("folder=")) << "the first visit was sent to the project's folder";

  EXPECT_THAT(test::tcpPortsListenedOnBy(*instance.processId), ::testing::IsEmpty()) << "nor once the editor runs";

  runUntilComplete(server.stop(net::Server::StopMode::immediate));
  runUntilComplete(controller->stopAllLocal());
  EXPECT_FALSE(processGroupAlive(*instance.processId));
}
