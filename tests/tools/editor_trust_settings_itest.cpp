/*
 * Checks how the service brings three trust members in the settings files of three editors to
 * fixed values, using real files below a temporary home. The fixture collects log messages, and
 * its helpers write a settings file, run the service and search those messages. A test prepares
 * the file of one editor or none, runs the service over all editors and compares the returned
 * records with what is left on disk. Records are addressed by position: 0 is code, 1 is cursor and
 * 2 is antigravity.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/json.h"
#include "support/temp_dir.h"
#include "tools/editor_trust_settings_service.h"

using namespace lumora;
using lumora::test::readFile;
using lumora::test::TempDir;
using lumora::test::TempHome;
using lumora::test::writeFile;
using tools::EditorTrustSettingsChange;
using tools::EditorTrustSettingsService;
using Outcome = EditorTrustSettingsChange::Outcome;
using Strings = std::vector<std::string>;

namespace {

// The order matters: the vectors are compared element by element, so a created file must report
// its members in this sequence.
const Strings kAllMembers = {"security.workspace.trust.enabled", "security.workspace.trust.startupPrompt",
                             "security.workspace.trust.emptyWindow"};

// The sink installed by the constructor captures `this` and appends to logs_, so it must not
// outlive the fixture. The destructor body puts the previous sink back while the members still
// exist.
class TrustSettings : public testing::Test {
 protected:
  TrustSettings() {
    previousSink_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& message) { logs_.push_back(message); });
  }
  ~TrustSettings() override { runtime::AppLogger::setSinkForTesting(previousSink_); }

  std::string path(const std::string& editor) const {
    // The result is dereferenced without a check, so `editor` must be a name for which the service
    // has a path.
    return *EditorTrustSettingsService::settingsPathFor(editor, home_.path());
  }
  void write(const std::string& editor, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(editor)).parent_path());
    writeFile(path(editor), content);
  }
  // The service gets no path here. It finds the home directory through HOME, which is why the last
  // test can take it away by setting that variable to nothing.
  std::vector<EditorTrustSettingsChange> configure() const { return EditorTrustSettingsService().ensureConfigured(); }
  bool logged(const std::string& part) const {
    for (const auto& line : logs_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempHome home_;
  Strings logs_;
  runtime::AppLogger::Sink previousSink_;
};

// Compared byte for byte, so the two-space indentation, the member order and the final newline are
// all part of the expectation.
const std::string kTrusted =
    "{\n"
    "  \"security.workspace.trust.enabled\": false,\n"
    "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
    "  \"security.workspace.trust.emptyWindow\": true\n"
    "}\n";

TEST_F(TrustSettings, MissingFilesAreCreatedWithTheThreeMembers) {
  auto changes = configure();
  ASSERT_EQ(changes.size(), 3u);
  const Strings editors = {"code", "cursor", "antigravity"};
  const Strings folders = {"Code", "Cursor", "Antigravity"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[i].editor, editors[i]);
    // The folder is capitalised while the editor key is not: "code" leads to
    // .config/Code/User/settings.json.
    EXPECT_EQ(changes[i].path, home_.path() + "/.config/" + folders[i] + "/User/settings.json");
    EXPECT_EQ(changes[i].outcome, Outcome::created);
    EXPECT_EQ(changes[i].changedMembers, kAllMembers);
    EXPECT_EQ(readFile(changes[i].path), kTrusted);
  }
}

TEST_F(TrustSettings, OtherMembersStayAndOnlyDifferingOnesAreSet) {
  // One member already has the wanted value, one differs and one is absent. Only the last two may
  // be reported: `enabled` changes from true to false where it stands, and `emptyWindow` is
  // appended after "name".
  write("code", R"({"editor.fontSize": 14, "security.workspace.trust.startupPrompt": "never",)"
                R"( "security.workspace.trust.enabled": true, "nested": {"a": [1, 2]}, "name": "Grüße"})");
  ::chmod(path("code").c_str(), 0640);
  auto changes = configure();
  EXPECT_EQ(changes[0].outcome, Outcome::updated);
  EXPECT_EQ(changes[0].changedMembers,
            (Strings{"security.workspace.trust.enabled", "security.workspace.trust.emptyWindow"}));
  const auto written = readFile(path("code"));
  EXPECT_EQ(written,
            "{\n"
            "  \"editor.fontSize\": 14,\n"
            "  \"security.workspace.trust.startupPrompt\": \"never\",\n"
            "  \"security.workspace.trust.enabled\": false,\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"name\": \"Grüße\",\n"
            "  \"security.workspace.trust.emptyWindow\": true\n"
            "}\n");
  struct stat info {};
  ASSERT_EQ(::stat(path("code").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions. A rewrite that made a new file
  // with default permissions would lose the 0640 set before the run.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(TrustSettings, FilesThatAreNotAJsonObjectAreLeftExactlyAsTheyAre) {
  const Strings contents = {
      "{\n  // comments are fine for the editor\n  \"editor.fontSize\": 14\n}\n",
      "{\"a\": 1,}\n",
      "[1, 2]\n",
      "",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    // Without this, the message from an earlier round would satisfy the log check of a later one.
    logs_.clear();
    write("cursor", content);
    auto changes = configure();
    EXPECT_EQ(changes[1].outcome, Outcome::invalid);
    EXPECT_TRUE(changes[1].changedMembers.empty());
    EXPECT_EQ(readFile(path("cursor")), content);
    EXPECT_TRUE(logged("[EditorTrustSettings] cursor settings are not a plain JSON object"));
    // The other editors are still configured.
    EXPECT_EQ(readFile(path("code")), kTrusted);
  }
}

TEST_F(TrustSettings, AnUnchangedFileIsNotWritten) {
  write("antigravity",
        R"({"x": 1, "security.workspace.trust.enabled": false,)"
        R"( "security.workspace.trust.startupPrompt": "never", "security.workspace.trust.emptyWindow": true})");
  const auto before = readFile(path("antigravity"));
  // An old time stamp: any rewrite would replace it with now.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("antigravity").c_str(), times, 0), 0);
  auto changes = configure();
  EXPECT_EQ(changes[2].outcome, Outcome::unchanged);
  EXPECT_EQ(readFile(path("antigravity")), before);
  struct stat info {};
  ASSERT_EQ(::stat(path("antigravity").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
  // Values of another type are not "the same": 0 is not false.
  write("antigravity", R"({"security.workspace.trust.enabled": 0, "security.workspace.trust.startupPrompt": "never",)"
                       R"( "security.workspace.trust.emptyWindow": true})");
  // The other two members already match, so the number 0 in place of false is the sole reason for
  // a change.
  EXPECT_EQ(configure()[2].changedMembers, Strings{"security.workspace.trust.enabled"});
}

TEST_F(TrustSettings, ASymlinkedSettingsFileStaysALinkAndItsTargetIsUpdated) {
  TempDir dotfiles;
  const auto target = dotfiles.file("vscode-settings.json");
  writeFile(target, R"({"editor.tabSize": 2})");
  ::chmod(target.c_str(), 0604);
  // Only the parent folders are made here, because write() would put a regular file where the link
  // has to go.
  std::filesystem::create_directories(std::filesystem::path(path("code")).parent_path());
  std::filesystem::create_symlink(target, path("code"));

  EXPECT_EQ(configure()[0].outcome, Outcome::updated);
  EXPECT_TRUE(std::filesystem::is_symlink(path("code")));
  EXPECT_EQ(std::filesystem::read_symlink(path("code")), target);
  auto json = runtime::Json::parse(readFile(target));
  EXPECT_EQ(json["editor.tabSize"], 2);
  EXPECT_EQ(json["security.workspace.trust.enabled"], false);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  // The second run reads through the link and finds the values the first one stored in the target.
  EXPECT_EQ(configure()[0].outcome, Outcome::unchanged);
}

TEST_F(TrustSettings, AFailureForOneEditorIsLoggedAndTheNextGoesOn) {
  // A folder where the file should be cannot be read as settings.
  std::filesystem::create_directories(path("code"));
  // With a directory at the path of code, the first record fails, yet the result still holds a
  // record for each of the three editors, in the usual order.
  auto changes = configure();
  EXPECT_EQ(changes[0].outcome, Outcome::failed);
  EXPECT_TRUE(logged("[EditorTrustSettings] failed for code"));
  EXPECT_EQ(changes[1].outcome, Outcome::created);
  EXPECT_EQ(changes[2].outcome, Outcome::created);

  // Without a home directory there is nothing to configure.
  g_setenv("HOME", "", TRUE);
  EXPECT_TRUE(EditorTrustSettingsService().ensureConfigured().empty());
  // A failed EXPECT does not leave the test, so HOME is put back whatever the check above finds.
  g_setenv("HOME", home_.path().c_str(), TRUE);
}

}  // namespace
