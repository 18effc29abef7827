// Tool detection: finding each catalogue tool on this machine, reading its version and
// deciding whether it needs the user. Detection only reads; it starts short probes (`which`,
// `--version`, `asdf plugin list`, `git config --file`) and looks at files.

#include <gio/gio.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/async_file.h"
#include "runtime/shared_task.h"
#include "runtime/text.h"
#include "runtime/text_decoding.h"
#include "runtime/when_all.h"
#include "tools/asdf_script.h"
#include "tools/project_tool_requirements.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::workspace {

using tools::DeveloperToolStatus;
using tools::GitIdentity;
using tools::ToolCheckEntry;
using tools::ToolCheckItemStatus;
using tools::ToolCheckProgress;

namespace {

// Row labels shown to the user. kInstalled doubles as the version text for a tool that is present
// but prints nothing usable, so it can stand where a version number is expected.
constexpr const char* kInstalled = "Installiert";
constexpr const char* kNotFound = "Nicht gefunden";
constexpr const char* kNotInstalled = "Nicht installiert";

// std::isspace is undefined for negative values, and char may be signed, so a byte of a UTF-8
// sequence has to be cast before the call.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// An unset variable gives nullopt, while one set to nothing gives an empty string. Callers for
// which blank means absent have to test for that themselves.
std::optional<std::string> environment(const char* name) {
  const char* value = g_getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Removes line breaks anywhere in the text, not only at its ends, so "a\nb" becomes "ab". Used on
// candidates and `which` lines, where a stray break would make the file test fail.
std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return runtime::trim(out);
}

bool pathExists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }
// g_file_test follows links, so a link to a file counts as a file and a dangling link counts as
// nothing. The execute bit is not tested.
bool isFile(const std::string& path) { return pathExists(path) && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }
bool isDirectory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

// Adds a slash only when the base lacks one: "/home/a" and "/home/a/" with "bin/cv" both give
// "/home/a/bin/cv". An empty base returns the relative part unchanged, which is then a path
// relative to the working directory.
std::string join(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (out.empty()) return std::string(relative);
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

// Entries of a folder in listing order; a missing or unreadable folder has none.
std::vector<std::pair<std::string, bool>> listDirectory(const std::string& path) {
  // The error-code forms of the filesystem calls are used because the plain ones throw, and a
  // missing folder is an ordinary case during detection.
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  if (error) return entries;
  // If advancing fails, the entries read up to then are kept and returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // One error code per question: a dangling link fails the first, and a code left set
    // would hide that it is a link.
    std::error_code directoryError;
    std::error_code linkError;
    const bool directory = it->is_directory(directoryError) && !directoryError;
    const bool symlink = it->is_symlink(linkError) && !linkError;
    // The flag is true for a link of any kind, also one that leads to a file or nowhere. A caller
    // that needs a real folder has to check again with isDirectory, as inspectAndroidSdk does for
    // platforms.
    entries.emplace_back(it->path().filename().string(), directory || symlink);
  }
  return entries;
}

// The first line of a version command's output, or "Installiert" when there is none.
std::string versionLabelFrom(const std::optional<std::string>& output) {
  // The label is put in before splitting, so absent and empty output take the same way as real
  // text. A first line that is blank after trimming also ends as the label, so the result is not
  // empty.
  const std::string text = output && !output->empty() ? *output : std::string(kInstalled);
  std::string first = runtime::trim(runtime::splitLines(text).front());
  return first.empty() ? std::string(kInstalled) : first;
}

// code-server logs to standard output before it answers; its first run in a home writes a
// config file and says so ("[2026-01-01T10:00:00.000Z] info  Wrote default config file ...").
// Those lines are no version.
std::optional<std::string> withoutLeadingLogLines(const std::optional<std::string>& output) {
  if (!output) return output;
  // Static, so the pattern is compiled once rather than on each call. It asks for a bracketed
  // timestamp at the start of the line followed by a space; a version line such as "4.9.1 abc"
  // does not match.
  static const std::regex logLine(R"(^\[\d{4}-\d{2}-\d{2}T[0-9:.]+Z?\] )");
  const auto lines = runtime::splitLines(*output);
  // Only the leading run of log lines is dropped; a log line after the first plain one stays. When
  // all lines are log lines the result is an empty string, which versionLabelFrom turns into
  // "Installiert".
  size_t first = 0;
  while (first < lines.size() && std::regex_search(lines[first], logLine)) ++first;
  std::string rest;
  for (size_t i = first; i < lines.size(); ++i) rest += (i > first ? "\n" : "") + lines[i];
  return rest;
}

// Common start of the inspections: catalogue values go in, and each inspection overwrites what it
// finds out. installed is not set here, so the early returns for a tool that was not found rely on
// the default of the type.
DeveloperToolStatus baseStatus(const tools::ToolCatalogueRow& row) {
  DeveloperToolStatus status;
  status.name = std::string(row.name);
  status.executable = std::string(row.executable);
  status.category = row.category;
  status.installLabel = std::string(row.installLabel);
  status.installHint = std::string(row.installHint);
  status.infoText = std::string(row.installHint);
  status.required = row.required;
  status.installEnabled = true;
  return status;
}

// Stands in for a row whose inspection threw. progressWorker uses it so that one failing tool
// still gets a row, shown as not found and open to installation, and the rest of the check goes
// on.
DeveloperToolStatus fallbackStatus(const ToolCheckEntry& entry) {
  DeveloperToolStatus status;
  status.name = entry.name;
  status.executable = entry.executable;
  status.category = entry.category;
  status.installLabel = entry.name + " installieren";
  status.installed = false;
  status.versionLabel = kNotFound;
  status.installHint = entry.name;
  status.required = false;
  status.installEnabled = true;
  return status;
}

// The update question has to come first: inspectCvCli reports an outdated cv with installed set to
// false, so testing installed first would show that row as missing.
ToolCheckItemStatus rowStateOf(const DeveloperToolStatus& status) {
  if (status.hasUpdateAvailable()) return ToolCheckItemStatus::updateAvailable;
  if (!status.installed) return ToolCheckItemStatus::missing;
  return ToolCheckItemStatus::installed;
}

}  // namespace

// The shared work of the asdf plugin rows of one check: `asdf plugin list` runs once, when
// the first plugin row asks.
struct DeveloperWorkspaceService::CheckState {
  // Starts out invalid. inspectAsdfPlugin fills it on first use, and valid() tells the later
  // plugin rows to await the same task instead of starting another.
  runtime::SharedTask<AsdfProbe> asdfProbe;
  // The extension row's source when its reads were started early; else it makes its own.
  std::shared_ptr<tools::ExtensionStatusSource> extensions;
};

// ---- Basics -------------------------------------------------------------------------------

std::string DeveloperWorkspaceService::homeDirectory() { return environment("HOME").value_or("."); }

// Turns raw process bytes into text for parsing. Absent output becomes an empty string, and
// carriage returns go so that "\r\n" output splits into clean lines.
std::string DeveloperWorkspaceService::decodeProcessOutput(std::optional<std::string_view> value) {
  if (!value) return {};
  std::string text = runtime::decodeProcessOutput(*value);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return runtime::trim(text);
}

// Places an absolute path below rootDirectory_. With root "/mnt/" the path "/usr/bin/git" becomes
// "/mnt/usr/bin/git"; the trailing slash is dropped first because the path brings its own. An
// empty root or "/" leaves the path as it is. Paths below the home folder do not go through here.
std::string DeveloperWorkspaceService::onMachine(std::string_view absolutePath) const {
  if (rootDirectory_.empty() || rootDirectory_ == "/") return std::string(absolutePath);
  std::string root = rootDirectory_;
  if (root.back() == '/') root.pop_back();
  return root + std::string(absolutePath);
}

