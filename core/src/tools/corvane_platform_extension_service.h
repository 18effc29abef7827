#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http_client.h"
#include "runtime/process_runner.h"
#include "runtime/shared_task.h"
#include "runtime/task.h"
#include "tools/extension_status_source.h"

namespace lumora::tools {

// The editors that can take the platform's extension, in the order they are handled.
const std::vector<std::string>& defaultExtensionEditorKeys();

// Everything the extension manager needs besides its process runner and HTTP client.
// Defaults are the real locations; tests point folders and programs into a temp dir.
struct CorvanePlatformExtensionOptions {
  // Direct package source when the manifest names none; empty: none.
  std::string vsixUrl;
  // The editor keys this instance works on.
  std::vector<std::string> editors = defaultExtensionEditorKeys();
  // The published extension manifest; empty: the homepage's, read at each use.
  std::string manifestUrl;
  // The extensions folder all code-servers share; null or nothing: code-server's own folder.
  std::function<std::optional<std::string>()> sharedExtensionsDirectory;
  // Stops every running code-server before the package is replaced under it; null: none run.
  std::function<runtime::Task<void>()> stopAllCodeServers;
  // Folders searched for an editor's program before the search path, in order; nothing:
  // the standard folders for the current HOME (standardEditorCliFolders).
  std::optional<std::vector<std::string>> editorCliFolders;
  // Packages installed with the system, tried in order before any download.
  std::vector<std::string> localPackagePaths = {"/usr/local/share/quistra/corvane-platform.vsix",
                                                "/usr/share/quistra/corvane-platform.vsix"};
  // Parent of the private download folder; empty: the system's temp folder.
  std::string temporaryDirectory;
  // The search-path lookups after the fixed folders.
  std::string whichProgram = "which";
  std::string loginShell = "sh";
  std::chrono::milliseconds listTimeLimit = std::chrono::seconds(15);
  std::chrono::milliseconds installTimeLimit = std::chrono::seconds(60);
  std::chrono::milliseconds codeServerInstallTimeLimit = std::chrono::seconds(180);
  // Between SIGTERM and SIGKILL for an editor command that ran out of time.
  std::chrono::milliseconds killGrace = std::chrono::milliseconds(500);
  // Whole manifest request; whole package download.
  std::chrono::milliseconds manifestTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds downloadTimeout = std::chrono::seconds(10);
};

// Receives each progress text of an install or removal.
using ExtensionProgressCallback = std::function<void(const std::string& text)>;

// Finds the editors that can take the platform's extension through their command-line
// programs, reads the installed versions, installs the published package into them and
// removes it again. Editors are handled one after the other; every text it produces is
// German and meant for the user.
class CorvanePlatformExtensionService : public ExtensionStatusSource,
                                        public std::enable_shared_from_this<CorvanePlatformExtensionService> {
 public:
  static constexpr const char* kExtensionId = "quistra.corvane-platform";
  static constexpr const char* kDownloadFolderPrefix = "corvane-platform-vsix-";
  static constexpr const char* kPackageFileName = "corvane-platform.vsix";
  // The manifest key of the package's lower-case hex SHA-256; optional.
  static constexpr const char* kDigestKey = "sha256";

  using Options = CorvanePlatformExtensionOptions;

  CorvanePlatformExtensionService(std::shared_ptr<runtime::ProcessRunner> processRunner,
                                  std::shared_ptr<runtime::HttpClient> httpClient, Options options);
  CorvanePlatformExtensionService(const CorvanePlatformExtensionService&) = delete;
  CorvanePlatformExtensionService& operator=(const CorvanePlatformExtensionService&) = delete;

  // The real locations with the package URL of this build (CORVANE_PLATFORM_VSCODE_VSIX_URL).
  static Options defaultOptions();

  // A short-lived instance with the same configuration for other editors.
  std::shared_ptr<CorvanePlatformExtensionService> forEditors(std::vector<std::string> editors) const;
  const Options& options() const { return options_; }

  // ---- ExtensionStatusSource ----
  // When code-server's program is found, the shared folder is known and the extension is
  // only in code-server's own folder, installs it again into the shared one. Never throws.
  runtime::Task<void> migrateLegacyCodeServerExtensionIfNeeded() override;
  runtime::Task<std::vector<EditorExtensionStatus>> inspectEditorExtensionStatuses() override;
  runtime::Task<std::optional<std::string>> getHighestInstalledExtensionVersion() override;
  // Within one check each editor's program is looked up once and each listing runs once,
  // however often the three questions ask; a plain listing is read from the listing with
  // versions of the same folder when that one succeeded.
  std::shared_ptr<ExtensionStatusSource> forOneInspection() override;
  // On a one-inspection instance: looks up every editor and reads code-server's installed
  // version (its shared folder, then its own), each reading a Node.js start.
  void startReading() override;

  // Installs the package into every editor found (among `editorExecutables`, default this
  // instance's list) that lacks it or has an older version, or into all of them with
  // `forceReinstall`. Returns one result line per editor handled; a line containing
  // "fehlgeschlagen" is a failure. Throws CancelledError when `cancellable` fires; the
  // downloaded package is removed in every outcome.
  runtime::Task<std::vector<std::string>> installInAvailableEditors(
      std::optional<std::vector<std::string>> editorExecutables = std::nullopt, bool forceReinstall = false,
      ExtensionProgressCallback onProgress = {}, GCancellable* cancellable = nullptr);
  // Removes the extension from every editor found that has it; one result line per editor
  // with a program.
  runtime::Task<std::vector<std::string>> uninstallFromAvailableEditors(ExtensionProgressCallback onProgress = {},
                                                                        GCancellable* cancellable = nullptr);

  // The fixed folders for an editor's program: the Homebrew ones, /usr/local/bin, /usr/bin
  // and ~/.local/bin (HOME-based ones only with a non-empty `home`).
  static std::vector<std::string> standardEditorCliFolders(const std::string& home);
  // Whether a program path names code-server (backslashes read as "/", any case).
  static bool isCodeServerProgram(std::string_view path);
  // Dotted numbers, part by part; a part that is not a number counts as 0.
  static int compareSemver(std::string_view a, std::string_view b);

 private:
  struct RemoteInfo;
  struct Target;
  struct InspectionMemo;

  // The lookup and the listings, through the memo when this instance has one and the caller
  // cannot cancel (a shared run must not end for one caller).
  static runtime::Task<std::optional<std::string>> resolveUncached(
      std::shared_ptr<CorvanePlatformExtensionService> self, std::string key);
  static runtime::Task<runtime::ProcessResult> listUncached(std::shared_ptr<CorvanePlatformExtensionService> self,
                                                            std::string program, std::vector<std::string> arguments,
                                                            bool useSharedExtensionsDirectory);
  // Starts the memo's lookup of an editor's program, unless it runs or ran already.
  runtime::SharedTask<std::optional<std::string>> startLookUp(const std::string& key);
  static runtime::Task<void> readCodeServerVersion(std::shared_ptr<CorvanePlatformExtensionService> self);
  // Starts a listing in the memo without waiting for it.
  runtime::SharedTask<runtime::ProcessResult> startListing(std::string program, std::vector<std::string> arguments,
                                                           bool useSharedExtensionsDirectory);
  runtime::Task<runtime::ProcessResult> runListing(std::string program, std::vector<std::string> arguments,
                                                   bool useSharedExtensionsDirectory, GCancellable* cancellable);

  runtime::Task<std::optional<std::string>> resolveEditorCli(std::string key, GCancellable* cancellable);
  runtime::Task<std::optional<std::string>> lookUpEditorCli(std::string key, GCancellable* cancellable);
  // The editor's program and installed extension version, left empty when there is no program.
  runtime::Task<void> findTarget(std::string key, std::optional<Target>* target, GCancellable* cancellable);
  // One editor's row of inspectEditorExtensionStatuses / version of the highest-version scan.
  runtime::Task<void> inspectEditor(std::string key, EditorExtensionStatus* status);
  runtime::Task<void> readEditorVersion(std::string key, std::optional<std::string>* version);
  runtime::Task<std::optional<std::string>> searchPathLookup(std::vector<std::string> argv, GCancellable* cancellable);
  runtime::Task<runtime::ProcessResult> runEditorCommand(std::string program, std::vector<std::string> arguments,
                                                         std::chrono::milliseconds timeLimit,
                                                         bool useSharedExtensionsDirectory, GCancellable* cancellable);
  runtime::Task<std::optional<std::string>> readInstalledExtensionVersion(std::string program,
                                                                          bool useSharedExtensionsDirectory,
                                                                          GCancellable* cancellable);
  runtime::Task<std::optional<std::string>> getInstalledExtensionVersion(std::string program,
                                                                         GCancellable* cancellable);
  runtime::Task<bool> isListedPlainly(std::string program, bool useSharedExtensionsDirectory,
                                      GCancellable* cancellable);
  // Nothing when the listing failed.
  runtime::Task<std::optional<bool>> listedPlainlyOrNothing(std::string program, bool useSharedExtensionsDirectory,
                                                            GCancellable* cancellable);
  runtime::Task<bool> isExtensionInstalled(std::string program, GCancellable* cancellable);
  runtime::Task<std::optional<RemoteInfo>> fetchRemoteInfo(GCancellable* cancellable);
  runtime::Task<void> downloadPackage(std::string url, std::string path, GCancellable* cancellable);
  runtime::Task<std::string> installForEditor(std::string key, std::string program, std::string packagePath,
                                              GCancellable* cancellable);
  std::optional<std::string> sharedExtensionsDirectory() const;
  std::vector<std::string> editorCliFolders() const;

  std::shared_ptr<runtime::ProcessRunner> processRunner_;
  std::shared_ptr<runtime::HttpClient> httpClient_;
  Options options_;
  // Only on an instance made by forOneInspection.
  std::shared_ptr<InspectionMemo> memo_;
};

// The "extension_editors" entry of the extension's tool status: per editor its key, "=",
// "installed" / "missing" / "unavailable", and "|" + the program path when known; entries
// joined by ";". Nothing for an empty list.
std::optional<std::string> extensionEditorsMetadata(const std::vector<EditorExtensionStatus>& statuses);

}  // namespace lumora::tools
