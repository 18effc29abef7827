#include "runtime/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/line_splitter.h"
#include "runtime/loop.h"
#include "runtime/text_decoding.h"
#include "runtime/unique_fd.h"

namespace lumora::runtime {

namespace {

constexpr gsize kReadChunk = gsize{64} * 1024;
// How often a stopped group is checked for members left behind by the child.
constexpr guint kGroupPollMs = 20;
// How long SIGKILL gets to clear the group before the run ends regardless.
constexpr std::chrono::milliseconds kAfterKillLimit{1000};

[[noreturn]] void throwErrno(const std::string& what) {
  int code = errno;
  throw GioError(G_IO_ERROR, g_io_error_from_errno(code), what + ": " + g_strerror(code));
}

// The child's stdin as an in-memory file holding the text. Unlike a pipe, nothing is ever
// written while the child runs: no SIGPIPE for us when it exits without reading, and no
// stall when it never reads. The child still sees the text followed by end of file.
int makeStdinFile(const std::string& text) {
  UniqueFd fd(memfd_create("lumora-stdin", MFD_CLOEXEC));
  if (fd.get() < 0) throwErrno("Cannot hold the input for the child");
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = write(fd.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throwErrno("Cannot hold the input for the child");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (lseek(fd.get(), 0, SEEK_SET) < 0) throwErrno("Cannot hold the input for the child");
  return fd.release();
}

// Where the child finds the pipe that tells us its pid (see setUpChild).
constexpr int kPidReportFd = 3;

// Runs in the child just before exec: only async-signal-safe calls. GSubprocess reaps on
// its own worker and forgets the pid of a child that exits at once, so the child reports
// its pid itself; a grandchild left in its group must stay reachable by that pid.
void setUpChild(gpointer /*data*/) {
  setpgid(0, 0);
  pid_t self = getpid();
  ssize_t written = write(kPidReportFd, &self, sizeof self);
  static_cast<void>(written);
  close(kPidReportFd);
}

void startNewSession(gpointer /*data*/) { setsid(); }

// Whether any process of the group is still running. Dead members count as gone: they
// stay zombies until their parent reaps them, and an orphan's parent is init, which in
// some containers never reaps at all.
bool groupHasLiveMember(pid_t group) {
  if (kill(-group, 0) != 0) return errno != ESRCH;
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  if (proc == nullptr) return true;
  bool alive = false;
  while (const char* name = g_dir_read_name(proc)) {
    if (!g_ascii_isdigit(name[0])) continue;
    gchar* contents = nullptr;
    if (!g_file_get_contents((std::string("/proc/") + name + "/stat").c_str(), &contents, nullptr, nullptr)) continue;
    GCharPtr stat(contents);
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const char* nameEnd = std::strrchr(stat.get(), ')');
    char state = 0;
    int parent = 0;
    int memberGroup = 0;
    if (nameEnd != nullptr && std::sscanf(nameEnd + 1, " %c %d %d", &state, &parent, &memberGroup) == 3 &&
        memberGroup == group && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  g_dir_close(proc);
  return alive;
}

pid_t readReportedPid(int fd) {
  pid_t pid = 0;
  ssize_t got = 0;
  do {
    got = read(fd, &pid, sizeof pid);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof pid) ? pid : 0;
}

std::vector<const char*> argvPointers(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("A command needs at least the program to run");
  std::vector<const char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(arg.c_str());
  pointers.push_back(nullptr);
  return pointers;
}

class ProcessRun;

struct OutputPipe {
  ProcessRun* run = nullptr;
  OutputStream stream = OutputStream::standardOutput;
  GInputStream* input = nullptr;  // owned by the GSubprocess
  LineSplitter splitter;
  std::string collected;
  bool open = false;
};

// One child from launch to reaping. Every GIO callback and timer points at this object;
// it is only destroyed after `finished()`, when all of them have been delivered or removed.
class ProcessRun {
 public:
  ProcessRun(ProcessRequest request, GCancellable* cancellable)
      : request_(std::move(request)), callerCancellable_(addRef(cancellable)) {
    for (auto stream : {OutputStream::standardOutput, OutputStream::standardError}) {
      auto& pipe = pipeFor(stream);
      pipe.run = this;
      pipe.stream = stream;
    }
  }
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  void launch() {
    auto argv = argvPointers(request_.command.argv);
    auto launcher = adoptRef(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE | G_SUBPROCESS_FLAGS_SEARCH_PATH_FROM_ENVP)));
    if (request_.stdinText) {
      g_subprocess_launcher_take_stdin_fd(launcher.get(), makeStdinFile(*request_.stdinText));
    }
    configureLauncher(launcher.get(), request_.command);
    int pidPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0) throwErrno("Cannot start " + request_.command.argv.front());
    UniqueFd pidReport(pidPipe[0]);
    g_subprocess_launcher_take_fd(launcher.get(), pidPipe[1], kPidReportFd);
    g_subprocess_launcher_set_child_setup(launcher.get(), &setUpChild, nullptr, nullptr);
    GError* error = nullptr;
    process_ = adoptRef(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
    // Dropping the launcher closes our copy of the write end, so the read below cannot block.
    launcher.reset();
    if (error != nullptr) {
      AppLogger::info("[process] Could not start " + request_.command.argv.front() + ": " + error->message);
      throwGError(error);
    }
    pid_ = readReportedPid(pidReport.get());
    if (pid_ == 0) {
      const char* identifier = g_subprocess_get_identifier(process_.get());
      if (identifier != nullptr) pid_ = static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10));
    }
  }

