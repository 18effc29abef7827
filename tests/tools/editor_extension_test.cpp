/*
 * Checks the rules that are plain functions of their arguments: version order, recognising
 * code-server, search folders, the metadata text and launch flags. No editor, process or server
 * takes part, so each test simply compares return values with fixed tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/corvane_platform_extension_service.h"
#include "tools/editor_trust_settings_service.h"

using namespace lumora;
using tools::CorvanePlatformExtensionService;
using tools::EditorExtensionStatus;
using Strings = std::vector<std::string>;

namespace {

// Parts are compared as numbers, so 10 beats 9. Missing parts and parts that are no number count
// as 0: "1.2.x" equals "1.2.0", and an empty version equals "0" but is below "0.0.1". Spaces
// around parts are ignored.
TEST(EditorExtensionRules, VersionsCompareNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.5", 1}, {"1.2", "1.2.0", 0},    {"1.2.x", "1.2.0", 0}, {"1.3.9", "1.4.0", -1},
      {" 2 . 0 ", "2.0", 0},  {"1.0.0-beta", "1", 0}, {"", "0", 0},          {"0.0.1", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CorvanePlatformExtensionService::compareSemver(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// The last path component must match as a whole, regardless of case, and both slash and backslash
// separate components.
TEST(EditorExtensionRules, CodeServerIsKnownByItsProgramName) {
  for (const char* path :
       {"code-server", "/usr/bin/code-server", "/HOME/X/.LOCAL/BIN/Code-Server", "C:\\tools\\code-server"}) {
    EXPECT_TRUE(CorvanePlatformExtensionService::isCodeServerProgram(path)) << path;
  }
  for (const char* path : {"/usr/bin/code", "/usr/bin/code-server-helper", "/usr/bin/mycode-server", ""}) {
    EXPECT_FALSE(CorvanePlatformExtensionService::isCodeServerProgram(path)) << path;
  }
}

TEST(EditorExtensionRules, FixedProgramFoldersDependOnHome) {
  EXPECT_EQ(CorvanePlatformExtensionService::standardEditorCliFolders("/home/ada"),
            (Strings{"/home/linuxbrew/.linuxbrew/bin", "/home/ada/.linuxbrew/bin", "/opt/homebrew/bin",
                     "/usr/local/bin", "/usr/bin", "/home/ada/.local/bin"}));
  // Without a home folder the entries below it are left out, rather than turning into paths such
  // as "/.local/bin".
  EXPECT_EQ(CorvanePlatformExtensionService::standardEditorCliFolders(""),
            (Strings{"/home/linuxbrew/.linuxbrew/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
}

TEST(EditorExtensionRules, EditorMetadataNamesEachStateAndKnownPath) {
  // No editors means no metadata at all, not an empty text.
  EXPECT_EQ(tools::extensionEditorsMetadata({}), std::nullopt);
  std::vector<EditorExtensionStatus> statuses = {
      {"code", true, true, "/usr/bin/code"},
      {"cursor", true, false, "/opt/cursor"},
      {"antigravity", false, false, std::nullopt},
      {"code-server", true, true, "  "},
  };
  // The blank path of code-server counts as unknown, so its entry ends without a "|".
  EXPECT_EQ(tools::extensionEditorsMetadata(statuses),
            "code=installed|/usr/bin/code;cursor=missing|/opt/cursor;antigravity=unavailable;code-server=installed");
}

TEST(EditorTrustRules, LaunchArgumentsPerEditor) {
  using tools::EditorTrustSettingsService;
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("cursor"),
            (Strings{"--disable-workspace-trust", "--new-window", "--classic"}));
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("code"), Strings{"--disable-workspace-trust"});
  EXPECT_EQ(EditorTrustSettingsService::launchArgumentsFor("antigravity"), Strings{"--disable-workspace-trust"});
  // code-server, like a key the rules do not know, gets no flags.
  EXPECT_TRUE(EditorTrustSettingsService::launchArgumentsFor("code-server").empty());
  EXPECT_TRUE(EditorTrustSettingsService::launchArgumentsFor("idea").empty());
}

}  // namespace