// All probes of this part pass through here. nullopt means that running the process threw; a
// process that ran and failed still gives a result, so callers have to test succeeded() as well.
runtime::Task<std::optional<runtime::ProcessResult>> DeveloperWorkspaceService::runProbe(
    std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
  runtime::ProcessRequest request;
  request.command.argv = std::move(argv);
  request.command.environment = std::move(env);
  request.timeLimit = probeTimeLimit_;
  // A probe that ignores SIGTERM must not hold the check up for long.
  request.killGrace = std::chrono::milliseconds(500);
  // The co_await has to stay inside the try: an exception from the running task surfaces where it
  // is awaited, not where the task is created.
  try {
    co_return co_await processRunner_->run(std::move(request), nullptr);
  } catch (const std::exception& error) {
    co_return std::nullopt;  // not startable: the tool is not there
  }
}

// ---- Executable resolution ----------------------------------------------------------------

std::vector<std::string> DeveloperWorkspaceService::knownCandidates(std::string_view name) const {
  // The order of this list is the order of preference, because resolveExecutable returns the first
  // path that exists. Places special to one tool come first, then Homebrew and /usr/local, then
  // the system folders, then the asdf shims; application bundles follow last. Nothing is filtered
  // here, so most entries will not exist on a given machine.
  const std::string home = homeDirectory();
  const std::string n(name);
  std::vector<std::string> candidates;
  const auto add = [&candidates](std::string path) { candidates.push_back(std::move(path)); };
  if (name == "docker") {
    add(join(home, ".docker/bin/docker"));
    add(onMachine("/Applications/Docker.app/Contents/Resources/bin/docker"));
  }
  if (name == "cv") {
    add(join(home, ".local/bin/cv"));
    add(join(home, "go/bin/cv"));
    // A blank GOPATH is skipped because join would turn it into the relative path "bin/cv", which
    // would be looked up below the working directory.
    if (auto gopath = environment("GOPATH"); gopath && !runtime::trim(*gopath).empty())
      add(join(runtime::trim(*gopath), "bin/cv"));
  }
  if (name == "asdf") {
    add(join(home, ".asdf/bin/asdf"));
    add(onMachine("/usr/local/bin/asdf"));
    add(onMachine("/opt/homebrew/opt/asdf/libexec/bin/asdf"));
    add(onMachine("/usr/local/opt/asdf/libexec/bin/asdf"));
    add(onMachine("/home/linuxbrew/.linuxbrew/opt/asdf/libexec/bin/asdf"));
    add(join(home, ".linuxbrew/opt/asdf/libexec/bin/asdf"));
  }
  // Tried for each name. For "git" this puts a Homebrew copy ahead of /usr/bin/git, and since the
  // asdf shims come after /bin, a system copy is chosen over a shim.
  add(onMachine("/home/linuxbrew/.linuxbrew/bin/" + n));
  add(join(home, ".linuxbrew/bin/" + n));
  add(onMachine("/opt/homebrew/bin/" + n));
  add(onMachine("/usr/local/bin/" + n));
  if (name == "code-server") add(join(home, ".local/bin/code-server"));
  add(onMachine("/usr/bin/" + n));
  add(onMachine("/bin/" + n));
  add(join(home, ".asdf/shims/" + n));
  if (name == "cursor") add(onMachine("/Applications/Cursor.app/Contents/Resources/app/bin/cursor"));
  // The command can be called antigravity or antigravity-ide, so both names are listed here, and
  // resolveExecutable adds the general locations of the second name.
  if (name == "antigravity") {
    add(onMachine("/Applications/Antigravity IDE.app/Contents/Resources/app/bin/antigravity-ide"));
    add(onMachine("/Applications/Antigravity IDE.app/Contents/Resources/app/bin/antigravity"));
    add(onMachine("/opt/homebrew/bin/antigravity-ide"));
    add(onMachine("/usr/local/bin/antigravity-ide"));
  }
  if (name == "idea") {
    // Collected in a list of its own because the fixed names and the folder scan below can produce
    // the same path; addBundle keeps the first and drops repeats without disturbing the order.
    std::vector<std::string> bundles;
    const auto addBundle = [&bundles](std::string path) {
      if (std::find(bundles.begin(), bundles.end(), path) == bundles.end()) bundles.push_back(std::move(path));
    };
    for (const std::string& dir : {onMachine("/Applications"), join(home, "Applications")}) {
      for (const char* app : {"IntelliJ IDEA.app", "IntelliJ IDEA Ultimate.app", "IntelliJ IDEA CE.app",
                              "IntelliJ IDEA Community Edition.app"}) {
        addBundle(dir + "/" + app + "/Contents/MacOS/idea");
      }
      // The scan catches bundles whose names are not in the fixed list, such as one with a version
      // in it. "IntelliJ IDEA 2024.app" lowers to "intellij idea 2024.app", which has the wanted
      // start and end. The path is built from the entry as spelled on disk, not from the lowered
      // form.
      if (isDirectory(dir)) {
        for (const auto& [entry, isDir] : listDirectory(dir)) {
          const std::string lowered = runtime::toLowerAscii(entry);
          if (isDir && lowered.starts_with("intellij idea") && lowered.ends_with(".app")) {
            addBundle(dir + "/" + entry + "/Contents/MacOS/idea");
          }
        }
      }
    }
    addBundle(join(home, "Library/Application Support/JetBrains/Toolbox/scripts/idea"));
    for (auto& bundle : bundles) add(std::move(bundle));
    add(onMachine("/snap/bin/intellij-idea-ultimate"));
    add(onMachine("/var/lib/snapd/snap/bin/intellij-idea-ultimate"));
  }
  if (name == "code") add(onMachine("/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code"));
  return candidates;
}

// Finds a tool by walking the candidates in order and returning the first that is an existing
// file. Entries with a slash cost only a file test; bare names cost a `which` process and
// therefore stand at the end. nullopt means that no candidate led to a file.
runtime::Task<std::optional<std::string>> DeveloperWorkspaceService::resolveExecutable(std::string name) {
  std::vector<std::string> candidates = knownCandidates(name);
  // The known places of antigravity are tried before those of antigravity-ide. Among the bare
  // names it is the other way round, because antigravity-ide is appended here and the name itself
  // only afterwards.
  if (name == "antigravity") {
    for (auto& candidate : knownCandidates("antigravity-ide")) candidates.push_back(std::move(candidate));
    candidates.emplace_back("antigravity-ide");
  }
  // Last, so `which` is asked only when no known place has the tool. A caller may also pass a full
  // path, as inspectChrome does through runCommand; it contains a slash and is then settled by the
  // file test alone.
  candidates.push_back(name);

  for (const auto& raw : candidates) {
    const std::string candidate = withoutLineBreaks(raw);
    if (candidate.empty()) continue;
    if (candidate.find('/') != std::string::npos) {
      // A path either is there or not; asking `which` about it would only cost a process.
      if (isFile(candidate)) co_return candidate;
      continue;
    }
    std::vector<std::string> whichArgv{"which", candidate};
    auto result = co_await runProbe(std::move(whichArgv));
    // A `which` that could not run, timed out or found nothing only rules out this candidate; the
    // loop goes on with the next.
    if (!result || !result->succeeded()) continue;
    std::vector<std::string> lines;
    for (const auto& line : runtime::splitLines(decodeProcessOutput(result->stdoutText))) {
      std::string normalised = withoutLineBreaks(line);
      if (!normalised.empty()) lines.push_back(std::move(normalised));
    }
    if (lines.empty()) continue;
    std::string chosen = lines.front();
    // Matters only when several paths come back for git. The first one ending in the cmd folder's
    // git.exe wins, otherwise the first outside mingw64, otherwise the first line stays chosen.
    if (name == "git" && lines.size() > 1) {
      // Brings both path styles to one form for comparison: "C:/Program Files/Git/cmd/git.exe"
      // becomes "c:\program files\git\cmd\git.exe". Only the key is changed; the chosen path keeps
      // its original spelling.
      const auto key = [](const std::string& line) {
        std::string k = runtime::toLowerAscii(line);
        std::replace(k.begin(), k.end(), '/', '\\');
        return k;
      };
      auto preferred = std::find_if(lines.begin(), lines.end(), [&key](const std::string& line) {
        return key(line).find("\\git\\cmd\\git.exe") != std::string::npos;
      });
      if (preferred == lines.end()) {
        preferred = std::find_if(lines.begin(), lines.end(), [&key](const std::string& line) {
          return key(line).find("\\mingw64\\") == std::string::npos;
        });
      }
      if (preferred != lines.end()) chosen = *preferred;
    }
    // The answer of `which` is checked as well, so a line that is not the path of an existing file
    // is not passed on as an executable.
    if (!chosen.empty() && isFile(chosen)) co_return chosen;
  }
  co_return std::nullopt;
}

