/*
 * Runs real bash scripts through ShellScriptRunner and checks the command line it builds, the
 * lines it delivers, the exit codes and how a run is stopped. The fixture puts a recording
 * ProcessRunner underneath, which notes the request and then executes it, so one run shows both
 * the request and its effect. A run can be ended through the handle from the started callback or
 * through the caller's cancellable, and both surface as CancelledError. The last test passes
 * hostile text through shellQuote and bash and expects it back unchanged.
 */
#include "tools/shell_script_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using namespace lumora::tools;
using lumora::test::TempHome;
using lumora::test::writeFile;

namespace {

// Dead for our purposes: gone, or a zombie waiting for init.
bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and only checks the target. ESRCH means there is no such process,
  // while another error such as EPERM means that it exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  auto stat = text.str();
  // The stat line reads like "42 (a) b) Z 1": the name may itself contain a bracket, so the last
  // one marks its end. The state letter is two characters further on, after a blank.
  auto nameEnd = stat.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < stat.size() &&
         (stat[nameEnd + 2] == 'Z' || stat[nameEnd + 2] == 'X');
}

// Keeps the request it was given, then runs it for real.
class RecordingRunner : public ProcessRunner {
 public:
  Task<ProcessResult> run(ProcessRequest request, GCancellable* cancellable) override {
    // Both values are copied before the request is moved into runProcess, after which it can no
    // longer be read. A second run overwrites them.
    argv = request.command.argv;
    stdinText = request.stdinText;
    return runProcess(std::move(request), cancellable);
  }
  std::vector<std::string> argv;
  std::optional<std::string> stdinText;
};

class ShellScriptRunnerTest : public testing::Test {
 protected:
  int run(const std::string& script, ScriptStartedCallback onStarted = {}) {
    return runUntilComplete(runner_.runShellScript(
        script, [this](const std::string& line) { lines_.push_back(line); }, std::move(onStarted)));
  }

  TempHome home_;
  std::shared_ptr<RecordingRunner> process_ = std::make_shared<RecordingRunner>();
  // Members are built in the order of declaration, so process_ has to stand above the runner that
  // takes it.
  ShellScriptRunner runner_{process_};
  std::vector<std::string> lines_;
};

TEST_F(ShellScriptRunnerTest, BashGetsTheHomebrewLineAnEmptyLineAndTheScript) {
  EXPECT_EQ(run("echo hi"), 0);
  ASSERT_EQ(process_->argv.size(), 3u);
  EXPECT_EQ(process_->argv[0], "/bin/bash");
  EXPECT_EQ(process_->argv[1], "-c");
  // The exact join matters: the Homebrew line, an empty line, then the script as it was given.
  EXPECT_EQ(process_->argv[2], std::string(kBrewShellenvChainLine) + "\n\necho hi");
  EXPECT_FALSE(process_->stdinText.has_value()) << "stdin stays /dev/null";
  EXPECT_EQ(lines_, std::vector<std::string>{"hi"});
}

TEST_F(ShellScriptRunnerTest, ScriptsSeeAHomebrewInTheUsersHome) {
  // The single quotes keep $HOME as text in brew's output, so it is expanded only when the
  // script's own shell evaluates that output.
  writeFile(home_.path() + "/.linuxbrew/bin/brew",
            "#!/bin/bash\n[ \"$1\" = shellenv ] && echo 'export FAKE_BREW_PREFIX=\"$HOME/.linuxbrew\"'\n");
  ::chmod((home_.path() + "/.linuxbrew/bin/brew").c_str(), 0755);
  EXPECT_EQ(run("echo \"prefix=$FAKE_BREW_PREFIX\""), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{"prefix=" + home_.path() + "/.linuxbrew"});
}

TEST_F(ShellScriptRunnerTest, LinesOfBothStreamsArriveInOrderWithProgressRedraws) {
  // A carriage return ends a line just as a line feed does, so redraws of a progress display
  // arrive one by one. The pair after 100% counts as one end and yields no empty line. Text
  // without a final line break is delivered when the stream closes. The sleeps fix the order of
  // the two streams.
  EXPECT_EQ(run("echo out1; sleep 0.2; echo err1 >&2; sleep 0.2\n"
                "printf '10%%\\r55%%\\r100%%\\r\\n'; sleep 0.2; printf 'tail without newline' >&2"),
            0);
  EXPECT_EQ(lines_, (std::vector<std::string>{"out1", "err1", "10%", "55%", "100%", "tail without newline"}));
}

TEST_F(ShellScriptRunnerTest, ExitCodesPassThrough) {
  struct Case {
    const char* script;
    int expected;
  };
  // $$ is the shell itself, so the last two rows end by a signal. They are reported as 128 plus
  // its number, 143 for SIGTERM and 137 for SIGKILL.
  const Case cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 127", 127},
      {"exit 255", 255},
      {"no-such-command-anywhere", 127},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ShellScriptRunnerTest, TheStartedHandleStopsTheWholeGroup) {
  std::shared_ptr<ScriptProcess> handle;
  pid_t child = 0;
  auto task = runner_.runShellScript(
      "sleep 300 &\necho \"child $!\"\nsleep 300",
      [&](const std::string& line) {
        if (line.starts_with("child ")) {
          // "child " has six characters, and the rest is the process id that bash gives in $!.
          child = std::stoi(line.substr(6));
          handle->terminate();
        }
      },
      [&](std::shared_ptr<ScriptProcess> started) { handle = std::move(started); });
  EXPECT_THROW(runUntilComplete(std::move(task)), CancelledError);
  ASSERT_TRUE(handle);
  ASSERT_NE(child, 0);
  // The shell leads its own process group, and that is why one signal to the group also reaches
  // the background sleep.
  EXPECT_EQ(handle->pid(), handle->processGroup());
  EXPECT_TRUE(handle->terminateRequested());
  EXPECT_TRUE(processGone(handle->pid()));
  EXPECT_TRUE(processGone(child)) << "the background child went with its group";
  handle->terminate();  // after the end: nothing happens
}

TEST_F(ShellScriptRunnerTest, TheCallersCancellableStopsTheRun) {
  Cancellable cancellable;
  pid_t pid = 0;
  auto task = runner_.runShellScript(
      "echo started; sleep 300", [&](const std::string&) { cancellable.cancel(); },
      [&](std::shared_ptr<ScriptProcess> started) { pid = started->pid(); }, cancellable.get());
  EXPECT_THROW(runUntilComplete(std::move(task)), CancelledError);
  EXPECT_TRUE(processGone(pid));

  // Already cancelled: nothing starts.
  bool started = false;
  // The cancellable is still cancelled from the run above and is used again as it is.
  EXPECT_THROW(runUntilComplete(runner_.runShellScript(
                   "echo never", {}, [&](std::shared_ptr<ScriptProcess>) { started = true; }, cancellable.get())),
               CancelledError);
  EXPECT_FALSE(started);
}

TEST(ShellQuote, OneWordWhateverTheText) {
  // An empty text still needs a pair of quotes, otherwise the argument would vanish from the
  // command line.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("/home/a b"), "'/home/a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  std::string nasty = "a'b\"c$(d)`e`\\f\n";
  ProcessRunner runner;
  ProcessRequest request;
  // printf with %s neither interprets the text nor adds a line break, so the output must match
  // byte for byte, including the final line break of the input.
  request.command.argv = {"/bin/bash", "-c", "printf %s " + shellQuote(nasty)};
  auto result = runUntilComplete(runner.run(std::move(request), nullptr));
  EXPECT_EQ(result.stdoutText, nasty);
}

}  // namespace
