// Remote development of a developer's own computer against the platform stand-in with its
// gateway: the headless switch tells the platform on and off, and a sign-out switches
// remote development off before the session's tokens go.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/workspace_context_service.h"
#include "gateway.h"
#include "remote/code_server_controller.h"
#include "remote/computer_remote_development.h"
#include "remote/developer_computer_service.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "remote/remote_development_tunnel.h"
#include "remote/workspace_agent_service.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "support/fake_code_server.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;

namespace {

// A signed-in computer registered with the platform, whose gateway lets its tunnel in, and
// an agent in cloud mode with one project.
class ComputerRemoteDevelopment : public ::testing::Test {
 protected:
  // The order matters: the registration hook and the gateway are in place before the computer
  // registers, and the agent is built last because it takes the controller, settings, session,
  // computers and tunnel made before it.
  void SetUp() override {
    h_.signInWithStoredSession();
    // Passes the id and token of each new registration to the gateway, which needs them to let
    // that computer's tunnel in. Set after ensureRegistered, it would miss the registration made
    // there.
    h_.platform.computers.onRegistered = [this](const std::string& id, const std::string& token) {
      gateway_.allowComputer(id, token);
    };
    gateway_.mountOn(h_.platform.server());

    settings_ = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
    runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
    auto session = h_.service;
    DeveloperComputerOptions computerOptions;
    computerOptions.hostName = [] { return std::string("ada-laptop"); };
    computers_ = std::make_shared<DeveloperComputerService>(
        [session]() -> session::AuthSessionService& { return *session; }, h_.preferences, h_.secretStore,
        std::make_shared<runtime::HttpClient>(), computerOptions);
    // The returned registration is kept because its id is the key for looking up the platform's
    // on/off flag and part of the identity the gateway reports.
    registration_ = runUntilComplete(computers_->ensureRegistered("", "org-1"));

    test::writeFakeCodeServer(bin_.file("code-server"));
    // Environment variables belong to the whole process, so both are set here explicitly and no
    // value left by an earlier test in the same run carries over.
    g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
    g_unsetenv("FAKE_CODE_SERVER_LOG");
    CodeServerControllerOptions controllerOptions;
    controllerOptions.configurationDirectory = home_.path() + "/.config/corvane-platform";
    controllerOptions.executableCandidates = std::vector<std::string>{bin_.file("code-server")};
    controllerOptions.firstPort = test::freeTcpPort();
    controllerOptions.readinessInterval = 50ms;
    controllerOptions.stopGrace = 2s;
    controller_ = std::make_shared<CodeServerControllerService>(settings_, nullptr, controllerOptions);

    // One port goes to both sides: the agent listens on it and the tunnel forwards to it. If the
    // two differed, the tunnel could open and still reach no agent.
    port_ = test::freeTcpPort();
    RemoteDevelopmentTunnelOptions tunnelOptions;
    tunnelOptions.agentPort = static_cast<std::uint16_t>(port_);
    tunnel_ = std::make_shared<RemoteDevelopmentTunnelService>(tunnelOptions);
    WorkspaceAgentServices services;
    services.controller = controller_;
    services.settings = settings_;
    services.session = [session]() -> session::AuthSessionService& { return *session; };
    auto computers = computers_;
    // The lambda hands out a raw pointer but captures the shared_ptr, so the computer service
    // lives at least as long as the agent's copy of this accessor.
    services.computers = [computers] { return computers.get(); };
    services.tunnel = agentTunnelOver(tunnel_);
    WorkspaceAgentOptions agentOptions;
    agentOptions.port = port_;
    agent_ = std::make_shared<WorkspaceAgentService>(services, agentOptions);

    snapshot_.workspaceRoot = home_.path() + "/workspace";
    snapshot_.tools = test::remoteDevelopmentToolsInstalled();
    workspace::WorkspaceProject web;
    web.id = "p-web";
    web.name = "Web shop";
    web.slug = "web";
    web.path = home_.path() + "/workspace/acme/web";
    web.health = workspace::WorkspaceHealth::ready;
    // Creates the project directory and a site folder holding a .git directory in one call, since
    // missing parents are made too.
    std::filesystem::create_directories(web.path + "/site/.git");
    snapshot_.projects.push_back(web);
  }

