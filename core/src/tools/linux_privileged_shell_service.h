#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/process_runner.h"
#include "runtime/task.h"
#include "tools/shell_script_runner.h"

namespace lumora::tools {

// Where the privilege helpers live. Always absolute: a script's PATH may just have been
// extended by a user-writable Homebrew folder, and a "sudo" found there would see every
// script we elevate.
struct PrivilegeCommandPaths {
  std::string sudo = "/usr/bin/sudo";
  std::string pkexec = "/usr/bin/pkexec";
};

// Runs scripts as root: through passwordless sudo, or through pkexec with the desktop's
// password prompt.
class LinuxPrivilegedShellService {
 public:
  static constexpr const char* kPkexecUnavailableMessage = "pkexec ist nicht verfügbar.";

  // `temporaryDirectory` holds the private folders of elevated scripts; empty means the
  // system's temp folder.
  LinuxPrivilegedShellService(std::shared_ptr<runtime::ProcessRunner> processRunner, PrivilegeCommandPaths paths = {},
                              std::string temporaryDirectory = {});

  runtime::Task<bool> isPkexecAvailable();
  // `sudo -n -v` succeeds: sudo works without asking for a password.
  runtime::Task<bool> hasPasswordlessSudo();

  // Runs the script as root through pkexec (which asks for the administrator password; 126
  // or 127 when the prompt is dismissed). The script goes to a private file that is removed
  // afterwards in every outcome. Output lines are trimmed, blank ones dropped. Returns 1
  // with a message when pkexec is missing.
  runtime::Task<int> runElevatedShellScript(std::string script, ScriptLineCallback onLine,
                                            ScriptStartedCallback onStarted, GCancellable* cancellable = nullptr);

  // Runs the script as root through `sudo -n`, as an argument of /bin/bash -c: stdin stays
  // /dev/null, so nothing the script runs can read or swallow the script itself.
  runtime::Task<int> runWithPasswordlessSudo(std::string script, ScriptLineCallback onLine,
                                             ScriptStartedCallback onStarted, GCancellable* cancellable = nullptr);

  // The content of the elevated script file for `script` and the user's HOME.
  static std::string elevatedScriptText(std::string_view script, std::string_view home);
  // What the root shell of the sudo form runs.
  static std::string sudoScriptText(std::string_view script);

  const PrivilegeCommandPaths& paths() const { return paths_; }
  const std::string& temporaryDirectory() const { return temporaryDirectory_; }

 private:
  std::shared_ptr<runtime::ProcessRunner> processRunner_;
  ShellScriptRunner runner_;
  PrivilegeCommandPaths paths_;
  std::string temporaryDirectory_;
};

}  // namespace lumora::tools
