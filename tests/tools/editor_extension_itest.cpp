/*
 * Runs the extension service, and the workspace sessions built on it, against scripted editor
 * programs and a loopback package server, all inside private folders. A test prepares the server's
 * manifest and the fake editors, starts a coroutine and drives it to its end with
 * runUntilComplete, then compares result lines, progress texts and the command lines the fakes
 * recorded. An editor counts as present once its program is in the bin folder, so the order of
 * creating fakes and asking the service matters. What the fakes know outlives their handles, and
 * the server keeps its settings for a whole test, so loops over cases reset both. Result lines are
 * the outcome per editor found, while progress texts also mention editors that are missing.
 */
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "tools/corvane_platform_extension_service.h"
#include "tools/editor_extension_fakes.h"
#include "workspace/developer_workspace_service.h"

using namespace lumora;
using lumora::test::FakeEditor;
using lumora::test::PackageServer;
using lumora::test::TempDir;
using lumora::test::TempHome;
using tools::CorvanePlatformExtensionService;
using tools::DeveloperToolInstallState;
using tools::EditorExtensionStatus;
using tools::ToolInstallProgress;
using Strings = std::vector<std::string>;

namespace {

// Shared by all tests in the binary. The fixture's constructor sets it back to 0, since otherwise
// an exact count would depend on which tests ran before.
int codeServerStops = 0;

// Counts instead of stopping anything, so a test run leaves real code-server processes on the
// machine alone.
runtime::Task<void> stopCodeServers() {
  ++codeServerStops;
  co_return;
}

// Takes the stream by value so that the coroutine frame holds it across each suspension. The loop
// ends when next() yields nothing, so the terminal event is the last element, and a stream that
// never closes would keep the caller waiting.
runtime::Task<std::vector<ToolInstallProgress>> readAll(runtime::EventStream<ToolInstallProgress> stream) {
  std::vector<ToolInstallProgress> events;
  while (auto event = co_await stream.next()) events.push_back(*event);
  co_return events;
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. A failed stat
// gives 0, which matches none of the modes the tests expect.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool contains(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Editors in a private bin folder, the package server on loopback, a private temp folder
// for downloads; no lookup ever leaves the test's folders.
class ExtensionWorld : public testing::Test {
 public:
  // The temp folder has to exist up front because is_empty throws on a missing path. The bin
  // folder is left out on purpose of the set-up here, so a fresh fixture has no editor at all.
  ExtensionWorld() {
    std::filesystem::create_directories(temp());
    codeServerStops = 0;
  }

  std::string bin() const { return dir_.path() + "/bin"; }
  std::string shared() const { return dir_.path() + "/shared-extensions"; }
  std::string temp() const { return dir_.path() + "/tmp"; }
  // localPackage(2) is <dir>/share2/corvane-platform.vsix. Nothing is there until a test writes
  // it, so by default the service has to download.
  std::string localPackage(int index) const {
    return dir_.path() + "/share" + std::to_string(index) + "/corvane-platform.vsix";
  }
  // The handle may be a temporary: what it sets up stays on disk for the service to find. All
  // editors share one record folder, so removing that and the bin folder resets them together.
  FakeEditor editor(const std::string& name) const { return FakeEditor(bin(), dir_.path() + "/rec", name); }

  CorvanePlatformExtensionService::Options options() const {
    CorvanePlatformExtensionService::Options o;
    o.vsixUrl = packages_.directUrl();
    o.manifestUrl = packages_.manifestUrl();
    // Captures the folder by value, so the options do not depend on the fixture when the service
    // calls this later.
    o.sharedExtensionsDirectory = [folder = shared()] { return std::optional<std::string>(folder); };
    o.stopAllCodeServers = &stopCodeServers;
    o.editorCliFolders = Strings{bin()};
    o.localPackagePaths = {localPackage(1), localPackage(2)};
    o.temporaryDirectory = temp();
    // Both lookup programs are missing, so neither PATH nor a login shell can bring in an editor
    // that is really installed on the machine. The test for those lookups sets its own.
    o.whichProgram = dir_.path() + "/missing/which";
    o.loginShell = dir_.path() + "/missing/sh";
    return o;
  }
  // Builds a new service on each call, so nothing one instance may have remembered reaches the
  // next check. Tests that need the same instance twice keep the pointer.
  std::shared_ptr<CorvanePlatformExtensionService> service(
      std::optional<CorvanePlatformExtensionService::Options> o = std::nullopt) const {
    return std::make_shared<CorvanePlatformExtensionService>(
        std::make_shared<runtime::ProcessRunner>(), std::make_shared<runtime::HttpClient>(), o ? *o : options());
  }
  // Replaces the whole manifest, so a digest from an earlier call does not linger. Without a
  // digest the manifest has no "sha256" entry.
  void publish(const std::string& version, std::optional<std::string> digest = std::nullopt) {
    packages_.state->manifest = {{"version", version}, {"download_url", packages_.publishedUrl()}};
    if (digest) packages_.state->manifest["sha256"] = *digest;
  }
  // Used after installs to check that the download folder was removed, on success as well as on
  // failure and cancellation.
  bool tempIsEmpty() const { return std::filesystem::is_empty(temp()); }

  // Runs an install and keeps its progress texts.
  Strings install(const std::shared_ptr<CorvanePlatformExtensionService>& extensions, bool force = false) {
    // Keeps progress_ limited to the latest install, so a text from an earlier run cannot satisfy
    // a later check.
    progress_.clear();
    return runtime::runUntilComplete(extensions->installInAvailableEditors(
        std::nullopt, force, [this](const std::string& t) { progress_.push_back(t); }));
  }

  std::unique_ptr<workspace::DeveloperWorkspaceService> workspaceService(
      std::shared_ptr<CorvanePlatformExtensionService> extensions) const {
    workspace::DeveloperWorkspaceService::Options o;
    // A null pointer is passed on as it is and leaves the workspace without an extension manager,
    // a case the session test covers.
    o.extensionManager = std::move(extensions);
    return std::make_unique<workspace::DeveloperWorkspaceService>(
        std::make_shared<runtime::PreferenceStore>(dir_.path() + "/prefs"), std::make_shared<runtime::ProcessRunner>(),
        std::move(o));
  }

  // Members are built in this order and destroyed in reverse, so the package server is gone before
  // the folders are.
  TempHome home_;
  TempDir dir_;
  PackageServer packages_;
  Strings progress_;
};

TEST_F(ExtensionWorld, StatusesMetadataAndHighestVersionFollowTheEditorsFound) {
  struct Case {
    const char* name;
    std::function<void(ExtensionWorld&)> setUp;
    std::vector<std::pair<bool, bool>> availableInstalled;  // code, cursor, antigravity, code-server
    // Empty when no editor reports the extension, which differs from a version of "0".
    std::optional<std::string> highest;
  };
  const std::vector<Case> cases = {
      {"none", [](ExtensionWorld&) {}, {{false, false}, {false, false}, {false, false}, {false, false}}, std::nullopt},
      {"one with the extension",
       [](ExtensionWorld& w) { w.editor("code").hasExtension("1.2.0"); },
       {{true, true}, {false, false}, {false, false}, {false, false}},
       "1.2.0"},
      {"two of three with it, the second program name, an id in other case",
       [](ExtensionWorld& w) {
         // Together with 1.9.5 below this needs a numeric comparison: as text "1.9.5" would sort
         // above "1.10.0".
         w.editor("code").hasExtension("1.10.0");
         // Another extension's id. If ids were ignored, cursor would count as installed and 3.0.0
         // would be the highest version.
         w.editor("cursor").hasExtension("3.0.0", {}, "other.extension");
         w.editor("antigravity-ide").hasExtension("1.9.5", {}, "Quistra.Corvane-Platform");
       },
       {{true, true}, {true, false}, {true, true}, {false, false}},
       "1.10.0"},
      {"code-server with it only in its own folder; a failing listing is no extension",
       [](ExtensionWorld& w) {
         // The shared folder is empty here, so the answer has to come from the second listing,
         // that of code-server's own folder.
         w.editor("code-server").hasExtension("0.9.0");
         auto code = w.editor("code");
         code.hasExtension("5.0.0");
         // The editor stays available but counts as having no extension. If its 5.0.0 were still
         // read, the expected 0.9.0 would not be the highest.
         code.failListing();
       },
       {{true, false}, {false, false}, {false, false}, {true, true}},
       "0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Editors of the previous case would otherwise still be found, and their recorded extensions
    // with them.
    std::filesystem::remove_all(bin());
    std::filesystem::remove_all(dir_.path() + "/rec");
    c.setUp(*this);
    // Alone, and as one check's source that answers both questions from the same runs.
    std::shared_ptr<tools::ExtensionStatusSource> plain = service();
    for (const auto& extensions : {plain, plain->forOneInspection()}) {
      auto statuses = runtime::runUntilComplete(extensions->inspectEditorExtensionStatuses());
      ASSERT_EQ(statuses.size(), 4u);
      std::string expectedMetadata;
      for (size_t i = 0; i < 4; ++i) {
        // The keys' order is also the order of the statuses and of the pairs in
        // availableInstalled, so one index serves all three.
        const auto& key = tools::defaultExtensionEditorKeys()[i];
        EXPECT_EQ(statuses[i].editor, key);
        EXPECT_EQ(statuses[i].available, c.availableInstalled[i].first) << key;
        EXPECT_EQ(statuses[i].installed, c.availableInstalled[i].second) << key;
        EXPECT_EQ(statuses[i].cliPath.has_value(), statuses[i].available) << key;
        if (!expectedMetadata.empty()) expectedMetadata += ";";
        // Rebuilds the metadata text from the statuses alone. For the second case it reads
        // "code=installed|<bin>/code;cursor=unavailable;antigravity=unavailable;code-server=unavailable":
        // a path follows only where a program was found.
        expectedMetadata += key + "=" +
                            (statuses[i].installed   ? "installed"
                             : statuses[i].available ? "missing"
                                                     : "unavailable");
        if (statuses[i].cliPath) expectedMetadata += "|" + *statuses[i].cliPath;
      }
      EXPECT_EQ(tools::extensionEditorsMetadata(statuses), expectedMetadata);
      EXPECT_EQ(runtime::runUntilComplete(extensions->getHighestInstalledExtensionVersion()), c.highest);
    }
  }
  // The second program name of Antigravity is taken when the first is missing.
  cases[2].setUp(*this);
  // Programs left over from the last case do no harm, because this check looks at index 2,
  // antigravity, alone.
  auto statuses = runtime::runUntilComplete(service()->inspectEditorExtensionStatuses());
  EXPECT_EQ(statuses[2].cliPath, bin() + "/antigravity-ide");
}

TEST_F(ExtensionWorld, InstallsOnlyWhereThePublishedVersionIsNewer) {
  publish("1.4.0");
  auto code = editor("code");
  auto cursor = editor("cursor");
  auto antigravity = editor("antigravity");
  code.hasExtension("1.4.0");
  // One patch step behind 1.4.0, so it is updated. Antigravity has no extension at all and gets a
  // first install, while code is already level.
  cursor.hasExtension("1.3.9");

  // The lines come in editor order. The missing code-server gets a progress text but no line of
  // its own.
  auto lines = install(service());
  EXPECT_EQ(lines, (Strings{"code: Corvane-Platform-Extension ist bereits aktuell (1.4.0).",
                            "cursor: Corvane-Platform-Extension installiert.",
                            "antigravity: Corvane-Platform-Extension installiert."}));
  EXPECT_TRUE(contains(progress_, "code-server: Editor-CLI nicht gefunden."));
  EXPECT_TRUE(contains(progress_, "Aktuelle Extension-Version: 1.4.0."));
  EXPECT_TRUE(contains(progress_, "Lade Corvane-Platform-Extension herunter..."));
  EXPECT_TRUE(contains(progress_, "Corvane-Platform-Extension heruntergeladen."));
  EXPECT_TRUE(contains(progress_, "cursor: Installiere Extension..."));
  // No change was recorded, so the editor's install command was not run just to find the version
  // unchanged.
  EXPECT_TRUE(code.changes().empty());
  const auto cursorChanges = cursor.changes();
  ASSERT_EQ(cursorChanges.size(), 1u);
  const auto& call = cursorChanges[0];
  ASSERT_EQ(call.size(), 3u);
  EXPECT_EQ(call[0], "--install-extension");
  EXPECT_EQ(std::filesystem::path(call[1]).filename(), "corvane-platform.vsix");
  // The path is <temp>/<private folder>/corvane-platform.vsix, hence two steps up to reach the
  // temp folder. The private folder's name varies, so the next check compares its prefix alone.
  EXPECT_EQ(std::filesystem::path(call[1]).parent_path().parent_path(), temp());
  EXPECT_EQ(std::filesystem::path(call[1]).parent_path().filename().string().rfind("corvane-platform-vsix-", 0), 0u);
  EXPECT_EQ(call[2], "--force");
  // The fake takes the package file's content as the installed version, and the server's package
  // holds "1.4.0". This shows that the complete file had arrived when the editor read it.
  EXPECT_EQ(cursor.version(), "1.4.0");
  EXPECT_EQ(antigravity.version(), "1.4.0");
  // One download served both editors, and the package was deleted only after the last of them had
  // used it.
  EXPECT_EQ(packages_.state->packageRequests, 1);
  EXPECT_TRUE(tempIsEmpty());

  // Forced: every editor found, the current one included.
  lines = install(service(), true);
  // Three results again, for the three editors present; code-server is still missing even when
  // forced.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(code.changes().size(), 1u);
  EXPECT_TRUE(contains(lines, "code: Corvane-Platform-Extension installiert."));

  // Nothing to do: no download at all.
  const int before = packages_.state->packageRequests;
  // All three editors are at 1.4.0 by now. They still report a line each, but the version check
  // comes before the download and makes it unnecessary.
  lines = install(service());
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(packages_.state->packageRequests, before);

  // No editor: no result and no manifest request.
  std::filesystem::remove_all(bin());
  // The editors are looked up first, so with none found the service does not ask the server for a
  // version.
  const int manifests = packages_.state->manifestRequests;
  EXPECT_TRUE(install(service()).empty());
  EXPECT_EQ(packages_.state->manifestRequests, manifests);
}

TEST_F(ExtensionWorld, PackageSourcesAndTheirFailures) {
  // The same text the server sends as its package, so its SHA-256 is the digest that matches.
  const std::string body = "1.4.0";
  struct Case {
    const char* name;
    std::function<void(ExtensionWorld&)> setUp;
    bool installed;
    std::string failure;  // the error inside the result lines when not installed
  };
  const std::vector<Case> cases = {
      {"no manifest: the direct package", [](ExtensionWorld& w) { w.packages_.state->manifestStatus = 404; }, true, ""},
      {"a manifest without a download URL: the direct package",
       [](ExtensionWorld& w) {
         // Has a version but no address, so the configured direct URL is the source.
         w.packages_.state->manifest = {{"version", "1.4.0"}};
       },
       true, ""},
      {"the published package with its digest",
       [&body](ExtensionWorld& w) { w.publish("1.4.0", runtime::sha256Hex(body)); }, true, ""},
      {"the published package with an upper-case digest",
       [&body](ExtensionWorld& w) {
         // Hex digits may be written in either case, so the comparison must not depend on it.
         auto digest = runtime::sha256Hex(body);
         for (auto& c : digest) c = static_cast<char>(g_ascii_toupper(c));
         w.publish("1.4.0", digest);
       },
       true, ""},
      {"a package that does not match its digest",
       [](ExtensionWorld& w) { w.publish("1.4.0", runtime::sha256Hex("something else")); }, false,
       "Prüfsumme (SHA-256) der Corvane-Platform-Extension stimmt nicht"},
      {"a digest that is no digest", [](ExtensionWorld& w) { w.publish("1.4.0", "abc"); }, false,
       "Prüfsumme (SHA-256) der Corvane-Platform-Extension stimmt nicht"},
      {"the package answers 404",
       [](ExtensionWorld& w) {
         w.publish("1.4.0");
         w.packages_.state->packageStatus = 404;
       },
       false, "VSIX-Download fehlgeschlagen (404): PUBLISHED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bin());
    std::filesystem::remove_all(dir_.path() + "/rec");
    // The server lives as long as the fixture. Without this reset the 404 of the first case would
    // carry over and hide the manifests of the later ones.
    packages_.state->manifestStatus = 200;
    packages_.state->packageStatus = 200;
    packages_.state->manifest = runtime::Json::object();
    c.setUp(*this);
    auto code = editor("code");
    auto cursor = editor("cursor");
    auto lines = install(service());
    if (c.installed) {
      EXPECT_EQ(lines, (Strings{"code: Corvane-Platform-Extension installiert.",
                                "cursor: Corvane-Platform-Extension installiert."}));
      EXPECT_EQ(code.version(), "1.4.0");
    } else {
      auto error = c.failure;
      // The server's address is known only at run time, so the table holds the 9-letter word
      // PUBLISHED and the real URL is put in its place here.
      if (auto at = error.find("PUBLISHED"); at != std::string::npos) error.replace(at, 9, packages_.publishedUrl());
      EXPECT_EQ(lines, (Strings{"code: Extension-Installation fehlgeschlagen (" + error + ")",
                                "cursor: Extension-Installation fehlgeschlagen (" + error + ")"}));
      // The failure is announced once although two editors wait for the package: one download
      // attempt is shared, and its error is then repeated in each editor's result line.
      EXPECT_EQ(std::count(progress_.begin(), progress_.end(), "VSIX-Download fehlgeschlagen (" + error + ")"), 1);
      // The package is checked before an editor is started, so a wrong digest or a failed download
      // leaves the editors as they were.
      EXPECT_TRUE(code.changes().empty());
      EXPECT_TRUE(cursor.changes().empty());
    }
    EXPECT_TRUE(tempIsEmpty());
  }

  // Neither a manifest nor a configured package.
  packages_.state->manifestStatus = 404;
  auto o = options();
  // With the manifest answering 404 and no direct URL, no source is left. Code and cursor are
  // still there from the last case, where nothing was installed, so both report the error.
  o.vsixUrl.clear();
  EXPECT_EQ(install(service(o)),
            (Strings{"code: Extension-Installation fehlgeschlagen (Keine VSIX-Quelle konfiguriert)",
                     "cursor: Extension-Installation fehlgeschlagen (Keine VSIX-Quelle "
                     "konfiguriert)"}));
}

TEST_F(ExtensionWorld, ALocalPackageIsUsedWithoutDownloadAndKept) {
  publish("1.4.0");
  // Only the second of the two configured paths exists, so the first has to be passed over without
  // an error.
  lumora::test::writeFile(localPackage(2), "2.0.0");
  auto code = editor("code");
  auto lines = install(service());
  EXPECT_EQ(lines, Strings{"code: Corvane-Platform-Extension installiert."});
  EXPECT_TRUE(contains(progress_, "Nutze lokale Corvane-Platform-Extension (" + localPackage(2) + ")."));
  EXPECT_EQ(packages_.state->packageRequests, 0);
  ASSERT_EQ(code.changes().size(), 1u);
  // The editor gets the file where it lies, not a copy in the temp folder.
  EXPECT_EQ(code.changes()[0][1], localPackage(2));
  // The version comes from the local file's content, not from the manifest's 1.4.0, so this proves
  // which package was used.
  EXPECT_EQ(code.version(), "2.0.0");
  // The clean-up after an install covers downloads only; a local package belongs to whoever put it
  // there.
  EXPECT_EQ(lumora::test::readFile(localPackage(2)), "2.0.0");
}

TEST_F(ExtensionWorld, AStalledDownloadIsCancelledWithoutTouchingAnEditor) {
  publish("1.4.0");
  auto code = editor("code");
  runtime::Cancellable cancel;
  // Mid-body the package is already streaming into its private file, not into memory.
  std::vector<std::string> partial;
  // Starts at 0 so that the mode checks fail if the hook below never ran or found no folder.
  mode_t folderMode = 0;
  mode_t fileMode = 0;
  // The hook holds its own copy of cancel, yet cancelling that copy ends the install started
  // below, since copies refer to the same underlying object. The other variables are captured by
  // reference to bring the findings out.
  packages_.state->onStall = [&, cancel] {
    for (const auto& folder : std::filesystem::directory_iterator(temp())) {
      folderMode = modeOf(folder.path());
      for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
        partial.push_back(file.path().filename().string());
        fileMode = modeOf(file.path());
      }
    }
    cancel.cancel();
  };
  auto extensions = service();
  // An empty progress callback is allowed. Called directly, the service reports a cancellation as
  // an exception; the session further down turns it into an event.
  EXPECT_THROW(runtime::runUntilComplete(extensions->installInAvailableEditors(std::nullopt, false, {}, cancel.get())),
               runtime::CancelledError);
  // Exactly one file, already under its final name, because the list would hold more entries
  // otherwise.
  EXPECT_EQ(partial, Strings{CorvanePlatformExtensionService::kPackageFileName});
  // 0700 on the folder and 0600 on the file: other users can neither list nor read the package
  // while it is being written.
  EXPECT_EQ(folderMode, 0700u);
  EXPECT_EQ(fileMode, 0600u);
  EXPECT_TRUE(code.changes().empty());
  EXPECT_TRUE(tempIsEmpty());

  // The same through the install session: its terminal event comes once the package is gone.
  auto workspace = workspaceService(extensions);
  auto session = workspace->installCorvanePlatformExtension(false);
  // Replaces the first hook. The session is captured by reference and stays in scope until its
  // stream has been read to the end.
  packages_.state->onStall = [&session] { session.requestCancel(); };
  auto events = runtime::runUntilComplete(readAll(session.progress));
  ASSERT_FALSE(events.empty());
  // Cancellation has a state of its own, so a caller can tell it from a failure.
  EXPECT_EQ(events.back(), (ToolInstallProgress{"Installation abgebrochen.", DeveloperToolInstallState::cancelled}));
  EXPECT_TRUE(tempIsEmpty());
  EXPECT_TRUE(code.changes().empty());
  session.requestCancel();  // after the end: nothing happens
}

TEST_F(ExtensionWorld, CodeServerUsesTheSharedFolderAndStopsRunningServersFirst) {
  publish("1.4.0");
  auto codeServer = editor("code-server");
  auto lines = install(service());
  EXPECT_EQ(lines, Strings{"code-server: Corvane-Platform-Extension installiert."});
  // One stop for one install. The order of stop and install is not visible from this counter.
  EXPECT_EQ(codeServerStops, 1);
  ASSERT_EQ(codeServer.changes().size(), 1u);
  EXPECT_EQ(codeServer.changes()[0][0], "--extensions-dir");
  // The folder option comes before the install command, so the extension lands in the shared
  // folder and code-server's own, checked below, stays empty.
  EXPECT_EQ(codeServer.changes()[0][1], shared());
  EXPECT_EQ(codeServer.versionIn(shared()), "1.4.0");
  EXPECT_FALSE(codeServer.version().has_value());
  EXPECT_THAT(codeServer.calls(),
              testing::Contains(Strings{"--extensions-dir", shared(), "--list-extensions", "--show-versions"}));
  // What the shared folder holds wins over code-server's own.
  codeServer.hasExtension("2.0.0");
  // Own folder 2.0.0, shared folder 1.4.0, and the answer is 1.4.0: for code-server the shared
  // folder is decisive, not the larger of the two versions.
  EXPECT_EQ(runtime::runUntilComplete(service()->getHighestInstalledExtensionVersion()), "1.4.0");
}

TEST_F(ExtensionWorld, TheLegacyCodeServerExtensionMovesIntoTheSharedFolder) {
  publish("1.4.0");
  auto codeServer = editor("code-server");
  codeServer.hasExtension("1.4.0");  // code-server's own folder, and already current
  auto extensions = service();
  runtime::runUntilComplete(extensions->migrateLegacyCodeServerExtensionIfNeeded());
  ASSERT_EQ(codeServer.changes().size(), 1u);
  // The package's temp path differs from run to run, so the fourth word is compared with itself;
  // the other four words and the length are still pinned.
  EXPECT_EQ(codeServer.changes()[0],
            (Strings{"--extensions-dir", shared(), "--install-extension", codeServer.changes()[0][3], "--force"}));
  EXPECT_EQ(codeServer.versionIn(shared()), "1.4.0");
  EXPECT_TRUE(tempIsEmpty());

  // Once it is in the shared folder nothing more happens; other editors are never touched.
  auto code = editor("code");
  // Older than the published 1.4.0, so an ordinary install would update it. The migration must
  // not.
  code.hasExtension("1.0.0");
  runtime::runUntilComplete(extensions->migrateLegacyCodeServerExtensionIfNeeded());
  EXPECT_EQ(codeServer.changes().size(), 1u);
  EXPECT_TRUE(code.changes().empty());

  // Without a shared folder there is nothing to move into.
  std::filesystem::remove_all(shared());
  auto o = options();
  // An unset function means that no shared folder is configured. The folder was removed just
  // before, so an extension already lying there cannot be the reason why nothing moves.
  o.sharedExtensionsDirectory = nullptr;
  runtime::runUntilComplete(service(o)->migrateLegacyCodeServerExtensionIfNeeded());
  EXPECT_EQ(codeServer.changes().size(), 1u);
}

// A tool check asks three questions of the same editors; code-server answers each with a
// Node.js start of a second or more.
TEST_F(ExtensionWorld, OneInspectionRunsEachListingOnceAndRereadsAfterAMove) {
  auto codeServer = editor("code-server");
  auto code = editor("code");
  code.hasExtension("1.2.0");
  // Asks in the order that matters: the migration comes first because it can change what the two
  // later questions find.
  auto askAll = [](const std::shared_ptr<tools::ExtensionStatusSource>& source) {
    runtime::runUntilComplete(source->migrateLegacyCodeServerExtensionIfNeeded());
    auto statuses = runtime::runUntilComplete(source->inspectEditorExtensionStatuses());
    return std::make_pair(statuses, runtime::runUntilComplete(source->getHighestInstalledExtensionVersion()));
  };
  const auto answers = askAll(service()->forOneInspection());
  // Index 0 is code and index 3 is code-server. The latter is present but has the extension in
  // neither folder.
  EXPECT_TRUE(answers.first[0].installed);
  EXPECT_TRUE(answers.first[3].available);
  EXPECT_FALSE(answers.first[3].installed);
  EXPECT_EQ(answers.second, "1.2.0");
  // The listing with versions answers the plain question too.
  EXPECT_THAT(codeServer.calls(), testing::UnorderedElementsAre(
                                      Strings{"--extensions-dir", shared(), "--list-extensions", "--show-versions"},
                                      Strings{"--list-extensions", "--show-versions"}));
  // One listing of code answers both the status and the version question.
  EXPECT_EQ(code.calls().size(), 1u);
  // The same answers as a source that asks again for every question.
  EXPECT_EQ(answers, askAll(service()));
  // The total includes the 2 calls of the single inspection, so the plain source needed at least 7
  // more for the same three questions.
  EXPECT_GT(codeServer.calls().size(), 8u);

  // An extension moved during the check is seen where it went.
  publish("1.4.0");
  // Placed in code-server's own folder, so the first question moves it to the shared one. The same
  // inspection must then report the new place.
  codeServer.hasExtension("1.4.0");
  const auto moved = askAll(service()->forOneInspection());
  EXPECT_EQ(codeServer.versionIn(shared()), "1.4.0");
  EXPECT_TRUE(moved.first[3].installed);
  EXPECT_EQ(moved.second, "1.4.0");
}

TEST_F(ExtensionWorld, EarlyReadsAskCodeServersOwnFolderAlongsideOnlyWhenTheSharedOneHoldsNoExtension) {
  const Strings inShared{"--extensions-dir", shared(), "--list-extensions", "--show-versions"};
  const Strings inOwn{"--list-extensions", "--show-versions"};
  auto askAll = [](const std::shared_ptr<tools::ExtensionStatusSource>& source) {
    runtime::runUntilComplete(source->migrateLegacyCodeServerExtensionIfNeeded());
    auto statuses = runtime::runUntilComplete(source->inspectEditorExtensionStatuses());
    return std::make_pair(statuses, runtime::runUntilComplete(source->getHighestInstalledExtensionVersion()));
  };

  // Nothing anywhere: both folders are read side by side (the shared listing is still
  // running when the own one starts) ...
  auto codeServer = editor("code-server");
  // Neither listing returns on its own; each runs into the time limit set below. That keeps the
  // shared one busy while the own one has to start.
  codeServer.hangOn("--list-extensions");
  auto o = options();
  o.listTimeLimit = std::chrono::seconds(1);
  auto early = service(o)->forOneInspection();
  early->startReading();
  // 900 ms lies below the listing limit of 1 s. Run one after the other, the second listing could
  // not start before 1 s had passed, and only one call would be seen here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (codeServer.calls().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Sleeps on the loop rather than blocking the thread, because the early reads need the loop to
    // make progress.
    runtime::runUntilComplete(runtime::sleepFor(std::chrono::milliseconds(10)));
  }
  EXPECT_THAT(codeServer.calls(), testing::UnorderedElementsAre(inShared, inOwn));
  // Listings that time out count as holding no extension instead of raising an error.
  EXPECT_EQ(runtime::runUntilComplete(early->getHighestInstalledExtensionVersion()), std::nullopt);

  // ... before any question is asked, and the questions start nothing more.
  std::filesystem::remove_all(dir_.path() + "/rec");
  codeServer = editor("code-server");
  early = service()->forOneInspection();
  early->startReading();
  const auto answers = askAll(early);
  EXPECT_EQ(codeServer.calls().size(), 2u);
  EXPECT_EQ(answers, askAll(service()));

  // The extension in the shared folder: its listing settles every question alone.
  std::filesystem::remove_all(dir_.path() + "/rec");
  codeServer = editor("code-server");
  // The second argument names the folder that gets the extension; without it, it would go to
  // code-server's own.
  codeServer.hasExtension("1.4.0", shared());
  early = service()->forOneInspection();
  early->startReading();
  const auto found = askAll(early);
  EXPECT_TRUE(found.first[3].installed);
  EXPECT_EQ(found.second, "1.4.0");
  // Compared as a complete list: a listing of the own folder, even an early one, would show up as
  // a second entry.
  EXPECT_EQ(codeServer.calls(), std::vector<Strings>{inShared});
}

TEST_F(ExtensionWorld, EditorFailuresAndTimeLimitsBecomeResultLines) {
  publish("1.4.0");
  auto code = editor("code");
  auto cursor = editor("cursor");
  // Code comes first in the order, so this also shows that a hanging editor does not keep the next
  // one from its turn.
  code.hangOn("--install-extension");
  cursor.failInstall("kaputt\n");
  auto o = options();
  o.installTimeLimit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto lines = install(service(o));
  // A generous bound: the limit is 1 s, and the test only has to show that the hanging command was
  // given up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The editor's error text becomes the reason in brackets with its trailing line break removed:
  // "kaputt\n" turns into "kaputt".
  EXPECT_EQ(
      lines,
      (Strings{"code: Extension-Installation fehlgeschlagen (Editor-Kommando hat das Zeitlimit von 1s überschritten.)",
               "cursor: Extension-Installation fehlgeschlagen (kaputt)"}));
  EXPECT_TRUE(tempIsEmpty());
}

TEST_F(ExtensionWorld, RemovalReportsEachEditor) {
  auto code = editor("code");
  auto cursor = editor("cursor");
  auto antigravity = editor("antigravity");
  code.hasExtension("1.4.0");
  cursor.hasExtension("1.4.0");
  cursor.failUninstall();
  auto extensions = service();
  // This test does not go through install(), which would clear the texts itself.
  progress_.clear();
  auto lines = runtime::runUntilComplete(
      extensions->uninstallFromAvailableEditors([this](const std::string& t) { progress_.push_back(t); }));
  // A failure at cursor does not end the run, and an editor without the extension still gets a
  // line.
  EXPECT_EQ(lines, (Strings{"code: Corvane-Platform-Extension entfernt.",
                            "cursor: Extension-Deinstallation fehlgeschlagen (cannot remove)",
                            "antigravity: Corvane-Platform-Extension nicht installiert."}));
  EXPECT_TRUE(contains(progress_, "code: Entferne Extension..."));
  EXPECT_TRUE(contains(progress_, "code-server: Editor-CLI nicht gefunden."));
  EXPECT_FALSE(code.version().has_value());
  // The missing extension was noticed from the listing, so no uninstall command was run.
  EXPECT_TRUE(antigravity.changes().empty());
}

TEST_F(ExtensionWorld, SessionsEndWithOneTerminalEventNamingTheOutcome) {
  publish("1.4.0");
  using State = DeveloperToolInstallState;
  // Checks that all events but the last are still running and returns the last. Writing i + 1 <
  // size() avoids the wrap-around of size() - 1 on an empty list. EXPECT is used because ASSERT
  // needs a function that returns void, so an empty list yields a default event.
  auto terminalOf = [](const std::vector<ToolInstallProgress>& events) {
    EXPECT_FALSE(events.empty());
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].state, State::running);
    return events.empty() ? ToolInstallProgress{} : events.back();
  };
  const ToolInstallProgress noEditor{"Kein unterstützter Editor (VS Code, Cursor, Antigravity, Code-Server) gefunden.",
                                     State::failure};

