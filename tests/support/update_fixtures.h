#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/glib_ptr.h"
#include "runtime/http_server.h"
#include "runtime/task.h"
#include "support/temp_dir.h"
#include "updates/app_update_service.h"

namespace lumora::test {

// Stands in for a program the self-update starts (sudo, pkexec, the installed program):
// a bash script that records each call's arguments, runs an optional hook and exits with a
// chosen code. As sudo it answers the probe "-n -v" with its own code (1 unless set).
class UpdateRecorder {
 public:
  UpdateRecorder(const std::string& folder, const std::string& name);

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

  void setExitCode(int code) const;
  void setValidateExitCode(int code) const;
  // Bash sourced after recording, with the call's "$@" and $rec (the folder) set.
  void setHook(const std::string& bash) const;

  int callCount() const;
  // Calls count from 1.
  std::vector<std::string> arguments(int call) const;
  // Every call that was not the sudo probe "-n -v".
  std::vector<std::vector<std::string>> runs() const;

 private:
  std::string folder_;
  std::string path_;
};

// A real Debian package built with dpkg-deb: package "kestrix" at `version`, holding
// /opt/kestrix/kestrix. Built once per test process; returns its path.
const std::string& testPackagePath();
std::string testPackageBytes();

// The project's own package, built by CPack from the finished build folder named by
// LUMORA_BUILD_DIR into a folder of its own; empty when that build has no CPack set-up.
// Built once per test process.
const std::string& cpackPackagePath();

// A process that stands for the running program which the update helper outlives.
class StandInProcess {
 public:
  StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;
  ~StandInProcess();

  pid_t pid() const { return pid_; }
  // Ends it and waits until it is reaped.
  void end();

 private:
  runtime::GObjectPtr<GSubprocess> process_;
  pid_t pid_ = 0;
};

// How the download server hands out the package.
struct PackageServing {
  int status = 200;
  bool announceLength = true;
  // Send this much, then stall until the client goes away.
  std::optional<std::size_t> stallAfter;
};

// A package on a loopback server (HTTPS with a certificate); counts the requests it gets.
class PackageServer {
 public:
  explicit PackageServer(std::string bytes = testPackageBytes(), GTlsCertificate* certificate = nullptr);

  std::string url(const std::string& path = "/downloads/kestrix_1.4.3-18_all.deb") const;

  PackageServing serving;
  std::string bytes;
  int requests = 0;

 private:
  runtime::HttpServer server_;
};

// Everything an install touches, with recorders in place of sudo, pkexec and the installed
// program, a private temp folder, a recorded process exit and a stand-in for the running
// program that the update helper must outlive. The recorders of sudo and pkexec keep the
// digest of the package they were handed in "digest" of their folder.
class UpdateWorld {
 public:
  explicit UpdateWorld(std::string packageBytes = testPackageBytes());

  updates::AppUpdateOptions options() const;
  // Built on first use from options().
  updates::AppUpdateService& service();
  // A Debian package asset for the package at `url`, with its true digest and size.
  updates::RemoteAppUpdateAsset asset(const std::string& url) const;

  // Runs an install to the end of its stream.
  std::vector<updates::AppUpdateProgress> install(const updates::RemoteAppUpdateAsset& asset);
  static runtime::Task<std::vector<updates::AppUpdateProgress>> collect(updates::AppUpdateSession session);

  std::vector<std::string> tempEntries() const;
  bool nothingPrivilegedRan() const;

  std::string packageBytes;
  TempDir tools;
  TempDir temp;
  UpdateRecorder sudo;
  UpdateRecorder pkexec;
  UpdateRecorder program;
  StandInProcess running;
  std::vector<int> exits;

 private:
  std::unique_ptr<updates::AppUpdateService> service_;
};

// Runs the main loop until `done` holds or the time is up; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lumora::test
