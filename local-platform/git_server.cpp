/*
 * Runs a real lighttpd on loopback that serves bare Git repositories through git-http-backend,
 * over TLS and behind basic auth. Constructing a server lays out its folder, writes the user file,
 * makes certificates where needed, and then launches lighttpd, returning once it accepts
 * connections. Certificates, repositories and clones are made by external commands that go through
 * `run`, while lighttpd is forked directly so that its whole process group can be ended. Commits
 * are streamed into git fast-import by writer callbacks. The folder holds all state on disk, so
 * the server must be stopped before the folder is removed.
 */
#include "git_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime/glib_ptr.h"
#include "runtime/unique_fd.h"

namespace lumora::localplatform {

using runtime::GObjectPtr;
using runtime::UniqueFd;

namespace {

// Absolute, because execv() does not search PATH.
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
// The configuration maps "/" to this path plus "/", so "/team/app.git/info/refs" runs the backend
// with "/team/app.git/info/refs" as its path info.
constexpr const char* kHttpBackend = "/usr/lib/git-core/git-http-backend";
// Used only when we pick the port ourselves.
constexpr int kStartAttempts = 5;
// Counted per attempt. A lighttpd that exits early ends its attempt at once, so a lost port does
// not cost the full time.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// 4 MiB, above the 1 MiB core.bigFileThreshold that createLargeRepository sets, so git treats each
// full-sized file as big.
constexpr std::size_t kLargeFileBytes = 4u << 20;

// Our own openssl configuration (the system's is not read): a CA, and a server certificate
// for both names a client may use, with the usages TLS libraries insist on.
constexpr const char* kOpensslConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Lumora Test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Everything lighttpd writes stays in our folder: no pid file, uploads and logs here.
// Responses stream with back-pressure instead of being buffered whole, so a slow or
// cancelled clone looks to git as it would against a real server. The CGI environment
// keeps git-http-backend away from any configuration but the repositories' own.
constexpr const char* kLighttpdConfig = R"(
server.modules = ( "mod_openssl", "mod_auth", "mod_authn_file", "mod_alias", "mod_setenv", "mod_cgi" )
server.document-root = @DOCUMENT_ROOT@
server.bind = "127.0.0.1"
server.port = @PORT@
server.errorlog = @ERROR_LOG@
server.upload-dirs = ( @UPLOADS@ )
server.stream-request-body = 2
server.stream-response-body = 2
ssl.engine = "enable"
ssl.pemfile = @CERTIFICATE@
ssl.privkey = @KEY@
auth.backend = "plain"
auth.backend.plain.userfile = @USERS@
auth.require = ( "" => ( "method" => "basic", "realm" => "git", "require" => "valid-user" ) )
alias.url = ( "/" => @BACKEND@ )
cgi.assign = ( "" => "" )
setenv.add-environment = (
  "GIT_PROJECT_ROOT" => @REPOSITORIES@,
  "GIT_HTTP_EXPORT_ALL" => "1",
  "GIT_CONFIG_NOSYSTEM" => "1",
  "HOME" => @HOME@
)
)";

// A port nothing listened on a moment ago. lighttpd cannot be told to take port 0, so a
// race with another process remains; start() retries on another port when it loses.
int pickFreePort() {
  // Binding with port 0 lets the kernel choose, and getsockname() then overwrites `address` with
  // the choice. The socket never listens; it only has to be gone before lighttpd binds the same
  // port.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  return ntohs(address.sin_port);
}

// True says only that some process listens there, which is why start() also looks into the log.
bool acceptsConnections(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Throws if the file cannot be opened; an empty file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content. The explicit flush brings out errors such as a full disk, which the
// stream's destructor would swallow.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A missing file, or one whose existence cannot be checked, counts as empty; one that exists but
// cannot be opened still throws.
std::string readIfExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored) ? readFile(path) : std::string();
}

// Quoted for lighttpd's configuration syntax.
std::string quoted(const std::string& text) {
  // Refused rather than escaped: a quote or newline would end the string early and turn the rest
  // of the path into configuration.
  if (text.find_first_of("\"\\\n") != std::string::npos) {
    throw std::invalid_argument("unusable path for lighttpd: " + text);
  }
  return "\"" + text + "\"";
}

// fast-import takes a path up to the end of the line; quoting is not worth it for tests.
const std::string& checkedFileName(const std::string& name) {
  // The emptiness test must come first, since front() needs a character. A leading quote would
  // start fast-import's quoted form. The cast lets UTF-8 bytes above 0x7f through, which a signed
  // char would make negative and so "below 0x20".
  const bool plain =
      !name.empty() && name.front() != '"' && name.front() != '/' &&
      std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (!plain) throw std::invalid_argument("unusable file name for a test repository: " + name);
  return name;
}

