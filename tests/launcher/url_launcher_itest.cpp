/*
 * Tests DesktopUrlLauncher against a real desktop registration. Before each test the fixture
 * writes a shell script, a desktop entry that runs it for the lumoratest scheme, and a
 * default-applications list naming that entry. The script stores the link it receives in a file,
 * so the file's content shows what the handler got and its absence shows that nothing was opened.
 */
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/url_launcher.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

namespace lumora::app {
namespace {

using runtime::Task;

// Waits, polling, until the handler has written its file.
Task<bool> waitForFile(std::string path, int tries) {
  for (int i = 0; i < tries; ++i) {
    // An empty file does not count: the shell creates it for the redirection before printf has
    // written anything.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) co_return true;
    co_await runtime::sleepFor(std::chrono::milliseconds(20));
  }
  co_return false;
}

// A handler for a scheme of our own, installed in the test's private data folders the way a
// desktop installs one: a desktop entry and the default-applications list.
class DesktopUrlLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string home = g_get_home_dir();
    handler_ = home + "/handler.sh";
    output_ = home + "/opened.txt";
    // A file left by an earlier test would look like a link opened by this one.
    g_remove(output_.c_str());
    test::writeFile(handler_, "#!/bin/sh\nprintf '%s' \"$1\" > '" + output_ + "'\n");
    std::filesystem::permissions(handler_, std::filesystem::perms::owner_all);
    test::writeFile(std::string(g_get_user_data_dir()) + "/applications/lumora-test-handler.desktop",
                    "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler_ +
                        " %u\nMimeType=x-scheme-handler/lumoratest;\nNoDisplay=true\n");
    test::writeFile(std::string(g_get_user_config_dir()) + "/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/lumoratest=lumora-test-handler.desktop\n");
  }

  std::string handler_;
  std::string output_;
};

TEST_F(DesktopUrlLauncherTest, HandsTheLinkUnchangedToTheSchemesHandler) {
  DesktopUrlLauncher launcher;
  // A shell would act on the ampersand, semicolon, dollar sign and backticks if the link reached
  // it unquoted.
  const std::string url = "lumoratest://open?projectId=a%20b&next=$HOME;`id`";
  EXPECT_TRUE(runtime::runUntilComplete(launcher.launchUrl(url)));
  // 500 tries at 20 ms give the handler about 10 seconds.
  ASSERT_TRUE(runtime::runUntilComplete(waitForFile(output_, 500)));
  EXPECT_EQ(test::readFile(output_), url);
}

TEST_F(DesktopUrlLauncherTest, ReportsLinksNobodyOpens) {
  DesktopUrlLauncher launcher;
  EXPECT_FALSE(runtime::runUntilComplete(launcher.launchUrl("nohandlerscheme://anything")));
  EXPECT_FALSE(runtime::runUntilComplete(launcher.launchUrl("not a link")));
  EXPECT_FALSE(runtime::runUntilComplete(launcher.launchUrl("")));
  EXPECT_FALSE(std::filesystem::exists(output_));
}

TEST_F(DesktopUrlLauncherTest, CancelledBeforeStartOpensNothing) {
  DesktopUrlLauncher launcher;
  runtime::Cancellable cancel;
  cancel.cancel();
  EXPECT_THROW(runtime::runUntilComplete(launcher.launchUrl("lumoratest://x", cancel.get())), runtime::CancelledError);
  EXPECT_FALSE(std::filesystem::exists(output_));
}

}  // namespace
}  // namespace lumora::app
