#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/event_stream.h"
#include "runtime/http_client.h"
#include "runtime/process_runner.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "updates/version_manifests.h"

namespace lumora::updates {

enum class AppUpdateState { downloading, verifying, installing, failed };

std::string_view toString(AppUpdateState state);

struct AppUpdateProgress {
  AppUpdateState state = AppUpdateState::downloading;
  std::int64_t receivedBytes = 0;  // downloading only
  std::int64_t totalBytes = 0;     // 0 when the size is not known
  // For `failed`: "cancelled", or the error's text.
  std::optional<std::string> message;

  // Received over total, kept within 0..1; none while the total is unknown.
  std::optional<double> progress() const;

  bool operator==(const AppUpdateProgress&) const = default;
};

class AppUpdateException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AppUpdateCancelledException : public AppUpdateException {
 public:
  AppUpdateCancelledException() : AppUpdateException("Update cancelled.") {}
};

// One install: its progress events (for a single listener) and the way to stop it. The
// stream ends with a `failed` event, or after `installing` when the process goes on living.
class AppUpdateSession {
 public:
  explicit AppUpdateSession(runtime::EventStream<AppUpdateProgress> events) : events_(std::move(events)) {}

  runtime::EventStream<AppUpdateProgress>& events() { return events_; }
  // The download stops at once; the session then ends with {failed, "cancelled"}.
  void cancel() const { events_.cancel(); }

 private:
  runtime::EventStream<AppUpdateProgress> events_;
};

// Where the update service finds its programs, folders and times.
struct AppUpdateOptions {
  // Programs run with or for privileges. Absolute, so nothing on a user-writable PATH
  // can stand in for them.
  std::string sudo = "/usr/bin/sudo";
  std::string pkexec = "/usr/bin/pkexec";
  std::string env = "/usr/bin/env";
  std::string aptGet = "/usr/bin/apt-get";
  std::string installedProgram = "/opt/kestrix/kestrix";
  // Parent of the download folder; empty means the system's temp folder.
  std::string temporaryDirectory;
  // The process whose end the helper awaits before starting the program; 0 is this one.
  pid_t processToOutlive = 0;
  std::chrono::milliseconds responseStartTimeout{30000};
  std::chrono::milliseconds sudoProbeLimit{15000};
  std::chrono::milliseconds exitDelay{700};
  // A download that did not end the process is removed this long after.
  std::chrono::milliseconds cleanupDelay{std::chrono::minutes(30)};
};

// Ends the process; the registry passes the real one, tests a recorder.
using ProcessExitFunction = std::function<void(int exitCode)>;

// Downloads the published Debian package into a private folder, verifies its digest and
// hands it to apt-get with administrator rights, then ends this process. A small helper,
// started detached and as the user, waits for the installation, starts the program again
// (the new version, or the old one when the installation was refused or failed) and
// removes the download.
class AppUpdateService {
 public:
  static constexpr const char* kInstalledProgramPath = "/opt/kestrix/kestrix";
  static constexpr const char* kDownloadFolderPrefix = "kestrix-update-";
  static constexpr const char* kNoPrivilegeMessage = "pkexec or passwordless sudo is required.";
  static constexpr const char* kBadFileNameMessage = "Unsupported update file name.";

  using Options = AppUpdateOptions;

  AppUpdateService(std::shared_ptr<runtime::HttpClient> httpClient, ProcessExitFunction exitProcess,
                   std::shared_ptr<runtime::ProcessRunner> processRunner = std::make_shared<runtime::ProcessRunner>(),
                   Options options = {});
  AppUpdateService(const AppUpdateService&) = delete;
  AppUpdateService& operator=(const AppUpdateService&) = delete;
  ~AppUpdateService();

  // Starts the install in the background and returns at once. Failures never escape:
  // they arrive as one `failed` event.
  AppUpdateSession install(RemoteAppUpdateAsset asset);

  // Lower-case hex SHA-256 of the file's content, read as a stream.
  static runtime::Task<std::string> sha256ForFile(std::string path, GCancellable* cancellable = nullptr);

  // The name the package is stored under: the last path component of the published
  // name. Nothing for ".", ".." or names with control characters, and for a Debian
  // package nothing unless it ends in ".deb" (apt-get reads anything else as a package
  // name to look up).
  static std::optional<std::string> downloadFileName(std::string_view publishedName, AppUpdateInstallerType type);

  // The only command that runs with privileges.
  static std::vector<std::string> sudoInstallCommand(const Options& options, const std::string& packagePath);
  static std::vector<std::string> pkexecInstallCommand(const Options& options, const std::string& packagePath);

  // The real process exit, for the registry and the command line.
  [[noreturn]] static void exitProcessNow(int exitCode);

  struct Context;

 private:
  std::shared_ptr<const Context> context_;
  runtime::TaskScope scope_;
};

}  // namespace lumora::updates
