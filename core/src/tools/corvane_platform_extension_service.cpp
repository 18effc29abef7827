/*
 * Finds the command-line programs of several editors and uses them to list, install and remove one
 * extension. A question starts with resolving an editor key to a program, goes on to a listing of
 * its extensions and ends in a version, a status or a report line. An instance made by
 * forOneInspection also holds a memo, through which calls without a cancellable share one lookup
 * or listing; other instances start their processes afresh. Installing compares the installed
 * versions with a published manifest, obtains one package and gives it to the editors in turn.
 * Cancellation passes through the steps that take a cancellable, while most other failures become
 * text or an absent value.
 */
#include "tools/corvane_platform_extension_service.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "app/build_settings.h"
#include "app/platform_links.h"
#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/json.h"
#include "runtime/shared_task.h"
#include "runtime/text.h"
#include "runtime/when_all.h"
#include "tools/private_temp_folder.h"
#include "updates/app_update_service.h"
#include "updates/version_manifests.h"

namespace lumora::tools {

namespace {

using runtime::CancelledError;

// Symbolic links are followed, so a link to a program in a bin folder passes. A folder of the same
// name does not.
bool isRegularFile(const std::string& path) {
  return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) != FALSE;
}

// Editor keys name programs in fixed folders; anything that could step out of them is no key.
bool isPlainProgramName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The unsigned parameter matters: as a signed char, a UTF-8 byte of 0x80 or above would be
  // negative and count as a control character.
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

// The names are tried in this order and the first one found wins, so "antigravity-ide" is looked
// for only when "antigravity" is nowhere.
std::vector<std::string> programNamesFor(const std::string& key) {
  if (key == "antigravity") return {"antigravity", "antigravity-ide"};
  return {key};
}

// A manifest text field: trimmed, absent when missing, not a string or blank.
std::optional<std::string> manifestText(const runtime::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = runtime::trim(it->get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

// Accepts the 64 digits of a SHA-256 in lower case only; fetchRemoteInfo lowers the published
// digest before it gets here.
bool isHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// Prefers what the program wrote to stderr and falls back to stdout. The leading space and the
// brackets are part of the result, so callers append it directly and a silent program adds
// nothing.
std::string failureDetails(const runtime::ProcessResult& result) {
  auto details = runtime::trim(result.stderrText);
  if (details.empty()) details = runtime::trim(result.stdoutText);
  return details.empty() ? std::string() : " (" + details + ")";
}

std::string errorText(const std::exception_ptr& error) { return runtime::describeException(error); }

void report(const ExtensionProgressCallback& onProgress, const std::string& text) {
  if (onProgress) onProgress(text);
}

}  // namespace

// What the manifest said. The fields are absent independently of each other: a manifest with a
// version but no address still decides which editors are up to date, while the package then comes
// from the configured source.
struct CorvanePlatformExtensionService::RemoteInfo {
  std::optional<std::string> version;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> sha256;
};

// Answers shared within one inspection. It holds tasks rather than results, so a question asked
// while the same process is still running waits for that run instead of starting another.
struct CorvanePlatformExtensionService::InspectionMemo {
  // By editor key. A lookup that found nothing is remembered too.
  std::map<std::string, runtime::SharedTask<std::optional<std::string>>> programs;
  // By program, folder ("shared" or "own") and arguments.
  std::map<std::vector<std::string>, runtime::SharedTask<runtime::ProcessResult>> listings;
  // Valid once startReading has begun the early code-server read, which keeps a second call from
  // starting it again.
  runtime::SharedTask<void> reading;
};

// An editor whose program was found. The version is absent both when the extension is not there
// and when the listing failed; either way the install treats the editor as needing the package.
struct CorvanePlatformExtensionService::Target {
  std::string key;
  std::string program;
  std::optional<std::string> installedVersion;
};

// The keys double as program names, apart from the extra name programNamesFor knows. Their order
// is the order of the statuses and reports.
const std::vector<std::string>& defaultExtensionEditorKeys() {
  static const std::vector<std::string> keys = {"code", "cursor", "antigravity", "code-server"};
  return keys;
}

CorvanePlatformExtensionService::CorvanePlatformExtensionService(std::shared_ptr<runtime::ProcessRunner> processRunner,
                                                                 std::shared_ptr<runtime::HttpClient> httpClient,
                                                                 Options options)
    : processRunner_(std::move(processRunner)), httpClient_(std::move(httpClient)), options_(std::move(options)) {}

// Without the environment variable the package address stays empty, and a download is then
// possible only when the manifest names one.
CorvanePlatformExtensionOptions CorvanePlatformExtensionService::defaultOptions() {
  Options options;
  options.vsixUrl = app::optionalEnvString("CORVANE_PLATFORM_VSCODE_VSIX_URL").value_or("");
  return options;
}

// The copy shares the process runner and the HTTP client but gets no memo, so it reads the editors
// afresh even when made from an inspection's instance.
std::shared_ptr<CorvanePlatformExtensionService> CorvanePlatformExtensionService::forEditors(
    std::vector<std::string> editors) const {
  auto options = options_;
  options.editors = std::move(editors);
  return std::make_shared<CorvanePlatformExtensionService>(processRunner_, httpClient_, std::move(options));
}

// The order is the search order: a program in an earlier folder hides one of the same name in a
// later folder. An empty home leaves the per-user folders out, as "/.linuxbrew/bin" would
// otherwise be searched at the root.
std::vector<std::string> CorvanePlatformExtensionService::standardEditorCliFolders(const std::string& home) {
  std::vector<std::string> folders = {"/home/linuxbrew/.linuxbrew/bin"};
  if (!home.empty()) folders.push_back(home + "/.linuxbrew/bin");
  folders.insert(folders.end(), {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"});
  if (!home.empty()) folders.push_back(home + "/.local/bin");
  return folders;
}

// The slash belongs to the suffix, so "/usr/bin/code-server" matches and "/opt/my-code-server"
// does not. The bare name is compared separately because it has no slash.
bool CorvanePlatformExtensionService::isCodeServerProgram(std::string_view path) {
  auto normalized = runtime::toLowerAscii(path);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  constexpr std::string_view suffix = "/code-server";
  return normalized == "code-server" ||
         (normalized.size() >= suffix.size() &&
          normalized.compare(normalized.size() - suffix.size(), suffix.size(), suffix) == 0);
}

int CorvanePlatformExtensionService::compareSemver(std::string_view a, std::string_view b) {
  return updates::compareSemver(a, b);
}

// Asks the callback on each call and keeps nothing, so a folder that becomes known later is picked
// up. An empty path counts as no folder.
std::optional<std::string> CorvanePlatformExtensionService::sharedExtensionsDirectory() const {
  if (!options_.sharedExtensionsDirectory) return std::nullopt;
  auto path = options_.sharedExtensionsDirectory();
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::vector<std::string> CorvanePlatformExtensionService::editorCliFolders() const {
  // A configured list replaces the standard one whole; an empty list leaves only the PATH lookups.
  if (options_.editorCliFolders) return *options_.editorCliFolders;
  const char* home = g_getenv("HOME");
  return standardEditorCliFolders(home != nullptr ? home : "");
}

// ---- Finding an editor's program ------------------------------------------------------------

runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::searchPathLookup(
    std::vector<std::string> argv, GCancellable* cancellable) {
  runtime::ProcessRequest request;
  request.command.argv = std::move(argv);
  request.timeLimit = options_.listTimeLimit;
  request.killGrace = options_.killGrace;
  try {
    auto result = co_await processRunner_->run(std::move(request), cancellable);
    if (!result.succeeded()) co_return std::nullopt;
    auto text = result.stdoutText;
    // Only surrounding white space is trimmed. When a login profile prints lines of its own before
    // the path, the text stays in one piece, and the regular-file check in lookUpEditorCli then
    // rejects it.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    text = runtime::trim(text);
    if (text.empty()) co_return std::nullopt;
    co_return text;
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // A lookup program that is missing or fails means: not found this way.
  }
  co_return std::nullopt;
}

std::shared_ptr<ExtensionStatusSource> CorvanePlatformExtensionService::forOneInspection() {
  // Has to be owned by a shared pointer from the start, because the shared runs take
  // shared_from_this. The options are copied, so the scoped instance asks about the same editors.
  auto scoped = std::make_shared<CorvanePlatformExtensionService>(processRunner_, httpClient_, options_);
  scoped->memo_ = std::make_shared<InspectionMemo>();
  return scoped;
}

namespace {

// The version a "--list-extensions --show-versions" listing gives the extension: the rest
// of its first line that starts with the identifier and an at sign.
std::optional<std::string> versionListed(const std::string& listing) {
  const std::string prefix = std::string(CorvanePlatformExtensionService::kExtensionId) + "@";
  for (const auto& line : runtime::splitLines(listing)) {
    auto trimmed = runtime::trim(line);
    // Only the listing is lowered for the comparison, so the identifier constant has to be lower
    // case itself. Lowering ASCII keeps the length, which lets the version be cut from the
    // untouched line: the identifier followed by "@1.4.2" gives "1.4.2".
    if (runtime::toLowerAscii(trimmed).rfind(prefix, 0) == 0) return runtime::trim(trimmed.substr(prefix.size()));
  }
  return std::nullopt;
}

// Extensions live in folders named after their identifier and version.
bool holdsExtensionFolder(const std::string& folder) {
  std::error_code error;
  // A folder that is missing or cannot be read sets the error and the loop does not run, which
  // gives false. The name is matched by its beginning only; a wrong hit merely means that
  // code-server's own listing is not started early.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = runtime::toLowerAscii(it->path().filename().string());
    if (name.rfind(CorvanePlatformExtensionService::kExtensionId, 0) == 0) return true;
  }
  return false;
}

}  // namespace

// Gets the slow process starts going before the questions are asked. It does nothing without a
// memo. The lookups start for the configured editors, and the version read follows only when
// code-server is among them.
void CorvanePlatformExtensionService::startReading() {
  if (!memo_ || memo_->reading.valid()) return;
  for (const auto& key : options_.editors) startLookUp(key);
  if (std::find(options_.editors.begin(), options_.editors.end(), "code-server") == options_.editors.end()) return;
  memo_->reading = runtime::SharedTask<void>(readCodeServerVersion(shared_from_this()));
}

// Every question of the row starts with this version, so reading it early is never wasted.
runtime::Task<void> CorvanePlatformExtensionService::readCodeServerVersion(
    std::shared_ptr<CorvanePlatformExtensionService> self) {
  try {
    std::string key = "code-server";
    // The null cancellable is what routes this call through the memo; with one, the result would
    // not be kept for the later questions.
    auto program = co_await self->resolveEditorCli(std::move(key), nullptr);
    const auto shared = self->sharedExtensionsDirectory();
    if (!program || !shared) co_return;
    // Without a folder of the extension in the shared folder, its listing will name none
    // and code-server's own folder will be asked next: both listings go out together. Only
    // when they start is decided here; what they answer is read as always.
    if (!holdsExtensionFolder(*shared)) self->startListing(*program, {"--list-extensions", "--show-versions"}, false);
    std::string path = *program;
    // The answer is dropped on purpose: what counts is that the listings behind it are now in the
    // memo.
    co_await self->getInstalledExtensionVersion(std::move(path), nullptr);
  } catch (...) {
    // The questions ask again and handle the failure themselves.
  }
}

// The shared runs hold the instance, so one outlives a check that is given up.
runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::resolveUncached(
    std::shared_ptr<CorvanePlatformExtensionService> self, std::string key) {
  // Calls the plain lookup and not resolveEditorCli, which would find the memo entry of this very
  // run and wait for itself.
  co_return co_await self->lookUpEditorCli(std::move(key), nullptr);
}

runtime::Task<runtime::ProcessResult> CorvanePlatformExtensionService::listUncached(
    std::shared_ptr<CorvanePlatformExtensionService> self, std::string program, std::vector<std::string> arguments,
    bool useSharedExtensionsDirectory) {
  // Goes straight to the command for the same reason as the lookup above. The null cancellable
  // keeps one caller from stopping a run that others wait for.
  co_return co_await self->runEditorCommand(std::move(program), std::move(arguments), self->options_.listTimeLimit,
                                            useSharedExtensionsDirectory, nullptr);
}

runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::resolveEditorCli(std::string key,
                                                                                            GCancellable* cancellable) {
  // A shared run cannot be stopped on behalf of one caller, so a caller that brings a cancellable
  // gets a process of its own, outside the memo.
  if (!memo_ || cancellable != nullptr) co_return co_await lookUpEditorCli(std::move(key), cancellable);
  auto lookup = startLookUp(key);
  co_return co_await lookup;
}

// Needs the memo; callers check for it first. The returned handle is a copy that refers to the
// same run, so it stays good when the map changes.
runtime::SharedTask<std::optional<std::string>> CorvanePlatformExtensionService::startLookUp(const std::string& key) {
  auto known = memo_->programs.find(key);
  if (known == memo_->programs.end()) {
    known = memo_->programs.emplace(key, runtime::SharedTask(resolveUncached(shared_from_this(), key))).first;
  }
  return known->second;
}

runtime::Task<runtime::ProcessResult> CorvanePlatformExtensionService::runListing(std::string program,
                                                                                  std::vector<std::string> arguments,
                                                                                  bool useSharedExtensionsDirectory,
                                                                                  GCancellable* cancellable) {
  // The same rule as in resolveEditorCli: share the run only inside an inspection and only without
  // a cancellable.
  if (!memo_ || cancellable != nullptr) {
    co_return co_await runEditorCommand(std::move(program), std::move(arguments), options_.listTimeLimit,
                                        useSharedExtensionsDirectory, cancellable);
  }
  auto listing = startListing(std::move(program), std::move(arguments), useSharedExtensionsDirectory);
  co_return co_await listing;
}

runtime::SharedTask<runtime::ProcessResult> CorvanePlatformExtensionService::startListing(
    std::string program, std::vector<std::string> arguments, bool useSharedExtensionsDirectory) {
  // Built before the program and the arguments are moved into the run below. An example key is
  // {"/usr/bin/code-server", "shared", "--list-extensions", "--show-versions"}. The folder has to
  // be part of it, as code-server's two folders give different listings for otherwise equal
  // commands.
  std::vector<std::string> key{program, useSharedExtensionsDirectory ? "shared" : "own"};
  key.insert(key.end(), arguments.begin(), arguments.end());
  auto known = memo_->listings.find(key);
  if (known == memo_->listings.end()) {
    auto run = listUncached(shared_from_this(), std::move(program), std::move(arguments), useSharedExtensionsDirectory);
    known = memo_->listings.emplace(std::move(key), runtime::SharedTask(std::move(run))).first;
  }
  return known->second;
}

// Tries three ways for one name before moving to the next name: the known folders, which cost no
// process, then the lookup program, then a login shell. The first regular file ends the search.
runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::lookUpEditorCli(std::string key,
                                                                                           GCancellable* cancellable) {
  for (const auto& name : programNamesFor(key)) {
    if (!isPlainProgramName(name)) continue;
    for (const auto& folder : editorCliFolders()) {
      if (folder.empty()) continue;
      auto candidate = folder + "/" + name;
      if (isRegularFile(candidate)) co_return candidate;
    }
    std::vector<std::string> which{options_.whichProgram, name};
    auto found = co_await searchPathLookup(std::move(which), cancellable);
    if (found && isRegularFile(*found)) co_return found;
    // The login shell knows the PATH the user's profile sets, which ours may lack.
    std::string escaped;
    // Closes the single-quoted text, adds a quoted apostrophe and opens it again, so a name such
    // as it's reaches the shell as 'it'"'"'s' and stays one word.
    for (char c : name) escaped += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    std::vector<std::string> loginShell{options_.loginShell, "-lc", "command -v '" + escaped + "'"};
    auto viaShell = co_await searchPathLookup(std::move(loginShell), cancellable);
    // "command -v" can also print an alias definition or a bare function name; the file check
    // drops such answers.
    if (viaShell && isRegularFile(*viaShell)) co_return viaShell;
  }
  co_return std::nullopt;
}

// ---- Editor commands ------------------------------------------------------------------------

runtime::Task<runtime::ProcessResult> CorvanePlatformExtensionService::runEditorCommand(
    std::string program, std::vector<std::string> arguments, std::chrono::milliseconds timeLimit,
    bool useSharedExtensionsDirectory, GCancellable* cancellable) {
  runtime::ProcessRequest request;
  request.command.argv = {program};
  // The flag concerns code-server alone. For other editors it is ignored, so callers can pass true
  // without knowing which program they have.
  if (useSharedExtensionsDirectory && isCodeServerProgram(program)) {
    if (auto shared = sharedExtensionsDirectory()) {
      // Throws when the folder cannot be created, and the command is then not started.
      std::filesystem::create_directories(*shared);
      request.command.argv.insert(request.command.argv.end(), {"--extensions-dir", *shared});
    }
  }
  // The caller's arguments come last, after the folder option.
  request.command.argv.insert(request.command.argv.end(), arguments.begin(), arguments.end());
  request.timeLimit = timeLimit;
  request.killGrace = options_.killGrace;
  auto result = co_await processRunner_->run(std::move(request), cancellable);
  // A timeout becomes an exception, whereas a non-zero exit code is returned for the caller to
  // judge. The message gives whole seconds, cut off: a limit of 2500 ms reads as "2s".
  if (result.timedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count();
    throw std::runtime_error("Editor-Kommando hat das Zeitlimit von " + std::to_string(seconds) + "s überschritten.");
  }
  co_return result;
}

// Nothing can mean two things here: the extension is not listed, or the listing failed. Callers
// that must tell these apart go on to listedPlainlyOrNothing or isListedPlainly.
runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::readInstalledExtensionVersion(
    std::string program, bool useSharedExtensionsDirectory, GCancellable* cancellable) {
  try {
    std::vector<std::string> arguments{"--list-extensions", "--show-versions"};
    auto result =
        co_await runListing(std::move(program), std::move(arguments), useSharedExtensionsDirectory, cancellable);
    if (result.exitCode == 0) co_return versionListed(result.stdoutText);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
  }
  co_return std::nullopt;
}

// The shared folder first; code-server's own folder only when the shared one has none, as
// each answer is a Node.js start of a second or more.
runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::getInstalledExtensionVersion(
    std::string program, GCancellable* cancellable) {
  std::string forShared = program;
  auto shared = co_await readInstalledExtensionVersion(std::move(forShared), true, cancellable);
  // For other editors the folder flag changes nothing, so a second listing would only repeat the
  // first.
  if (shared || !isCodeServerProgram(program)) co_return shared;
  co_return co_await readInstalledExtensionVersion(std::move(program), false, cancellable);
}

// Whether plain "--list-extensions" names the extension; nothing when the command fails.
runtime::Task<bool> CorvanePlatformExtensionService::isListedPlainly(std::string program,
                                                                     bool useSharedExtensionsDirectory,
                                                                     GCancellable* cancellable) {
  // Within one inspection the listing with versions of the same folder has answered already:
  // it names the same extensions, and asking again would be one more Node.js start.
  if (memo_ && cancellable == nullptr) {
    std::optional<runtime::ProcessResult> withVersions;
    try {
      std::vector<std::string> arguments{"--list-extensions", "--show-versions"};
      std::string forVersions = program;
      withVersions =
          co_await runListing(std::move(forVersions), std::move(arguments), useSharedExtensionsDirectory, nullptr);
    } catch (...) {
    }
    // A listing that failed is not taken as a no. The plain command below is tried instead, as it
    // can work where the one with versions does not.
    if (withVersions && withVersions->exitCode == 0) co_return versionListed(withVersions->stdoutText).has_value();
  }
  std::vector<std::string> arguments{"--list-extensions"};
  auto result =
      co_await runListing(std::move(program), std::move(arguments), useSharedExtensionsDirectory, cancellable);
  // Thrown so that a failed listing differs from one that does not name the extension, which
  // returns false.
  if (result.exitCode != 0) throw std::runtime_error("listing failed");
  for (const auto& line : runtime::splitLines(result.stdoutText)) {
    // The whole line has to equal the identifier, so another extension whose name merely starts
    // the same way does not count.
    if (runtime::toLowerAscii(runtime::trim(line)) == kExtensionId) co_return true;
  }
  co_return false;
}

// Gives three answers: listed, not listed, and nothing when the command failed. Cancellation still
// passes through.
runtime::Task<std::optional<bool>> CorvanePlatformExtensionService::listedPlainlyOrNothing(
    std::string program, bool useSharedExtensionsDirectory, GCancellable* cancellable) {
  try {
    co_return co_await isListedPlainly(std::move(program), useSharedExtensionsDirectory, cancellable);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
  }
  co_return std::nullopt;
}

// Asks for a version first and falls back to the plain listing, which also covers a program that
// fails at listing versions. Within an inspection the fallback usually costs no process, as
// isListedPlainly reads the shared listing.
runtime::Task<bool> CorvanePlatformExtensionService::isExtensionInstalled(std::string program,
                                                                          GCancellable* cancellable) {
  std::string forVersion = program;
  auto version = co_await getInstalledExtensionVersion(std::move(forVersion), cancellable);
  if (version) co_return true;
  std::string forShared = program;
  auto shared = co_await listedPlainlyOrNothing(std::move(forShared), true, cancellable);
  // A listing that worked settles the question even when its answer is no.
  if (shared) co_return *shared;
  // code-server's own folder only when the shared folder's listing failed.
  if (!isCodeServerProgram(program)) co_return false;
  auto own = co_await listedPlainlyOrNothing(std::move(program), false, cancellable);
  co_return own.value_or(false);
}

// ---- Inspection -----------------------------------------------------------------------------

// Inspection only reads, so the editors are asked side by side: each answer is a few process
// starts, and a tool check waits for the slowest row.
runtime::Task<std::vector<EditorExtensionStatus>> CorvanePlatformExtensionService::inspectEditorExtensionStatuses() {
  // Sized once before the checks start, because each check writes through a pointer into this
  // vector; growing it while they run would leave those pointers dangling.
  std::vector<EditorExtensionStatus> statuses(options_.editors.size());
  std::vector<runtime::Task<void>> checks;
  for (size_t i = 0; i < options_.editors.size(); ++i) {
    statuses[i].editor = options_.editors[i];
    std::string key = options_.editors[i];
    checks.push_back(inspectEditor(std::move(key), &statuses[i]));
  }
  co_await runtime::whenAll(std::move(checks));
  co_return statuses;
}

// Fills the status only after both questions are answered, and an exception resets it to
// unavailable. Nothing is thrown on, so one broken editor cannot spoil the answers of the others
// in whenAll.
runtime::Task<void> CorvanePlatformExtensionService::inspectEditor(std::string key, EditorExtensionStatus* status) {
  try {
    auto program = co_await resolveEditorCli(std::move(key), nullptr);
    if (program) {
      std::string path = *program;
      const bool installed = co_await isExtensionInstalled(std::move(path), nullptr);
      status->available = true;
      status->installed = installed;
      status->cliPath = program;
    }
  } catch (...) {
    status->available = false;
    status->installed = false;
    status->cliPath.reset();
  }
}

runtime::Task<std::optional<std::string>> CorvanePlatformExtensionService::getHighestInstalledExtensionVersion() {
  // One slot per editor, allocated up front for the same reason as the statuses above: the reads
  // hold pointers into it.
  std::vector<std::optional<std::string>> versions(options_.editors.size());
  std::vector<runtime::Task<void>> reads;
  for (size_t i = 0; i < options_.editors.size(); ++i) {
    std::string key = options_.editors[i];
    reads.push_back(readEditorVersion(std::move(key), &versions[i]));
  }
  co_await runtime::whenAll(std::move(reads));
  std::optional<std::string> highest;
  for (auto& version : versions) {
    // Editors without a version are skipped, and with none at all the result is absent. The
    // comparison is by version and not by text, so 1.10.0 beats 1.9.0.
    if (version && (!highest || compareSemver(*version, *highest) > 0)) highest = std::move(version);
  }
  co_return highest;
}

// Catches its own failure, so an editor that cannot be read counts as having no version and the
// others are still compared.
runtime::Task<void> CorvanePlatformExtensionService::readEditorVersion(std::string key,
                                                                       std::optional<std::string>* version) {
  try {
    auto program = co_await resolveEditorCli(std::move(key), nullptr);
    if (!program) co_return;
    std::string path = *program;
    *version = co_await getInstalledExtensionVersion(std::move(path), nullptr);
  } catch (...) {
    version->reset();
  }
}

// Moves the extension for code-server only when a shared folder is configured, that folder lacks
// the extension and code-server's own folder has it. Each question that settles the matter returns
// early, so after a successful move the next call ends at the first listing. A failure is logged
// and does not reach the caller.
runtime::Task<void> CorvanePlatformExtensionService::migrateLegacyCodeServerExtensionIfNeeded() {
  try {
    // The check asks for every editor's program next: looked up meanwhile.
    if (memo_) {
      for (const auto& key : options_.editors) startLookUp(key);
    }
    std::string codeServer = "code-server";
    auto program = co_await resolveEditorCli(std::move(codeServer), nullptr);
    if (!program || !sharedExtensionsDirectory()) co_return;
    std::string forVersion = *program;
    auto inShared = co_await readInstalledExtensionVersion(std::move(forVersion), true, nullptr);
    if (inShared) co_return;
    bool listedInShared = false;
    try {
      std::string forList = *program;
      // A second look at the shared folder, for the case that the version could not be read. If
      // this fails too, the extension counts as absent there and the own folder is asked.
      listedInShared = co_await isListedPlainly(std::move(forList), true, nullptr);
    } catch (...) {
    }
    if (listedInShared) co_return;
    std::string forOwnFolder = *program;
    auto inOwnFolder = co_await readInstalledExtensionVersion(std::move(forOwnFolder), false, nullptr);
    if (!inOwnFolder) co_return;
    runtime::AppLogger::info("[CorvanePlatformExtension] moving the code-server extension into the shared folder");
    auto single = forEditors({"code-server"});
    std::vector<std::string> keys{"code-server"};
    std::optional<std::vector<std::string>> editors = std::move(keys);
    ExtensionProgressCallback noProgress;
    // The forced install is needed: the version lookup inside falls back to code-server's own
    // folder, so without it an up-to-date copy there would pass as current and the shared folder
    // would stay empty.
    co_await single->installInAvailableEditors(std::move(editors), true, std::move(noProgress), nullptr);
    // What the check read before the move is out of date.
    if (memo_) memo_->listings.clear();
  } catch (...) {
    runtime::AppLogger::error("[CorvanePlatformExtension] code-server extension migration failed",
                              std::current_exception());
  }
}

// ---- Installing -----------------------------------------------------------------------------

runtime::Task<std::optional<CorvanePlatformExtensionService::RemoteInfo>>
CorvanePlatformExtensionService::fetchRemoteInfo(GCancellable* cancellable) {
  try {
    // A configured manifest address replaces the platform's own.
    auto url = options_.manifestUrl.empty() ? app::platformVscodePluginVersionManifestUri() : options_.manifestUrl;
    auto request = runtime::HttpRequest::get(url).withTimeout(options_.manifestTimeout);
    auto response = co_await httpClient_->send(std::move(request), cancellable);
    // A status other than 200 and a body that is not a JSON object are treated like no manifest at
    // all, so a bad answer does not stop the install.
    if (response.status != 200) co_return std::nullopt;
    auto parsed = runtime::tryParse(response.body);
    if (!parsed || !parsed->is_object()) co_return std::nullopt;
    RemoteInfo info;
    info.version = manifestText(*parsed, "version");
    info.downloadUrl = manifestText(*parsed, "download_url");
    // Lowered because isHexDigest accepts lower case only and the later comparison is by exact
    // text.
    if (auto digest = manifestText(*parsed, kDigestKey)) info.sha256 = runtime::toLowerAscii(*digest);
    co_return info;
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    // No manifest: every editor found is installed from the configured package.
  }
  co_return std::nullopt;
}

// Streams the package into its file: a package of any size costs no more memory than a
// chunk. The time limit covers the whole download, as a stalled body must not hold up the
// install forever.
runtime::Task<void> CorvanePlatformExtensionService::downloadPackage(std::string url, std::string path,
                                                                     GCancellable* cancellable) {
  // Both the caller's cancellation and the deadline act on this linked cancellable, so the
  // download has one thing to watch. It is declared before the deadline that uses it and so
  // outlives it.
  runtime::LinkedCancellable limited(cancellable);
  runtime::detail::Deadline deadline(options_.downloadTimeout, limited.get());
  try {
    runtime::DownloadProgress noProgress;
    std::string destination = path;
    std::string from = url;
    co_await httpClient_->download(std::move(from), std::move(destination), std::move(noProgress), limited.get(),
                                   options_.downloadTimeout);
  } catch (const runtime::HttpStatusError& e) {
    throw std::runtime_error("VSIX-Download fehlgeschlagen (" + std::to_string(e.status()) + "): " + url);
  } catch (const CancelledError&) {
    // The download reports both causes as a cancellation, and they are told apart here. An expired
    // deadline becomes a timeout error, unless the caller has cancelled as well: then the
    // cancellation wins and is passed on.
    if (!deadline.expired() || runtime::isCancelled(cancellable)) throw;
    throw runtime::TimeoutError("VSIX-Download nach " + runtime::detail::durationText(options_.downloadTimeout) +
                                " abgebrochen: " + url);
  }
}

// Returns one line for the report, whether the install worked or not, so a failing editor does not
// keep the next one from its turn. Only cancellation is thrown.
runtime::Task<std::string> CorvanePlatformExtensionService::installForEditor(std::string key, std::string program,
                                                                             std::string packagePath,
                                                                             GCancellable* cancellable) {
  try {
    const bool codeServer = isCodeServerProgram(program);
    // Comes before the install command, and a failure to stop the servers is reported as a failed
    // install of this editor.
    if (codeServer && options_.stopAllCodeServers) co_await options_.stopAllCodeServers();
    // "--force" lets the editor replace an installed version without asking, which nobody could
    // answer here.
    std::vector<std::string> arguments{"--install-extension", packagePath, "--force"};
    auto result = co_await runEditorCommand(
        std::move(program), std::move(arguments),
        codeServer ? options_.codeServerInstallTimeLimit : options_.installTimeLimit, true, cancellable);
    if (result.exitCode == 0) co_return key + ": Corvane-Platform-Extension installiert.";
    co_return key + ": Extension-Installation fehlgeschlagen" + failureDetails(result);
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    co_return key + ": Extension-Installation fehlgeschlagen (" + errorText(std::current_exception()) + ")";
  }
}

// Leaves the target empty when no program is found, which the caller reports. A program without a
// readable version still becomes a target.
runtime::Task<void> CorvanePlatformExtensionService::findTarget(std::string key, std::optional<Target>* target,
                                                                GCancellable* cancellable) {
  std::string editor = key;
  auto program = co_await resolveEditorCli(std::move(editor), cancellable);
  if (!program) co_return;
  std::string path = *program;
  auto installed = co_await getInstalledExtensionVersion(std::move(path), cancellable);
  *target = Target{std::move(key), *program, installed};
}

runtime::Task<std::vector<std::string>> CorvanePlatformExtensionService::installInAvailableEditors(
    std::optional<std::vector<std::string>> editorExecutables, bool forceReinstall,
    ExtensionProgressCallback onProgress, GCancellable* cancellable) {
  // An absent list means the configured editors; a list that is present but empty means none.
  const auto keys = editorExecutables.value_or(options_.editors);
  // The editors are looked for side by side (each lookup is a few processes); the reports
  // still come in the list's order.
  std::vector<std::optional<Target>> found(keys.size());
  std::vector<runtime::Task<void>> lookups;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    report(onProgress, keys[index] + ": Suche Editor-CLI...");
    // The lookup writes through a pointer into the vector of results, which therefore has its full
    // size already and must stay in place until whenAll returns.
    lookups.push_back(findTarget(keys[index], &found[index], cancellable));
  }
  co_await runtime::whenAll(std::move(lookups));
  std::vector<Target> targets;
  // Walks the keys again instead of reporting from the lookups, which may finish in a different
  // order.
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (!found[index]) {
      report(onProgress, keys[index] + ": Editor-CLI nicht gefunden.");
      continue;
    }
    targets.push_back(std::move(*found[index]));
  }
  std::vector<std::string> results;
  // With no editor to serve, neither the manifest nor the package is fetched.
  if (targets.empty()) co_return results;

  auto remote = co_await fetchRemoteInfo(cancellable);
  const auto published = remote ? remote->version : std::nullopt;
  if (published) report(onProgress, "Aktuelle Extension-Version: " + *published + ".");
  // Decides two things: where the package comes from and whether the published digest applies to
  // it.
  const bool fromManifest = remote && remote->downloadUrl;
  const std::string source = fromManifest ? *remote->downloadUrl : options_.vsixUrl;

  std::vector<Target> needed;
  for (const auto& target : targets) {
    // With 1.5.0 published, an installed 1.4.2 is replaced, while 1.5.0 and 1.6.0 are left alone.
    // Without a published version there is nothing to compare, so the found editors all get the
    // package. The order of the conditions guards the two dereferences in the comparison and the
    // one in the line below the loop's continue.
    const bool needs = forceReinstall || !published || !target.installedVersion ||
                       compareSemver(*target.installedVersion, *published) < 0;
    if (needs) {
      needed.push_back(target);
      continue;
    }
    auto line = target.key + ": Corvane-Platform-Extension ist bereits aktuell (" + *target.installedVersion + ").";
    results.push_back(line);
    report(onProgress, line);
  }
  if (needed.empty()) co_return results;

  // Owns the download; its folder goes with it however this ends.
  std::unique_ptr<PrivateTempFolder> downloadFolder;
  std::string packagePath;
  try {
    for (const auto& local : options_.localPackagePaths) {
      // The first local package that exists ends the search, and no download takes place. Its
      // order in the list is its priority.
      if (!isRegularFile(local)) continue;
      packagePath = local;
      report(onProgress, "Nutze lokale Corvane-Platform-Extension (" + local + ").");
      break;
    }
    if (packagePath.empty()) {
      report(onProgress, "Lade Corvane-Platform-Extension herunter...");
      // Checked only after the local packages, so a setup that has one works without any address.
      if (source.empty()) throw std::runtime_error("Keine VSIX-Quelle konfiguriert");
      const char* systemTemp = g_get_tmp_dir();
      downloadFolder = std::make_unique<PrivateTempFolder>(
          options_.temporaryDirectory.empty() ? std::string(systemTemp) : options_.temporaryDirectory,
          kDownloadFolderPrefix);
      std::string path = downloadFolder->path() + "/" + kPackageFileName;
      std::string url = source;
      co_await downloadPackage(std::move(url), std::move(path), cancellable);
      // The published digest vouches for the published package only; no editor sees the
      // file before it matches. A manifest without one is accepted as before.
      if (fromManifest && remote->sha256) {
        // Stays empty when the published text is not a well-formed digest. It then differs from
        // that text, and the package is refused without being hashed.
        std::string digest;
        if (isHexDigest(*remote->sha256)) {
          std::string downloaded = downloadFolder->path() + "/" + kPackageFileName;
          digest = co_await updates::AppUpdateService::sha256ForFile(std::move(downloaded), cancellable);
        }
        if (digest != *remote->sha256) {
          throw std::runtime_error("Prüfsumme (SHA-256) der Corvane-Platform-Extension stimmt nicht");
        }
      }
      // Set only after the checks above have passed; a throw leaves through the handlers below and
      // the install loop is not reached.
      packagePath = downloadFolder->path() + "/" + kPackageFileName;
      report(onProgress, "Corvane-Platform-Extension heruntergeladen.");
    }
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    const auto error = errorText(std::current_exception());
    // One failed download is a failure for each editor that needed the package. Lines already
    // collected for up-to-date editors stay in the result.
    for (const auto& target : needed) {
      results.push_back(target.key + ": Extension-Installation fehlgeschlagen (" + error + ")");
    }
    report(onProgress, "VSIX-Download fehlgeschlagen (" + error + ")");
    co_return results;
  }

  // The editors are served one after another from the same file. A downloaded package lies in the
  // temporary folder, so that folder's owner has to live until this loop is done.
  for (const auto& target : needed) {
    report(onProgress, target.key + ": Installiere Extension...");
    std::string key = target.key;
    std::string program = target.program;
    std::string package = packagePath;
    auto line = co_await installForEditor(std::move(key), std::move(program), std::move(package), cancellable);
    results.push_back(line);
    report(onProgress, line);
  }
  co_return results;
}

// ---- Removing -------------------------------------------------------------------------------

runtime::Task<std::vector<std::string>> CorvanePlatformExtensionService::uninstallFromAvailableEditors(
    ExtensionProgressCallback onProgress, GCancellable* cancellable) {
  // Handles one editor at a time. An editor without a program is mentioned in the progress only
  // and gets no result line, while one without the extension gets both.
  std::vector<std::string> results;
  for (const auto& key : options_.editors) {
    report(onProgress, key + ": Suche Editor-CLI...");
    std::string editor = key;
    auto program = co_await resolveEditorCli(std::move(editor), cancellable);
    if (!program) {
      report(onProgress, key + ": Editor-CLI nicht gefunden.");
      continue;
    }
    std::string path = *program;
    const bool installed = co_await isExtensionInstalled(std::move(path), cancellable);
    std::string line;
    if (!installed) {
      line = key + ": Corvane-Platform-Extension nicht installiert.";
    } else {
      report(onProgress, key + ": Entferne Extension...");
      // Covers just the uninstall command: its failure becomes this editor's line and the loop
      // goes on to the next. A cancellation ends the whole run, and the lines collected so far are
      // not returned.
      try {
        std::vector<std::string> arguments{"--uninstall-extension", kExtensionId};
        std::string uninstallProgram = *program;
        auto result = co_await runEditorCommand(std::move(uninstallProgram), std::move(arguments),
                                                options_.installTimeLimit, true, cancellable);
        // An exit code other than zero counts as a failure, with the program's own output added
        // when there is any.
        line = result.exitCode == 0 ? key + ": Corvane-Platform-Extension entfernt."
                                    : key + ": Extension-Deinstallation fehlgeschlagen" + failureDetails(result);
      } catch (const CancelledError&) {
        throw;
      } catch (...) {
        line = key + ": Extension-Deinstallation fehlgeschlagen (" + errorText(std::current_exception()) + ")";
      }
    }
    results.push_back(line);
    report(onProgress, line);
  }
  co_return results;
}

// ---- Detection metadata ---------------------------------------------------------------------

std::optional<std::string> extensionEditorsMetadata(const std::vector<EditorExtensionStatus>& statuses) {
  // No editors give no text at all, which differs from a list in which none is available.
  if (statuses.empty()) return std::nullopt;
  std::string text;
  for (const auto& status : statuses) {
    if (!text.empty()) text += ";";
    text += status.editor + "=";
    // "missing" means the program was found without the extension, "unavailable" that no program
    // was found or the check failed. A full text can read
    // "code=installed|/usr/bin/code;cursor=unavailable".
    text += status.installed ? "installed" : status.available ? "missing" : "unavailable";
    // The path is left out when it is absent or blank, so a reader must not count on the bar being
    // there.
    if (status.cliPath && !runtime::trim(*status.cliPath).empty()) text += "|" + *status.cliPath;
  }
  return text;
}

}  // namespace lumora::tools
