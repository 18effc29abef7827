#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace lumora::runtime {

// Which of the child's output streams a line came from.
enum class OutputStream { standardOutput, standardError };

// What to start. No shell is involved: argv[0] is looked up in the child's PATH when it has
// no slash, and every argument reaches the program unchanged. A caller that needs a shell passes
// {"/bin/bash", "-c", script} itself.
struct ProcessCommand {
  std::vector<std::string> argv;
  // Empty: our own working directory.
  std::string workingDirectory;
  // Applied on top of our environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> environment;
};

// Known once the child runs. The child leads its own process group, so processGroup == pid
// and everything it starts stays in that group unless it moves itself out. To stop the
// whole group, cancel the GCancellable the run was given.
struct StartedProcess {
  pid_t pid = 0;
  pid_t processGroup = 0;
};

using LineCallback = std::function<void(OutputStream stream, const std::string& line)>;
using StartedCallback = std::function<void(const StartedProcess& process)>;

struct ProcessRequest {
  ProcessCommand command;
  // Written to the child's stdin, which then ends. Without it stdin is /dev/null.
  std::optional<std::string> stdinText;
  // Keep everything the child writes in ProcessResult::stdoutText and stderrText.
  bool collectOutput = true;
  // Every line of either stream, in the order the lines arrive: terminators (LF, CR, CRLF)
  // removed, malformed UTF-8 replaced by U+FFFD, trailing text without a terminator
  // delivered as a last line.
  LineCallback onLine;
  // Right after the launch, before any output; the place to learn the pid.
  StartedCallback onStarted;
  // When it passes, the group is stopped and the result reports timedOut.
  std::optional<std::chrono::milliseconds> timeLimit;
  // Between SIGTERM and SIGKILL when the group is stopped (time limit or cancellation).
  std::chrono::milliseconds killGrace = std::chrono::seconds(5);
  // Output is read until end of file, but only this long after the child exits: a
  // background grandchild may keep the pipes open indefinitely.
  std::chrono::milliseconds drainLimit = std::chrono::seconds(1);
};

struct ProcessResult {
  // Exactly one of these is set: the exit code, or the signal that ended the child.
  std::optional<int> exitCode;
  std::optional<int> terminatingSignal;
  bool timedOut = false;
  // decodeProcessOutput of everything the child wrote; empty unless collectOutput.
  std::string stdoutText;
  std::string stderrText;

  bool succeeded() const { return !timedOut && exitCode == 0; }
};

// Runs one child process to its end on the default main context.
//
// The task completes once the child has exited and been reaped and its output has been read
// to end of file (or for drainLimit after the exit). When the child is stopped, the task
// also waits until nothing in its process group runs any more: after SIGKILL that takes a
// moment, and members we may not signal are given up on a second later.
//
// Stopping sends SIGTERM to the whole group, then SIGKILL after killGrace. It happens when:
// - timeLimit passes: not an error. The result comes back with timedOut set, together with
//   the output so far and the signal that ended the child; callers decide what that means.
// - the cancellable fires: once the child is reaped, the task throws CancelledError.
// - onLine or onStarted throws: that exception is rethrown once the child is reaped.
// A command that cannot be started throws GioError; one already cancelled throws
// CancelledError without starting anything.
//
// Callbacks run on the main loop, inside our read callbacks: they may cancel the run, and
// must not block or run a loop of their own. The task takes its own reference to the
// cancellable when it starts; until then the caller keeps it alive.
Task<ProcessResult> runProcess(ProcessRequest request, GCancellable* cancellable = nullptr);

// Starts a child that is not ours to wait for: it gets a new session, stdin, stdout and
// stderr on /dev/null, and is handed to init at once (never a zombie of ours), so it
// outlives this process. Returns its pid; throws GioError when it cannot be started.
pid_t startDetached(ProcessCommand command);

// How a watched detached start went (see launchDetached).
struct DetachedLaunch {
  pid_t pid = 0;
  // Set only when the program ended within the settle time: its exit code, or the signal
  // that ended it.
  std::optional<int> exitCode;
  std::optional<int> terminatingSignal;

  bool stillRunning() const { return !exitCode && !terminatingSignal; }
  // Still running, or done with status 0: launchers often hand the work to a running
  // instance and exit at once.
  bool succeeded() const { return stillRunning() || exitCode == 0; }
};

// startDetached for callers that must know whether the program came up. The child gets a
// new session and /dev/null as stdin, stdout and stderr, but stays our child so that its
// exit status can be seen: the task completes when it exits or `settleTime` has passed,
// whichever comes first. A child still running then is reaped by a child watch whenever it
// ends, or handed to init when we end first; it is never left a zombie and outlives us.
// Throws GioError when it cannot be started (no such program, no such folder).
Task<DetachedLaunch> launchDetached(ProcessCommand command, std::chrono::milliseconds settleTime);

// A detached child that stays ours for as long as it runs, so its end is seen.
struct DetachedChild {
  pid_t pid = 0;
  // Set once the child has ended and been reaped; then exactly one of the two is set.
  bool exited = false;
  std::optional<int> exitCode;
  std::optional<int> terminatingSignal;
  // Runs once, on the loop, right after the child has been reaped.
  std::function<void(const DetachedChild& child)> onExit;
};

// Starts a server-like program that outlives us (own session, so its process group is its
// pid; stdin on /dev/null) but is watched while we run: `exited` and `onExit` tell when it
// ends. Its stdout and stderr go to `outputFile` (created or emptied, private) or, when that
// is empty, to /dev/null. Throws GioError when it cannot be started.
std::shared_ptr<DetachedChild> startWatchedDetached(ProcessCommand command, std::string outputFile = {});

// The settle time of programs started for the user (editors, terminals): one that fails to
// come up (a missing library, a refused folder) has ended within it.
inline constexpr std::chrono::seconds kDesktopLaunchSettleTime{2};

// The seam services take in their constructor, so tests can put a fake in its place.
class ProcessRunner {
 public:
  ProcessRunner() = default;
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;
  virtual ~ProcessRunner() = default;

  virtual Task<ProcessResult> run(ProcessRequest request, GCancellable* cancellable) {
    return runProcess(std::move(request), cancellable);
  }
  virtual pid_t startDetached(ProcessCommand command) { return runtime::startDetached(std::move(command)); }
  virtual Task<DetachedLaunch> launchDetached(ProcessCommand command, std::chrono::milliseconds settleTime) {
    return runtime::launchDetached(std::move(command), settleTime);
  }
  virtual std::shared_ptr<DetachedChild> startWatchedDetached(ProcessCommand command, std::string outputFile) {
    return runtime::startWatchedDetached(std::move(command), std::move(outputFile));
  }
};

}  // namespace lumora::runtime
