/*
 * Checks that DeveloperWorkspaceService keeps its tool status cache in the preference store it was
 * given, and that start-up registers the service with the shared store. The first test saves
 * through one service and loads through a second one built on the same folder. The other works on
 * the global registry, which it resets before, between and after its steps.
 */
#include "workspace/developer_workspace_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_bootstrap.h"
#include "app/app_version_info.h"
#include "app/service_registry.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

using namespace lumora;
using lumora::test::TempDir;
using lumora::test::TempHome;

namespace {

tools::DeveloperToolStatus status(const std::string& key) {
  tools::DeveloperToolStatus s;
  s.executable = key;
  s.name = key;
  return s;
}

TEST(DeveloperWorkspaceService, ToolStatusCacheGoesThroughItsPreferenceStore) {
  TempDir dir;
  auto preferences = std::make_shared<runtime::PreferenceStore>(dir.path());
  workspace::DeveloperWorkspaceService::Options options;
  options.appVersion = [] { return std::string("3.1.0"); };
  workspace::DeveloperWorkspaceService service(preferences, std::make_shared<runtime::ProcessRunner>(), options);

  EXPECT_FALSE(runtime::runUntilComplete(service.hasPersistedToolStatuses()));
  EXPECT_FALSE(service.savedAt().has_value());
  runtime::runUntilComplete(service.persistToolStatuses({status("git"), status("brew")}));
  EXPECT_TRUE(service.savedAt().has_value());
  EXPECT_TRUE(preferences->getString("platform_tool_status_cache").has_value());

  // A new service and a new store over the same folder play the part of a restart, so neither
  // object can answer from what the first pair holds in memory.
  workspace::DeveloperWorkspaceService restarted(std::make_shared<runtime::PreferenceStore>(dir.path()),
                                                 std::make_shared<runtime::ProcessRunner>(), options);
  auto loaded = runtime::runUntilComplete(restarted.loadPersistedToolStatuses());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_EQ(restarted.savedAt(), service.savedAt());
}

TEST(DeveloperWorkspaceService, RegisteredAtStartUpWithTheSharedPreferenceStore) {
  TempHome home;
  auto& registry = app::di();
  registry.resetForTesting();
  runtime::runUntilComplete(app::registerSingletons({}));
  ASSERT_TRUE(registry.isRegistered<workspace::DeveloperWorkspaceService>());
  ASSERT_TRUE(registry.isRegistered<runtime::PreferenceStore>());
  // Compares addresses: the service must use the registered store itself, not a second one with
  // the same contents.
  EXPECT_EQ(&registry.get<workspace::DeveloperWorkspaceService>().preferences(),
            registry.shared<runtime::PreferenceStore>().get());

  // A service registered first (a test's fake) stays.
  registry.resetForTesting();
  TempDir dir;
  auto mine = std::make_shared<workspace::DeveloperWorkspaceService>(
      std::make_shared<runtime::PreferenceStore>(dir.path()), std::make_shared<runtime::ProcessRunner>());
  registry.registerSingleton(mine);
  runtime::runUntilComplete(app::registerSingletons({}));
  EXPECT_EQ(registry.shared<workspace::DeveloperWorkspaceService>(), mine);
  // Empties the global registry while the temporary folders still exist, and leaves nothing behind
  // for later tests.
  registry.resetForTesting();
}

}  // namespace