  // Starts waiting, reading and the time limit; from here on only callbacks drive the run.
  void start() {
    g_subprocess_wait_async(process_.get(), nullptr, &ProcessRun::onExited, this);
    pipeFor(OutputStream::standardOutput).input = g_subprocess_get_stdout_pipe(process_.get());
    pipeFor(OutputStream::standardError).input = g_subprocess_get_stderr_pipe(process_.get());
    for (auto& pipe : pipes_) {
      pipe.open = true;
      readNext(pipe);
    }
    if (request_.timeLimit) timeLimitTimer_ = addTimer(*request_.timeLimit, &ProcessRun::onTimeLimit);
    cancelHook_ = CancelConnection(callerCancellable_.get(), [this] {
      cancelled_ = true;
      stopGroup();
    });
    if (request_.onStarted) invokeCallback([&] { request_.onStarted(StartedProcess{pid_, pid_}); });
  }

  bool finished() const { return finished_; }
  void setWaiter(std::coroutine_handle<> waiter) { waiter_ = waiter; }

  ProcessResult takeResult() {
    if (callbackError_) std::rethrow_exception(callbackError_);
    if (cancelled_) throw CancelledError();
    result_.timedOut = timedOut_;
    if (request_.collectOutput) {
      result_.stdoutText = decodeProcessOutput(pipeFor(OutputStream::standardOutput).collected);
      result_.stderrText = decodeProcessOutput(pipeFor(OutputStream::standardError).collected);
    }
    return std::move(result_);
  }

 private:
  static void configureLauncher(GSubprocessLauncher* launcher, const ProcessCommand& command) {
    if (!command.workingDirectory.empty()) g_subprocess_launcher_set_cwd(launcher, command.workingDirectory.c_str());
    for (const auto& [name, value] : command.environment) {
      if (value) {
        g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
      } else {
        g_subprocess_launcher_unsetenv(launcher, name.c_str());
      }
    }
  }

  OutputPipe& pipeFor(OutputStream stream) { return pipes_[stream == OutputStream::standardOutput ? 0 : 1]; }

  SourceHandle addTimer(std::chrono::milliseconds delay, GSourceFunc callback) {
    auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
    return SourceHandle(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, callback, this, nullptr));
  }

  // Caller code runs inside our GIO callbacks, where an exception must not escape. The
  // first one stops the child and is rethrown from the task.
  template <typename Fn>
  void invokeCallback(Fn fn) {
    if (callbackError_) return;
    try {
      fn();
    } catch (...) {
      callbackError_ = std::current_exception();
      stopGroup();
    }
  }

  // --- reading ---

