/*
 * Runs real child processes through the process runner and checks exit status, captured output,
 * stdin, launch failures, cancellation, time limits, detached launches and cleanup at program
 * exit. A typical test builds a request with bash(), hangs callbacks on it, drives the run on the
 * event loop with runUntilComplete, then compares the result with what the script must have
 * produced. Scripts that start a background sleep print its pid first, so that the test can ask
 * the kernel whether that grandchild survived. Timing checks use a steady clock, with upper bounds
 * far below the sleep lengths, so a child that was waited for instead of stopped shows up as a
 * failure.
 */
#include "runtime/process_runner.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Short, so that the case that has to wait for KILL stays quick. The timing checks add it to their
// bounds, so changing it moves them too.
constexpr auto kGrace = 300ms;

// Runs the script in a non-login bash with the short grace period; the other request fields keep
// their defaults until a test sets them. The script's $$ is therefore the pid of the direct child.
ProcessRequest bash(std::string script) {
  ProcessRequest request;
  request.command.argv = {"/bin/bash", "-c", std::move(script)};
  request.killGrace = kGrace;
  return request;
}

// One onLine call, kept so that the interleaving of the two streams can be compared as a single
// sequence. The defaulted equality is what lets EXPECT_EQ compare whole vectors.
struct Line {
  OutputStream stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Lets gtest print a failed comparison readably; PrintToString quotes the text and escapes control
// characters such as a stray carriage return.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << (line.stream == OutputStream::standardOutput ? "out:" : "err:") << testing::PrintToString(line.text);
}

constexpr auto kOut = OutputStream::standardOutput;
constexpr auto kErr = OutputStream::standardError;

// A file that cannot be opened yields an empty string, not an error. processGone relies on this
// when the process vanishes before its stat file is read.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Dead for our purposes: no such process, or a zombie. An orphaned grandchild is reaped by
// init, which can take a moment, and some container inits never reap at all.
bool processGone(pid_t pid) {
  // Signal 0 only probes for existence. A failure other than ESRCH, such as EPERM, means the
  // process is still there, so it does not count as gone.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or parentheses, so the search runs from the
  // end. In "123 (sleep) Z 1" the state letter sits two characters after the last parenthesis. An
  // empty text finds none and reports not gone, which a polling caller corrects on its next try.
  auto nameEnd = stat.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < stat.size() &&
         (stat[nameEnd + 2] == 'Z' || stat[nameEnd + 2] == 'X');
}

// Resolves symbolic links, to match what pwd -P prints and to follow the links under /proc. If
// resolving fails the path comes back unchanged, so the comparison fails with a readable value.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Takes the pid a script printed as its first stdout line.
LineCallback capturePid(pid_t& pid, std::function<void()> then = {}) {
  return [&pid, then = std::move(then)](OutputStream stream, const std::string& line) {
    // Zero means "not captured yet", so later lines are ignored. The pid is held by reference and
    // must outlive the run; it is set before the follow-up runs, so the follow-up can already use
    // it.
    if (stream != kOut || pid != 0) return;
    pid = static_cast<pid_t>(std::stoi(line));
    if (then) then();
  };
}

}  // namespace

TEST(ProcessRunner, ReportsExitCodeOrTerminatingSignal) {
  // Exactly one of the two optionals is set per case: a process either exits with a code or is
  // ended by a signal.
  struct Case {
    const char* script;
    std::optional<int> exitCode;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = runUntilComplete(runProcess(bash(c.script)));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.terminatingSignal, c.signal);
    EXPECT_FALSE(result.timedOut);
    // An empty optional never equals 0, so the signalled cases expect failure here, just like exit
    // code 3.
    EXPECT_EQ(result.succeeded(), c.exitCode == 0);
  }
}

TEST(ProcessRunner, LaunchFailuresThrowBeforeAnythingRuns) {
  bool started = false;
  ProcessRequest missing;
  missing.command.argv = {"lumora-no-such-program"};
  // Only this request carries the callback, so the final check on the flag speaks for the missing
  // program alone.
  missing.onStarted = [&](const StartedProcess&) { started = true; };
  EXPECT_THROW(runUntilComplete(runProcess(missing)), GioError);

  ProcessRequest badFolder = bash("true");
  badFolder.command.workingDirectory = "/nonexistent/lumora";
  EXPECT_THROW(runUntilComplete(runProcess(badFolder)), GioError);

  // An empty argument list is a mistake of the caller, hence a different exception type from the
  // launch errors above.
  EXPECT_THROW(runUntilComplete(runProcess(ProcessRequest{})), std::invalid_argument);
  EXPECT_FALSE(started);
}