// fast-import reads exactly the announced number of bytes, so content may hold newlines or zero
// bytes: "hi\n" becomes "data 3\nhi\n\n". The last newline is not part of the content.
std::string dataBlock(const std::string& content) {
  return "data " + std::to_string(content.size()) + "\n" + content + "\n";
}

// "inline" means that the content follows at once instead of naming an earlier blob; 100644 is a
// regular, non-executable file.
std::string fileChange(const std::string& name, const std::string& content) {
  return "M 100644 inline " + checkedFileName(name) + "\n" + dataBlock(content);
}

using Write = std::function<void(const std::string&)>;

// The result refers to `files` without copying it, so the map must outlive it. The callers here
// use it up within the same statement.
std::function<void(const Write&)> fileWriter(const std::map<std::string, std::string>& files) {
  return [&files](const Write& write) {
    for (const auto& [name, content] : files) write(fileChange(name, content));
  };
}

// A child that exits early must fail the command, not kill us with SIGPIPE: the signal is
// held back on this thread while we write, and a pending one is taken away afterwards.
class HeldBackSigpipe {
 public:
  // Whether a SIGPIPE was already pending is noted before blocking, so that the destructor leaves
  // alone one that is not ours. With the signal blocked, writing to a closed pipe fails with
  // EPIPE, which run() gets as an ordinary error.
  HeldBackSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    wasPending_ = pending();
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  HeldBackSigpipe(const HeldBackSigpipe&) = delete;
  HeldBackSigpipe& operator=(const HeldBackSigpipe&) = delete;
  ~HeldBackSigpipe() {
    // Has to happen before the mask is restored, or our own pending SIGPIPE would be delivered at
    // that moment. The zero timeout keeps sigtimedwait() from waiting.
    if (!wasPending_ && pending()) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{};
      sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }
  // The thread's whole mask from before, so a SIGPIPE the caller had blocked stays blocked.
  sigset_t previous_{};
  bool wasPending_ = false;
};

}  // namespace

GitServer::GitServer(std::string token) : GitServer(std::move(token), Options{}) {}

