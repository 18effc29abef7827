/*
 * Asks a real workspace service for install and uninstall plans around a temporary home and checks
 * how the state on disk shapes them. The fixture fixes SHELL and PATH before it builds the service
 * over a temporary preference store. The tests then change files, a build setting or the stored
 * statuses, ask for a plan and compare its labels or script text. Plans are only previewed here,
 * so none of their steps is run.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "tools/install_plan_script_host.h"
#include "workspace/developer_workspace_service.h"

using namespace lumora;
using lumora::test::TempDir;
using lumora::test::TempHome;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A variable that was unset leaves old_ empty, and the destructor then unsets it again instead
    // of leaving an empty value. Only the name's pointer is kept, so it must outlive the object,
    // as a string literal does.
    if (const char* old = g_getenv(name)) old_ = old;
    g_setenv(name, value, TRUE);
  }
  ~ScopedEnv() {
    if (old_) {
      g_setenv(name_, old_->c_str(), TRUE);
    } else {
      g_unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> labels(const tools::InstallPlan& plan) {
  std::vector<std::string> result;
  for (const auto& step : plan) result.push_back(step.label);
  return result;
}

class InstallPlanService : public testing::Test {
 protected:
  std::string home() const { return home_.path(); }

  workspace::DeveloperWorkspaceService& service() { return service_; }

  TempHome home_;
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};  // no cv of the machine's own
  TempDir store_;
  // Declared last, so the environment and the store folder are in place when the service is built
  // and outlive it on teardown.
  workspace::DeveloperWorkspaceService service_{std::make_shared<runtime::PreferenceStore>(store_.path()),
                                                std::make_shared<runtime::ProcessRunner>()};
};

TEST_F(InstallPlanService, CvPlanFollowsTheDetectedCli) {
  // The same service is asked again after each change on disk, so the cv state has to be detected
  // anew for each plan.
  auto plan = [this] { return labels(runtime::runUntilComplete(service().previewInstallationSteps("cv"))); };
  EXPECT_EQ(plan(), (std::vector<std::string>{"cv CLI installieren", "cv CLI in der Standard-Shell einrichten"}));

  test::writeExecutable(home() + "/.local/bin/cv", "#!/bin/sh\necho 'cv version 2.4.1-7'\n");
  // Present, PATH not configured: only "Konfigurieren".
  EXPECT_EQ(plan(), (std::vector<std::string>{"cv CLI in der Standard-Shell einrichten"}));

  test::writeFile(home() + "/.bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n");
  EXPECT_EQ(plan(), (std::vector<std::string>{"cv CLI aktualisieren", "cv CLI in der Standard-Shell einrichten"}));

  // A cv that prints nothing counts as absent.
  test::writeExecutable(home() + "/.local/bin/cv", "#!/bin/sh\necho '   '\n");
  EXPECT_EQ(plan(), (std::vector<std::string>{"cv CLI installieren", "cv CLI in der Standard-Shell einrichten"}));
}

TEST_F(InstallPlanService, CvDownloadUsesTheBuildsHomepageAndItsScheme) {
  // Must stay alive until the plan is built. The manifest name is appended to this base, giving
  // /site/cv-cli-version.json, and its plain http widens curl's protocol list.
  app::ScopedSettingOverride homepage("HOMEPAGE_BASE_URL", "http://127.0.0.1:8080/site");
  auto plan = runtime::runUntilComplete(service().previewInstallationSteps("cv"));
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].script.find("manifest_url='http://127.0.0.1:8080/site/cv-cli-version.json'\n"), std::string::npos);
  EXPECT_NE(plan[0].script.find("curl --proto '=http,https' --tlsv1.2"), std::string::npos);
}

TEST_F(InstallPlanService, HostileKeysFromADoctoredCacheGetNoSteps) {
  std::vector<tools::DeveloperToolStatus> statuses;
  for (const char* key :
       {"asdf-plugin-$(touch pwned)", "asdf-plugin-a'b", "asdf-plugin---x", "$(touch pwned)", "asdf-plugin-nodejs"}) {
    // The last key is the one well-formed plugin name and serves as the counterexample below.
    tools::DeveloperToolStatus status;
    status.executable = key;
    status.name = key;
    statuses.push_back(status);
  }
  runtime::runUntilComplete(service().persistToolStatuses(statuses));
  // A second service over the same folder has to get the statuses from the store, not from the
  // first one's memory.
  workspace::DeveloperWorkspaceService restarted(std::make_shared<runtime::PreferenceStore>(store_.path()),
                                                 std::make_shared<runtime::ProcessRunner>());
  auto loaded = runtime::runUntilComplete(restarted.loadPersistedToolStatuses());
  ASSERT_TRUE(loaded.has_value());
  // Odd keys survive loading; they are turned down later, when a plan is asked for.
  ASSERT_EQ(loaded->size(), statuses.size());
  for (const auto& status : *loaded) {
    SCOPED_TRACE(status.executable);
    bool trusted = status.executable == "asdf-plugin-nodejs";
    EXPECT_EQ(restarted.supportsToolUninstall(status.executable), trusted);
    EXPECT_EQ(restarted.previewUninstallationSteps(status.executable).empty(), !trusted);
    EXPECT_EQ(runtime::runUntilComplete(restarted.previewInstallationSteps(status.executable)).empty(), !trusted);
  }
  // A relative touch lands in the working directory of the shell that ran it, so both the test's
  // own folder and the home are checked.
  EXPECT_FALSE(g_file_test("pwned", G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test((home() + "/pwned").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
