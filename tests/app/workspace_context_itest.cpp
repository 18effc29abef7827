/*
 * These tests check how the service works out whether the program runs locally or inside a
 * workspace. It combines a JSON file in the user's configuration directory with the launch
 * arguments, which are handed over before the asynchronous load. Each scenario gets a temporary
 * home directory, and the load is driven to its end on the spot. The later tests cover caching
 * within one service object and a missing HOME variable.
 */
#include "app/workspace_context_service.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "support/temp_dir.h"

using namespace lumora::app;
using lumora::runtime::runUntilComplete;

namespace {

// An absent file means none is written, which differs from an empty string, where an empty file
// exists. The last three fields are the expected result.
struct ContextCase {
  const char* name;
  std::optional<std::string> file;
  std::vector<std::string> arguments;
  WorkspaceRuntimeMode mode;
  std::optional<std::string> platformId;
  std::optional<std::string> backendUrl;
};

}  // namespace

TEST(WorkspaceContextService, ModeComesFromTheFileOrTheArgument) {
  // A JSON object is enough to switch to workspace mode, even if its values are unusable: null and
  // 42 are both read as absent. An array, broken JSON or an empty file counts as no context, so
  // the argument alone decides then. Unknown keys such as "extra" are ignored.
  const std::vector<ContextCase> cases = {
      {"nothing", std::nullopt, {"--other"}, WorkspaceRuntimeMode::local, std::nullopt, std::nullopt},
      {"argument only", std::nullopt, {"x", "--workspace-mode"}, WorkspaceRuntimeMode::workspace, std::nullopt,
       std::nullopt},
      {"file only", R"({"workspacePlatformId":"ws-1","backendUrl":"https://b.example","extra":1})", {},
       WorkspaceRuntimeMode::workspace, "ws-1", "https://b.example"},
      {"null and non-string values", R"({"workspacePlatformId":null,"backendUrl":42})", {},
       WorkspaceRuntimeMode::workspace, std::nullopt, std::nullopt},
      {"array", "[1,2]", {}, WorkspaceRuntimeMode::local, std::nullopt, std::nullopt},
      {"invalid json", "{nope", {}, WorkspaceRuntimeMode::local, std::nullopt, std::nullopt},
      {"empty file", "", {}, WorkspaceRuntimeMode::local, std::nullopt, std::nullopt},
      {"array with argument", "[]", {"--workspace-mode"}, WorkspaceRuntimeMode::workspace, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps the file of one case from being read by the next.
    lumora::test::TempHome home;
    const std::string dir = home.path() + "/.config/corvane-platform/";
    if (c.file) lumora::test::writeFile(dir + "workspace-context.json", *c.file);
    WorkspaceContextService service;
    service.parseLaunchArguments(c.arguments);
    auto context = runUntilComplete(service.load());
    EXPECT_EQ(context.mode, c.mode);
    EXPECT_EQ(context.workspacePlatformId, c.platformId);
    EXPECT_EQ(context.backendUrl, c.backendUrl);
    // Both token paths are filled in for workspace mode even when only the argument selected it.
    // The token files themselves are not created here, so a path says nothing about a file
    // existing.
    if (c.mode == WorkspaceRuntimeMode::workspace) {
      EXPECT_EQ(context.agentTokenPath, dir + "workspace-agent.token");
      EXPECT_EQ(context.bootstrapTokenPath, dir + "workspace-bootstrap.token");
    } else {
      EXPECT_EQ(context, WorkspaceContext::localContext());
    }
  }
}

TEST(WorkspaceContextService, ContextIsReadOnceAndBackendUrlCached) {
  lumora::test::TempHome home;
  const std::string file = home.path() + "/.config/corvane-platform/workspace-context.json";
  lumora::test::writeFile(file, R"({"backendUrl":"http://localhost:7000/api"})");
  WorkspaceContextService service;
  // This call loads the context by itself, with no earlier load. It returns the normalised
  // address, while the context checked below keeps the localhost spelling from the file.
  EXPECT_EQ(runUntilComplete(service.apiBackendUrl("https://compiled.example")), "http://127.0.0.1:7000/api");
  // The rewritten file must have no effect, because this service has already read its context.
  lumora::test::writeFile(file, R"({"backendUrl":"https://changed.example"})");
  EXPECT_EQ(runUntilComplete(service.load()).backendUrl, "http://localhost:7000/api");
  EXPECT_EQ(runUntilComplete(service.apiBackendUrl("https://other.example")), "http://127.0.0.1:7000/api");

  // The service is built before the second home, yet it must not pick up the first home's file,
  // whose changed.example address would win over the compiled one. The home is therefore looked up
  // later than construction.
  WorkspaceContextService argumentOnly;
  lumora::test::TempHome emptyHome;
  argumentOnly.parseLaunchArguments({"--workspace-mode"});
  EXPECT_EQ(runUntilComplete(argumentOnly.apiBackendUrl("http://localhost/x")), "http://127.0.0.1/x");
}

TEST(WorkspaceContextService, UnsetHomeGivesRootConfigurationDirectory) {
  lumora::test::TempHome home;
  // Without HOME the prefix is empty, so the directory hangs off the root instead of causing a
  // failure.
  g_unsetenv("HOME");
  EXPECT_EQ(WorkspaceContextService::configurationDirectory(), "/.config/corvane-platform/");
}