  void readNext(OutputPipe& pipe) {
    g_input_stream_read_bytes_async(pipe.input, kReadChunk, G_PRIORITY_DEFAULT, stopReading_.get(), &ProcessRun::onRead,
                                    &pipe);
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto& pipe = *static_cast<OutputPipe*>(data);
    auto& run = *pipe.run;
    GError* error = nullptr;
    GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error));
    GErrorPtr ownedError(error);
    gsize size = 0;
    const void* chunk = bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr;
    if (size > 0) {
      run.deliver(pipe, std::string_view(static_cast<const char*>(chunk), size));
      if (!g_cancellable_is_cancelled(run.stopReading_.get())) {
        run.readNext(pipe);
        return;
      }
    }
    // End of file, a read error, or the drain limit: this stream is done either way.
    run.closePipe(pipe);
    run.maybeFinish();
  }

  void deliver(OutputPipe& pipe, std::string_view chunk) {
    if (request_.collectOutput) pipe.collected.append(chunk);
    if (!request_.onLine) return;
    for (const auto& line : pipe.splitter.feed(chunk)) {
      invokeCallback([&] { request_.onLine(pipe.stream, line); });
    }
  }

  void closePipe(OutputPipe& pipe) {
    pipe.open = false;
    if (!request_.onLine) return;
    if (auto last = pipe.splitter.finish()) invokeCallback([&] { request_.onLine(pipe.stream, *last); });
  }

  bool anyPipeOpen() const { return pipes_[0].open || pipes_[1].open; }

  static gboolean onDrainOver(gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    run.drainTimer_.release();
    // The pending reads now complete as cancelled; their callbacks finish the run.
    g_cancellable_cancel(run.stopReading_.get());
    return G_SOURCE_REMOVE;
  }

  // --- the child ---

  static void onExited(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    GError* error = nullptr;
    // Without a cancellable the wait only ends when the child has been reaped.
    g_subprocess_wait_finish(run.process_.get(), result, &error);
    GErrorPtr ownedError(error);
    run.recordExit();
    run.timeLimitTimer_.reset();
    if (run.anyPipeOpen()) run.drainTimer_ = run.addTimer(run.request_.drainLimit, &ProcessRun::onDrainOver);
    if (run.stopping_) run.watchGroup();
    run.maybeFinish();
  }

  void recordExit() {
    exited_ = true;
    GSubprocess* process = process_.get();
    if (g_subprocess_get_if_exited(process)) {
      result_.exitCode = g_subprocess_get_exit_status(process);
    } else if (g_subprocess_get_if_signaled(process)) {
      result_.terminatingSignal = g_subprocess_get_term_sig(process);
    }
  }

  static gboolean onTimeLimit(gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    run.timeLimitTimer_.release();
    run.timedOut_ = true;
    AppLogger::info("[process] " + run.request_.command.argv.front() + " ran past its time limit; stopping it");
    run.stopGroup();
    return G_SOURCE_REMOVE;
  }

  // --- stopping the group ---

  // May run inside g_cancellable_cancel: it signals and arms timers, and never finishes
  // the run itself, so the coroutine is only resumed from a later callback.
  void stopGroup() {
    if (stopping_) return;
    stopping_ = true;
    timeLimitTimer_.reset();
    if (exited_ && !groupAlive()) {
      settleGroup();
      return;
    }
    signalGroup(SIGTERM);
    graceTimer_ = addTimer(request_.killGrace, &ProcessRun::onGraceOver);
    if (exited_) watchGroup();
  }

  static gboolean onGraceOver(gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    run.graceTimer_.release();
    run.signalGroup(SIGKILL);
    // Members we may not signal (a setuid helper, say) would otherwise hold the run forever.
    run.afterKillTimer_ = run.addTimer(kAfterKillLimit, &ProcessRun::onAfterKillOver);
    return G_SOURCE_REMOVE;
  }

  static gboolean onAfterKillOver(gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    run.afterKillTimer_.release();
    run.settleGroup();
    run.maybeFinish();
    return G_SOURCE_REMOVE;
  }

  // The child is gone but what it started may not be: wait until the group has no live
  // member, so that nothing of it is left running once the run returns.
  void watchGroup() {
    if (groupSettled_ || groupPollTimer_.active()) return;
    if (!groupAlive()) {
      settleGroup();
      return;
    }
    groupPollTimer_ =
        SourceHandle(g_timeout_add_full(G_PRIORITY_DEFAULT, kGroupPollMs, &ProcessRun::onGroupPoll, this, nullptr));
  }

  static gboolean onGroupPoll(gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    if (run.groupAlive()) return G_SOURCE_CONTINUE;
    run.groupPollTimer_.release();
    run.settleGroup();
    run.maybeFinish();
    return G_SOURCE_REMOVE;
  }

  void settleGroup() {
    groupSettled_ = true;
    graceTimer_.reset();
    afterKillTimer_.reset();
    groupPollTimer_.reset();
  }

  // The group id is the child's pid, which is not reused while the child is unreaped or
  // its group has members.
  bool groupAlive() const { return pid_ > 0 && groupHasLiveMember(pid_); }
  void signalGroup(int signal) const {
    if (pid_ > 0) kill(-pid_, signal);
  }

  // --- completion ---

  // Resumes through the loop so that no GIO or GLib frame of ours is still on the stack
  // when the coroutine goes on to destroy this object.
  void maybeFinish() {
    if (finished_ || !exited_ || anyPipeOpen()) return;
    if (stopping_ && !groupSettled_) return;
    finished_ = true;
    timeLimitTimer_.reset();
    settleGroup();
    drainTimer_.reset();
    cancelHook_.disconnect();
    if (waiter_) scheduleResume(waiter_);
  }

  ProcessRequest request_;
  GObjectPtr<GCancellable> callerCancellable_;
  GObjectPtr<GCancellable> stopReading_{g_cancellable_new()};
  GObjectPtr<GSubprocess> process_;
  pid_t pid_ = 0;
  std::array<OutputPipe, 2> pipes_;
  ProcessResult result_;
  std::exception_ptr callbackError_;

  bool exited_ = false;
  bool stopping_ = false;
  bool groupSettled_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool finished_ = false;

  SourceHandle timeLimitTimer_;
  SourceHandle graceTimer_;
  SourceHandle afterKillTimer_;
  SourceHandle groupPollTimer_;
  SourceHandle drainTimer_;
  CancelConnection cancelHook_;
  std::coroutine_handle<> waiter_;
};

