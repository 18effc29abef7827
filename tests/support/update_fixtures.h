#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/glib_ptr.h"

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

// Runs the main loop until `done` holds or the time is up; returns `done()`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lumora::test
