// A project start that has to clone first, over real sockets end to end: the agent's start
// route, the signed-in session from the platform stand-in, the real clone session against
// the loopback Git server with the GitLab token the platform hands out, and code-server's
// stand-in behind the proxy once the checkout is there.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "net/upstream_client.h"
#include "remote/code_server_controller.h"
#include "remote/remote_development_config.h"
#include "remote/workspace_agent_service.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "session/auth_session_service.h"
#include "support/fake_code_server.h"
#include "support/fake_platform.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

// SetUp builds everything except the agent. A test prepares the disk first and then calls
// startAgent, so that the snapshot is taken from the state it wants to see.
class WorkspaceAgentClone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git runs as a child process and inherits these variables, so they are set before anything
    // can start one. An entry without a value means the variable has to be absent, which is not
    // the same as empty.
    for (const auto& [name, value] : git_.clientEnvironment()) {
      if (value) {
        g_setenv(name.c_str(), value->c_str(), TRUE);
      } else {
        g_unsetenv(name.c_str());
      }
    }
    // The cv CLI answers, so the clone run does not try to install it.
    fs::create_directories(home_.path() + "/.local/bin");
    test::writeFile(home_.path() + "/.local/bin/cv", "#!/bin/sh\necho 'cv 1.0.0'\n");
    // Without the execute bit the script could not be run as a command.
    fs::permissions(home_.path() + "/.local/bin/cv", fs::perms::owner_all);

    auto& platform = harness_.platform;
    // The platform's GitLab answers are pointed at the loopback Git server before the session
    // signs in. Its token has to be the one that server was created with, or the clone would be
    // turned away.
    platform.gitlab.webOrigin = git_.origin();
    platform.gitlab.apiBaseUrl = git_.origin() + "/api/v4";
    platform.gitlab.token = git_.token();
    harness_.signInWithStoredSession();
    git_.createRepository("acme/shop/api", {{"README.md", "api\n"}});
    git_.createRepository("acme/shop/web", {{"index.html", "<p>shop</p>\n"}});
    // The group path and each name together have to give the repository paths created above:
    // "acme/shop" and "api" name acme/shop/api. Only p-1 gets an entry.
    platform.account.cloneRepositories["p-1"] =
        Json{{"gitlabGroupPath", "acme/shop"},
             {"repositories", Json::array({Json{{"name", "api"}}, Json{{"name", "web"}}})}};

    workspace::DeveloperWorkspaceService::Options options;
    auto session = harness_.service;
    // The lambda holds its own shared pointer, so the session service lives as long as the options
    // that may call it.
    workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
    workspace_ = std::make_shared<workspace::DeveloperWorkspaceService>(
        harness_.preferences, std::make_shared<runtime::ProcessRunner>(), options);
    runUntilComplete(workspace_->initialize());

    test::writeFakeCodeServer(bin_.file("code-server"));
    // The mode is read from the process environment, which outlives a single test, so it is set
    // anew each time.
    g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
    g_unsetenv("FAKE_CODE_SERVER_LOG");
    settings_ = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
    runUntilComplete(settings_->setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
    CodeServerControllerOptions controllerOptions;
    controllerOptions.configurationDirectory = home_.path() + "/.config/corvane-platform";
    controllerOptions.executableCandidates = {bin_.file("code-server")};
    // A port found free at run time avoids a clash with other programs. The short polling interval
    // and stop grace keep the test quick.
    controllerOptions.firstPort = test::freeTcpPort();
    controllerOptions.readinessInterval = 50ms;
    controllerOptions.stopGrace = 2s;
    controller_ = std::make_shared<CodeServerControllerService>(settings_, nullptr, controllerOptions);
  }

  void TearDown() override {
    // The agent goes first, so no request can start another editor while the running ones are
    // stopped. After the first test this is a second dispose on the same agent, which therefore
    // has to be harmless.
    if (agent_) agent_->dispose();
    runUntilComplete(controller_->stopAllLocal());
    runUntilComplete(workspace_->sessionWorkFinished());
  }

  // The agent on a free port with the snapshot the workspace service builds for the
  // signed-in organization (Shop, which the user may clone, and Billing, which they may not).
  void startAgent() {
    workspace::DeveloperWorkspaceSnapshot tools;
    // The tools are reported as installed, so a start is not refused for lacking them before it
    // reaches the clone.
    tools.tools = test::remoteDevelopmentToolsInstalled();
    auto snapshot = runUntilComplete(workspace_->loadSnapshot(harness_.service->selectedOrganization(),
                                                              harness_.service->projects(), std::nullopt, tools));
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_EQ(snapshot.projects.size(), 2u);

    WorkspaceAgentServices services;
    services.controller = controller_;
    services.settings = settings_;
    auto session = harness_.service;
    services.session = [session]() -> session::AuthSessionService& { return *session; };
    auto workspace = workspace_;
    // The agent gets a plain pointer, while the shared pointer captured here keeps the workspace
    // service alive behind it.
    services.workspace = [workspace]() { return workspace.get(); };
    WorkspaceAgentOptions options;
    // Port 0 lets the system choose, so the real port is known only from port() once the agent has
    // started.
    options.port = 0;
    agent_ = std::make_shared<WorkspaceAgentService>(services, options);
    runUntilComplete(agent_->startLocalRemoteDevelopment(snapshot));
    ASSERT_TRUE(agent_->isRunning());
  }

  // Needs a running agent, whose port goes into both the Host field and the connection. A JSON
  // content type is sent only along with a body.
  Reply request(std::string method, std::string target, std::string body = {}) {
    net::RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    head.headers.set("Host", "127.0.0.1:" + std::to_string(agent_->port()));
    if (!body.empty()) head.headers.set("Content-Type", "application/json");
    auto response = runUntilComplete(client_.fetch(
        net::Upstream{"127.0.0.1", static_cast<std::uint16_t>(agent_->port())}, std::move(head), std::move(body)));
    return Reply{response.head.status, response.body};
  }

  // Whether the overview offers a clone for the project.
  bool overviewNeedsClone(const std::string& slug) {
    const auto overview = Json::parse(request("GET", "/api/overview/projects").body);
    for (const auto& project : overview["projects"]) {
      if (project["projectSlug"] == slug) return project["needsClone"].get<bool>();
    }
    // The recorded failure matters for callers that expect false: without it, a project absent
    // from the overview would pass as one that needs no clone.
    ADD_FAILURE() << "no project " << slug << " in the overview";
    return false;
  }

  std::string shopFolder() const { return workspace_->workspaceRoot() + "/acme/shop"; }

  // A HOME of its own, set first: the workspace, git's files and the credential store start empty.
  test::TempHome home_;
  test::GitHttpsServer git_{"glpat-native-0123456789"};
  test::PlatformSessionHarness harness_;
  test::TempDir bin_;
  std::shared_ptr<workspace::DeveloperWorkspaceService> workspace_;
  std::shared_ptr<RemoteDevelopmentConfigService> settings_;
  std::shared_ptr<CodeServerControllerService> controller_;
  std::shared_ptr<WorkspaceAgentService> agent_;
  net::UpstreamClient client_;
};

}  // namespace

