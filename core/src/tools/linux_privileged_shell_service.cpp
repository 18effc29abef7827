/*
 * Wraps a script for root and runs it, with pkexec as a private file or with sudo as a
 * command-line argument. Both ways end in the same command runner and hand back its exit code. The
 * pkexec way checks for itself that the program is there; the sudo way does not probe, so callers
 * ask hasPasswordlessSudo first.
 */
#include "tools/linux_privileged_shell_service.h"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "tools/private_temp_folder.h"

namespace lumora::tools {

namespace {

constexpr std::chrono::seconds kProbeLimit{15};

// For "  abc " the first kept index is 2 and the last is 4, so substr(2, 3) gives "abc". Text of
// blanks alone becomes empty.
std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Members are initialised in the order the header declares them: processRunner_ copies the pointer
// before runner_ takes it by move. With runner_ declared first, processRunner_ would end up null.
LinuxPrivilegedShellService::LinuxPrivilegedShellService(std::shared_ptr<runtime::ProcessRunner> processRunner,
                                                         PrivilegeCommandPaths paths, std::string temporaryDirectory)
    : processRunner_(processRunner),
      runner_(std::move(processRunner)),
      paths_(std::move(paths)),
      temporaryDirectory_(temporaryDirectory.empty() ? std::string(g_get_tmp_dir()) : std::move(temporaryDirectory)) {}

// Both tests are needed: X_OK alone would also accept a directory.
runtime::Task<bool> LinuxPrivilegedShellService::isPkexecAvailable() {
  co_return g_file_test(paths_.pkexec.c_str(), G_FILE_TEST_IS_REGULAR) && ::access(paths_.pkexec.c_str(), X_OK) == 0;
}

runtime::Task<bool> LinuxPrivilegedShellService::hasPasswordlessSudo() {
  runtime::ProcessRequest request;
  request.command.argv = {paths_.sudo, "-n", "-v"};
  request.timeLimit = kProbeLimit;
  try {
    auto result = co_await processRunner_->run(std::move(request), nullptr);
    co_return result.succeeded();
  } catch (const runtime::GioError&) {
    // No sudo here at all.
    co_return false;
  }
}

// pkexec starts its program with a minimal environment, so HOME and the apt setting are exported
// in the text itself, ahead of the script. With `set -e` in front, the script stops at its first
// failing command.
std::string LinuxPrivilegedShellService::elevatedScriptText(std::string_view script, std::string_view home) {
  std::string text = "#!/bin/bash\nset -euo pipefail\nexport HOME=";
  text += shellQuote(home);
  text += "\nexport DEBIAN_FRONTEND=noninteractive\n";
  text += script;
  text += "\n";
  return text;
}

// Sets no `-e`, unlike the elevated form; a script that must stop at its first failure has to say
// so itself.
std::string LinuxPrivilegedShellService::sudoScriptText(std::string_view script) {
  std::string text = "export DEBIAN_FRONTEND=noninteractive\n";
  text += script;
  return text;
}

runtime::Task<int> LinuxPrivilegedShellService::runElevatedShellScript(std::string script, ScriptLineCallback onLine,
                                                                       ScriptStartedCallback onStarted,
                                                                       GCancellable* cancellable) {
  // Awaited outside the condition: g++ 12 miscompiles a co_return in an if-branch whose
  // condition holds the co_await.
  bool available = co_await isPkexecAvailable();
  if (!available) {
    if (onLine) onLine(kPkexecUnavailableMessage);
    co_return 1;
  }
  const char* home = g_getenv("HOME");
  // Root runs this file: it lives in a folder only we can enter, under a name nobody can
  // guess or pre-empt, and goes away with the folder whatever happens below.
  PrivateTempFolder folder(temporaryDirectory_, "kestrix-elevated-linux-");
  auto file = folder.createFile("script.sh", elevatedScriptText(script, home != nullptr ? home : ""), 0700);
  ScriptLineCallback forward = [onLine = std::move(onLine)](const std::string& line) {
    auto text = trimmed(line);
    if (!text.empty() && onLine) onLine(text);
  };
  std::vector<std::string> argv{paths_.pkexec, "/bin/bash", file};
  // Awaited here instead of handing the task on, because `folder` must exist until bash has
  // finished with the file.
  co_return co_await runner_.runCommand(std::move(argv), std::move(forward), std::move(onStarted), cancellable);
}

runtime::Task<int> LinuxPrivilegedShellService::runWithPasswordlessSudo(std::string script, ScriptLineCallback onLine,
                                                                        ScriptStartedCallback onStarted,
                                                                        GCancellable* cancellable) {
  // With -n, sudo fails instead of prompting if its permission has lapsed since the probe; "--"
  // ends sudo's own options.
  std::vector<std::string> argv{paths_.sudo, "-n", "--", "/bin/bash", "-c", sudoScriptText(script)};
  co_return co_await runner_.runCommand(std::move(argv), std::move(onLine), std::move(onStarted), cancellable);
}

}  // namespace lumora::tools