  void TearDown() override {
    // A test may already have stopped the agent or signed out, hence the check. The stop runs to
    // completion here, while the loop and the services it uses still exist.
    if (agent_->isRunning()) runUntilComplete(agent_->stopLocalRemoteDevelopment());
  }

  // at() throws for an id the platform has no flag for, so an unknown computer fails the test
  // instead of reading as off.
  bool platformSaysOn() const { return h_.platform.computers.remoteDevEnabled.at(registration_.id); }
  // Reads the newest heartbeat only, and needs at least one to have arrived, because back() on an
  // empty list is undefined.
  bool lastHeartbeatSaysOn() const { return h_.platform.computers.heartbeats.back()["remoteDevEnabled"].get<bool>(); }

  // The agent's answer to GET `path` from this machine; 0 when nothing answers.
  int agentStatus(const std::string& path, std::string* body = nullptr) {
    runtime::HttpClient client;
    try {
      auto response = runUntilComplete(
          client.send(runtime::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path).withTimeout(3s)));
      // Written only when a response came back; after a failure the caller's string keeps its old
      // content.
      if (body != nullptr) *body = response.body;
      return response.status;
    } catch (const std::exception&) {
      // A refused connection and a timeout after 3 seconds both end here, so 0 means no usable
      // answer, whatever the cause.
      return 0;
    }
  }

  // Polls by running the event loop for 20 ms at a time, which lets pending tunnel and gateway
  // work proceed between checks; a plain thread sleep would stall it. With the default limit that
  // is at most about 500 rounds.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) runUntilComplete(runtime::sleepFor(20ms));
    // Asks once more, so a condition that came true during the last sleep still counts. The
    // predicate therefore runs at least twice and must be repeatable.
    return done();
  }

  // Members are destroyed in reverse order, so the directories of home_ and bin_ are still there
  // while the service pointers below them are released.
  test::TempHome home_;
  test::PlatformSessionHarness h_;
  localplatform::Gateway gateway_;
  test::TempDir bin_;
  std::shared_ptr<RemoteDevelopmentConfigService> settings_;
  std::shared_ptr<DeveloperComputerService> computers_;
  DeveloperComputerRegistration registration_;
  std::shared_ptr<CodeServerControllerService> controller_;
  std::shared_ptr<RemoteDevelopmentTunnelService> tunnel_;
  std::shared_ptr<WorkspaceAgentService> agent_;
  workspace::DeveloperWorkspaceSnapshot snapshot_;
  int port_ = 0;
};

}  // namespace

TEST_F(ComputerRemoteDevelopment, TheHeadlessSwitchTellsThePlatformOnWhileServingAndOffWhenStopped) {
  // The result is empty on success and otherwise holds the message to show, which is why
  // EXPECT_FALSE means it worked.
  auto failure = runUntilComplete(switchComputerRemoteDevelopmentOn(agent_, computers_.get(), settings_, snapshot_));
  EXPECT_FALSE(failure) << *failure;
  EXPECT_TRUE(platformSaysOn());
  EXPECT_TRUE(lastHeartbeatSaysOn());
  EXPECT_TRUE(computers_->heartbeatRunning()) << "the computer beats while it serves";
  // The tunnel opens in the background after the switch has returned, so the count is waited for,
  // not read once.
  EXPECT_TRUE(waitFor([&] { return gateway_.openTunnels() == 1; }));
  EXPECT_EQ(gateway_.newestIdentity(), "computer:" + registration_.id);
  EXPECT_EQ(agentStatus("/health"), 200);

  // Ctrl+C: the platform hears "off" before the tunnel goes.
  failure = runUntilComplete(switchComputerRemoteDevelopmentOff(agent_, computers_.get(), settings_));
  EXPECT_FALSE(failure) << *failure;
  EXPECT_FALSE(platformSaysOn());
  EXPECT_FALSE(lastHeartbeatSaysOn());
  EXPECT_FALSE(computers_->heartbeatRunning());
  EXPECT_TRUE(waitFor([&] { return gateway_.openTunnels() == 0; }));
  EXPECT_EQ(agentStatus("/health"), 0);

  // A platform that cannot be told is said, and the switch happens anyway.
  h_.platform.overrideRoute("PATCH", "/my/computers/{id}/update-computer", [](const runtime::HttpServerRequest&) {
    // The override stays in place for the rest of the test, so both the switch on and the switch
    // off below meet the 503.
    return std::optional(runtime::HttpServerResponse::text(503, "busy"));
  });
  failure = runUntilComplete(switchComputerRemoteDevelopmentOn(agent_, computers_.get(), settings_, snapshot_));
  // A failure here reports only that the platform was not told; the agent runs regardless, as the
  // next check shows.
  EXPECT_TRUE(failure);
  EXPECT_TRUE(agent_->isRunning());
  failure = runUntilComplete(switchComputerRemoteDevelopmentOff(agent_, computers_.get(), settings_));
  EXPECT_TRUE(failure);
  EXPECT_FALSE(agent_->isRunning());
}

