/*
 * Starts bash scripts and plain commands through a shared process runner and reduces the outcome
 * to one exit code. The public run methods differ just in the command they build; all of them end
 * in the private run, which wires up the callbacks and cancellation. Output reaches the caller
 * line by line and is not collected.
 */
#include "tools/shell_script_runner.h"

#include <utility>

#include "runtime/glib_ptr.h"

namespace lumora::tools {

// A real exit code takes precedence. Signal 9 without one gives 128 + 9 = 137, and a result with
// neither reads as the general failure 1.
int exitCodeOf(const runtime::ProcessResult& result) {
  if (result.exitCode) return *result.exitCode;
  if (result.terminatingSignal) return 128 + *result.terminatingSignal;
  return 1;
}

// A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', which the shell still
// counts as one argument.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

ShellScriptRunner::ShellScriptRunner(std::shared_ptr<runtime::ProcessRunner> processRunner)
    : processRunner_(std::move(processRunner)) {}

// The line breaks end the Homebrew line, so the script's first line starts as a command of its
// own.
std::string ShellScriptRunner::withBrewEnvironment(std::string_view script) {
  std::string text(kBrewShellenvChainLine);
  text += "\n\n";
  text += script;
  return text;
}

runtime::Task<int> ShellScriptRunner::runShellScript(std::string script, ScriptLineCallback onLine,
                                                     ScriptStartedCallback onStarted, GCancellable* cancellable) {
  runtime::ProcessCommand command;
  command.argv = {"/bin/bash", "-c", withBrewEnvironment(script)};
  co_return co_await run(std::move(command), std::move(onLine), std::move(onStarted), cancellable);
}

runtime::Task<int> ShellScriptRunner::runShellScriptWithEnvironment(
    std::string script, std::map<std::string, std::optional<std::string>> environment, ScriptLineCallback onLine,
    ScriptStartedCallback onStarted, GCancellable* cancellable) {
  runtime::ProcessCommand command;
  command.argv = {"/bin/bash", "-c", withBrewEnvironment(script)};
  command.environment = std::move(environment);
  co_return co_await run(std::move(command), std::move(onLine), std::move(onStarted), cancellable);
}

runtime::Task<int> ShellScriptRunner::runCommand(std::vector<std::string> argv, ScriptLineCallback onLine,
                                                 ScriptStartedCallback onStarted, GCancellable* cancellable) {
  runtime::ProcessCommand command;
  command.argv = std::move(argv);
  co_return co_await run(std::move(command), std::move(onLine), std::move(onStarted), cancellable);
}

runtime::Task<int> ShellScriptRunner::run(runtime::ProcessCommand command, ScriptLineCallback onLine,
                                          ScriptStartedCallback onStarted, GCancellable* cancellable) {
  // Our own cancellable, linked to the caller's, so the handle can stop this run alone.
  runtime::LinkedCancellable stopper(cancellable);
  // Takes a further reference for the handle, which its owner may keep after this coroutine and
  // its stopper are gone.
  runtime::Cancellable handleStopper(G_CANCELLABLE(g_object_ref(stopper.get())));

  runtime::ProcessRequest request;
  request.command = std::move(command);
  request.collectOutput = false;
  request.killGrace = kKillGrace;
  request.onLine = [onLine = std::move(onLine)](runtime::OutputStream, const std::string& line) {
    // Both callbacks may be empty; calling an empty std::function would throw
    // std::bad_function_call.
    if (onLine) onLine(line);
  };
  request.onStarted = [onStarted = std::move(onStarted), handleStopper](const runtime::StartedProcess& started) {
    if (onStarted) onStarted(std::make_shared<ScriptProcess>(started, handleStopper));
  };
  // The stopper lives in the coroutine frame, so the link to the caller's cancellable lasts as
  // long as the run.
  auto result = co_await processRunner_->run(std::move(request), stopper.get());
  co_return exitCodeOf(result);
}

}  // namespace lumora::tools