TEST_F(WorkspaceAgentClone, AStartClonesTheProjectThenRunsItsEditor) {
  // Without a folder, and with an empty one made beforehand (by hand, or by an earlier
  // start whose clone was refused): both still need the clone.
  for (const bool emptyFolderFirst : {false, true}) {
    SCOPED_TRACE(emptyFolderFirst ? "empty folder made beforehand" : "no folder");
    // In the second round the first round's checkout is still there, so the folder is removed both
    // times before the agent takes its snapshot.
    fs::remove_all(shopFolder());
    if (emptyFolderFirst) fs::create_directories(shopFolder());
    startAgent();
    EXPECT_TRUE(overviewNeedsClone("shop"));

    auto started = request("POST", "/projects/shop/start", R"({"projectId":"p-1"})");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(Json::parse(started.body)["status"], "running");
    EXPECT_EQ(Json::parse(started.body)["workspacePath"], shopFolder());
    // The files are read right after the answer, so the start must not reply before both
    // repositories are checked out.
    EXPECT_EQ(test::readFile(shopFolder() + "/api/README.md"), "api\n");
    EXPECT_EQ(test::readFile(shopFolder() + "/web/index.html"), "<p>shop</p>\n");
    EXPECT_TRUE(fs::is_directory(shopFolder() + "/web/.git"));
    // Git writes a remote's URL into this file, so a token put into the clone address would show
    // up here.
    const auto gitConfig = test::readFile(shopFolder() + "/api/.git/config");
    EXPECT_EQ(gitConfig.find(git_.token()), std::string::npos) << "the token stays out of the checkout";
    // The same agent answers without a new snapshot, so its overview has to notice the finished
    // clone by itself.
    EXPECT_FALSE(overviewNeedsClone("shop"));
    EXPECT_EQ(request("GET", "/project/shop/?folder=" + shopFolder()).body, "ok") << "the editor answers";

    // The editor is stopped and the session's work awaited before the agent goes, so nothing from
    // this round runs on while the next one deletes the folder.
    ASSERT_EQ(request("POST", "/projects/shop/stop", R"({"projectId":"p-1"})").status, 200);
    runUntilComplete(workspace_->sessionWorkFinished());
    agent_->dispose();
  }
  // Two rounds with two repositories each make four clones, yet the platform was asked once: the
  // token is kept and used again.
  EXPECT_EQ(harness_.platform.gitlab.ensureRequests.size(), 1u) << "the token came from the platform once";
}

TEST_F(WorkspaceAgentClone, AProjectTheUserMayNotCloneIsRefusedInTheirLanguage) {
  startAgent();
  EXPECT_TRUE(overviewNeedsClone("billing"));
  struct Case {
    std::string query;
    l10n::Language language;
  };
  // The requests carry no Accept-Language, so the first case shows the default, German, and the
  // second shows that the lang parameter overrides it.
  for (const auto& c : std::vector<Case>{{"", l10n::Language::de}, {"?lang=en", l10n::Language::en}}) {
    auto refused = request("POST", "/projects/billing/start" + c.query, R"({"projectId":"p-2"})");
    EXPECT_EQ(refused.status, 409) << c.query;
    EXPECT_EQ(refused.body, l10n::AppLocalizations::of(c.language).localCloneMembershipRequiredBody("Billing"))
        << c.query;
  }
  EXPECT_TRUE(controller_->listInstances().empty()) << "no editor for a project that was not cloned";
  // Looks for .git and not for the folder, because a refused start may leave an empty folder
  // behind. The overview then still has to offer the clone.
  EXPECT_FALSE(fs::exists(workspace_->workspaceRoot() + "/acme/billing/.git"));
  EXPECT_TRUE(overviewNeedsClone("billing")) << "the refused start still offers the clone";
  EXPECT_TRUE(harness_.platform.gitlab.ensureRequests.empty()) << "no token asked for a refused clone";
}
