/*
 * Checks what the `tools plan` command prints, as JSON and as text, and which keys it refuses. The
 * JSON test builds the same plan in this process with installationPlanFor and compares the two
 * step by step, while the text tests look for fixed fragments. The tests use a temporary home,
 * because the plan for some tools depends on what is already installed there.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "tools/install_plan.h"

using namespace lumora;

namespace {

// PATH and SHELL are fixed so that the plans do not vary with the tools and the login shell of the
// machine running the tests.
test::CliResult cli(std::vector<std::string> args) {
  return test::runKestrixCli(std::move(args), {{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/bash"}});
}

TEST(ToolsPlanCli, JsonCarriesEveryStepWithItsFullScript) {
  test::TempHome home;
  auto result = cli({"tools", "plan", "android-sdk", "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto plan = runtime::Json::parse(result.out);
  EXPECT_EQ(plan["key"], "android-sdk");
  EXPECT_EQ(plan["action"], "install");
  auto expected = tools::installationPlanFor("android-sdk", {});
  // Stops the test on a different step count, since the loop below indexes both lists with the
  // same `i`.
  ASSERT_EQ(plan["steps"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan["steps"][i]["label"], expected[i].label);
    EXPECT_EQ(plan["steps"][i]["privileged"], expected[i].privileged);
    EXPECT_EQ(plan["steps"][i]["ensuresLinuxbrew"], expected[i].ensuresLinuxbrew);
    EXPECT_EQ(plan["steps"][i]["script"], expected[i].script);
  }

  auto removal = runtime::Json::parse(cli({"tools", "plan", "asdf-plugin-golang", "--uninstall", "--json"}).out);
  EXPECT_EQ(removal["action"], "uninstall");
  ASSERT_EQ(removal["steps"].size(), 1u);
  EXPECT_EQ(removal["steps"][0]["label"], "asdf Plugin golang entfernen");
}

TEST(ToolsPlanCli, TextShowsWhatRunsAsRootBeforeItRuns) {
  test::TempHome home;
  auto chrome = cli({"tools", "plan", "chrome"});
  ASSERT_EQ(chrome.exitCode, 0) << chrome.err;
  // The fragment runs from the heading into the first script line, so it also pins that the user
  // named under "Runs as" is shown before the script itself.
  EXPECT_NE(chrome.out.find("Install plan for chrome: 1 step. Nothing has been run.\n\n"
                            "Step 1 of 1: Google Chrome installieren\nRuns as: root, through sudo or pkexec\n"
                            "----- script -----\nset -euo pipefail\n"),
            std::string::npos)
      << chrome.out;
  EXPECT_NE(chrome.out.find("google-chrome-stable --version\n----- end of script -----\n"), std::string::npos);

  // The cv CLI is missing in this HOME: the install plan downloads from the build's homepage.
  auto cv = cli({"tools", "plan", "cv"});
  ASSERT_EQ(cv.exitCode, 0) << cv.err;
  EXPECT_NE(cv.out.find("Step 1 of 2: cv CLI installieren\nRuns as: the user\n"), std::string::npos);
  EXPECT_NE(cv.out.find("/cv-cli-version.json'\n"), std::string::npos);

  auto git = cli({"tools", "plan", "git"});
  // A step that ensures Homebrew is described as a built-in routine, whereas the following step
  // shows its script, here the single line `brew install git`.
  EXPECT_NE(git.out.find("Step 1 of 2: Homebrew sicherstellen\nRuns as: built-in Homebrew routine"), std::string::npos);
  EXPECT_NE(git.out.find("Step 2 of 2: Git installieren\nRuns as: the user\n----- script -----\nbrew install git\n"
                         "----- end of script -----\n"),
            std::string::npos);

  auto none = cli({"tools", "plan", "corvane-platform-extension", "--uninstall"});
  // A plan without steps is a valid answer, not an error: exit code 0 and one line of text.
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "Uninstall plan for corvane-platform-extension: no steps are defined.\n");
}

TEST(ToolsPlanCli, RefusesWhatIsNotAToolKey) {
  test::TempHome home;
  // The keys try a command substitution, a quote that would end a shell string, and a word that
  // looks like an option. All must end with code 2 and print nothing on standard output.
  for (const char* key : {"asdf-plugin-$(touch pwned)", "a'b", "--x"}) {
    auto result = cli({"tools", "plan", key, "--uninstall"});
    EXPECT_EQ(result.exitCode, 2) << key << result.out;
    EXPECT_TRUE(result.out.empty()) << key;
  }
  // A missing key gives the same code 2 as a malformed one.
  EXPECT_EQ(cli({"tools", "plan"}).exitCode, 2);
  EXPECT_FALSE(g_file_test((home.path() + "/pwned").c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