  // No editor, and no extension manager at all.
  auto workspace = workspaceService(service());
  EXPECT_EQ(terminalOf(runtime::runUntilComplete(readAll(workspace->installCorvanePlatformExtension(false).progress))),
            noEditor);
  EXPECT_EQ(terminalOf(runtime::runUntilComplete(readAll(workspace->uninstallCorvanePlatformExtension().progress))),
            noEditor);
  // A workspace without a manager ends with the same message as one that finds no editor, so
  // callers need no separate case.
  auto without = workspaceService(nullptr);
  EXPECT_EQ(terminalOf(runtime::runUntilComplete(readAll(without->installCorvanePlatformExtension(true).progress))),
            noEditor);

  // Created after the workspace had already reported that no editor was found; the next session
  // looks again and finds them.
  auto code = editor("code");
  auto cursor = editor("cursor");
  auto events = runtime::runUntilComplete(readAll(workspace->installCorvanePlatformExtension(false).progress));
  EXPECT_EQ(events.front().message,
            "Installiere Corvane-Platform-Extension in VS Code, Cursor, Antigravity und Code-Server...");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const ToolInstallProgress& e) {
    return e.message == "cursor: Corvane-Platform-Extension installiert.";
  }));
  EXPECT_EQ(terminalOf(events), (ToolInstallProgress{"Extension-Installation abgeschlossen.", State::success}));

  cursor.failInstall("kaputt");
  // Forced, because cursor is at 1.4.0 from the previous session and would otherwise be skipped
  // without meeting its failure. For an install, one failing editor out of two makes the whole
  // session a failure.
  events = runtime::runUntilComplete(readAll(workspace->installCorvanePlatformExtension(true).progress));
  EXPECT_EQ(events.front().message,
            "Installiere Corvane-Platform-Extension erneut in VS Code, Cursor, Antigravity und Code-Server...");
  EXPECT_EQ(terminalOf(events),
            (ToolInstallProgress{"Extension konnte nicht in allen Editoren installiert werden.", State::failure}));

  // Removal: one removed and one failing is a success; only failures are a failure.
  cursor.failUninstall();
  events = runtime::runUntilComplete(readAll(workspace->uninstallCorvanePlatformExtension().progress));
  EXPECT_EQ(events.front().message,
            "Entferne Corvane-Platform-Extension aus VS Code, Cursor, Antigravity und Code-Server...");
  EXPECT_EQ(terminalOf(events), (ToolInstallProgress{"Extension-Deinstallation abgeschlossen.", State::success}));
  // The removal just before took the extension out of code, so it is put back. Otherwise there
  // would be nothing to remove there, and its failure could not occur.
  code.hasExtension("1.4.0");
  code.failUninstall();
  events = runtime::runUntilComplete(readAll(workspace->uninstallCorvanePlatformExtension().progress));
  EXPECT_EQ(terminalOf(events),
            (ToolInstallProgress{"Extension konnte in keinem Editor entfernt werden.", State::failure}));
}