GitServer::GitServer(std::string token, Options options) : options_(std::move(options)), token_(std::move(token)) {
  // The token becomes the password in a "user:password" line, so a ':' would blur the split and a
  // newline would begin another entry.
  if (token_.find_first_of(":\n") != std::string::npos || token_.empty()) {
    throw std::invalid_argument("the token must be one line without ':'");
  }
  // A folder of our own is temporary and goes away with the server. One named by the caller stays,
  // and its certificates and repositories are found again by the next server using it.
  if (options_.dataDirectory.empty()) {
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp("lumora-git-server-XXXXXX", &error);
    if (made == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot make a folder for the Git server: " + message);
    }
    dir_ = made;
    g_free(made);
    ownsDir_ = true;
  } else {
    dir_ = options_.dataDirectory;
    std::filesystem::create_directories(dir_);
    // Private keys and the token lie in here, so only the owner gets in.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  for (const char* folder : {"www", "upload", "repositories", "home"}) {
    std::filesystem::create_directories(file(folder));
  }
  // Basic auth reads "user:password" lines; 0600 as a real server would keep it.
  writeFile(file("users"), std::string(kUser) + ":" + token_ + "\n");
  std::filesystem::permissions(file("users"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::error_code ignored;
  // Both are made anew if either is missing, since a server certificate is of no use without the
  // CA that signed it. Otherwise they are kept, and clients that trust the earlier CA file go on
  // working.
  if (!std::filesystem::exists(file("server.pem"), ignored) || !std::filesystem::exists(caFile(), ignored)) {
    makeCertificates();
  }
  // Another attempt helps only if it can take another port, so a fixed port gets a single one.
  const int attempts = options_.port == 0 ? kStartAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (start()) return;
  }
  // The log lives in the folder, so it is read before the removal. A constructor that throws gets
  // no destructor call, hence the removal here.
  const std::string log = errorLog();
  removeOwnDirectory();
  throw std::runtime_error("lighttpd did not start:\n" + log);
}

// lighttpd writes into the folder, so it must have ended before the folder goes.
GitServer::~GitServer() {
  stop();
  removeOwnDirectory();
}

// Does nothing for a caller's folder or on a second call. Errors are ignored because the
// destructor calls this too.
void GitServer::removeOwnDirectory() {
  if (!ownsDir_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  ownsDir_ = false;
}

// A bare repository has its HEAD file at the top. An unusable path throws, as in
// repositoryDirectory, rather than giving false.
bool GitServer::hasRepository(const std::string& path) const {
  std::error_code ignored;
  return std::filesystem::exists(repositoryDirectory(path) + "/HEAD", ignored);
}

// The address is one of the names in the server certificate, so verification against caFile() can
// succeed.
std::string GitServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Mirrors repositoryDirectory: "team/app" is served as "/team/app.git" from
// "repositories/team/app.git". The URL carries no credentials.
std::string GitServer::repositoryUrl(const std::string& path) const { return origin() + "/" + path + ".git"; }

std::string GitServer::caFile() const { return file("ca.pem"); }

// With GIT_TERMINAL_PROMPT at 0, git fails on missing credentials instead of waiting for someone
// to type them. The two askpass entries have no value.
std::map<std::string, std::optional<std::string>> GitServer::clientEnvironment() const {
  return {{"GIT_SSL_CAINFO", caFile()},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_ASKPASS", std::nullopt},
          {"SSH_ASKPASS", std::nullopt}};
}

// lighttpd's standard error is added because failures from before it opens its own log, such as a
// configuration error, show up only there. That file is appended to across attempts, while the log
// proper is fresh for each.
std::string GitServer::errorLog() const { return readIfExists(errorLogPath()) + readIfExists(file("lighttpd.stderr")); }

// Three steps that build on each other: a self-signed CA, a key with a signing request for the
// server, and the server certificate signed by the CA. The openssl configuration is written first
// because run() points OPENSSL_CONF at it.
void GitServer::makeCertificates() {
  writeFile(file("openssl.cnf"), kOpensslConfig);
  // -nodes leaves the keys without a passphrase, so lighttpd can load them unattended.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl",
                                 "req",
                                 "-x509",
                                 "-days",
                                 std::to_string(options_.certificateDays),
                                 "-subj",
                                 "/CN=Lumora Test CA",
                                 "-extensions",
                                 "ca",
                                 "-keyout",
                                 file("ca.key"),
                                 "-out",
                                 caFile()};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  run(ca);
  std::vector<std::string> request = {
      "openssl", "req", "-new", "-subj", "/CN=localhost", "-keyout", file("server.key"), "-out", file("server.csr")};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  run(request);
  // The extensions come from the "server" section given here, not from the request. Without them
  // the certificate would lack the names clients check. Setting the serial directly avoids a
  // serial file.
  run({"openssl", "x509", "-req", "-days", std::to_string(options_.certificateDays), "-set_serial", "1", "-in",
       file("server.csr"), "-CA", caFile(), "-CAkey", file("ca.key"), "-extfile", file("openssl.cnf"), "-extensions",
       "server", "-out", file("server.pem")});
}

// Needs `port_` to be set already, so start() calls it anew for every attempt.
void GitServer::writeConfiguration() {
  std::string config = kLighttpdConfig;
  const std::map<std::string, std::string> values = {
      {"@PORT@", std::to_string(port_)},
      {"@DOCUMENT_ROOT@", quoted(file("www"))},
      {"@ERROR_LOG@", quoted(errorLogPath())},
      {"@UPLOADS@", quoted(file("upload"))},
      {"@CERTIFICATE@", quoted(file("server.pem"))},
      {"@KEY@", quoted(file("server.key"))},
      {"@USERS@", quoted(file("users"))},
      {"@BACKEND@", quoted(std::string(kHttpBackend) + "/")},
      {"@REPOSITORIES@", quoted(file("repositories"))},
      {"@HOME@", quoted(file("home"))},
  };
  // Replaces one occurrence of each placeholder. A name missing from the template makes find()
  // return npos, and replace() then throws.
  for (const auto& [name, value] : values) config.replace(config.find(name), name.size(), value);
  writeFile(file("lighttpd.conf"), config);
}

// False means that lighttpd exited or was not ready in time, and no process is left behind;
// failing to launch at all throws. Linux ties the death signal set below to the thread that forks,
// so the calling thread must live as long as the server.
bool GitServer::start() {
  port_ = options_.port != 0 ? options_.port : pickFreePort();
  writeConfiguration();
  std::error_code ignored;
  // A "server started" line left by an earlier run would otherwise be taken for this one's.
  std::filesystem::remove(errorLogPath(), ignored);
  const std::string config = file("lighttpd.conf");
  // Built before the fork, because the child may not allocate memory. -D keeps lighttpd in the
  // foreground, so the forked process is the server itself and its exit can be seen by waitpid().
  std::vector<const char*> argv = {kLighttpd, "-D", "-f", config.c_str(), nullptr};
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd stderrFile(::open(file("lighttpd.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!devNull.valid() || !stderrFile.valid()) throw std::runtime_error("cannot open lighttpd's output files");
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork lighttpd");
  if (child == 0) {
    // Only async-signal-safe calls from here on. Its own group, so stop() reaches the CGI
    // children too; it dies with us, however the test process ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no signal would ever come; a changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devNull.get(), STDIN_FILENO);
    ::dup2(devNull.get(), STDOUT_FILENO);
    ::dup2(stderrFile.get(), STDERR_FILENO);
    ::execv(kLighttpd, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here, so the group exists before we might signal it
  // Also the id of the process group; 0 stands for no server.
  server_ = child;

  // "server started" is logged once TLS is set up and the socket listens; a connection
  // alone could also reach another process that took the port after we let go of it.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This reaps the child, so its id may be reused from now on. Clearing `server_` keeps stop()
    // from signalling a stranger.
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = 0;
      return false;
    }
    if (readIfExists(errorLogPath()).find("server started") != std::string::npos && acceptsConnections(port_)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  return false;
}

// Asks the whole group to end, allows about two seconds (200 rounds of 10 ms), then kills what is
// left. Does nothing when no server runs, so it may be called again.
void GitServer::stop() {
  if (server_ == 0) return;
  ::kill(-server_, SIGTERM);
  siginfo_t info{};
  for (int i = 0; i < 200; ++i) {
    // With WNOHANG, waitid() also returns 0 when nothing has exited; only a nonzero si_pid tells
    // the two apart, so it is cleared each round. WNOWAIT leaves the exited process unreaped.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(server_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still unreaped, so the group id cannot have been handed to anyone else: whatever CGI
  // child outlived lighttpd goes with it.
  ::kill(-server_, SIGKILL);
  // Now it is reaped for good; a wait interrupted by a signal is simply repeated.
  while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
  }
  server_ = 0;
}

// The credentials travel in the URL, and the empty credential.helper clears any configured
// helpers, so none is asked. `env` passes the extra variables, as run() has no parameter for them.
void GitServer::cloneTo(const std::string& path, const std::string& destination) const {
  const std::string url =
      "https://" + std::string(kUser) + ":" + token_ + "@127.0.0.1:" + std::to_string(port_) + "/" + path + ".git";
  run({"env", "GIT_SSL_CAINFO=" + caFile(), "GIT_TERMINAL_PROMPT=0", "git", "-c", "credential.helper=", "clone",
       "--quiet", url, destination});
}

// Runs one command to its end and throws, with its output, unless it exits with status 0. Each
// command overwrites the same log file, so two must not run at once on one server.
void GitServer::run(const std::vector<std::string>& argv, const StreamWriter& input) const {
  const std::string log = file("command.log");
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDERR_MERGE | (input ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE))));
  // A command that reads its input then sees the end of file instead of waiting on ours.
  if (!input) g_subprocess_launcher_set_stdin_file_path(launcher.get(), "/dev/null");
  g_subprocess_launcher_set_stdout_file_path(launcher.get(), log.c_str());
  // Neither the user's nor the system's configuration: results must not depend on them,
  // and nothing may be written to them.
  g_subprocess_launcher_setenv(launcher.get(), "HOME", file("home").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_CONFIG_HOME", file("home/.config").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "GIT_CONFIG_NOSYSTEM", "1", TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "OPENSSL_CONF", file("openssl.cnf").c_str(), TRUE);
  // Inherited from a surrounding git process, such as a hook that runs the tests, these would
  // steer git to another repository.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG"}) {
    g_subprocess_launcher_unsetenv(launcher.get(), name);
  }
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), args.data(), &error));
  if (!process) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + argv.front() + ": " + message);
  }
  // A failure of the writer is kept rather than thrown on, so that the pipe is still closed, the
  // child waited for, and its output, which often tells why the pipe broke, added to the message.
  std::string writeFailure;
  if (input) {
    HeldBackSigpipe heldBack;
    GOutputStream* stdinPipe = g_subprocess_get_stdin_pipe(process.get());
    try {
      input([&](const std::string& bytes) {
        if (!g_output_stream_write_all(stdinPipe, bytes.data(), bytes.size(), nullptr, nullptr, &error)) {
          std::string message = error->message;
          // Also resets `error` to null, which GLib requires before the next call that may set it.
          g_clear_error(&error);
          throw std::runtime_error(message);
        }
      });
    } catch (const std::exception& failure) {
      writeFailure = failure.what();
    }
    // Gives the child its end of file; without this fast-import would wait for more input and the
    // wait below would not end.
    g_output_stream_close(stdinPipe, nullptr, nullptr);
  }
  g_subprocess_wait(process.get(), nullptr, nullptr);
  // A writer failure counts even if the child succeeded: fast-import takes an early end of input
  // as complete and would commit only the files it got.
  if (!g_subprocess_get_successful(process.get()) || !writeFailure.empty()) {
    std::string command;
    for (const auto& arg : argv) command += " " + arg;
    throw std::runtime_error("failed:" + command + "\n" + writeFailure + readIfExists(log));
  }
}

