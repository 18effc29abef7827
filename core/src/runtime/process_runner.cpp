#include "runtime/process_runner.h"

#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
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

void startNewSession(gpointer /*data*/) { setsid(); }

bool groupHasLiveMember(pid_t group);

// The process groups of runs that have not finished. When the program exits with runs in
// flight (a tool check, a git status), their children would live on, orphaned, until they
// end by themselves; exit stops them instead, as the runs' own cancellation would.
std::mutex& ownedGroupsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<pid_t>& ownedGroups() {
  static auto* groups = new std::set<pid_t>();  // never destroyed: the exit handler reads it
  return *groups;
}

void stopOwnedGroupsAtExit() {
  std::set<pid_t> groups;
  {
    std::lock_guard lock(ownedGroupsMutex());
    groups.swap(ownedGroups());
  }
  if (groups.empty()) return;
  for (pid_t group : groups) kill(-group, SIGTERM);
  // A short grace to end cleanly; whatever is left then is killed.
  for (int i = 0; i < 50; ++i) {
    if (std::none_of(groups.begin(), groups.end(), groupHasLiveMember)) return;
    usleep(10000);
  }
  for (pid_t group : groups) kill(-group, SIGKILL);
}

void ownGroup(pid_t group) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stopOwnedGroupsAtExit); });
  std::lock_guard lock(ownedGroupsMutex());
  ownedGroups().insert(group);
}

void releaseGroup(pid_t group) {
  std::lock_guard lock(ownedGroupsMutex());
  ownedGroups().erase(group);
}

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

// `name` as the child would find it: a path as it stands, a bare name in the PATH of the
// child's environment (GLib's default path when that has none), like execvpe.
std::string resolveProgram(const std::string& name, char** envp) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = g_environ_getenv(envp, "PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin:.";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw GioError(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                 "Failed to execute child process \u201c" + name + "\u201d (No such file or directory)");
}

// posix_spawn's attributes and file actions, released in every outcome.
// Every child starts with no blocked signal and default dispositions (ones we ignore, such as
// SIGPIPE for the sockets, must not carry over), in the working directory asked for, and
// with `flags` (a new process group or session) on top.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup(short flags, const std::string& workingDirectory) {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t noSignals;
    sigset_t defaults;
    sigemptyset(&noSignals);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK));
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Our environment with the command's changes applied.
GStrvPtr environmentFor(const ProcessCommand& command) {
  GStrvPtr envp(g_get_environ());
  for (const auto& [name, value] : command.environment) {
    envp.reset(value ? g_environ_setenv(envp.release(), name.c_str(), value->c_str(), TRUE)
                     : g_environ_unsetenv(envp.release(), name.c_str()));
  }
  return envp;
}

