/*
 * Starts, finds and ends code-server processes per project, each answering on a Unix socket file
 * named after its port. A start runs from startLocal through runStart, which prepares folders and
 * settings, ends what still runs for the project, spawns the program and polls the socket in
 * waitUntilReady. A project's key, its id or else its slug, ties together the records in
 * instances_ and order_, the handles in children_ and the mutexes in locks_, so starts and stops
 * of one project take turns. Changes to the records go to a state file, which
 * restorePersistedState must load before a new service can know the code-servers of an earlier
 * run.
 */
#include "remote/code_server_controller.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "net/socket.h"
#include "remote/code_server_state.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/errors.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/text.h"

namespace lumora::remote {

namespace fs = std::filesystem;

namespace {

// With a project's user data folder as its value, this option identifies a process as that
// project's. A recorded pid is ended or adopted only after this check, because the system may have
// given the number to another program.
constexpr std::string_view kUserDataOption = "--user-data-dir";
constexpr std::string_view kSocketFolderName = "corvane-platform-code-server";
// What a Unix socket address holds, without its closing NUL.
constexpr std::size_t kMaxSocketPathLength = 107;
constexpr std::string_view kNotInstalled =
    "Code-Server ist nicht installiert. Bitte in der Lumora Toolbox unter Devtools installieren.";

// Empty when neither variable holds anything. joinPath then returns its right side alone, so the
// configuration folder becomes the relative path ".config/corvane-platform".
std::string homeDirectory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Plain text joining, unlike fs::path: an absolute right side does not replace the left. "/a" and
// "b" give "/a/b", "/a/" and "b" give the same, and an empty left side adds no slash.
std::string joinPath(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (left.back() == '/' || left.back() == '\\') return std::string(left) + std::string(right);
  return std::string(left) + "/" + std::string(right);
}

// Returns a string of its own, so the result may outlive the text it was cut from.
std::string trimmed(std::string_view text) { return runtime::trim(text); }

// A file that cannot be opened gives nullopt, an empty file an empty string. Binary mode keeps the
// bytes as they are, which the comparison in ensureAutoDetectColorScheme relies on.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders first and throws when that fails. Callers that can go on without
// the file catch the exception and log it.
void writeTextFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  runtime::writeFileAtomically(path, text, runtime::FileMode::keepExistingOr(0600));
}

// The folder the editor opens: the project folder when it exists, else the folder around
// its first checked-out repository, else the project folder (or root/slug) created.
std::string resolveWorkspacePath(const std::string& localPath,
                                 const std::vector<workspace::WorkspaceRepository>& repositories,
                                 const std::string& workspaceRoot, const std::string& slug) {
  std::error_code error;
  // The error_code forms turn an unreadable or malformed path into "not a folder", so the search
  // goes on to the repositories instead of failing the start.
  if (!localPath.empty()) {
    const auto absolute = fs::absolute(localPath, error);
    if (!error && fs::is_directory(absolute, error)) return absolute.lexically_normal().string();
  }
  for (const auto& repository : repositories) {
    const auto path = trimmed(repository.path);
    if (path.empty() || !fs::is_directory(path, error)) continue;
    auto repositoryFolder = fs::absolute(path).lexically_normal();
    // "/w/repo/" names the repository itself, as "/w/repo" does.
    if (!repositoryFolder.has_filename()) repositoryFolder = repositoryFolder.parent_path();
    // The parent is opened so that sibling repositories show up together: a first repository at
    // "/w/shop/api" opens "/w/shop".
    return repositoryFolder.parent_path().string();
  }
  // With no local path, root "/w" and slug "shop" give "/w/shop". A local path that was given but
  // is missing is created here, after no repository folder was found. A failure throws and ends
  // the start before runStart has stopped anything.
  const auto target = fs::absolute(localPath.empty() ? joinPath(workspaceRoot, slug) : localPath).lexically_normal();
  fs::create_directories(target);
  return target.string();
}

// The last non-empty segment of the folder, reading backslashes as separators.
std::string displayNameOf(std::string folder, const std::string& slug) {
  // "/w/shop/" and "C:\w\shop" both give "shop". A folder of nothing but slashes leaves an empty
  // name, for which the slug stands in.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const auto slash = folder.rfind('/');
  auto name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  return name.empty() ? slug : name;
}

// code-server's own settings, read by every instance: the editor follows the system's
// light or dark scheme.
void ensureAutoDetectColorScheme() {
  std::vector<std::string> files;
  const char* dataHome = g_getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && !trimmed(dataHome).empty()) {
    files.push_back(joinPath(joinPath(joinPath(dataHome, "code-server"), "User"), "settings.json"));
  }
  const auto home = homeDirectory();
  if (!home.empty()) files.push_back(home + "/.local/share/code-server/User/settings.json");
  // With XDG_DATA_HOME set to the home folder's .local/share, both entries are the same path; the
  // set keeps it from being handled twice.
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (!seen.insert(file).second) continue;
    // The try sits inside the loop, so a failure on one file does not keep the other from being
    // updated.
    try {
      // A missing file counts as empty text, so it is created when the updated text is not empty.
      const auto current = readWholeFile(file).value_or("");
      auto updated = withAutoDetectColorScheme(current);
      // Unchanged text is not written back, which leaves the file untouched on later starts.
      if (updated != current) writeTextFile(file, updated);
    } catch (const std::exception&) {
      runtime::AppLogger::error("[CodeServerController] settings update failed", std::current_exception());
    }
  }
}