// Holds only a pointer: g++ 12 may copy and destroy awaiter temporaries more than once.
struct RunFinished {
  ProcessRun* run;
  bool await_ready() const noexcept { return run->finished(); }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { run->setWaiter(handle); }
  void await_resume() const noexcept {}
};

}  // namespace

Task<ProcessResult> runProcess(ProcessRequest request, GCancellable* cancellable) {
  throwIfCancelled(cancellable);
  auto run = std::make_unique<ProcessRun>(std::move(request), cancellable);
  run->launch();
  run->start();
  co_await RunFinished{run.get()};
  co_return run->takeResult();
}

pid_t startDetached(ProcessCommand command) {
  auto argv = argvPointers(command.argv);
  GStrvPtr envp(g_get_environ());
  for (const auto& [name, value] : command.environment) {
    envp.reset(value ? g_environ_setenv(envp.release(), name.c_str(), value->c_str(), TRUE)
                     : g_environ_unsetenv(envp.release(), name.c_str()));
  }
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice and reaps the middle process itself;
  // the pid it reports is the grandchild's, whose parent is then init.
  auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_STDIN_FROM_DEV_NULL |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  GPid pid = 0;
  GError* error = nullptr;
  g_spawn_async(command.workingDirectory.empty() ? nullptr : command.workingDirectory.c_str(),
                const_cast<gchar**>(argv.data()), envp.get(), flags, &startNewSession, nullptr, &pid, &error);
  if (error != nullptr) {
    AppLogger::info("[process] Could not start " + command.argv.front() + " detached: " + error->message);
    throwGError(error);
  }
  return pid;
}

}  // namespace lumora::runtime
