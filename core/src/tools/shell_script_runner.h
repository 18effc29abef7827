#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/process_runner.h"
#include "runtime/task.h"

namespace lumora::tools {

// Put in front of every script so it finds Homebrew wherever one of its four usual
// installations lives.
inline constexpr std::string_view kBrewShellenvChainLine =
    R"sh(eval "$(/opt/homebrew/bin/brew shellenv 2>/dev/null || /usr/local/bin/brew shellenv 2>/dev/null || )sh"
    R"sh(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || $HOME/.linuxbrew/bin/brew shellenv 2>/dev/null)")sh";

// A running script, handed out as soon as it starts so that its owner can stop it.
class ScriptProcess {
 public:
  ScriptProcess(runtime::StartedProcess started, runtime::Cancellable stopper)
      : started_(started), stopper_(std::move(stopper)) {}

  pid_t pid() const { return started_.pid; }
  pid_t processGroup() const { return started_.processGroup; }

  // Stops the script and everything it started: SIGTERM to its process group, SIGKILL five
  // seconds later. The run then ends with runtime::CancelledError once the group is gone.
  // Harmless after the run has ended.
  void terminate() const { stopper_.cancel(); }
  bool terminateRequested() const { return stopper_.isCancelled(); }

 private:
  runtime::StartedProcess started_;
  runtime::Cancellable stopper_;
};

// Receives one output line (either stream, as it arrives) or a message of the runner.
using ScriptLineCallback = std::function<void(const std::string& line)>;
using ScriptStartedCallback = std::function<void(std::shared_ptr<ScriptProcess> process)>;

// The exit code of a finished child; a child ended by a signal reads as 128 + the signal,
// as a shell reports it.
int exitCodeOf(const runtime::ProcessResult& result);

// `text` as one single-quoted shell word.
std::string shellQuote(std::string_view text);

// Runs scripts with bash, each in its own process group, output line by line.
class ShellScriptRunner {
 public:
  static constexpr std::chrono::seconds kKillGrace{5};

  explicit ShellScriptRunner(std::shared_ptr<runtime::ProcessRunner> processRunner);

  // /bin/bash -c with the Homebrew line, an empty line and the script. The program's
  // environment and working directory are inherited; stdin is /dev/null. Returns the exit
  // code. Throws runtime::CancelledError when `cancellable` fires or the started handle is
  // terminated, and GioError when bash cannot be started.
  runtime::Task<int> runShellScript(std::string script, ScriptLineCallback onLine, ScriptStartedCallback onStarted,
                                    GCancellable* cancellable = nullptr);

  // The same with variables set (a value) or removed (nullopt) for the script alone: the way
  // to hand a script a secret, which would be readable by everyone in its argv.
  runtime::Task<int> runShellScriptWithEnvironment(std::string script,
                                                   std::map<std::string, std::optional<std::string>> environment,
                                                   ScriptLineCallback onLine, ScriptStartedCallback onStarted,
                                                   GCancellable* cancellable = nullptr);

  // The same conventions for a command of our own (no shell, no Homebrew line).
  runtime::Task<int> runCommand(std::vector<std::string> argv, ScriptLineCallback onLine,
                                ScriptStartedCallback onStarted, GCancellable* cancellable = nullptr);

  // The text runShellScript hands to bash.
  static std::string withBrewEnvironment(std::string_view script);

  runtime::ProcessRunner& processRunner() const { return *processRunner_; }

 private:
  runtime::Task<int> run(runtime::ProcessCommand command, ScriptLineCallback onLine, ScriptStartedCallback onStarted,
                         GCancellable* cancellable);

  std::shared_ptr<runtime::ProcessRunner> processRunner_;
};

}  // namespace lumora::tools