TEST_F(ExtensionWorld, SearchPathAndLoginShellFindProgramsOutsideTheFixedFolders) {
  // `which` over a PATH that holds only our folder finds "code".
  const std::string pathBin = dir_.path() + "/path-bin";
  auto code = FakeEditor(pathBin, dir_.path() + "/rec", "code");
  // The recorders' own tools, so that nothing else on this PATH can answer for an editor.
  for (const char* tool : {"find", "wc", "cat"}) {
    // PATH will hold this folder alone, yet the fake editor scripts still need these programs to
    // run.
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, pathBin + "/" + tool);
  }
  // The login shell's answer for "cursor" (quoted as a shell word) is a real file; for the
  // others it names nothing that exists.
  const std::string elsewhere = dir_.path() + "/elsewhere";
  auto cursor = FakeEditor(elsewhere, dir_.path() + "/rec", "cursor");
  lumora::test::CommandRecorder shell(dir_.path(), "login-sh");
  // The script sees the command text as $2. For "command -v 'cursor'" it prints the real path
  // followed by CR and LF, which the service must strip. For another name it prints something like
  // "/nowhere/command -v 'antigravity-ide'", a path that must be rejected because no such file
  // exists.
  shell.setHook("case \"$2\" in *\"'cursor'\"*) printf '%s\\r\\n' " + tools::shellQuote(cursor.path()) +
                ";; *) echo /nowhere/$2;; esac\n");

  const char* oldPath = g_getenv("PATH");
  // Copied into a string before the change, because the pointer from g_getenv may no longer be
  // valid once the variable is set again.
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  g_setenv("PATH", pathBin.c_str(), TRUE);
  auto o = options();
  o.whichProgram = "/usr/bin/which";
  o.loginShell = shell.path();
  auto statuses = runtime::runUntilComplete(service(o)->inspectEditorExtensionStatuses());
  // Put back before the checks, so the rest of the binary runs with the normal PATH whatever they
  // find.
  g_setenv("PATH", savedPath.c_str(), TRUE);

  EXPECT_EQ(statuses[0].cliPath, code.path());
  EXPECT_EQ(statuses[1].cliPath, cursor.path());
  EXPECT_FALSE(statuses[2].available);
  EXPECT_FALSE(statuses[3].available);
  const auto runs = shell.runs();
  // The name reaches the shell quoted. The next check shows that Antigravity's second program name
  // is tried here too.
  EXPECT_TRUE(std::find(runs.begin(), runs.end(), Strings{"-lc", "command -v 'cursor'"}) != runs.end());
  EXPECT_TRUE(std::find(runs.begin(), runs.end(), Strings{"-lc", "command -v 'antigravity-ide'"}) != runs.end());
  // "code" came from `which`, so the login shell was never asked about it.
  EXPECT_TRUE(std::find(runs.begin(), runs.end(), Strings{"-lc", "command -v 'code'"}) == runs.end());
}

}  // namespace