// The global options must stand before the subcommand. init.defaultBranch makes a new repository's
// HEAD name the branch that importCommit writes, so that a clone checks it out.
std::vector<std::string> GitServer::git(const std::string& repository, std::vector<std::string> args) const {
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "user.name=Lumora Test",
                                   "-c",
                                   "user.email=test@lumora.invalid",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "--git-dir=" + repository};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Turns "team/app" into "repositories/team/app.git" in our folder. Refusing absolute paths and any
// ".." keeps the result below "repositories", at the price of names such as "a..b".
std::string GitServer::repositoryDirectory(const std::string& path) const {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos) {
    throw std::invalid_argument("unusable repository path: " + path);
  }
  return file("repositories/" + path + ".git");
}

// With `onTopOfMain` the branch must already exist, and the new commit starts from its tree.
void GitServer::importCommit(const std::string& path, bool onTopOfMain, const StreamWriter& files) {
  // One fast-import writes the blobs, the tree and the commit straight into the bare
  // repository: no work tree, and one process however many files.
  run(git(repositoryDirectory(path), {"fast-import", "--quiet", "--date-format=now"}),
      [&](const std::function<void(const std::string&)>& write) {
        // The order is fast-import's: header, message, parent, then file changes. "now" as a time
        // is understood only because of --date-format=now.
        write("commit refs/heads/main\ncommitter Lumora Test <test@lumora.invalid> now\n" + dataBlock("Test content"));
        // An existing branch is only continued when named as the parent.
        if (onTopOfMain) write("from refs/heads/main^0\n");
        files(write);
      });
}