// A fresh start opens the project's folder, not what the last session had open.
void resetWorkspaceState(const std::string& userData) {
  // The first entry that cannot be removed throws and the remaining ones stay. That is logged and
  // the start continues with the old state; entries that do not exist are no error.
  try {
    for (const char* entry :
         {"User/workspaceStorage", "User/globalStorage", "User/History", "User/caches", "CachedConfigurations"}) {
      fs::remove_all(joinPath(userData, entry));
    }
    fs::remove(joinPath(userData, "coder.json"));
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] workspace cache reset failed", std::current_exception());
  }
}

// Writes the project's editor settings, the startup query and the workspace file. Each has its own
// try, so one failed write is logged and the others still happen. Must run after
// resetWorkspaceState, which deletes the coder.json written here.
void writeProjectFiles(const std::string& userData, const std::string& workspaceFile, const std::string& folder,
                       const std::string& slug) {
  const auto settings = codeServerEditorSettings();
  try {
    writeTextFile(joinPath(userData, "User/settings.json"), settings.dump(2) + "\n");
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] project settings update failed", std::current_exception());
  }
  try {
    const auto path = joinPath(userData, "coder.json");
    auto coder = runtime::Json::object();
    if (auto text = readWholeFile(path)) {
      auto parsed = runtime::tryParse(*text);
      // Text that does not parse, or parses to something other than an object, is dropped for a
      // fresh object, since setting a key on an array or a string would fail.
      if (parsed && parsed->is_object()) coder = std::move(*parsed);
    }
    // Replaces just this key. Other keys of a coder.json that the reset could not remove are kept.
    coder["query"] = runtime::Json{{"folder", folder}};
    writeTextFile(path, coder.dump(2) + "\n");
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] coder startup query failed", std::current_exception());
  }
  try {
    runtime::Json document{
        {"folders", runtime::Json::array({runtime::Json{{"name", displayNameOf(folder, slug)}, {"path", folder}}})},
        {"settings", settings}};
    writeTextFile(workspaceFile, document.dump(2));
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] workspace file update failed", std::current_exception());
  }
}

// The last non-blank line code-server wrote, to say why it ended.
std::string lastLogLine(const std::string& logPath) {
  // A missing log reads as empty text and gives an empty result, which makes waitUntilReady end
  // its message with a full stop instead of a reason.
  const auto text = readWholeFile(logPath).value_or("");
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a newline still counts: its end is the end of the text, and the next
    // start lies beyond it and ends the loop.
    if (end == std::string::npos) end = text.size();
    auto line = trimmed(std::string_view(text).substr(start, end - start));
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  // The line goes into an error message, so a long one is cut: 1000 bytes become the first 300 and
  // an ellipsis.
  if (last.size() > 300) last = last.substr(0, 300) + "…";
  return last;
}

// The folder of code-servers' sockets is this user's alone: created 0700, and an existing
// one must be a real folder of ours (no link), made 0700 again. Anyone else who could enter
// it could open the editor's terminal.
void ensurePrivateSocketFolder(const std::string& folder) {
  const auto parent = fs::path(folder).parent_path().string();
  if (!parent.empty() && g_mkdir_with_parents(parent.c_str(), 0700) != 0) {
    throw std::runtime_error("Code-Server kann nicht starten: " + parent + " fehlt (" + std::strerror(errno) + ").");
  }
  // EEXIST is let through because the folder usually remains from an earlier start. Whether it is
  // acceptable is decided by the checks below, which also run on a folder just created.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Code-Server kann nicht starten: " + folder + " (" + std::strerror(errno) + ").");
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // folder of this user.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::runtime_error("Code-Server kann nicht starten: " + folder + " ist kein eigener Ordner.");
  }
  // The mask takes in the setuid, setgid and sticky bits as well: 0755 is tightened, and so is
  // 02700, as a folder made under a setgid parent can have.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::runtime_error("Code-Server kann nicht starten: " + folder + " lässt sich nicht schützen.");
  }
}

