#pragma once

#include <sigc++/sigc++.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/code_server_instance.h"
#include "runtime/async_mutex.h"
#include "runtime/process_runner.h"
#include "runtime/shared_task.h"
#include "runtime/task.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::remote {

class RemoteDevelopmentConfigService;

// The folder of the platform's local files: HOME (else USERPROFILE) + "/.config/corvane-platform".
std::string platformConfigurationDirectory();
// The extensions folder every project's code-server shares, below that folder.
std::string codeServerSharedExtensionsDirectory();
// The folder of the code-servers' sockets: "corvane-platform-code-server" in the user's
// runtime folder ($XDG_RUNTIME_DIR), else in the user's cache folder ($XDG_CACHE_HOME, else
// HOME/.cache). It is made private (0700) before a socket goes into it.
std::string codeServerSocketDirectory();

// Stops every code-server the state file knows of: through the program's own controller
// when one is in use (see CodeServerControllerService::setInUse), else through one made for
// the call. The extension manager calls it before it replaces the extension under them.
runtime::Task<void> stopAllRecordedCodeServers();

struct CodeServerControllerOptions {
  // Empty: platformConfigurationDirectory().
  std::string configurationDirectory;
  // Programs tried in order; nothing: the standard places for the current HOME, then PATH.
  std::optional<std::vector<std::string>> executableCandidates;
  // Empty: codeServerSocketDirectory().
  std::string socketDirectory;
  // Where new projects' slots start (each project's number, naming its socket).
  int firstPort = 9001;
  std::chrono::milliseconds readinessTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds readinessInterval = std::chrono::milliseconds(200);
  // Between SIGTERM and SIGKILL when a code-server is stopped.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
};

// Starts and stops one code-server per project, each on a Unix socket of its own, with a
// private user-data folder, and keeps the records in a state file so they outlive the
// program (as do the code-servers themselves). Observable: `signalChanged` fires after every
// start, stop, restore and unexpected end of a code-server.
//
// code-server runs without authentication, so it never listens on TCP: its socket (0600, in
// a 0700 folder) lets only this user in, and the agent's proxy with its checks is the way in
// for everyone else. A project's "port" is the slot that names its socket and keeps the
// state file's form. Only our own code-servers are ever ended: the process we started, or a
// process (or the child of one) started with this project's --user-data-dir.
class CodeServerControllerService : public std::enable_shared_from_this<CodeServerControllerService> {
 public:
  using Options = CodeServerControllerOptions;

  // Null settings: the defaults of an unregistered settings service.
  CodeServerControllerService(std::shared_ptr<RemoteDevelopmentConfigService> settings,
                              std::shared_ptr<runtime::ProcessRunner> processes, Options options = {});
  ~CodeServerControllerService();
  CodeServerControllerService(const CodeServerControllerService&) = delete;
  CodeServerControllerService& operator=(const CodeServerControllerService&) = delete;

  sigc::signal<void()>& signalChanged() { return changed_; }

  // Starts the project's code-server and waits until it answers. A second start of the
  // same project while one runs waits for it and returns its instance. Throws
  // std::invalid_argument for an empty slug and std::runtime_error (with a text for the
  // user) when code-server is missing, its port is taken, it ends early or never answers.
  runtime::Task<CodeServerInstance> startLocal(std::string projectId, std::string localPath, std::string projectSlug,
                                               std::vector<workspace::WorkspaceRepository> repositories,
                                               std::string workspaceRoot, std::optional<int> upstreamPort = {});
  // Ends the project's code-server and records it stopped (a project never started gets a
  // stopped record on a free slot). Ends every process of the project, also one started by
  // another process of the program or a start that timed out. Waits until they are gone.
  runtime::Task<CodeServerInstance> stopLocal(std::optional<std::string> projectId, std::string projectSlug);
  runtime::Task<void> stopAllLocal();

  std::vector<CodeServerInstance> listInstances() const;
  // The record of this project (by id, else by slug).
  std::optional<CodeServerInstance> findInstance(std::string_view projectId, std::string_view projectSlug) const;
  bool isCodeServerInstalled() const;
  std::string sharedExtensionsDirectoryPath() const;
  std::string stateFilePath() const;
  std::string userDataDirectory(std::string_view projectId, std::string_view projectSlug) const;
  // Where a code-server started now in this slot listens.
  std::string socketPathFor(int port) const;

  // Loads the state file. A record comes back running only when its process still runs, is
  // ours (started with this project's --user-data-dir) and answers on its socket; every
  // other record comes back stopped.
  runtime::Task<void> restorePersistedState();

  // The controller the rest of the program shares (the registry's); held weakly.
  static void setInUse(const std::shared_ptr<CodeServerControllerService>& controller);
  static std::shared_ptr<CodeServerControllerService> inUse();

  // The program that would be started; nothing when code-server is not installed.
  std::optional<std::string> resolveExecutable() const;

 private:
  struct Launch;

  static runtime::Task<CodeServerInstance> runStart(std::shared_ptr<CodeServerControllerService> self,
                                                    std::shared_ptr<Launch> launch);
  runtime::Task<CodeServerInstance> stopUnlocked(std::string key, std::string projectId, std::string slug);
  runtime::Task<void> endProcesses(std::vector<pid_t> groups, std::vector<pid_t> single);
  runtime::Task<void> waitUntilReady(std::shared_ptr<runtime::DetachedChild> child, int port, std::string socketPath,
                                     std::string logPath);

  runtime::AsyncMutex& lockFor(const std::string& key);
  std::string keyForStop(const std::optional<std::string>& projectId, const std::string& slug) const;
  int allocatePort(const std::string& key) const;
  std::string codeServerUrl(int port, const std::string& slug) const;
  void store(const std::string& key, CodeServerInstance instance);
  void persist();
  void watchExit(const std::string& key, const std::shared_ptr<runtime::DetachedChild>& child);

  std::shared_ptr<RemoteDevelopmentConfigService> settings_;
  std::shared_ptr<runtime::ProcessRunner> processes_;
  Options options_;
  // Insertion order is the order of the state file and of every list.
  std::vector<std::string> order_;
  std::map<std::string, CodeServerInstance> instances_;
  std::map<std::string, std::shared_ptr<runtime::DetachedChild>> children_;
  std::map<std::string, std::unique_ptr<runtime::AsyncMutex>> locks_;
  std::map<std::string, runtime::SharedTask<CodeServerInstance>> starts_;
  sigc::signal<void()> changed_;
};

}  // namespace lumora::remote
