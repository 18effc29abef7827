/*
 * Runs the command-line program as a user would and checks its exit codes, its output and the
 * files it leaves. The editor-trust test uses a shared helper, while the extension tests go
 * through the fixture's cli(), which starts the program as a child and keeps the event loop
 * turning. That matters because the package server lives in the test process and must answer the
 * child while the test waits for it. FakeEditor stands in for the editor and records what the
 * child asked of it.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "tools/corvane_platform_extension_service.h"
#include "tools/editor_extension_fakes.h"

using namespace lumora;
using lumora::test::FakeEditor;
using lumora::test::PackageServer;
using lumora::test::TempDir;
using lumora::test::TempHome;

namespace {

TEST(EditorTrustCli, WritesTheSettingsAndPrintsWhatChanged) {
  TempHome home;
  auto first = lumora::test::runKestrixCli({"editor-trust"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("code: created " + home.path() +
                           "/.config/Code/User/settings.json (set security.workspace.trust.enabled, "
                           "security.workspace.trust.startupPrompt, security.workspace.trust.emptyWindow)"),
            std::string::npos)
      << first.out;
  // The second run finds the settings written by the first, so its rows must say "unchanged" and
  // name no members.
  auto again = lumora::test::runKestrixCli({"editor-trust", "--json"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto rows = runtime::Json::parse(again.out);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["outcome"], "unchanged");
    EXPECT_TRUE(row["changedMembers"].empty());
  }
  EXPECT_EQ(lumora::test::runKestrixCli({"editor-trust", "extra"}).exitCode, 2);
}

// The command line searches the real program folders, so these runs are only safe where
// no real editor is installed: a fake in ~/.local/bin stands in for VS Code.
class ExtensionCli : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at the first real editor found, on PATH or in a standard folder, and
    // the test body then does not run.
    for (const char* name : {"code", "cursor", "antigravity", "antigravity-ide", "code-server"}) {
      runtime::GCharPtr onPath(g_find_program_in_path(name));
      bool fixed = false;
      for (const auto& folder : tools::CorvanePlatformExtensionService::standardEditorCliFolders("")) {
        fixed = fixed || std::filesystem::exists(folder + "/" + name);
      }
      if (onPath || fixed) GTEST_SKIP() << "a real " << name << " is installed here";
    }
    std::filesystem::create_directories(temp());
  }

  // The child gets this folder as TMPDIR, so checking that it is empty afterwards shows whether a
  // download was left behind.
  std::string temp() const { return dir_.path() + "/tmp"; }

  struct Run {
    int exitCode = -1;
    std::string out;
  };
  // Runs the command line on our loop, so the package server can answer it meanwhile.
  Run cli(std::vector<std::string> args) {
    const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
    runtime::ProcessRequest request;
    request.command.argv = {std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli"};
    request.command.argv.insert(request.command.argv.end(), args.begin(), args.end());
    request.command.environment["TMPDIR"] = temp();
    // Stores the process id as soon as the child runs, since cli() returns only after it has ended
    // and a test may need to signal it before that.
    request.onStarted = [this](const runtime::StartedProcess& process) { pid_ = process.pid; };
    request.timeLimit = std::chrono::seconds(60);
    auto result = runtime::runUntilComplete(runtime::runProcess(std::move(request)));
    // A child that ended without an exit code is reported as -1, which matches none of the codes
    // expected here.
    return Run{result.exitCode.value_or(-1), result.stdoutText};
  }

  TempHome home_;
  TempDir dir_;
  PackageServer packages_;
  // Must hold the child's id before a test passes it to kill: on POSIX, an id of 0 signals the
  // caller's own process group.
  pid_t pid_ = 0;
};

TEST_F(ExtensionCli, InstallStatusAndRemovalWithALiveLog) {
  auto code = FakeEditor(home_.path() + "/.local/bin", dir_.path() + "/rec", "code");
  packages_.state->manifest = {{"version", "1.4.0"}, {"download_url", packages_.publishedUrl()}};

  auto install = cli({"extension", "install", "--manifest-url", packages_.manifestUrl()});
  EXPECT_EQ(install.exitCode, 0) << install.out;
  EXPECT_NE(install.out.find("Aktuelle Extension-Version: 1.4.0.\n"), std::string::npos) << install.out;
  EXPECT_NE(install.out.find("code: Corvane-Platform-Extension installiert.\nExtension-Installation abgeschlossen.\n"),
            std::string::npos)
      << install.out;
  // FakeEditor stores a package's content as its version and the server's default body is "1.4.0",
  // so this shows that the downloaded bytes reached the editor, not just the manifest's version.
  EXPECT_EQ(code.version(), "1.4.0");
  EXPECT_TRUE(std::filesystem::is_empty(temp()));

  auto status = cli({"extension", "status", "--json"});
  ASSERT_EQ(status.exitCode, 0);
  auto json = runtime::Json::parse(status.out);
  EXPECT_EQ(json["editors"][0]["installed"], true);
  EXPECT_EQ(json["editors"][0]["cliPath"], code.path());
  EXPECT_EQ(json["highestInstalledVersion"], "1.4.0");

  auto removal = cli({"extension", "uninstall"});
  EXPECT_EQ(removal.exitCode, 0) << removal.out;
  EXPECT_NE(removal.out.find("code: Corvane-Platform-Extension entfernt.\n"), std::string::npos) << removal.out;
  EXPECT_TRUE(removal.out.ends_with("\nExtension-Deinstallation abgeschlossen.\n")) << removal.out;
  EXPECT_FALSE(code.version().has_value());
}

TEST_F(ExtensionCli, CodeServerIsSeenInTheFolderEveryProjectShares) {
  auto codeServer = FakeEditor(home_.path() + "/.local/bin", dir_.path() + "/rec", "code-server");
  packages_.state->manifest = {{"version", "1.4.0"}, {"download_url", packages_.publishedUrl()}};
  const std::string shared = home_.path() + "/.config/corvane-platform/code-server-extensions";

  auto install = cli({"extension", "install", "--manifest-url", packages_.manifestUrl()});
  EXPECT_EQ(install.exitCode, 0) << install.out;
  // The fake writes to this folder only when called with a leading "--extensions-dir" naming it.
  // Its own folder staying empty, checked next, shows that the option was not left out.
  EXPECT_EQ(codeServer.versionIn(shared), "1.4.0") << "where the app's code-servers look";
  EXPECT_FALSE(codeServer.version().has_value());

  auto status = cli({"extension", "status", "--json"});
  ASSERT_EQ(status.exitCode, 0);
  auto json = runtime::Json::parse(status.out);
  const auto& rows = json["editors"];
  // Looks the row up by editor name, so the test does not depend on the order of the rows.
  auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r["editor"] == "code-server"; });
  ASSERT_NE(row, rows.end()) << status.out;
  EXPECT_EQ((*row)["installed"], true) << status.out;
  EXPECT_EQ(json["highestInstalledVersion"], "1.4.0");
}

TEST_F(ExtensionCli, InterruptCancelsAStalledDownload) {
  auto code = FakeEditor(home_.path() + "/.local/bin", dir_.path() + "/rec", "code");
  packages_.state->manifest = {{"version", "1.4.0"}, {"download_url", packages_.publishedUrl()}};
  // Runs inside the server once the first bytes have been handed out, so the interrupt arrives in
  // the middle of the download. The expected exit code 130 is the shell convention of 128 plus 2,
  // the number of SIGINT.
  packages_.state->onStall = [this] { ::kill(pid_, SIGINT); };
  auto install = cli({"extension", "install", "--manifest-url", packages_.manifestUrl()});
  EXPECT_EQ(install.exitCode, 130) << install.out;
  EXPECT_NE(install.out.find("Lade Corvane-Platform-Extension herunter...\nInstallation abgebrochen.\n"),
            std::string::npos)
      << install.out;
  // No install or uninstall call may reach the editor after a cancelled download.
  EXPECT_TRUE(code.changes().empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
}

}  // namespace