TEST(ProcessRunner, LinesOfBothStreamsArriveInOrderAndOutputIsCollected) {
  // The sleeps make the order of arrival certain (the unterminated stdout text only comes
  // at end of file); the euro sign is written in two parts.
  auto request = bash(
      "echo out1; sleep 0.1; echo err1 >&2; sleep 0.1; printf 'out2\\r\\nout3\\rno-newline'; sleep 0.1;"
      "printf '\\xe2\\x82' >&2; sleep 0.1; printf '\\xac\\n' >&2; sleep 0.1");
  std::vector<Line> lines;
  request.onLine = [&](OutputStream stream, const std::string& text) { lines.push_back({stream, text}); };
  auto result = runUntilComplete(runProcess(request));

  // A CR LF pair ends one line and a lone CR ends one too, so "out2\r\nout3\rno-newline" gives
  // three lines. The last has no terminator and waits for end of file, which puts it after the
  // euro sign. The collected text below keeps the original line endings.
  const std::vector<Line> expected = {
      {kOut, "out1"}, {kErr, "err1"}, {kOut, "out2"}, {kOut, "out3"}, {kErr, "\xE2\x82\xAC"}, {kOut, "no-newline"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(result.stdoutText, "out1\nout2\r\nout3\rno-newline");
  EXPECT_EQ(result.stderrText, "err1\n\xE2\x82\xAC\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ProcessRunner, LinesAreLenientWhileCollectedOutputFallsBackToLatin1) {
  auto request = bash("printf 'caf\\xe9\\n'");
  std::vector<std::string> lines;
  request.onLine = [&](OutputStream, const std::string& text) { lines.push_back(text); };
  auto result = runUntilComplete(runProcess(request));
  // The byte E9 is not valid UTF-8 here. The line callback gets the replacement character U+FFFD
  // in its place, while the collected text is read as Latin-1, where E9 is é, encoded as C3 A9.
  EXPECT_EQ(lines, std::vector<std::string>{"caf\xEF\xBF\xBD"});
  EXPECT_EQ(result.stdoutText, "caf\xC3\xA9\n");
}

TEST(ProcessRunner, ManyLinesAcrossManyReads) {
  for (bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "collected" : "not collected");
    auto request = bash("seq 1 200000; seq 1 50000 >&2");
    request.collectOutput = collect;
    std::size_t outLines = 0;
    std::size_t errLines = 0;
    std::string last;
    // Lines are delivered whether or not the output is collected, so the counts below hold in both
    // rounds.
    request.onLine = [&](OutputStream stream, const std::string& text) {
      ++(stream == kOut ? outLines : errLines);
      if (stream == kOut) last = text;
    };
    auto result = runUntilComplete(runProcess(request));
    EXPECT_EQ(outLines, 200000u);
    EXPECT_EQ(errLines, 50000u);
    EXPECT_EQ(last, "200000");
    // The size is the digits plus one newline per number: 18 + 270 + 3600 + 45000 + 540000 for the
    // numbers of one to five digits, and 100001 * 7 = 700007 for 100000 to 200000, together
    // 1288895.
    EXPECT_EQ(result.stdoutText.size(), collect ? 1288895u : 0u);
  }
}

TEST(ProcessRunner, FeedsStdinAndOtherwiseGivesDevNull) {
  struct Case {
    const char* script;
    std::optional<std::string> input;
    std::string output;
  };
  // Larger than the usual 64 KiB pipe buffer, so it cannot be handed over in one write and the
  // runner has to keep feeding while the child runs.
  const std::string big(300000, 'x');
  const std::vector<Case> cases = {
      {"cat", "hello\nworld", "hello\nworld"},
      {"wc -c", big, "300000\n"},
      // The child never reads what it was given; that must neither stall nor break us.
      {"exit 0", big, ""},
      {"readlink /proc/self/fd/0", std::nullopt, "/dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto request = bash(c.script);
    request.stdinText = c.input;
    auto result = runUntilComplete(runProcess(request));
    EXPECT_EQ(result.stdoutText, c.output);
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(ProcessRunner, StartsInTheFolderAndEnvironmentAskedAsItsOwnGroupLeader) {
  lumora::test::TempDir folder;
  setenv("LUMORA_RUNNER_REMOVED", "inherited", 1);
  setenv("LUMORA_RUNNER_KEPT", "inherited", 1);
  // The form ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty,
  // so it proves real removal. Field 5 of the stat file is the process group, which must equal the
  // $$ printed just before.
  auto request = bash(
      "pwd -P; echo \"$LUMORA_RUNNER_SET\"; echo \"${LUMORA_RUNNER_REMOVED-unset}\"; echo \"$LUMORA_RUNNER_KEPT\";"
      "echo $$; cut -d' ' -f5 /proc/$$/stat");
  request.command.workingDirectory = folder.path();
  // A value sets the variable and nullopt removes it; a name not listed, like the KEPT one, is
  // inherited from this process.
  request.command.environment = {{"LUMORA_RUNNER_SET", "set"}, {"LUMORA_RUNNER_REMOVED", std::nullopt}};
  std::optional<StartedProcess> started;
  request.onStarted = [&](const StartedProcess& process) { started = process; };
  auto result = runUntilComplete(runProcess(request));
  unsetenv("LUMORA_RUNNER_REMOVED");
  unsetenv("LUMORA_RUNNER_KEPT");

  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->processGroup, started->pid);
  auto pid = std::to_string(started->pid);
  EXPECT_EQ(result.stdoutText, realPath(folder.path()) + "\nset\nunset\ninherited\n" + pid + "\n" + pid + "\n");
}

TEST(ProcessRunner, CancelStopsTheWholeGroupAndReapsTheChild) {
  Cancellable cancellable;
  pid_t grandchild = 0;
  // The wait keeps bash alive beside its background sleep, so cancelling has two processes to
  // stop. Killing only the direct child would leave the sleep running for 300 seconds.
  auto request = bash("sleep 300 & echo $!; wait");
  // Cancels from inside the line callback, so the run is cancelled while it is still delivering
  // output.
  request.onLine = capturePid(grandchild, [&] { cancellable.cancel(); });
  pid_t child = 0;
  request.onStarted = [&](const StartedProcess& process) { child = process.pid; };

  auto began = Clock::now();
  EXPECT_THROW(runUntilComplete(runProcess(request, cancellable.get())), CancelledError);
  EXPECT_LT(Clock::now() - began, kGrace + 2s);
  ASSERT_NE(grandchild, 0);
  EXPECT_TRUE(processGone(grandchild));
  // Our own child must be reaped, not left as a zombie.
  EXPECT_EQ(kill(child, 0), -1);
}

TEST(ProcessRunner, CancelInTheMiddleResumesTheCallerExactlyOnce) {
  Cancellable cancellable;
  auto request = bash("echo started; sleep 30");
  // Posting the cancel makes it arrive from the loop after the callback has returned, unlike the
  // test above, which cancels within it.
  request.onLine = [&](OutputStream, const std::string&) { postToLoop([&] { cancellable.cancel(); }); };
  pid_t child = 0;
  request.onStarted = [&](const StartedProcess& process) { child = process.pid; };
  int resumed = 0;
  bool sawCancel = false;
  // State is passed as parameters, which are copied into the coroutine frame, since captures would
  // live in the lambda object instead. The count sits after the try block, so it rises on each
  // resumption that gets through, whether the run returned or was cancelled.
  auto caller = [](ProcessRequest r, GCancellable* c, int* count, bool* cancelled) -> Task<void> {
    try {
      co_await runProcess(std::move(r), c);
    } catch (const CancelledError&) {
      *cancelled = true;
    }
    ++*count;
  };

  auto began = Clock::now();
  runUntilComplete(caller(request, cancellable.get(), &resumed, &sawCancel));
  EXPECT_LT(Clock::now() - began, kGrace + 2s);
  // Give any stray callback or timer the chance to fire: none may reach the finished run.
  runUntilComplete(sleepFor(kGrace + 100ms));
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(kill(child, 0), -1);

  bool started = false;
  request.onStarted = [&](const StartedProcess&) { started = true; };
  // The caller above took a copy, so the request is still usable, and the cancellable stays
  // cancelled from the first run.
  EXPECT_THROW(runUntilComplete(runProcess(request, cancellable.get())), CancelledError);
  EXPECT_FALSE(started) << "an already cancelled run must not start the process";
}

TEST(ProcessRunner, TimeLimitStopsTheGroupWithKillWhenTermIsIgnored) {
  struct Case {
    const char* script;
    int signal;
  };
  const std::vector<Case> cases = {
      {"sleep 30 & echo $!; wait", SIGTERM},
      // The ignored TERM is inherited by the grandchild as well; only KILL ends either.
      {"trap '' TERM; sleep 30 & echo $!; wait", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto request = bash(c.script);
    request.timeLimit = 150ms;
    pid_t grandchild = 0;
    request.onLine = capturePid(grandchild);
    auto began = Clock::now();
    auto result = runUntilComplete(runProcess(request));
    auto took = Clock::now() - began;

    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.terminatingSignal, c.signal);
    EXPECT_EQ(result.stdoutText, std::to_string(grandchild) + "\n");
    EXPECT_TRUE(processGone(grandchild));
    // TERM is due at 150 ms and KILL after the 300 ms grace, so the case that ignores TERM cannot
    // end before 450 ms. The upper bound of 2450 ms stays well under the 30 second sleep.
    EXPECT_GE(took, 150ms);
    if (c.signal == SIGKILL) {
      EXPECT_GE(took, 150ms + kGrace);
    }
    EXPECT_LT(took, 150ms + kGrace + 2s);
  }
}

TEST(ProcessRunner, StopsReadingSoonAfterExitWhenAGrandchildHoldsThePipes) {
  // Bash exits at once, but the background sleep inherits both output pipes, so end of file would
  // not come for 30 seconds. The drain limit is what ends the reading.
  auto request = bash("sleep 30 & echo $!; echo main");
  request.drainLimit = 200ms;
  pid_t grandchild = 0;
  std::vector<std::string> lines;
  request.onLine = [&](OutputStream, const std::string& text) {
    lines.push_back(text);
    if (grandchild == 0) grandchild = static_cast<pid_t>(std::stoi(text));
  };
  auto began = Clock::now();
  auto result = runUntilComplete(runProcess(request));
  auto took = Clock::now() - began;
  // The main process ended by itself, so the test stops the leftover sleep. This comes before the
  // assertions because ASSERT_EQ may leave the function early.
  if (grandchild != 0) kill(grandchild, SIGKILL);

  EXPECT_EQ(result.exitCode, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "main");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
}

TEST(ProcessRunner, CallbackExceptionStopsTheChildAndIsRethrown) {
  auto request = bash("echo hello; sleep 30");
  request.onLine = [](OutputStream, const std::string&) { throw std::runtime_error("consumer failed"); };
  auto began = Clock::now();
  try {
    runUntilComplete(runProcess(request));
    // Reached only if the run returns normally; without it, a swallowed exception would pass
    // unnoticed.
    ADD_FAILURE() << "expected the callback's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "consumer failed");
  }
  EXPECT_LT(Clock::now() - began, kGrace + 2s);
}

TEST(ProcessRunner, DetachedChildLeadsItsOwnSessionAndIsNotOurs) {
  pid_t pid = startDetached({.argv = {"sleep", "30"}});
  ASSERT_GT(pid, 0);
  // ECHILD shows that the process is not a child of this one, so there is no zombie for the test
  // program to collect.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(getsid(pid), pid);
  for (int fd : {0, 1, 2}) {
    auto link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(realPath(link), "/dev/null") << "fd " << fd;
  }
  kill(pid, SIGKILL);

  lumora::test::TempDir folder;
  // Writing to out.tmp and renaming it means that "out" appears only once it is complete, so the
  // polling below cannot read half a file.
  startDetached({.argv = {"/bin/bash", "-c", "pwd -P > out.tmp; echo \"$LUMORA_DETACHED\" >> out.tmp; mv out.tmp out"},
                 .workingDirectory = folder.path(),
                 .environment = {{"LUMORA_DETACHED", "yes"}}});
  auto deadline = Clock::now() + 5s;
  while (access(folder.file("out").c_str(), F_OK) != 0 && Clock::now() < deadline) runUntilComplete(sleepFor(10ms));
  EXPECT_EQ(readText(folder.file("out")), realPath(folder.path()) + "\nyes\n");

  EXPECT_THROW(startDetached({.argv = {"lumora-no-such-program"}}), GioError);
}

TEST(ProcessRunner, LaunchDetachedReportsAnEndWithinTheSettleTime) {
  struct Case {
    const char* script;
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool succeeded;
  };
  for (const Case& c : {Case{"exit 3", 3, std::nullopt, false}, Case{"exit 0", 0, std::nullopt, true},
                        Case{"kill -TERM $$", std::nullopt, SIGTERM, false}}) {
    // The settle time is 10 s but the bound is 5 s, so passing proves that the launch returns when
    // the child ends and does not sit out the whole wait.
    const auto began = Clock::now();
    auto launch = runUntilComplete(launchDetached({.argv = {"/bin/sh", "-c", c.script}}, 10s));
    EXPECT_LT(Clock::now() - began, 5s) << c.script << ": the end was seen at once";
    EXPECT_EQ(launch.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(launch.terminatingSignal, c.signal) << c.script;
    EXPECT_EQ(launch.succeeded(), c.succeeded) << c.script;
    EXPECT_EQ(kill(launch.pid, 0), -1) << c.script << ": reaped";
  }
  EXPECT_THROW(runUntilComplete(launchDetached({.argv = {"lumora-no-such-program"}}, 1s)), GioError);
  EXPECT_THROW(runUntilComplete(launchDetached({.argv = {"true"}, .workingDirectory = "/nonexistent/lumora"}, 1s)),
               GioError);
}

TEST(ProcessRunner, LaunchDetachedLeavesARunningChildInItsOwnSessionAndReapsItLater) {
  lumora::test::TempDir folder;
  // The sleep outlasts the 200 ms settle time, so the launch returns with the child still running,
  // which counts as success.
  auto launch = runUntilComplete(launchDetached({.argv = {"sleep", "30"}, .workingDirectory = folder.path()}, 200ms));
  ASSERT_TRUE(launch.stillRunning());
  EXPECT_TRUE(launch.succeeded());
  const std::string proc = "/proc/" + std::to_string(launch.pid);
  EXPECT_EQ(getsid(launch.pid), launch.pid);
  EXPECT_EQ(realPath(proc + "/cwd"), realPath(folder.path()));
  for (int fd : {0, 1, 2}) EXPECT_EQ(realPath(proc + "/fd/" + std::to_string(fd)), "/dev/null") << "fd " << fd;

  // Once it ends, our child watch reaps it: no zombie is left.
  kill(launch.pid, SIGTERM);
  // Waiting with sleepFor keeps the loop turning, which the child watch needs to do its reaping; a
  // plain thread sleep would leave the zombie in place.
  auto deadline = Clock::now() + 5s;
  while (kill(launch.pid, 0) == 0 && Clock::now() < deadline) runUntilComplete(sleepFor(10ms));
  EXPECT_EQ(kill(launch.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

namespace {

// Its presence in the environment switches the helper test on; the value is the path where that
// test writes the grandchild's pid.
constexpr const char* kExitChildPidFile = "LUMORA_TEST_EXIT_CHILD_PID_FILE";

}  // namespace

// Skipped in a normal run; the test below starts it as a process of its own, which leaves
// the program while a run is still in flight.
TEST(ProcessRunnerExitChild, Run) {
  const char* pidFile = g_getenv(kExitChildPidFile);
  if (pidFile == nullptr) GTEST_SKIP() << "runs only as the second process of another test";
  auto request = bash("sleep 300 & echo $!; wait");
  pid_t grandchild = 0;
  std::string path = pidFile;
  request.onLine = capturePid(grandchild, [&] {
    lumora::test::writeFile(path + ".tmp", std::to_string(grandchild));
    std::rename((path + ".tmp").c_str(), path.c_str());
    // Leaves from inside the callback, with the run unfinished. std::exit runs exit handlers and
    // static destructors but does not unwind the stack, so the locals here are not destroyed and
    // the group must be stopped without their help.
    std::exit(0);
  });
  runUntilComplete(runProcess(request, nullptr));
}

TEST(ProcessRunner, LeavingTheProgramStopsTheGroupsOfRunsStillInFlight) {
  lumora::test::TempDir dir;
  const std::string pidFile = dir.file("grandchild");
  std::string variable = std::string(kExitChildPidFile) + "=" + pidFile;
  // The entries are borrowed pointers, so the variable string must stay alive until the spawn.
  // posix_spawn finds the end of the list by the null pointer.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(variable.data());
  envp.push_back(nullptr);
  // This link leads to the running test binary itself, and the filter narrows the second process
  // to the helper test.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ProcessRunnerExitChild.Run";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Had the helper been skipped, there would be no pid file and std::stoi would throw on the empty
  // text, so a skip cannot pass as success.
  const pid_t grandchild = static_cast<pid_t>(std::stoi(readText(pidFile)));
  // Gone once the program has exited: not orphaned to run its 300 seconds out.
  const auto deadline = Clock::now() + 5s;
  while (!processGone(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(grandchild));
  // Only when the check above has failed: keeps the 300 second sleep from outliving the test.
  if (!processGone(grandchild)) kill(grandchild, SIGKILL);
}
