// Signing a hosted workspace in before the first screen: the launch context points at the
// workspace's backend, a one-time bootstrap token is exchanged and its file deleted.

#include "session/workspace_session_bootstrap.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/workspace_context_service.h"
#include "runtime/atomic_file.h"
#include "runtime/loop.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

using namespace lumora;
using runtime::Json;
using runtime::runUntilComplete;
using session::AuthSessionService;
using test::PlatformSessionHarness;

namespace {

// Puts a launch context and a token file where the app itself looks for them, then runs the
// bootstrap against the harness's platform. The folder comes from WorkspaceContextService rather
// than from a temporary one, so whatever a test writes there has to be removed again, or the next
// test would start with it.
class WorkspaceSessionBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = app::WorkspaceContextService::configurationDirectory();
    runtime::ensurePrivateDirectory(directory_);
    h_.platform.seedDefaultAccount();
  }
  void TearDown() override {
    // The error_code overloads don't throw, and a missing file is normal here: a successful
    // exchange has already deleted the token, and some tests never write one.
    std::error_code ignored;
    std::filesystem::remove(contextFile(), ignored);
    std::filesystem::remove(tokenFile(), ignored);
  }

  // The path is joined by plain concatenation, so the separator has to come from the folder string
  // or the file name constant.
  std::string contextFile() const { return directory_ + app::WorkspaceContextService::kContextFileName; }
  std::string tokenFile() const { return directory_ + app::WorkspaceContextService::kBootstrapTokenFileName; }

  void writeContext(const Json& context) { test::writeFile(contextFile(), context.dump()); }

  // A service compiled for a backend that does not answer: only the launch context's
  // backend URL can make anything work.
  std::shared_ptr<AuthSessionService> workspaceService() {
    AuthSessionService::Options options;
    options.compiledBackendUrl = "http://127.0.0.1:1";
    return std::make_shared<AuthSessionService>(std::make_shared<runtime::HttpClient>(), h_.preferences, h_.secrets,
                                                h_.browser, options);
  }

  void run(const std::shared_ptr<AuthSessionService>& service) {
    // Blocks until the bootstrap has ended, so the checks after it see the final state. The
    // context service is created only now, after the test has written its files.
    runUntilComplete(session::bootstrapWorkspaceSession(service, std::make_shared<app::WorkspaceContextService>()));
  }

  PlatformSessionHarness h_;
  std::string directory_;
};

}  // namespace

TEST_F(WorkspaceSessionBootstrap, ExchangesTheTokenDeletesItsFileAndSelectsTheWorkspaceOrganization) {
  // The blanks around the id and the token are deliberate: the exchange below must carry exactly
  // "boot-1", and the padded id must still lead to org-2.
  writeContext({{"workspacePlatformId", " ws-1 "}, {"backendUrl", h_.platform.baseUrl()}});
  test::writeFile(tokenFile(), "  boot-1 \n");
  h_.platform.bootstrap.validTokens = {"boot-1"};
  auto service = workspaceService();

  run(service);
  EXPECT_EQ(service->backendUrl(), h_.platform.baseUrl());
  // ASSERT, not EXPECT, because the next lines index element 0 and must not run on an empty list.
  ASSERT_EQ(h_.platform.bootstrap.exchanges.size(), 1u);
  EXPECT_EQ(h_.platform.bootstrap.exchanges[0]["bootstrapToken"], "boot-1");
  EXPECT_EQ(h_.platform.bootstrap.exchanges[0]["deviceId"], session::workspaceBootstrapDeviceId());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  EXPECT_TRUE(service->isInitialized());
  EXPECT_TRUE(service->isSignedIn());
  EXPECT_EQ(h_.preferences->getString(AuthSessionService::kSessionTypeKey), "platform");
  EXPECT_EQ(service->selectedOrganizationId(), "org-2");
  EXPECT_EQ(service->projects().front().id, "p-9");
}

TEST_F(WorkspaceSessionBootstrap, KeepsTheTokenFileWhenThereIsNothingToExchangeOrTheExchangeFails) {
  // The first content is blank once trimmed, so no exchange is attempted. The second is sent but
  // was not put in validTokens, so the exchange is refused. The token file must survive both.
  for (const char* content : {" \n\t ", "expired-token"}) {
    SCOPED_TRACE(content);
    writeContext({{"backendUrl", h_.platform.baseUrl()}});
    test::writeFile(tokenFile(), content);
    // The platform outlives both rounds and keeps its list of exchanges, so each round compares
    // against its own starting count.
    const auto exchangesBefore = h_.platform.bootstrap.exchanges.size();
    auto service = workspaceService();

    run(service);
    EXPECT_EQ(h_.platform.bootstrap.exchanges.size() - exchangesBefore, std::string(content) == "expired-token" ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::exists(tokenFile()));
    // The stored session is tried instead; there is none.
    EXPECT_TRUE(service->isInitialized());
    EXPECT_FALSE(service->isSignedIn());
  }
}

TEST_F(WorkspaceSessionBootstrap, RestoresAStoredSessionWhenNoTokenIsLeft) {
  writeContext({{"workspacePlatformId", "ws-1"}, {"backendUrl", h_.platform.baseUrl()}});
  // Only an access token is stored, since storeTokens skips the empty strings. It goes to the same
  // secret store that workspaceService() hands to the new service.
  h_.storeTokens({h_.platform.issuePlatformToken(), "", ""}, "platform");
  auto service = workspaceService();

  run(service);
  EXPECT_TRUE(h_.platform.bootstrap.exchanges.empty());
  EXPECT_TRUE(service->isSignedIn());
  EXPECT_EQ(service->selectedOrganizationId(), "org-2");
}

TEST(WorkspaceBootstrapDeviceId, NamesHostAndUser) {
  const std::string host = g_get_host_name();
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> userName;
    std::string expected;
  };
  // USER wins over USERNAME, and "user" stands in when neither is set. On a host called box the
  // first case gives box-ada-local-client.
  const std::vector<Case> cases = {
      {"ada", "ignored", host + "-ada-local-client"},
      {std::nullopt, "grace", host + "-grace-local-client"},
      {std::nullopt, std::nullopt, host + "-user-local-client"},
  };
  // Copied into a string at once, because the pointer from g_getenv may become invalid when the
  // environment is changed.
  const std::optional<std::string> savedUser =
      g_getenv("USER") ? std::optional<std::string>(g_getenv("USER")) : std::nullopt;
  const std::optional<std::string> savedUserName =
      g_getenv("USERNAME") ? std::optional<std::string>(g_getenv("USERNAME")) : std::nullopt;
  // An absent value removes the variable rather than setting it to an empty string, so the restore
  // at the end brings back an originally unset one as unset.
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      g_setenv(name, value->c_str(), TRUE);
    } else {
      g_unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("USER", c.user);
    set("USERNAME", c.userName);
    // EXPECT lets the loop go on after a mismatch, so the saved variables are still restored.
    EXPECT_EQ(session::workspaceBootstrapDeviceId(), c.expected);
  }
  set("USER", savedUser);
  set("USERNAME", savedUserName);
}