TEST_F(ComputerRemoteDevelopment, SignOutSwitchesRemoteDevelopmentOffBeforeTheTokensGo) {
  // The agent slot stays null because the sign-out step receives the agent separately, and the
  // last slot is null because this computer has no workspace context.
  SignOutSwitchServices services{nullptr, settings_, computers_.get(), nullptr};
  // The session service keeps this step, and the agent's session accessor keeps the session
  // service, so a shared_ptr here would form a cycle that never frees either. The weak_ptr avoids
  // that.
  h_.service->addSignOutStep([agent = std::weak_ptr(agent_), services](bool sessionUsable) {
    return switchOffRemoteDevelopmentBeforeSignOut(agent, services, sessionUsable);
  });
  // Asserted, not expected: without a running agent and an open tunnel, the later checks that they
  // are gone would pass without proving anything.
  ASSERT_FALSE(runUntilComplete(switchComputerRemoteDevelopmentOn(agent_, computers_.get(), settings_, snapshot_)));
  ASSERT_TRUE(waitFor([&] { return gateway_.openTunnels() == 1; }));
  auto started = runUntilComplete(
      controller_->startLocal("p-web", snapshot_.projects[0].path, "web", {}, snapshot_.workspaceRoot));
  std::string projects;
  EXPECT_EQ(agentStatus("/api/overview/projects", &projects), 200);
  EXPECT_THAT(projects, ::testing::HasSubstr("Web shop"));

  // A hosted workspace keeps its agent through a sign-out.
  auto workspaceContext = std::make_shared<app::WorkspaceContextService>();
  workspaceContext->parseLaunchArguments({app::WorkspaceContextService::kWorkspaceModeArgument});
  // The same call as the sign-out step, with a usable session, but with a context launched in
  // workspace mode. That alone must leave the agent running and the platform's flag on.
  runUntilComplete(
      switchOffRemoteDevelopmentBeforeSignOut({agent_, settings_, computers_.get(), workspaceContext}, true));
  EXPECT_TRUE(agent_->isRunning());
  EXPECT_TRUE(platformSaysOn());

  // Runs the step added above, so the agent, tunnel and editor are already being switched off by
  // the time the session ends.
  runUntilComplete(h_.service->logout(false));
  EXPECT_FALSE(h_.service->isSignedIn());
  EXPECT_EQ(agentStatus("/api/overview/projects"), 0) << "nothing answers on the agent's port";
  EXPECT_TRUE(waitFor([&] { return gateway_.openTunnels() == 0; })) << "the gateway saw the tunnel close";
  EXPECT_FALSE(platformSaysOn()) << "told while the session still worked";
  EXPECT_FALSE(lastHeartbeatSaysOn());
  // Checks the whole process group, so a child the editor left behind would be noticed as well.
  EXPECT_FALSE(processGroupAlive(*started.processId)) << "the editor went too";
}
