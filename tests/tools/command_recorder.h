#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>

#include <memory>

#include "runtime/process_runner.h"
#include "support/temp_dir.h"
#include "tools/linux_install_step_runner.h"
#include "tools/linux_privileged_shell_service.h"
#include "tools/shell_script_runner.h"

namespace lumora::test {

// Stands in for a program we must never run for real in tests (sudo, pkexec, curl, dpkg):
// a small bash script that records each call's arguments and standard input in its folder,
// then runs an optional hook and exits with a chosen code. For sudo, the probe "-n -v"
// answers with its own code (1, "password needed", unless set).
class CommandRecorder {
 public:
  CommandRecorder(const std::string& folder, const std::string& name)
      : folder_(folder + "/" + name + ".rec"), path_(folder + "/" + name) {
    std::filesystem::create_directories(folder_ + "/calls");
    std::string q = tools::shellQuote(folder_);
    writeFile(path_,
              "#!/bin/bash\n"
              "rec=" +
                  q +
                  "\n"
                  // Calls may come side by side: numbering and recording are one locked step.
                  "exec 9>>\"$rec/lock\"\n"
                  "/usr/bin/flock 9\n"
                  // Bash alone counts and numbers: a test's PATH may hold no other program.
                  "shopt -s nullglob; done_calls=(\"$rec\"/calls/*.argv); n=$(( ${#done_calls[@]} + 1 ))\n"
                  // Written aside and renamed, so a call is never counted before its arguments are in.
                  "printf '%s\\0' \"$@\" > \"$rec/calls/$n.tmp\"\n"
                  "/bin/mv \"$rec/calls/$n.tmp\" \"$rec/calls/$n.argv\"\n"
                  "exec 9>&-\n"
                  "cat > \"$rec/calls/$n.stdin\"\n"
                  "if [ $# -eq 2 ] && [ \"$1\" = -n ] && [ \"$2\" = -v ]; then\n"
                  "  exit \"$(cat \"$rec/validate\" 2>/dev/null || echo 1)\"\n"
                  "fi\n"
                  "if [ -f \"$rec/hook\" ]; then source \"$rec/hook\"; fi\n"
                  "exit \"$(cat \"$rec/exit\" 2>/dev/null || echo 0)\"\n");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  // The recorder's own folder, for files a hook writes.
  const std::string& folder() const { return folder_; }

  void setExitCode(int code) { writeFile(folder_ + "/exit", std::to_string(code)); }
  void setValidateExitCode(int code) { writeFile(folder_ + "/validate", std::to_string(code)); }
  // Bash sourced after recording, with the call's "$@" and $rec set.
  void setHook(const std::string& bash) { writeFile(folder_ + "/hook", bash); }

  int callCount() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/calls")) {
      if (entry.path().extension() == ".argv") ++count;
    }
    return count;
  }
  // Calls count from 1.
  std::vector<std::string> arguments(int call) const {
    auto raw = readFile(folder_ + "/calls/" + std::to_string(call) + ".argv");
    std::vector<std::string> args;
    std::string current;
    for (char c : raw) {
      if (c == '\0') {
        args.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return args;
  }
  std::string standardInput(int call) const { return readFile(folder_ + "/calls/" + std::to_string(call) + ".stdin"); }
  // Every call that was not the sudo password probe.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all;
    for (int call = 1; call <= callCount(); ++call) {
      auto args = arguments(call);
      if (args != std::vector<std::string>{"-n", "-v"}) all.push_back(args);
    }
    return all;
  }

 private:
  std::string folder_;
  std::string path_;
};

// Everything the privileged runners touch, with recorders in place of sudo and pkexec and a
// private HOME, temp folder and PATH (whose first folder, `bin`, takes further stand-ins).
class PrivilegeWorld {
 public:
  PrivilegeWorld()
      : sudo(recorders.path(), "sudo"),
        pkexec(recorders.path(), "pkexec"),
        processRunner(std::make_shared<runtime::ProcessRunner>()),
        shell(std::make_shared<tools::ShellScriptRunner>(processRunner)),
        privileged(std::make_shared<tools::LinuxPrivilegedShellService>(
            processRunner, tools::PrivilegeCommandPaths{sudo.path(), pkexec.path()}, temp.path())),
        steps(shell, privileged) {
    std::filesystem::create_directories(bin());
    const char* path = g_getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    g_setenv("PATH", (bin() + ":/usr/bin:/bin").c_str(), TRUE);
  }
  ~PrivilegeWorld() { g_setenv("PATH", oldPath_.c_str(), TRUE); }

  std::string bin() const { return recorders.path() + "/bin"; }
  // A stand-in found through PATH.
  CommandRecorder onPath(const std::string& name) { return CommandRecorder(bin(), name); }
  void withoutPkexec() {
    privileged = std::make_shared<tools::LinuxPrivilegedShellService>(
        processRunner, tools::PrivilegeCommandPaths{sudo.path(), recorders.path() + "/no-pkexec"}, temp.path());
    steps = tools::LinuxInstallStepRunner(shell, privileged);
  }
  tools::ScriptLineCallback collect() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  bool tempIsEmpty() const { return std::filesystem::is_empty(temp.path()); }

  TempHome home;
  TempDir recorders;
  TempDir temp;
  CommandRecorder sudo;
  CommandRecorder pkexec;
  std::shared_ptr<runtime::ProcessRunner> processRunner;
  std::shared_ptr<tools::ShellScriptRunner> shell;
  std::shared_ptr<tools::LinuxPrivilegedShellService> privileged;
  tools::LinuxInstallStepRunner steps;
  std::vector<std::string> lines;

 private:
  std::string oldPath_;
};

}  // namespace lumora::test