// A socket file left by a code-server that is gone; anything else at the path stays.
void removeSocketFile(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link to a socket is not a socket here and is left in place.
  // A missing file is no error.
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
}

// Whether an HTTP server answers on the socket: a status line within two seconds.
runtime::Task<bool> answersHttp(std::string socketPath) {
  static constexpr std::string_view kProbe = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  try {
    auto socket = co_await net::Socket::connect(socketPath, 0, std::chrono::seconds(2));
    socket->setDeadline(std::chrono::seconds(2));
    co_await socket->writeAll(kProbe);
    std::string head;
    char buffer[256];
    // The prefix checked below has 7 characters and a read may return fewer, so reading goes on
    // until 8 bytes have arrived or the peer closes.
    while (head.size() < 8) {
      const auto read = co_await socket->readSome(buffer, sizeof buffer);
      if (read == 0) break;
      head.append(buffer, read);
    }
    // The status code does not matter: a 503 proves a listening HTTP server just as a 200 does.
    co_return head.starts_with("HTTP/1.");
  } catch (const runtime::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

std::string platformConfigurationDirectory() { return joinPath(homeDirectory(), ".config/corvane-platform"); }

std::string codeServerSocketDirectory() {
  // The runtime folder is private to the user and emptied at log-out; the cache folder
  // stands in where a session has none (a server reached over ssh, a container).
  std::string base;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* value = g_getenv(name);
    // A relative value is skipped and the next variable tried, since its meaning would change with
    // the working directory of the process reading it.
    if (value != nullptr && value[0] == '/') {
      base = value;
      break;
    }
  }
  if (base.empty()) base = joinPath(homeDirectory(), ".cache");
  return joinPath(base, kSocketFolderName);
}

// Describes the default configuration folder. A service built with another configurationDirectory
// gives its own folder through sharedExtensionsDirectoryPath.
std::string codeServerSharedExtensionsDirectory() {
  return joinPath(platformConfigurationDirectory(), "code-server-extensions");
}

namespace {

// A weak pointer, so being registered here does not keep the service alive. Once its owners are
// gone, inUse returns null.
std::weak_ptr<CodeServerControllerService>& controllerInUse() {
  static std::weak_ptr<CodeServerControllerService> controller;
  return controller;
}

}  // namespace

void CodeServerControllerService::setInUse(const std::shared_ptr<CodeServerControllerService>& controller) {
  controllerInUse() = controller;
}

std::shared_ptr<CodeServerControllerService> CodeServerControllerService::inUse() { return controllerInUse().lock(); }

runtime::Task<void> stopAllRecordedCodeServers() {
  // The registered service is preferred because it holds the child handles and the locks, so a
  // start under way is waited for. A service made here has no records until they are restored, and
  // stopAllLocal would find nothing to stop.
  auto controller = CodeServerControllerService::inUse();
  if (!controller) {
    controller = std::make_shared<CodeServerControllerService>(nullptr, nullptr);
    co_await controller->restorePersistedState();
  }
  co_await controller->stopAllLocal();
}

// The values of one start, owned apart from the caller's arguments so that runStart can use them
// across its suspensions. projectId falls back to the slug as key does, and an empty port leaves
// the choice to allocatePort.
struct CodeServerControllerService::Launch {
  std::string key;
  std::string projectId;
  std::string localPath;
  std::string slug;
  std::vector<workspace::WorkspaceRepository> repositories;
  std::string workspaceRoot;
  std::optional<int> port;
};

// A null settings service or process runner is replaced by a default one, and empty folders in the
// options by the platform's, so the methods below use them without checks.
CodeServerControllerService::CodeServerControllerService(std::shared_ptr<RemoteDevelopmentConfigService> settings,
                                                         std::shared_ptr<runtime::ProcessRunner> processes,
                                                         Options options)
    : settings_(settings ? std::move(settings) : std::make_shared<RemoteDevelopmentConfigService>(nullptr)),
      processes_(processes ? std::move(processes) : std::make_shared<runtime::ProcessRunner>()),
      options_(std::move(options)) {
  if (options_.configurationDirectory.empty()) options_.configurationDirectory = platformConfigurationDirectory();
  if (options_.socketDirectory.empty()) options_.socketDirectory = codeServerSocketDirectory();
}

CodeServerControllerService::~CodeServerControllerService() {
  // Our code-servers outlive us; their exit watches must not call back into a dead object.
  for (auto& [key, child] : children_) child->onExit = nullptr;
}

std::string CodeServerControllerService::sharedExtensionsDirectoryPath() const {
  return joinPath(options_.configurationDirectory, "code-server-extensions");
}

std::string CodeServerControllerService::stateFilePath() const {
  return joinPath(options_.configurationDirectory, "code-server-instances.json");
}

// Also the project's identity on a process command line. The same id and slug must give the same
// folder in every run, or code-servers started earlier are no longer recognised and stay running.
std::string CodeServerControllerService::userDataDirectory(std::string_view projectId,
                                                           std::string_view projectSlug) const {
  return joinPath(joinPath(options_.configurationDirectory, "code-server-user-data"),
                  codeServerStorageName(projectId, projectSlug));
}

// The port names the file: 8080 gives "8080.sock". Two projects on one port would therefore meet
// at the same socket.
std::string CodeServerControllerService::socketPathFor(int port) const {
  return joinPath(options_.socketDirectory, std::to_string(port) + ".sock");
}

std::vector<CodeServerInstance> CodeServerControllerService::listInstances() const {
  std::vector<CodeServerInstance> list;
  list.reserve(order_.size());
  // at() throws for a key missing from instances_, so the list and the map must change together,
  // as store and stopLocal do.
  for (const auto& key : order_) list.push_back(instances_.at(key));
  return list;
}

std::optional<CodeServerInstance> CodeServerControllerService::findInstance(std::string_view projectId,
                                                                            std::string_view projectSlug) const {
  // A non-blank id is looked up as it is, with no second try by slug. A blank id falls back to the
  // first record with that slug.
  const auto key = keyForStop(trimmed(projectId).empty() ? std::nullopt : std::optional<std::string>(projectId),
                              trimmed(projectSlug));
  auto it = instances_.find(key);
  if (it == instances_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CodeServerControllerService::resolveExecutable() const {
  std::vector<std::string> candidates;
  // A configured list replaces the built-in one completely, and an empty one means code-server
  // counts as not installed.
  if (options_.executableCandidates) {
    candidates = *options_.executableCandidates;
  } else {
    const auto home = homeDirectory();
    candidates = {home + "/.local/bin/code-server",
                  "/opt/homebrew/bin/code-server",
                  "/usr/local/bin/code-server",
                  "/home/linuxbrew/.linuxbrew/bin/code-server",
                  home + "/.linuxbrew/bin/code-server",
                  "/usr/bin/code-server",
                  "code-server"};
  }
  // The first match wins, so an installation in the home folder is taken before a system-wide one,
  // and the search path comes last.
  for (const auto& candidate : candidates) {
    if (candidate.find('/') != std::string::npos) {
      // Folders normally carry the execute bit too, so that test alone would accept a folder of
      // this name.
      if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR) &&
          g_file_test(candidate.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
        return candidate;
      }
      continue;
    }
    // The same search `which` does, without a process per candidate.
    if (gchar* found = g_find_program_in_path(candidate.c_str())) {
      std::string path = found;
      g_free(found);
      if (!path.empty()) return path;
    }
  }
  return std::nullopt;
}

bool CodeServerControllerService::isCodeServerInstalled() const { return resolveExecutable().has_value(); }

// Creates the mutex on first use. It sits behind a pointer, so the reference handed out stays
// valid when locks_ gains more entries.
runtime::AsyncMutex& CodeServerControllerService::lockFor(const std::string& key) {
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<runtime::AsyncMutex>();
  return *slot;
}

// Lets a caller that knows just the slug reach a project stored under its id: with a record "42"
// whose slug is "shop", no id and "shop" give "42". An unknown slug is returned as the key, which
// is also what startLocal uses without an id.
std::string CodeServerControllerService::keyForStop(const std::optional<std::string>& projectId,
                                                    const std::string& slug) const {
  if (projectId && !trimmed(*projectId).empty()) return trimmed(*projectId);
  for (const auto& key : order_) {
    if (instances_.at(key).projectSlug == slug) return key;
  }
  return slug;
}

// A project on record keeps its port, running or stopped, so its URL stays the same across
// restarts.
int CodeServerControllerService::allocatePort(const std::string& key) const {
  if (auto it = instances_.find(key); it != instances_.end()) return it->second.upstreamPort;
  return nextFreeCodeServerPort(listInstances(), options_.firstPort);
}

std::string CodeServerControllerService::codeServerUrl(int port, const std::string& slug) const {
  return settings_->codeServerUrl(port, slug);
}

// The key joins order_ on its first store only; later updates keep the project's place in the
// list.
void CodeServerControllerService::store(const std::string& key, CodeServerInstance instance) {
  if (instances_.find(key) == instances_.end()) order_.push_back(key);
  instances_[key] = std::move(instance);
}

// A failed write is logged and not thrown: the records in memory stay valid, and a start or stop
// should not fail because of it.
void CodeServerControllerService::persist() {
  try {
    writeCodeServerState(stateFilePath(), listInstances());
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] state write failed", std::current_exception());
  }
}

void CodeServerControllerService::watchExit(const std::string& key,
                                            const std::shared_ptr<runtime::DetachedChild>& child) {
  // The service holds the child and the child holds this callback, so a strong pointer here would
  // keep both alive for good.
  std::weak_ptr<CodeServerControllerService> weak = weak_from_this();
  child->onExit = [weak, key](const runtime::DetachedChild& ended) {
    auto self = weak.lock();
    if (!self) return;
    // Compares the object, not just the key: the exit of an older process may be reported when a
    // newer child is already stored under the same key.
    if (auto it = self->children_.find(key); it != self->children_.end() && it->second.get() == &ended) {
      self->children_.erase(it);
    }
    auto it = self->instances_.find(key);
    // The record may by now belong to another process or carry no pid at all; this exit then says
    // nothing about it.
    if (it == self->instances_.end() || it->second.processId != ended.pid) return;
    if (!it->second.running()) {
      // A start that failed: nothing of it is left to end.
      it->second.processId.reset();
      // The project was not shown as running, so the file is updated without a changed_ signal.
      self->persist();
      return;
    }
    // A code-server that ends by itself (a crash, a kill from outside) is stopped from
    // then on; the screens and the overview must not offer a dead editor.
    runtime::AppLogger::info("[CodeServerController] code-server of " + it->second.projectSlug + " ended");
    it->second = it->second.stoppedCopy();
    self->persist();
    self->changed_.emit();
  };
}

runtime::Task<CodeServerInstance> CodeServerControllerService::startLocal(
    std::string projectId, std::string localPath, std::string projectSlug,
    std::vector<workspace::WorkspaceRepository> repositories, std::string workspaceRoot,
    std::optional<int> upstreamPort) {
  auto slug = trimmed(projectSlug);
  if (slug.empty()) throw std::invalid_argument("projectSlug: must not be empty");
  auto id = trimmed(projectId);
  // The same rule as in restorePersistedState, so a restored record and a new start of the project
  // meet under one key.
  auto key = id.empty() ? slug : id;
  // A start of this project already under way: its outcome is ours too. Two starts racing
  // would end each other's processes.
  if (auto running = starts_.find(key); running != starts_.end() && !running->second.done()) {
    auto shared = running->second;
    co_return co_await shared;
  }
  auto launch = std::make_shared<Launch>(Launch{key, id.empty() ? slug : id, std::move(localPath), slug,
                                                std::move(repositories), std::move(workspaceRoot), upstreamPort});
  // shared_from_this keeps the service alive until the start has finished, which requires that the
  // service is owned by a shared_ptr.
  runtime::SharedTask<CodeServerInstance> start(runStart(shared_from_this(), launch));
  // Entered before the await, so that a second call arriving meanwhile finds it.
  starts_[key] = start;
  co_return co_await start;
}

runtime::Task<CodeServerInstance> CodeServerControllerService::runStart(
    std::shared_ptr<CodeServerControllerService> self, std::shared_ptr<Launch> launch) {
  // Held until this coroutine ends, the wait for readiness included. A stop of the same project
  // therefore runs after the start has succeeded or failed.
  auto guard = co_await self->lockFor(launch->key).lock();
  const auto& key = launch->key;
  const int port = launch->port ? *launch->port : self->allocatePort(key);
  const auto folder =
      resolveWorkspacePath(launch->localPath, launch->repositories, launch->workspaceRoot, launch->slug);

  ensureAutoDetectColorScheme();
  const auto userData = self->userDataDirectory(launch->projectId, launch->slug);
  const auto extensions = self->sharedExtensionsDirectoryPath();
  fs::create_directories(userData);
  fs::create_directories(extensions);
  resetWorkspaceState(userData);
  const auto workspaceFile = joinPath(joinPath(self->options_.configurationDirectory, "code-server-workspaces"),
                                      codeServerStorageName(launch->projectId, launch->slug) + ".code-workspace");
  writeProjectFiles(userData, workspaceFile, folder, launch->slug);

  {
    std::optional<std::string> projectId = launch->projectId;
    std::string slug = launch->slug;
    std::string stopKey = key;
    // stopLocal would wait for the lock this coroutine already holds. The call also leaves a
    // stopped record under the key, which the step after the spawn fills with the new pid. From
    // here on a failure leaves the project stopped, as the earlier code-server has ended.
    co_await self->stopUnlocked(std::move(stopKey), std::move(*projectId), std::move(slug));
  }

  const auto program = self->resolveExecutable();
  if (!program) throw std::runtime_error(std::string(kNotInstalled));
  const auto socketPath = self->socketPathFor(port);
  // A longer path does not fit into the address, so the start fails with a clear message instead
  // of at bind. "/run/user/1000/corvane-platform-code-server/8080.sock" has 53 characters.
  if (socketPath.size() > kMaxSocketPathLength) {
    throw std::runtime_error("Code-Server kann nicht starten: der Socket-Pfad " + socketPath + " ist zu lang.");
  }
  ensurePrivateSocketFolder(self->options_.socketDirectory);
  // Ours are ended by now; the file of one that died stays behind.
  removeSocketFile(socketPath);

  runtime::ProcessCommand command;
  command.argv = codeServerArguments(socketPath, self->settings_->overviewAuthority(), extensions, userData, folder);
  // The arguments come without the program, which has to stand first in argv.
  command.argv.insert(command.argv.begin(), *program);
  command.workingDirectory = folder;
  const auto logPath = joinPath(userData, "code-server.log");
  auto child = self->processes_->startWatchedDetached(std::move(command), logPath);
  self->children_[key] = child;
  self->watchExit(key, child);
  // On record at once: a stop from another process, or after a restart, must find a
  // code-server that never became ready.
  if (auto it = self->instances_.find(key); it != self->instances_.end()) {
    // The status is not touched. A pid on a record that is not running thus marks a start that has
    // not answered yet, and watchExit handles an exit in that state as a failed start.
    it->second.processId = child->pid;
    self->persist();
  }

  co_await self->waitUntilReady(child, port, socketPath, logPath);

  // Replaces the whole record once the socket has answered. The pid and socket path are what a
  // later stop, or a restore in the next run, needs to find this process.
  CodeServerInstance instance;
  instance.projectId = launch->projectId;
  instance.projectSlug = launch->slug;
  instance.upstreamPort = port;
  instance.status = "running";
  instance.url = self->codeServerUrl(port, launch->slug);
  instance.workspacePath = folder;
  instance.processId = child->pid;
  instance.socketPath = socketPath;
  self->store(key, instance);
  self->persist();
  self->changed_.emit();
  co_return instance;
}

// Holds its own reference to the child, because watchExit drops the one in children_ when the
// process exits, and the exit details are still read here.
runtime::Task<void> CodeServerControllerService::waitUntilReady(std::shared_ptr<runtime::DetachedChild> child, int port,
                                                                std::string socketPath, std::string logPath) {
  const auto deadline = std::chrono::steady_clock::now() + options_.readinessTimeout;
  while (true) {
    // Checked first in each round, so a process that died is reported with its exit code and last
    // log line and not as a timeout.
    if (child->exited) {
      // Whatever it started in its group goes with it.
      ::kill(-child->pid, SIGKILL);
      std::string message = "Code-Server wurde beim Start beendet";
      if (child->exitCode) message += " (Exit-Code " + std::to_string(*child->exitCode) + ")";
      if (child->terminatingSignal) message += " (Signal " + std::to_string(*child->terminatingSignal) + ")";
      const auto reason = lastLogLine(logPath);
      throw std::runtime_error(message + (reason.empty() ? "." : ": " + reason));
    }
    // Only this user can make a socket in the private folder, and the stale one is gone:
    // an answer there is our child's.
    struct stat info {};
    // Before code-server has bound its socket there is nothing to connect to, so the probe is left
    // out for that round.
    if (::lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      const bool answers = co_await answersHttp(socketPath);
      if (answers) co_return;
    }
    // Tested after the probe, so even a zero timeout allows one attempt. The wait can run past the
    // deadline by the length of a probe.
    if (std::chrono::steady_clock::now() >= deadline) {
      // It keeps running under our handle and on record, so the next stop of the project
      // ends it, from this process or another.
      throw std::runtime_error("Code-Server hat nicht rechtzeitig geantwortet (Port " + std::to_string(port) + ").");
    }
    co_await runtime::sleepFor(options_.readinessInterval);
  }
}

runtime::Task<CodeServerInstance> CodeServerControllerService::stopLocal(std::optional<std::string> projectId,
                                                                         std::string projectSlug) {
  auto slug = trimmed(projectSlug);
  auto key = keyForStop(projectId, slug);
  // A start under way finishes first; this stop then ends what it started.
  auto guard = co_await lockFor(key).lock();
  auto id = projectId && !trimmed(*projectId).empty() ? trimmed(*projectId) : slug;
  auto self = shared_from_this();
  // Must be read before stopUnlocked, which stores a record under any key it is given.
  const bool known = instances_.count(key) != 0;
  auto forKey = key;
  auto stopped = co_await self->stopUnlocked(std::move(forKey), std::move(id), std::move(slug));
  if (!known) {
    // Anyone may ask to stop any name: a project that never ran keeps no record and no port
    // from it (a start of it finds its own).
    if (self->instances_.erase(key) != 0) {
      self->order_.erase(std::remove(self->order_.begin(), self->order_.end(), key), self->order_.end());
      self->persist();
      self->changed_.emit();
    }
    // Port 0 and an empty URL in the answer go with the record just dropped; the port stopUnlocked
    // picked is not reserved for this name.
    stopped.upstreamPort = 0;
    stopped.url.clear();
  }
  co_return stopped;
}

// The caller must hold the lock of this key. The record is marked stopped, saved and announced
// first, then the processes are ended, and the socket files go last.
runtime::Task<CodeServerInstance> CodeServerControllerService::stopUnlocked(std::string key, std::string projectId,
                                                                            std::string slug) {
  std::optional<CodeServerInstance> existing;
  if (auto it = instances_.find(key); it != instances_.end()) existing = it->second;
  std::shared_ptr<runtime::DetachedChild> child;
  if (auto it = children_.find(key); it != children_.end()) {
    // Taken out of the map but kept here, so the handle stays usable until the processes have been
    // collected.
    child = it->second;
    children_.erase(it);
  }

  CodeServerInstance stopped;
  if (existing) {
    stopped = existing->stoppedCopy();
  } else {
    // A project that never ran gets a port no other record holds, so a later stop of it can
    // never end another project's code-server.
    stopped.projectId = projectId.empty() ? slug : projectId;
    stopped.projectSlug = slug;
    stopped.upstreamPort = allocatePort(key);
    stopped.status = "stopped";
    stopped.url = codeServerUrl(stopped.upstreamPort, slug);
  }
  // Stored before any signal is sent, so watchExit does not take the exits that follow for a
  // code-server that ended by itself.
  store(key, stopped);
  persist();
  changed_.emit();

  std::vector<pid_t> groups;
  std::vector<pid_t> single;
  // One process can turn up as the child, as the recorded pid and in the scan below; it is listed
  // once.
  const auto add = [](std::vector<pid_t>& list, pid_t pid) {
    if (std::find(list.begin(), list.end(), pid) == list.end()) list.push_back(pid);
  };
  const auto userData = userDataDirectory(stopped.projectId, stopped.projectSlug);
  const auto ours = [&](pid_t pid) { return processOrAncestorCarriesOption(pid, kUserDataOption, userData); };
  if (child && !child->exited) add(groups, child->pid);
  // A pid of 0 or below would make kill address whole groups, this program's own among them, so
  // such a value is refused before the process is looked at.
  if (existing && existing->processId && *existing->processId > 0 && processAlive(*existing->processId) &&
      ours(*existing->processId)) {
    const pid_t pid = *existing->processId;
    // A process that leads its group is ended with the group, helpers included. Pid 500 in group
    // 500 goes to groups; pid 500 in group 480 is signalled alone, since that group may hold
    // unrelated processes.
    add(processGroupOf(pid) == pid ? groups : single, pid);
  }
  // Whatever else runs for the project: a start that timed out in another process of the
  // program or before a restart, or a code-server of an earlier version on TCP.
  for (const pid_t pid : processesCarryingOption(kUserDataOption, userData)) {
    const auto group = processGroupOf(pid);
    // Group 1 is excluded because kill(-1) signals every process the user may signal. The leader
    // must be the project's too: for a code-server begun from a script with another leader, just
    // the matching pid is taken.
    if (group && *group > 1 && ours(*group)) {
      add(groups, *group);
    } else {
      add(single, pid);
    }
  }
  if (!groups.empty() || !single.empty()) co_await endProcesses(std::move(groups), std::move(single));
  // The recorded path can differ from the one computed below, for example when the socket folder
  // has changed since that start.
  if (existing && existing->socketPath) removeSocketFile(*existing->socketPath);
  removeSocketFile(socketPathFor(stopped.upstreamPort));
  co_return stopped;
}

runtime::Task<void> CodeServerControllerService::endProcesses(std::vector<pid_t> groups, std::vector<pid_t> single) {
  const auto signalAll = [&](int signal) {
    // A negative number addresses a whole process group. Errors are ignored, as a target may have
    // ended in the meantime.
    for (const pid_t group : groups) ::kill(-group, signal);
    for (const pid_t pid : single) ::kill(pid, signal);
  };
  const auto anyAlive = [&] {
    return std::any_of(groups.begin(), groups.end(), processGroupAlive) ||
           std::any_of(single.begin(), single.end(), processAlive);
  };
  signalAll(SIGTERM);
  const auto step = std::chrono::milliseconds(50);
  auto waited = std::chrono::milliseconds(0);
  // Counts sleeps, not clock time: a stopGrace of 200 ms allows four waits of 50 ms. The loop ends
  // early once nothing is left alive.
  while (anyAlive() && waited < options_.stopGrace) {
    co_await runtime::sleepFor(step);
    waited += step;
  }
  if (!anyAlive()) co_return;
  signalAll(SIGKILL);
  // Gives the system up to 20 times 50 ms, one second, to clear the killed processes, then returns
  // in either case.
  for (int i = 0; i < 20 && anyAlive(); ++i) co_await runtime::sleepFor(step);
}

runtime::Task<void> CodeServerControllerService::stopAllLocal() {
  // listInstances returns a copy, so stopLocal may change the records while this loop runs. The
  // projects are stopped one after another.
  for (const auto& instance : listInstances()) {
    std::optional<std::string> id = instance.projectId;
    std::string slug = instance.projectSlug;
    co_await stopLocal(std::move(id), std::move(slug));
  }
}

runtime::Task<void> CodeServerControllerService::restorePersistedState() {
  std::optional<std::vector<CodeServerStateRecord>> records;
  try {
    // A file that cannot be read is logged and leaves the records in memory as they were; the
    // service then starts without knowledge of earlier runs.
    records = readCodeServerState(stateFilePath());
  } catch (const std::exception&) {
    runtime::AppLogger::error("[CodeServerController] restore failed", std::current_exception());
    co_return;
  }
  if (!records) co_return;
  for (auto& entry : *records) {
    auto& record = entry.instance;
    const auto lastProcessId = entry.lastProcessId;
    const auto id = trimmed(record.projectId);
    const auto key = id.empty() ? record.projectSlug : id;
    // The URL is rebuilt from port and slug when the file holds none.
    if (record.url.empty()) record.url = codeServerUrl(record.upstreamPort, record.projectSlug);
    // The file says stopped for every record; a code-server that outlived the last run and
    // still serves is running, so nothing starts a second one over it. One of ours that
    // does not answer (still starting, or stuck) stays on record for the next stop.
    if (lastProcessId) {
      const pid_t pid = *lastProcessId;
      const auto userData = userDataDirectory(record.projectId, record.projectSlug);
      // The pid comes from an earlier run and may belong to another program by now, so being alive
      // is not enough.
      if (processAlive(pid) && processOrAncestorCarriesOption(pid, kUserDataOption, userData)) {
        bool answers = false;
        if (entry.lastSocketPath) answers = co_await answersHttp(*entry.lastSocketPath);
        if (answers) {
          record.status = "running";
          record.socketPath = entry.lastSocketPath;
        }
        // Set whether or not it answered. No entry in children_ exists for such a process, so
        // stopUnlocked reaches it through this pid and the command line scan.
        record.processId = pid;
      }
    }
    store(key, std::move(record));
  }
  // Sent once after all records are in place, so listeners do not see a half-restored list at this
  // signal.
  changed_.emit();
}

}  // namespace lumora::remote