// A failed posix_spawn as the GioError callers see: a missing working folder says so.
[[noreturn]] void throwSpawnFailure(const ProcessCommand& command, int failed) {
  errno = failed;
  AppLogger::info("[process] Could not start " + command.argv.front() + ": " + g_strerror(failed));
  if (failed == ENOENT && !command.workingDirectory.empty() &&
      !g_file_test(command.workingDirectory.c_str(), G_FILE_TEST_IS_DIR)) {
    throw GioError(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                   "Failed to change to directory \u201c" + command.workingDirectory + "\u201d");
  }
  throwErrno("Failed to execute child process \u201c" + command.argv.front() + "\u201d");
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
  GObjectPtr<GInputStream> input;  // owns the pipe's read end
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

  // Started with posix_spawn, which does not copy our address space the way fork does: a
  // snapshot starts hundreds of git processes, and copying page tables for each cost more
  // than the children themselves. The child leads a new process group, has /dev/null or the
  // input file as stdin, our pipes as stdout and stderr, and no other descriptor of ours.
  void launch() {
    GStrvPtr envp = environmentFor(request_.command);
    auto argv = argvPointers(request_.command.argv);
    const std::string program = resolveProgram(request_.command.argv.front(), envp.get());

    UniqueFd stdinFd(request_.stdinText ? makeStdinFile(*request_.stdinText) : -1);
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throwErrno("Cannot start " + request_.command.argv.front());
    UniqueFd outRead(outPipe[0]);
    UniqueFd outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) throwErrno("Cannot start " + request_.command.argv.front());
    UniqueFd errRead(errPipe[0]);
    UniqueFd errWrite(errPipe[1]);

    SpawnSetup setup(POSIX_SPAWN_SETPGROUP, request_.command.workingDirectory);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (stdinFd.get() >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions, stdinFd.get(), STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                   const_cast<char* const*>(argv.data()), envp.get());
    if (failed != 0) throwSpawnFailure(request_.command, failed);
    pid_ = pid;
    ownGroup(pid_);
    pipeFor(OutputStream::standardOutput).input = adoptRef(g_unix_input_stream_new(outRead.release(), TRUE));
    pipeFor(OutputStream::standardError).input = adoptRef(g_unix_input_stream_new(errRead.release(), TRUE));
  }

  // Starts waiting, reading and the time limit; from here on only callbacks drive the run.
  void start() {
    // The watch reaps the child; until then its pid (and group id) cannot be reused.
    childWatch_ = SourceHandle(g_child_watch_add_full(G_PRIORITY_DEFAULT, pid_, &ProcessRun::onExited, this, nullptr));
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
    g_input_stream_read_bytes_async(pipe.input.get(), kReadChunk, G_PRIORITY_DEFAULT, stopReading_.get(),
                                    &ProcessRun::onRead, &pipe);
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

  static void onExited(GPid /*pid*/, gint status, gpointer data) {
    auto& run = *static_cast<ProcessRun*>(data);
    run.childWatch_.release();
    // Reaped: from now on the id may name someone else's process.
    releaseGroup(run.pid_);
    run.recordExit(status);
    run.timeLimitTimer_.reset();
    if (run.anyPipeOpen()) run.drainTimer_ = run.addTimer(run.request_.drainLimit, &ProcessRun::onDrainOver);
    if (run.stopping_) run.watchGroup();
    run.maybeFinish();
  }

  void recordExit(int status) {
    exited_ = true;
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.terminatingSignal = WTERMSIG(status);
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
  SourceHandle childWatch_;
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
  GStrvPtr envp = environmentFor(command);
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

namespace {

// A child in a session of its own with /dev/null as stdin, stdout and stderr, spawned like
// the runs above (no copy of our address space, default signal dispositions, no descriptor
// of ours beyond 0-2).
pid_t spawnInNewSession(const ProcessCommand& command, const std::string& outputFile = {}) {
  auto argv = argvPointers(command.argv);
  GStrvPtr envp = environmentFor(command);
  const std::string program = resolveProgram(command.argv.front(), envp.get());
  SpawnSetup setup(POSIX_SPAWN_SETSID, command.workingDirectory);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFile.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                 const_cast<char* const*>(argv.data()), envp.get());
  if (failed != 0) throwSpawnFailure(command, failed);
  return pid;
}

// The settle time of one launchDetached. The child watch owns a reference for as long as the
// child is unreaped, the launching coroutine one until it has read the outcome; the timer
// only fires while the coroutine waits.
struct DetachedWatch {
  DetachedLaunch result;
  bool settled = false;
  std::coroutine_handle<> waiter;
  SourceHandle settleTimer;

  void settle() {
    if (settled) return;
    settled = true;
    settleTimer.reset();
    if (waiter) scheduleResume(waiter);
  }

  static void onExited(GPid /*pid*/, gint status, gpointer data) {
    auto& watch = **static_cast<std::shared_ptr<DetachedWatch>*>(data);
    // After the settle time the exit no longer matters: the watch was only there to reap.
    if (watch.settled) return;
    if (WIFEXITED(status)) {
      watch.result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      watch.result.terminatingSignal = WTERMSIG(status);
    }
    watch.settle();
  }

  static void releaseReference(gpointer data) { delete static_cast<std::shared_ptr<DetachedWatch>*>(data); }

  static gboolean onSettleTime(gpointer data) {
    auto& watch = *static_cast<DetachedWatch*>(data);
    watch.settleTimer.release();
    watch.settle();
    return G_SOURCE_REMOVE;
  }
};

// Holds only a pointer: g++ 12 may copy and destroy awaiter temporaries more than once.
struct DetachedSettled {
  DetachedWatch* watch;
  bool await_ready() const noexcept { return watch->settled; }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { watch->waiter = handle; }
  void await_resume() const noexcept {}
};

}  // namespace

Task<DetachedLaunch> launchDetached(ProcessCommand command, std::chrono::milliseconds settleTime) {
  auto watch = std::make_shared<DetachedWatch>();
  watch->result.pid = spawnInNewSession(command);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, watch->result.pid, &DetachedWatch::onExited,
                         new std::shared_ptr<DetachedWatch>(watch), &DetachedWatch::releaseReference);
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(settleTime.count(), 0, G_MAXUINT));
  watch->settleTimer =
      SourceHandle(g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &DetachedWatch::onSettleTime, watch.get(), nullptr));
  co_await DetachedSettled{watch.get()};
  co_return watch->result;
}

namespace {

void onWatchedChildExited(GPid /*pid*/, gint status, gpointer data) {
  auto child = *static_cast<std::shared_ptr<DetachedChild>*>(data);
  child->exited = true;
  if (WIFEXITED(status)) {
    child->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    child->terminatingSignal = WTERMSIG(status);
  }
  if (auto callback = std::move(child->onExit)) callback(*child);
}

void releaseWatchedChild(gpointer data) { delete static_cast<std::shared_ptr<DetachedChild>*>(data); }

}  // namespace

std::shared_ptr<DetachedChild> startWatchedDetached(ProcessCommand command, std::string outputFile) {
  auto child = std::make_shared<DetachedChild>();
  child->pid = spawnInNewSession(command, outputFile);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, child->pid, &onWatchedChildExited,
                         new std::shared_ptr<DetachedChild>(child), &releaseWatchedChild);
  return child;
}

}  // namespace lumora::runtime