runtime::Task<bool> DeveloperWorkspaceService::commandExists(std::string name) {
  auto path = co_await resolveExecutable(std::move(name));
  co_return path.has_value();
}

// Resolves the name anew on each call, which may start a `which` process. Code that already holds
// the path saves this by calling probeOutput directly.
runtime::Task<std::optional<std::string>> DeveloperWorkspaceService::runCommand(std::string name,
                                                                                std::vector<std::string> arguments) {
  auto path = co_await resolveExecutable(std::move(name));
  if (!path) co_return std::nullopt;
  std::vector<std::string> argv{*path};
  for (auto& argument : arguments) argv.push_back(std::move(argument));
  co_return co_await probeOutput(std::move(argv));
}

// Keeps two cases apart: nullopt when the process did not start or did not succeed, and an empty
// string when it succeeded without printing. inspectCvCli depends on the difference.
runtime::Task<std::optional<std::string>> DeveloperWorkspaceService::probeOutput(std::vector<std::string> argv) {
  auto result = co_await runProbe(std::move(argv));
  if (!result || !result->succeeded()) co_return std::nullopt;
  co_return decodeProcessOutput(result->stdoutText);
}

// Stricter than probeOutput: a cv that answers with blank output counts as no answer here too, so
// a caller that gets a value has some text to work with.
runtime::Task<std::optional<std::string>> DeveloperWorkspaceService::cvCliVersionOutput() {
  std::vector<std::string> arguments{"--version"};
  std::string cv = "cv";
  auto output = co_await runCommand(std::move(cv), std::move(arguments));
  if (!output || runtime::trim(*output).empty()) co_return std::nullopt;
  co_return output;
}

// ---- Default-shell PATH tests ----------------------------------------------------------------

std::optional<std::string> DeveloperWorkspaceService::defaultShellPath() {
  auto shell = environment("SHELL");
  if (shell && !runtime::trim(*shell).empty()) return shell;
  // The scripts that write the PATH lines fall back to the login shell; so must the test
  // that looks for them, or "Konfigurieren" would come back for ever.
  if (const struct passwd* entry = getpwuid(getuid()); entry && entry->pw_shell && *entry->pw_shell) {
    return std::string(entry->pw_shell);
  }
  // Reached only when SHELL is unset or blank and the user database names no shell either. The
  // value goes on as it is, and detectDefaultShell has to cope with nullopt or blank text.
  return shell;
}

// Looks at the set-up of the default shell rather than the PATH of this process, because the two
// can differ: the application may have been started without that shell.
runtime::Task<bool> DeveloperWorkspaceService::asdfDefaultShellPathIsConfigured() {
  const auto shell = tools::detectDefaultShell(defaultShellPath());
  auto markers = tools::asdfShimsPathMarkers();
  auto home = homeDirectory();
  co_return co_await tools::defaultShellPathIsConfigured(std::move(markers), shell, std::move(home));
}

runtime::Task<bool> DeveloperWorkspaceService::cvCliDefaultShellPathIsConfigured() {
  const auto shell = tools::detectDefaultShell(defaultShellPath());
  auto markers = tools::cvCliPathMarkers();
  auto home = homeDirectory();
  co_return co_await tools::defaultShellPathIsConfigured(std::move(markers), shell, std::move(home));
}

// ---- asdf ------------------------------------------------------------------------------------

runtime::Task<std::optional<std::string>> DeveloperWorkspaceService::runAsdfCommand(
    std::vector<std::string> arguments) {
  // Tries asdf twice: first the resolved executable with a PATH built here, then a bash script.
  // nullopt comes back only when both ways failed, so an asdf that is found but exits with an
  // error still gets its second chance.
  const std::string home = homeDirectory();
  std::string asdfName = "asdf";
  if (auto asdf = co_await resolveExecutable(std::move(asdfName))) {
    // A data folder set by the user wins over ~/.asdf. The value is also passed on explicitly
    // below, so that asdf works with the same folder from which the shims path was formed.
    const std::string dataDir = environment("ASDF_DATA_DIR").value_or(join(home, ".asdf"));
    const std::string asdfDir = std::filesystem::path(*asdf).parent_path().string();
    // Earlier entries win in a PATH search, so the shims and asdf's own folder precede the
    // Homebrew places, and the inherited PATH comes last to supply the ordinary commands that asdf
    // calls.
    std::vector<std::string> path{
        dataDir + "/shims",
        dataDir + "/bin",
        asdfDir,
        onMachine("/opt/homebrew/opt/asdf/libexec/bin"),
        onMachine("/usr/local/opt/asdf/libexec/bin"),
        onMachine("/home/linuxbrew/.linuxbrew/opt/asdf/libexec/bin"),
        join(home, ".linuxbrew/opt/asdf/libexec/bin"),
        onMachine("/home/linuxbrew/.linuxbrew/bin"),
        join(home, ".linuxbrew/bin"),
        onMachine("/opt/homebrew/bin"),
        onMachine("/usr/local/bin"),
        environment("PATH").value_or(""),
    };
    std::string joined;
    for (const auto& part : path) {
      if (!joined.empty()) joined += ':';
      joined += part;
    }
    std::vector<std::string> argv{*asdf};
    for (const auto& argument : arguments) argv.push_back(argument);
    std::map<std::string, std::optional<std::string>> env{{"ASDF_DATA_DIR", dataDir}, {"PATH", joined}};
    auto direct = co_await runProbe(std::move(argv), std::move(env));
    if (direct && direct->succeeded()) co_return decodeProcessOutput(direct->stdoutText);
  }
  // The shell fallback finds an asdf that only the user's shell set-up knows about.
  std::vector<std::string> fallbackArgv{"/bin/bash", "-c", tools::asdfFallbackScript(arguments)};
  auto fallback = co_await runProbe(std::move(fallbackArgv));
  if (fallback && fallback->succeeded()) co_return decodeProcessOutput(fallback->stdoutText);
  co_return std::nullopt;
}

