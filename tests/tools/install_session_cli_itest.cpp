/*
 * Starts the built kestrix-cli as a child process and judges it by exit code, output, support
 * reports and the tool list it leaves behind. Each test gets its own home and a folder at the
 * front of PATH where a scripted brew can stand in for the real one. Some tests also open the same
 * preference store in-process, before and after the run. The codes seen are 0 for success, 1 for a
 * failed task, 2 for wrong usage and 130 for an interrupt.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"

using namespace lumora;

namespace {

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  // Matches are counted without overlap: "aa" is found once in "aaa". The part must not be empty,
  // or the search would not move on.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool processRuns(pid_t pid) {
  gchar* contents = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &contents, nullptr, nullptr)) {
    return false;
  }
  std::string stat(contents);
  g_free(contents);
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // taken. In "812 (sleep) S 1" the state is two characters after it. Z is a process that has
  // ended but has not been reaped yet, and counts as not running.
  auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// kestrix-cli in a private HOME, with a PATH whose first folder holds stand-ins (a fake
// brew); only plans without network or root are run.
class SessionCli : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* brew : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/home/linuxbrew/.linuxbrew/bin/brew"}) {
      if (std::filesystem::exists(brew)) GTEST_SKIP() << "a real Homebrew is installed at " << brew;
    }
    std::filesystem::create_directories(bin());
  }

  std::string bin() const { return dir_.path() + "/bin"; }
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home_.path()},
            {"XDG_DATA_HOME", dataHome()},
            {"XDG_CONFIG_HOME", home_.path() + "/.config"},
            {"PATH", bin() + ":/usr/bin:/bin"}};
  }
  void fakeBrew(const std::string& body) {
    // The body becomes a bash script that sees brew's arguments as $*; the file needs its execute
    // bit to be found through PATH.
    test::writeFile(bin() + "/brew", "#!/bin/bash\n" + body);
    ::chmod((bin() + "/brew").c_str(), 0755);
  }
  std::string dataHome() const { return home_.path() + "/.local/share"; }
  // The service as the CLI builds it, over the CLI's preference file.
  std::unique_ptr<workspace::DeveloperWorkspaceService> serviceOverCliPreferences() const {
    runtime::runUntilComplete(app::AppVersionInfo::initialize());
    // The folder lies below the XDG_DATA_HOME handed to the CLI, so both work on the same stored
    // data.
    return std::make_unique<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(dataHome() + "/lumora-toolbox"),
        std::make_shared<runtime::ProcessRunner>());
  }
  std::string supportFolder() const { return home_.path() + "/.config/corvane-platform/support"; }

  test::TempDir home_;
  test::TempDir dir_;
};

TEST_F(SessionCli, UninstallRunsThePlanWithItsLiveLog) {
  fakeBrew("echo \"brew $*\"\n");
  auto result = test::runKestrixCli({"tools", "uninstall", "git"}, environment());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Starte: Git deinstallieren\nbrew uninstall git\nDeinstallation abgeschlossen.\n");
  EXPECT_FALSE(std::filesystem::exists(supportFolder()));
}

TEST_F(SessionCli, AFailedTaskNamesItsStepAndWritesASupportReport) {
  fakeBrew("echo kaputt; exit 9\n");
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  // Neither request has a plan: claude-desktop can only be removed and brew only installed.
  for (const auto& c :
       {Case{{"tools", "install", "claude-desktop"}, "Für \"claude-desktop\" ist keine Installation hinterlegt.\n"},
        Case{{"tools", "uninstall", "brew"}, "Für \"brew\" ist keine Deinstallation hinterlegt.\n"}}) {
    auto result = test::runKestrixCli(c.args, environment());
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(result.err.starts_with(c.failure)) << result.err;
    auto reportAt = result.err.find("Debug report: ");
    ASSERT_NE(reportAt, std::string::npos) << result.err;
    // "Debug report: " is 14 characters long, and the path runs from there to the line's end. With
    // the label at 50 and the newline at 90, substr(64, 26) cuts it out.
    auto path = result.err.substr(reportAt + 14, result.err.find('\n', reportAt) - reportAt - 14);
    EXPECT_TRUE(path.starts_with(supportFolder() + "/debug-")) << path;
    EXPECT_NE(test::readFile(path).find("Status: failure\n"), std::string::npos);
    EXPECT_NE(result.err.find("\nE-mail draft: mailto:support@lumora.example?subject=Lumora%20Toolbox"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(SessionCli, QueueRunsTheKeysOneAfterTheOther) {
  auto result = test::runKestrixCli({"tools", "queue", "claude-desktop", "codex-desktop"}, environment());
  EXPECT_EQ(result.exitCode, 1);
  auto first = result.out.find("==> ");
  // If the first search fails, npos + 1 wraps to 0 and this one fails as well, so the single check
  // below covers both.
  auto second = result.out.find("==> ", first + 1);
  ASSERT_NE(second, std::string::npos) << result.out;
  EXPECT_NE(result.out.find("(claude-desktop)"), std::string::npos);
  EXPECT_LT(result.out.find("(claude-desktop)"), result.out.find("(codex-desktop)"));
  // One report for each key: the first failure doesn't keep the second key from being tried.
  EXPECT_EQ(countOf(result.err, "Debug report: "), 2) << result.err;

  auto usage = test::runKestrixCli({"tools", "queue"}, environment());
  EXPECT_EQ(usage.exitCode, 2);
}

TEST_F(SessionCli, AFinishedTaskRefreshesTheStoredToolList) {
  fakeBrew("echo \"brew $*\"\n");
  tools::DeveloperToolStatus git;
  git.executable = "git";
  git.name = "Git";
  git.versionLabel = "placeholder";
  // Copied from git, so chrome carries the same placeholder; only the key tells the two entries
  // apart.
  tools::DeveloperToolStatus chrome = git;
  chrome.executable = "chrome";
  runtime::runUntilComplete(serviceOverCliPreferences()->persistToolStatuses({git, chrome}));

  auto result = test::runKestrixCli({"tools", "uninstall", "git"}, environment());
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // A new service reads the list after the CLI has exited, so the result comes from what the CLI
  // stored.
  auto stored = runtime::runUntilComplete(serviceOverCliPreferences()->loadPersistedToolStatuses());
  ASSERT_TRUE(stored.has_value());
  ASSERT_GE(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].executable, "git");
  EXPECT_NE((*stored)[0].versionLabel, "placeholder");  // inspected again
  EXPECT_EQ((*stored)[1], chrome);                      // not related to Git
}

// Runs a command and sends it SIGINT when it prints the given line. The parameters are taken by
// value because a coroutine may resume after the caller's temporaries are gone.
runtime::Task<runtime::ProcessResult> runInterrupted(std::vector<std::string> argv,
                                                     std::map<std::string, std::optional<std::string>> env,
                                                     std::string whenLine) {
  auto pid = std::make_shared<pid_t>(0);
  runtime::ProcessRequest request;
  request.command.argv = std::move(argv);
  request.command.environment = std::move(env);
  request.onStarted = [pid](const runtime::StartedProcess& started) { *pid = started.pid; };
  request.onLine = [pid, whenLine](runtime::OutputStream, const std::string& line) {
    // Only the CLI's own pid is signalled, not a process group, so stopping the child is left to
    // the CLI. onStarted has to come first: with pid 0, kill would hit the test's own group.
    if (line == whenLine) ::kill(*pid, SIGINT);
  };
  request.timeLimit = std::chrono::seconds(30);
  co_return co_await runtime::runProcess(std::move(request));
}

TEST_F(SessionCli, CtrlCCancelsTheRunningStepWithOneLine) {
  const std::string pidFile = dir_.path() + "/brew.pid";
  // The pid is written before the line that triggers the signal, so the file is complete when it
  // is read. The long sleep keeps the step busy well past the 30-second limit.
  fakeBrew("echo $$ > '" + pidFile + "'\necho \"brew läuft\"\nsleep 300\n");
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  std::string cli = std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli";
  auto result =
      runtime::runUntilComplete(runInterrupted({cli, "tools", "uninstall", "git"}, environment(), "brew läuft"));
  EXPECT_FALSE(result.timedOut);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(result.exitCode, 130) << result.stdoutText << result.stderrText;
  EXPECT_EQ(result.stdoutText, "Starte: Git deinstallieren\nbrew läuft\n");
  EXPECT_EQ(result.stderrText, "Deinstallation abgebrochen.\n");
  EXPECT_FALSE(processRuns(static_cast<pid_t>(std::stol(test::readFile(pidFile)))));
  // A cancelled run is not treated as a failure, so it leaves no report.
  EXPECT_FALSE(std::filesystem::exists(supportFolder()));
}

}  // namespace