// Even an empty map gives a commit, with an empty tree, so main exists afterwards and addCommit
// has a parent.
void GitServer::createRepository(const std::string& path, const std::map<std::string, std::string>& files) {
  const std::string directory = repositoryDirectory(path);
  run(git(directory, {"init", "--quiet", "--bare", directory}));
  importCommit(path, false, fileWriter(files));
}

// Files that are not named stay as they were; a named one is added or replaced.
void GitServer::addCommit(const std::string& path, const std::map<std::string, std::string>& files) {
  importCommit(path, true, fileWriter(files));
}

// `bytes` counts only the random data: 10 MiB become files of 4, 4 and 2 MiB. The small first
// commit gives the import below its parent.
void GitServer::createLargeRepository(const std::string& path, std::size_t bytes) {
  createRepository(path, {{"README.md", "Large test repository\n"}});
  // Random data neither compresses nor deltas: trying either costs seconds per 100 MiB, on
  // every clone too, where a single packed and bitmapped copy is sent as it lies.
  const std::string directory = repositoryDirectory(path);
  // Both settings have to be in place before the import and the repack, since each git process
  // reads them as it starts.
  run(git(directory, {"config", "core.bigFileThreshold", "1m"}));
  run(git(directory, {"config", "core.compression", "0"}));
  std::mt19937_64 random(std::random_device{}());
  importCommit(path, true, [&](const std::function<void(const std::string&)>& write) {
    std::string block;
    for (std::size_t done = 0, index = 0; done < bytes; ++index) {
      const std::size_t size = std::min(kLargeFileBytes, bytes - done);
      // One block is reused for every file, so memory use does not grow with `bytes`.
      block.resize(size);
      for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random();
        // The last copy may be shorter: for 13 bytes, 8 are copied and then 5, which stays inside
        // the block.
        std::memcpy(block.data() + i, &value, std::min<std::size_t>(8, size - i));
      }
      write(fileChange("data/blob-" + std::to_string(index) + ".bin", block));
      done += size;
    }
  });
  // -a gathers everything into one pack, and -d removes the packs and loose objects this makes
  // redundant.
  run(git(directory, {"repack", "-a", "-d", "-q"}));
}

}  // namespace lumora::localplatform