runtime::Task<std::vector<std::string>> DeveloperWorkspaceService::loadInstalledAsdfPluginNames() {
  std::vector<std::string> names;
  std::vector<std::string> listArguments{"plugin", "list"};
  if (auto output = co_await runAsdfCommand(std::move(listArguments))) {
    for (const auto& line : runtime::splitLines(*output)) {
      // Only the first word of a line is the plugin name; whatever follows a blank is cut off.
      // Without a blank, find_if returns end() and the erase removes nothing.
      std::string name = runtime::trim(line);
      const auto space = std::find_if(name.begin(), name.end(), isBlank);
      name.erase(space, name.end());
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  // An empty list can mean that the command failed or that there are no plugins. The folder names
  // settle it: one entry per plugin, with links counted because a plugin folder may be linked in.
  // If the folder is missing too, the list stays empty.
  if (names.empty()) {
    for (const auto& [entry, isDirOrLink] : listDirectory(join(homeDirectory(), ".asdf/plugins"))) {
      if (isDirOrLink && !entry.empty()) names.push_back(entry);
    }
  }
  co_return names;
}

// Asks `asdf list` for one plugin. No versions and a failed command both give an empty list, so
// callers cannot tell them apart.
runtime::Task<std::vector<std::string>> DeveloperWorkspaceService::loadAsdfPluginVersions(std::string pluginName) {
  std::vector<std::string> versions;
  std::vector<std::string> listArguments{"list", pluginName};
  auto output = co_await runAsdfCommand(std::move(listArguments));
  if (!output || runtime::trim(*output).empty()) co_return versions;
  for (auto line : runtime::splitLines(*output)) {
    // asdf marks the version in use with an asterisk; without removing it, "*20.11.0" would not
    // equal the version "20.11.0".
    line.erase(std::remove(line.begin(), line.end(), '*'), line.end());
    std::string version = runtime::trim(line);
    if (!version.empty()) versions.push_back(std::move(version));
  }
  co_return versions;
}

runtime::Task<std::vector<std::string>> DeveloperWorkspaceService::loadManagedToolVersions(
    tools::DeveloperToolStatus status) {
  // A status without a manager entry is treated as managed by asdf, while any other manager gives
  // an empty list. The plugin name is required: without it there is nothing to ask asdf about.
  // inspectAsdfPlugin sets both entries.
  const auto manager = status.metadata.find(tools::kMetadataManager);
  const std::string managerName = manager == status.metadata.end() ? "asdf" : manager->second;
  if (managerName != "asdf") co_return std::vector<std::string>{};
  const auto plugin = status.metadata.find(tools::kMetadataPluginName);
  if (plugin == status.metadata.end() || plugin->second.empty()) co_return std::vector<std::string>{};
  std::string pluginName = plugin->second;
  co_return co_await loadAsdfPluginVersions(std::move(pluginName));
}

// ---- Git identity ----------------------------------------------------------------------------

runtime::Task<GitIdentity> DeveloperWorkspaceService::loadGitIdentity() {
  // Reads name and e-mail from the workspace's own config file. Because of `--file`, git does not
  // consult the global or system settings, so an identity set only there does not count. Without
  // git or without the file, an empty identity comes back.
  GitIdentity identity;
  std::string gitName = "git";
  auto git = co_await resolveExecutable(std::move(gitName));
  const std::string file = workspaceGitConfigPath();
  if (!git || !isFile(file)) co_return identity;
  // Both values at once: each is a process start.
  std::vector<runtime::Task<void>> reads;
  // The two reads write to different fields of identity, which lives in this coroutine. The
  // pointers stay valid because whenAll is awaited before identity is returned.
  for (int field = 0; field < 2; ++field) {
    reads.push_back(readGitConfigValue(*git, file, field == 0 ? "user.name" : "user.email",
                                       field == 0 ? &identity.name : &identity.email));
  }
  co_await runtime::whenAll(std::move(reads));
  co_return identity;
}

// The strings are taken by value so that the coroutine owns them while the process runs. If the
// key is not set, git fails and the target keeps its former value, which is empty for a fresh
// identity.
runtime::Task<void> DeveloperWorkspaceService::readGitConfigValue(std::string git, std::string file, std::string key,
                                                                  std::string* value) {
  std::vector<std::string> argv{std::move(git), "config", "--file", std::move(file), std::move(key)};
  if (auto output = co_await probeOutput(std::move(argv))) *value = std::move(*output);
}

// ---- Inspection routines ---------------------------------------------------------------------

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectGenericTool(const tools::ToolCatalogueRow* row) {
  DeveloperToolStatus status = baseStatus(*row);
  const std::string key(row->executable);
  // A copy, because the name is moved into the lookup while key is still needed for the
  // comparisons further down.
  std::string name = key;
  auto path = co_await resolveExecutable(std::move(name));
  if (!path) {
    status.versionLabel = kNotFound;
    co_return status;
  }
  status.installed = true;
  status.executablePath = *path;
  // These would open a window instead of printing a version.
  const bool opensWindow = key == "idea" || key == "claude-desktop" || key == "codex-desktop";
  if (opensWindow) {
    status.versionLabel = kInstalled;
  } else {
    std::vector<std::string> argv{*path, "--version"};
    // A failed version run does not make the tool missing: the file was found, so installed stays
    // true and the label falls back to "Installiert". Only code-server output is rid of log lines
    // first.
    auto output = co_await probeOutput(std::move(argv));
    status.versionLabel = versionLabelFrom(key == "code-server" ? withoutLeadingLogLines(output) : output);
  }
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectChrome(const tools::ToolCatalogueRow* row) {
  // The catalogue key "chrome" is not the name of the command, so the two real names are asked in
  // turn, the stable channel first. The second lookup runs only when the first found nothing.
  DeveloperToolStatus status = baseStatus(*row);
  std::string stable = "google-chrome-stable";
  std::optional<std::string> path = co_await resolveExecutable(std::move(stable));
  if (!path) {
    std::string plain = "google-chrome";
    path = co_await resolveExecutable(std::move(plain));
  }
  if (!path) {
    status.versionLabel = kNotInstalled;
    co_return status;
  }
  status.installed = true;
  status.executablePath = *path;
  std::vector<std::string> arguments{"--version"};
  std::string chrome = *path;
  auto output = co_await runCommand(std::move(chrome), std::move(arguments));
  status.versionLabel = versionLabelFrom(output);
  co_return status;
}

// expected is the identity the account should have. Without it, or when it is incomplete, the row
// asks for attention only if name or e-mail is missing in the workspace's config.
runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectGit(const tools::ToolCatalogueRow* row,
                                                                         std::optional<GitIdentity> expected) {
  DeveloperToolStatus status = baseStatus(*row);
  std::string gitName = "git";
  auto path = co_await resolveExecutable(std::move(gitName));
  if (!path) {
    status.installLabel = "Git installieren";
    status.versionLabel = kNotInstalled;
    status.infoText = "Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.";
    co_return status;
  }
  const GitIdentity identity = co_await loadGitIdentity();
  status.installed = true;
  status.executablePath = *path;
  status.installLabel = "Konfigurieren";
  status.infoText = "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.";
  status.versionLabel =
      identity.isConfigured() ? identity.name + " <" + identity.email + ">" : "Name und E-Mail fehlen";
  bool attention = !identity.isConfigured();
  // Both sides are trimmed before the comparison. The name has to match in case too, so "Dev"
  // against "dev" needs attention, while the e-mail is compared without regard to ASCII case and
  // the same difference there is ignored.
  if (!attention && expected && expected->isConfigured()) {
    attention =
        runtime::trim(identity.name) != runtime::trim(expected->name) ||
        runtime::toLowerAscii(runtime::trim(identity.email)) != runtime::toLowerAscii(runtime::trim(expected->email));
  }
  status.needsAttention = attention;
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdf(const tools::ToolCatalogueRow* row) {
  DeveloperToolStatus status = baseStatus(*row);
  status.infoText = "Verwaltet Tool-Versionen pro Projekt";
  std::string asdfName = "asdf";
  auto path = co_await resolveExecutable(std::move(asdfName));
  if (!path) {
    status.installLabel = "asdf installieren";
    status.versionLabel = kNotFound;
    co_return status;
  }
  status.installed = true;
  status.executablePath = *path;
  // asdf alone is not enough: without the shims in the shell's PATH, the tools it manages are not
  // found there. The row then stays installed but asks for attention, and the version is not read
  // because the label is needed for the hint.
  const bool configured = co_await asdfDefaultShellPathIsConfigured();
  if (configured) {
    std::vector<std::string> argv{*path, "--version"};
    auto output = co_await probeOutput(std::move(argv));
    status.versionLabel = versionLabelFrom(output);
  } else {
    status.installLabel = "Konfigurieren";
    status.versionLabel = "Shell-PATH fehlt";
    status.needsAttention = true;
    status.infoText =
        "asdf ist installiert, aber der Shims-Pfad fehlt in der Standard-Shell (bash/zsh). Die Lumora trägt die "
        "PATH-Zeile aus der asdf Getting-Started-Anleitung in die Shell-Konfiguration ein.";
  }
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectAsdfPlugin(const tools::ToolCatalogueRow* row,
                                                                                std::shared_ptr<CheckState> shared) {
  DeveloperToolStatus status = baseStatus(*row);
  const std::string plugin(row->asdfPluginName);
  const std::string display(row->name);
  status.category = tools::DeveloperToolCategory::asdfPlugin;
  status.required = false;
  status.installLabel = display + " installieren";
  status.metadata[tools::kMetadataPluginName] = plugin;
  status.metadata[tools::kMetadataManager] = "asdf";
  // There is no co_await between the test and the assignment, so plugin rows taking turns on one
  // event loop cannot both start the probe. The first row pays for it and the others wait for the
  // same answer.
  if (!shared->asdfProbe.valid()) shared->asdfProbe = runtime::SharedTask<AsdfProbe>(probeAsdf());
  const AsdfProbe probe = co_await shared->asdfProbe;
  // Installation is switched off here because a plugin can only be added through asdf. This is a
  // different case from an installed asdf that lacks the plugin, where the button stays usable.
  if (!probe.hasAsdf) {
    status.versionLabel = "asdf fehlt";
    status.installEnabled = false;
    status.infoText = "Installiere zuerst asdf. Danach kann das " + display + "-Plugin eingerichtet werden.";
    co_return status;
  }
  status.installed = std::find(probe.plugins.begin(), probe.plugins.end(), plugin) != probe.plugins.end();
  status.executablePath = probe.asdfPath;
  status.infoText =
      "Dieses asdf Plugin wird benötigt, um Tool-Versionen für " + plugin + " zu installieren und zu verwalten.";
  if (!status.installed) {
    status.versionLabel = "Plugin fehlt";
  } else {
    // The label tells how many versions are there: 0 gives "Plugin installiert", 1 gives the
    // singular and 3 gives "3 Versionen installiert". A failed listing counts as 0, since the
    // plugin itself was already found.
    std::string pluginName = plugin;
    const auto versions = co_await loadAsdfPluginVersions(std::move(pluginName));
    if (versions.empty()) {
      status.versionLabel = "Plugin installiert";
    } else if (versions.size() == 1) {
      status.versionLabel = "1 Version installiert";
    } else {
      status.versionLabel = std::to_string(versions.size()) + " Versionen installiert";
    }
  }
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectCvCli(const tools::ToolCatalogueRow* row) {
  DeveloperToolStatus status = baseStatus(*row);
  // Set here regardless of the catalogue row: cv is a required system tool.
  status.required = true;
  status.category = tools::DeveloperToolCategory::system;
  // Resolved once: the path serves both the version run and the status.
  std::string cvName = "cv";
  auto path = co_await resolveExecutable(std::move(cvName));
  std::optional<std::string> output;
  if (path) {
    std::vector<std::string> argv{*path, "--version"};
    output = co_await probeOutput(std::move(argv));
  }
  // Only a cv that does not answer is missing; one that answers with nothing has no version
  // to compare but is there.
  if (!output) {
    status.installLabel = "cv CLI installieren";
    status.versionLabel = kNotFound;
    co_return status;
  }
  status.executablePath = path;
  const auto lines = runtime::splitLines(*output);
  // Only the first line is searched for a version, so numbers in later lines cannot be taken for
  // it.
  const std::string firstLine = lines.empty() ? std::string() : runtime::trim(lines.front());
  std::optional<std::string> version;
  if (!firstLine.empty()) {
    // Takes three numbers with an optional numeric suffix: "cv 1.4.2-3 linux" gives "1.4.2-3" and
    // "1.4.2-beta" gives "1.4.2". When nothing fits, as with "cv dev", the whole line is passed
    // on; a blank line leaves the version unset.
    static const std::regex pattern(R"((\d+\.\d+\.\d+(?:-\d+)?))");
    std::smatch match;
    version = std::regex_search(firstLine, match, pattern) ? match[1].str() : firstLine;
  }
  std::optional<updates::CvCliVersionCheckResult> update;
  // The check service is optional. Without it, or when it has nothing to report, update stays
  // empty and the row goes on to the PATH test.
  if (cvCliVersionCheck_) update = co_await cvCliVersionCheck_->checkForUpdate(std::move(version));
  if (update) {
    status.installLabel = "cv CLI aktualisieren";
    status.versionLabel = "Update verfügbar (" + update->localVersion + " → " + update->remoteVersion + ")";
    // An outdated cv is reported as not installed although it answered, so anyone reading
    // installed alone sees it as absent. The metadata below carries the two versions, and
    // rowStateOf asks about updates before it looks at this flag.
    status.installed = false;
    status.needsAttention = true;
    status.infoText =
        "Eine neuere Version der cv CLI ist verfügbar. Die Installation aktualisiert die CLI auf die neueste Version.";
    status.metadata[tools::kMetadataCvUpdate] = "true";
    status.metadata[tools::kMetadataCvLocalVersion] = update->localVersion;
    status.metadata[tools::kMetadataCvRemoteVersion] = update->remoteVersion;
    co_return status;
  }
  status.installed = true;
  // Reached only when no update is due, so a row that has both problems shows the update first and
  // the missing PATH entry once cv is current.
  const bool configured = co_await cvCliDefaultShellPathIsConfigured();
  if (configured) {
    status.versionLabel = versionLabelFrom(output);
  } else {
    status.installLabel = "Konfigurieren";
    status.versionLabel = "Shell-PATH fehlt";
    status.needsAttention = true;
    status.infoText =
        "Die cv CLI ist installiert, aber ihr Verzeichnis fehlt in der PATH-Konfiguration der Standard-Shell "
        "(bash/zsh). Die Corvane Platform trägt den Eintrag nach.";
  }
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectAndroidSdk(const tools::ToolCatalogueRow* row) {
  DeveloperToolStatus status = baseStatus(*row);
  status.infoText =
      "Installiert Android Studio (Windows/macOS), Java, SDK-Pakete, Emulator und setzt ANDROID_HOME. Unter Linux "
      "werden die Command Line Tools direkt eingerichtet.";
  std::vector<std::string> homes;
  // Collects possible SDK folders in order of preference without repeats, so two variables naming
  // the same folder lead to one test. Unset and blank values are dropped, and a relative path is
  // made absolute against the working directory.
  const auto addHome = [&homes](std::optional<std::string> value) {
    if (!value) return;
    std::string candidate = runtime::trim(*value);
    if (candidate.empty()) return;
    if (!g_path_is_absolute(candidate.c_str())) {
      // GLib allocates the returned string and hands it over; it is copied into candidate before
      // g_free releases it.
      gchar* absolute = g_canonicalize_filename(candidate.c_str(), nullptr);
      candidate = absolute;
      g_free(absolute);
    }
    if (std::find(homes.begin(), homes.end(), candidate) == homes.end()) homes.push_back(std::move(candidate));
  };
  addHome(environment("ANDROID_HOME"));
  addHome(environment("ANDROID_SDK_ROOT"));
  std::string userHome = environment("HOME").value_or("");
  if (userHome.empty()) userHome = environment("USERPROFILE").value_or("");
  addHome(join(userHome, "Android/Sdk"));

  // Two passes: a folder that contains adb wins over one that merely exists. If ANDROID_HOME names
  // a folder without adb and ANDROID_SDK_ROOT one with it, the second is taken. The later pass
  // settles for the first existing folder so that an incomplete SDK can still be reported as such.
  std::optional<std::string> sdk;
  for (const auto& home : homes) {
    if (isDirectory(home) && isFile(home + "/platform-tools/adb")) {
      sdk = home;
      break;
    }
  }
  if (!sdk) {
    for (const auto& home : homes) {
      if (isDirectory(home)) {
        sdk = home;
        break;
      }
    }
  }
  std::optional<std::string> adb;
  bool sdkmanager = false;
  bool platform = false;
  if (sdk) {
    if (isFile(*sdk + "/platform-tools/adb")) adb = *sdk + "/platform-tools/adb";
    // sdkmanager can lie in the "latest" folder, in the older tools folder, or in a cmdline-tools
    // folder named after its version. The last needs a listing and is therefore tried only when
    // the fixed places fail.
    sdkmanager = isFile(*sdk + "/cmdline-tools/latest/bin/sdkmanager") || isFile(*sdk + "/tools/bin/sdkmanager");
    if (!sdkmanager) {
      for (const auto& [entry, isDir] : listDirectory(*sdk + "/cmdline-tools")) {
        if (isDir && isFile(*sdk + "/cmdline-tools/" + entry + "/bin/sdkmanager")) {
          sdkmanager = true;
          break;
        }
      }
    }
    for (const auto& [entry, isDirOrLink] : listDirectory(*sdk + "/platforms")) {
      // A link counts only when it leads to a folder: a removed platform can leave one behind.
      if (isDirOrLink && entry.starts_with("android-") && isDirectory(*sdk + "/platforms/" + entry)) {
        platform = true;
        break;
      }
    }
  }
  // adb is required, together with either sdkmanager or one platform. adb with a platform counts
  // as installed; adb alone or sdkmanager alone reads "SDK unvollständig"; a platform without the
  // other two reads "Nicht installiert".
  status.installed = adb.has_value() && (sdkmanager || platform);
  status.executablePath = adb;
  if (status.installed) {
    // adb takes its version request as a subcommand, so this differs from the `--version` used for
    // the other tools.
    std::vector<std::string> argv{*adb, "version"};
    auto output = co_await probeOutput(std::move(argv));
    status.versionLabel = versionLabelFrom(output);
  } else {
    status.versionLabel = adb || sdkmanager ? "SDK unvollständig" : kNotInstalled;
  }
  co_return status;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectEditorExtension(
    const tools::ToolCatalogueRow* row, std::shared_ptr<tools::ExtensionStatusSource> extensions) {
  DeveloperToolStatus status = baseStatus(*row);
  std::vector<tools::EditorExtensionStatus> editors;
  // Every editor run of this row answers all three questions.
  if (!extensions && editorExtensions_) extensions = editorExtensions_->forOneInspection();
  if (!extensions) extensions = editorExtensions_;
  if (extensions) {
    // Has to run before the statuses are read, otherwise they would describe the state before the
    // migration.
    co_await extensions->migrateLegacyCodeServerExtensionIfNeeded();
    editors = co_await extensions->inspectEditorExtensionStatuses();
  }
  if (auto entry = extensionEditorMetadata(editors)) status.metadata[tools::kMetadataExtensionEditors] = *entry;
  // Only editors present on this machine count. installedCount demands available too, so it cannot
  // exceed available and the equality test further down means that the extension is in each of
  // them.
  const auto available = std::count_if(editors.begin(), editors.end(), [](const auto& e) { return e.available; });
  const auto installedCount =
      std::count_if(editors.begin(), editors.end(), [](const auto& e) { return e.available && e.installed; });
  status.installLabel = "Extension installieren";
  const std::string everywhereInfo =
      "Installiert oder aktualisiert die Corvane-Platform-Extension in allen verfügbaren Editoren (VS Code, Cursor, "
      "Antigravity, Code-Server).";
  if (available == 0) {
    status.versionLabel = "Keine Editoren gefunden";
    status.installEnabled = false;
    status.infoText =
        "Installiert die Corvane-Platform-Extension in VS Code, Cursor, Antigravity und Code-Server. Mindestens ein "
        "Editor muss installiert sein.";
    co_return status;
  }
  // Stays empty when no version is known. The update check is still asked in that case, and the
  // label for a full installation then leaves the version out.
  std::optional<std::string> highest;
  if (extensions) highest = co_await extensions->getHighestInstalledExtensionVersion();
  std::optional<updates::VscodePluginVersionCheckResult> update;
  if (extensionVersionCheck_) {
    auto installedVersion = highest;
    update = co_await extensionVersionCheck_->checkForUpdate(std::move(installedVersion));
  }
  // An update takes precedence over the counts below, so a partly installed and outdated extension
  // shows as an update. installed is not set in this branch. Without an update, 4 available
  // editors give "In allen Editoren installiert" for 4, "Nicht installiert" for 0 and "Teilweise
  // installiert (2/4)" for 2.
  if (update) {
    status.installLabel = "Extension aktualisieren";
    status.versionLabel = "Update verfügbar (" + update->localVersion + " → " + update->remoteVersion + ")";
    status.needsAttention = true;
    status.infoText =
        "Eine neuere Version der Corvane-Platform-Extension ist verfügbar. Die Installation aktualisiert die "
        "Extension in allen verfügbaren Editoren (VS Code, Cursor, Antigravity, Code-Server).";
    status.metadata[tools::kMetadataExtensionUpdate] = "true";
    status.metadata[tools::kMetadataExtensionLocalVersion] = update->localVersion;
    status.metadata[tools::kMetadataExtensionRemoteVersion] = update->remoteVersion;
  } else if (installedCount == available) {
    status.installed = true;
    status.versionLabel = "In allen Editoren installiert";
    if (highest) status.versionLabel += " (v" + *highest + ")";
    status.infoText = everywhereInfo;
  } else if (installedCount == 0) {
    status.versionLabel = kNotInstalled;
    status.infoText = "Installiert die Corvane-Platform-Extension in VS Code, Cursor, Antigravity und Code-Server.";
  } else {
    status.versionLabel =
        "Teilweise installiert (" + std::to_string(installedCount) + "/" + std::to_string(available) + ")";
    status.needsAttention = true;
    status.infoText = everywhereInfo;
  }
  co_return status;
}

// The plugin list is requested only when asdf was found. If asdf is there but no plugins could be
// read, hasAsdf is true with an empty list, and the plugin rows then say "Plugin fehlt" rather
// than "asdf fehlt".
runtime::Task<DeveloperWorkspaceService::AsdfProbe> DeveloperWorkspaceService::probeAsdf() {
  AsdfProbe probe;
  std::string asdfName = "asdf";
  probe.asdfPath = co_await resolveExecutable(std::move(asdfName));
  probe.hasAsdf = probe.asdfPath.has_value();
  if (probe.hasAsdf) probe.plugins = co_await loadInstalledAsdfPluginNames();
  co_return probe;
}

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectDesktopApplication(
    const tools::ToolCatalogueRow* row) {
  // Desktop applications are not detected on Linux.
  DeveloperToolStatus status = baseStatus(*row);
  status.category = tools::DeveloperToolCategory::aiApp;
  status.installed = false;
  status.versionLabel = kNotFound;
  // No search is made, so the row is the same on each check, and installation is switched off with
  // it.
  status.installEnabled = false;
  status.required = false;
  co_return status;
}

// ---- Checks ----------------------------------------------------------------------------------

namespace {

// Has to match the executable key of the extension's catalogue row: it selects that row's
// inspection and is also the first part of its key among the running inspections.
constexpr std::string_view kExtensionKey = "corvane-platform-extension";

// The line break keeps the two fields apart, so "a" with "bc" and "ab" with "c" give different
// keys. No identity gives an empty key, which differs from an identity with empty fields.
std::string identityKeyOf(const std::optional<GitIdentity>& identity) {
  return identity ? identity->name + "\n" + identity->email : std::string();
}

}  // namespace

std::vector<ToolCheckEntry> DeveloperWorkspaceService::buildCheckEntries(std::optional<GitIdentity> expectedIdentity,
                                                                         bool readExtensionsEarly) {
  // One CheckState per call. The entries share it through the shared_ptr they capture, so it lives
  // as long as any of them, and a later check starts with a fresh asdf probe.
  auto shared = std::make_shared<CheckState>();
  // Not when another check is inspecting the row already: this one will wait for that.
  const std::string extensionKey = std::string(kExtensionKey) + "\n" + identityKeyOf(expectedIdentity);
  if (readExtensionsEarly && editorExtensions_ && !inspectionsInFlight_->contains(extensionKey)) {
    shared->extensions = editorExtensions_->forOneInspection();
    if (shared->extensions) shared->extensions->startReading();
  }
  // The lambdas are not coroutines; they hand their captures by value to member coroutines, so a
  // running inspection does not depend on the lambda that started it. It does use this, so the
  // service has to outlive its entries.
  return tools::buildToolCheckEntries([this, shared, expectedIdentity](const tools::ToolCatalogueRow& row) {
    // Entries and inspections keep this pointer, so the catalogue rows have to outlive them.
    const tools::ToolCatalogueRow* r = &row;
    const std::string_view key = row.executable;
    if (key == "git")
      return tools::ToolInspection([this, r, expectedIdentity] { return inspectGit(r, expectedIdentity); });
    if (key == "asdf") return tools::ToolInspection([this, r] { return inspectAsdf(r); });
    if (key == "cv") return tools::ToolInspection([this, r] { return inspectCvCli(r); });
    // Plugin rows are recognised by their plugin name, not by a list of keys, so a further plugin
    // in the catalogue needs no new branch. Rows that match no branch end at the generic
    // inspection below.
    if (!row.asdfPluginName.empty()) {
      return tools::ToolInspection([this, r, shared] { return inspectAsdfPlugin(r, shared); });
    }
    if (key == "chrome") return tools::ToolInspection([this, r] { return inspectChrome(r); });
    if (key == "android-sdk") return tools::ToolInspection([this, r] { return inspectAndroidSdk(r); });
    if (key == kExtensionKey) {
      return tools::ToolInspection([this, r, shared] { return inspectEditorExtension(r, shared->extensions); });
    }
    if (key == "claude-desktop" || key == "codex-desktop") {
      return tools::ToolInspection([this, r] { return inspectDesktopApplication(r); });
    }
    return tools::ToolInspection([this, r] { return inspectGenericTool(r); });
  });
}

runtime::Task<std::vector<DeveloperToolStatus>> DeveloperWorkspaceService::inspectTools(
    std::optional<GitIdentity> expectedIdentity) {
  // Built before expectedIdentity is moved away on the next line.
  const std::string identityKey = identityKeyOf(expectedIdentity);
  auto entries = buildCheckEntries(std::move(expectedIdentity));
  // One slot per entry, sized up front: the tasks hold pointers into this vector, so it must not
  // grow while they run. The results therefore keep the catalogue order whichever inspection ends
  // first.
  std::vector<std::optional<DeveloperToolStatus>> results(entries.size());
  std::vector<runtime::Task<void>> tasks;
  tasks.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Everything the coroutine needs comes in as a parameter. Captures would belong to the
    // temporary lambda object, which is gone at the end of this statement while the task still
    // runs.
    tasks.push_back([](DeveloperWorkspaceService* self, ToolCheckEntry entry, std::string key,
                       std::optional<DeveloperToolStatus>* out) -> runtime::Task<void> {
      *out = co_await self->inspectShared(std::move(entry), std::move(key));
    }(this, entries[i], identityKey, &results[i]));
  }
  co_await runtime::whenAll(std::move(tasks));
  std::vector<DeveloperToolStatus> statuses;
  statuses.reserve(results.size());
  for (auto& result : results) statuses.push_back(std::move(*result));
  // A copy goes to storage because the list itself is still to be returned.
  auto stored = statuses;
  co_await persistToolStatuses(std::move(stored));
  co_return statuses;
}

namespace {

// State shared by the workers of one check. items has one element per entry at the same index, and
// nextIndex is the next row nobody has taken yet.
struct ProgressCheck {
  std::vector<ToolCheckEntry> entries;
  std::vector<tools::ToolCheckItem> items;
  size_t nextIndex = 0;
  runtime::EventSink<ToolCheckProgress> sink;
  std::function<runtime::Task<DeveloperToolStatus>(ToolCheckEntry entry)> inspect;

  // Sends the complete list each time, so a consumer can redraw from any single event. Once the
  // consumer has closed the stream nothing is sent, but the workers go on and the results are
  // still stored.
  void emit() const {
    if (!sink.closed()) sink.emit(ToolCheckProgress{items, false});
  }
};

runtime::Task<void> progressWorker(std::shared_ptr<ProgressCheck> check) {
  while (check->nextIndex < check->entries.size()) {
    // The index is taken and advanced before the first co_await, so two workers on the same event
    // loop cannot get the same row.
    const size_t index = check->nextIndex++;
    const ToolCheckEntry& entry = check->entries[index];
    check->items[index].status = ToolCheckItemStatus::checking;
    check->emit();
    // Declared outside the try because both the inspection and the fallback fill it.
    DeveloperToolStatus status;
    try {
      ToolCheckEntry asked = entry;
      status = co_await check->inspect(std::move(asked));
    } catch (const std::exception& error) {
      runtime::AppLogger::info("[ToolCheck] inspection of " + entry.executable + " failed: " + error.what());
      status = fallbackStatus(entry);
    }
    // The state is read before the status is moved into the item on the next line.
    check->items[index].status = rowStateOf(status);
    check->items[index].tool = std::move(status);
    check->emit();
  }
}

}  // namespace

runtime::EventStream<ToolCheckProgress> DeveloperWorkspaceService::inspectToolsWithProgress(
    std::optional<GitIdentity> expectedIdentity) {
  auto [sink, stream] = runtime::makeEventChannel<ToolCheckProgress>();
  // Taken before the identity is moved into buildCheckEntries; the lambda below keeps it for each
  // inspection.
  const std::string identityKey = identityKeyOf(expectedIdentity);
  auto check = std::make_shared<ProgressCheck>(ProgressCheck{
      buildCheckEntries(std::move(expectedIdentity), true), {}, 0, sink, [this, identityKey](ToolCheckEntry entry) {
        return inspectShared(std::move(entry), identityKey);
      }});
  // All rows are listed as pending before the first event, so the consumer knows the full list at
  // once and later events only change states.
  for (const auto& entry : check->entries) {
    check->items.push_back(tools::ToolCheckItem{entry.name, entry.executable, ToolCheckItemStatus::pending, {}});
  }
  check->emit();
  // checks_ runs the check on its own, so this method returns the stream without waiting for any
  // inspection.
  checks_.spawn(runProgressCheck(std::move(check)));
  return std::move(stream);
}

runtime::Task<void> DeveloperWorkspaceService::runProgressCheck(std::shared_ptr<void> state) {
  // The parameter is void because ProgressCheck is known only inside this file's unnamed
  // namespace. The cast is right only for a pointer made from a ProgressCheck, as
  // inspectToolsWithProgress passes.
  auto check = std::static_pointer_cast<ProgressCheck>(state);
  std::vector<runtime::Task<void>> workers;
  // The workers draw from one common index, so at most kProgressWorkers rows are inspected at a
  // time and a slow tool holds up only its own worker.
  for (int i = 0; i < kProgressWorkers; ++i) workers.push_back(progressWorker(check));
  co_await runtime::whenAll(std::move(workers));
  std::vector<DeveloperToolStatus> statuses;
  for (const auto& item : check->items) {
    if (item.tool) statuses.push_back(*item.tool);
  }
  // A failed write ends the stream without its done event; the consumer sees it closed.
  co_await persistToolStatuses(std::move(statuses));
  // The event marked as done is sent after the statuses are stored, so a consumer that reacts to
  // it can rely on the new data being written.
  check->sink.finish(ToolCheckProgress{check->items, true});
}

// Taking the entry by value keeps its function alive in this coroutine until the inspection ends.
// This way does not join a running inspection, so a refresh after an installation cannot receive
// an answer that was begun before the change.
runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectEntry(ToolCheckEntry entry) {
  co_return co_await entry.inspect();
}

namespace {

// Forgets the inspection once it has ended: only checks running side by side share an answer.
runtime::Task<DeveloperToolStatus> inspectThenForget(ToolCheckEntry entry, std::string key,
                                                     std::shared_ptr<InspectionsInFlight> inFlight) {
  // The entry is removed on success and on failure alike; if it stayed after an exception, later
  // checks would be handed the old failure. Erasing a key that was not entered does nothing, which
  // covers an inspection that ends before inspectShared stores it.
  try {
    auto status = co_await entry.inspect();
    inFlight->erase(key);
    co_return status;
  } catch (...) {
    inFlight->erase(key);
    throw;
  }
}

}  // namespace

runtime::Task<DeveloperToolStatus> DeveloperWorkspaceService::inspectShared(ToolCheckEntry entry,
                                                                            std::string identityKey) {
  // The identity is part of the key because the git row depends on it: two checks with different
  // expected identities must not share an answer.
  const std::string key = entry.executable + "\n" + identityKey;
  auto& inFlight = *inspectionsInFlight_;
  runtime::SharedTask<DeveloperToolStatus> inspection;
  if (auto running = inFlight.find(key); running != inFlight.end()) {
    inspection = running->second;
  } else {
    // The map is passed as a shared_ptr so that the removal at the end has a valid target. If the
    // inspection has already finished here, its removal is over too, and an entry added now would
    // stay for good.
    inspection =
        runtime::SharedTask<DeveloperToolStatus>(inspectThenForget(std::move(entry), key, inspectionsInFlight_));
    // An answer that came at once is not kept for later checks.
    if (!inspection.done()) inFlight[key] = inspection;
  }
  co_return co_await inspection;
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::patchToolStatus(
    DeveloperWorkspaceSnapshot snapshot, DeveloperToolStatus status) {
  auto& list = snapshot.tools;
  // The executable is the identity of a row: a status with the same key is replaced in place and
  // keeps its position, a new one goes to the end.
  auto existing = std::find_if(list.begin(), list.end(),
                               [&status](const DeveloperToolStatus& s) { return s.executable == status.executable; });
  if (existing != list.end()) {
    *existing = std::move(status);
  } else {
    list.push_back(std::move(status));
  }
  // Storage gets the complete list, not only the changed row, so the snapshot passed in has to
  // contain the other tools as well.
  auto stored = list;
  co_await persistToolStatuses(std::move(stored));
  co_return snapshot;
}

runtime::Task<std::optional<DeveloperToolStatus>> DeveloperWorkspaceService::inspectSingleTool(
    std::string toolKey, std::optional<GitIdentity> expectedIdentity) {
  // Builds entries for the whole catalogue, but building starts no inspection here; only the
  // matching one is run. An unknown key gives nullopt.
  auto entries = buildCheckEntries(std::move(expectedIdentity));
  for (const auto& entry : entries) {
    if (entry.executable != toolKey) continue;
    ToolCheckEntry chosen = entry;
    co_return co_await inspectEntry(std::move(chosen));
  }
  co_return std::nullopt;
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshToolStatuses(
    DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity) {
  snapshot.tools = co_await inspectTools(std::move(expectedIdentity));
  co_return snapshot;
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshSingleToolStatus(
    DeveloperWorkspaceSnapshot snapshot, std::string toolKey, std::optional<GitIdentity> expectedIdentity) {
  auto status = co_await inspectSingleTool(std::move(toolKey), std::move(expectedIdentity));
  // For an unknown key the snapshot goes back unchanged and nothing is written.
  if (!status) co_return snapshot;
  co_return co_await patchToolStatus(std::move(snapshot), std::move(*status));
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshGitToolStatus(
    DeveloperWorkspaceSnapshot snapshot, std::optional<GitIdentity> expectedIdentity) {
  std::string git = "git";
  co_return co_await refreshSingleToolStatus(std::move(snapshot), std::move(git), std::move(expectedIdentity));
}

runtime::Task<void> DeveloperWorkspaceService::refreshStoredStatusesAfterChange(std::string toolKey) {
  // Git's row depends on the account's identity, which only the caller knows
  // (refreshAfterInstallTask).
  if (toolKey == "git") co_return;
  // Errors end in the log and do not reach the caller: the change itself is already done, and a
  // failed refresh should not make it look failed.
  std::exception_ptr failure;
  try {
    auto stored = co_await loadPersistedToolStatuses();
    // Without a stored list there is nothing to bring up to date, so no partial list is created
    // here.
    if (stored) {
      DeveloperWorkspaceSnapshot snapshot;
      snapshot.tools = std::move(*stored);
      std::optional<GitIdentity> noIdentity;
      co_await refreshRelatedToolStatuses(std::move(snapshot), std::move(toolKey), std::move(noIdentity));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) runtime::AppLogger::error("[Tools] Stored statuses not refreshed after a change", failure);
}

runtime::Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::refreshRelatedToolStatuses(
    DeveloperWorkspaceSnapshot snapshot, std::string installedKey, std::optional<GitIdentity> expectedIdentity) {
  std::vector<std::string> currentKeys;
  for (const auto& status : snapshot.tools) currentKeys.push_back(status.executable);
  // Which rows a change touches depends on the changed tool and on the rows already in the
  // snapshot. When none is touched, the snapshot goes back without a write.
  const auto related = tools::relatedExecutablesForInstall(installedKey, currentKeys);
  if (related.empty()) co_return snapshot;
  // Built once for all related rows, so the plugin rows among them share one asdf probe.
  auto entries = buildCheckEntries(std::move(expectedIdentity));
  auto list = snapshot.tools;
  // The rows are inspected one after another, and a key without a catalogue entry is skipped. The
  // list is stored once after the loop, not after each row.
  for (const auto& key : related) {
    auto entry =
        std::find_if(entries.begin(), entries.end(), [&key](const ToolCheckEntry& e) { return e.executable == key; });
    if (entry == entries.end()) continue;
    ToolCheckEntry chosen = *entry;
    DeveloperToolStatus status = co_await inspectEntry(std::move(chosen));
    auto existing =
        std::find_if(list.begin(), list.end(), [&key](const DeveloperToolStatus& s) { return s.executable == key; });
    if (existing != list.end()) {
      *existing = std::move(status);
    } else {
      list.push_back(std::move(status));
    }
  }
  auto stored = list;
  co_await persistToolStatuses(std::move(stored));
  snapshot.tools = std::move(list);
  co_return snapshot;
}

}  // namespace lumora::workspace
