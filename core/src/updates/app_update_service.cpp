/*
 * Carries out one update in the background: fetches the package, checks its digest, passes it to a
 * detached shell helper and ends the process. install() creates an event channel, spawns
 * runInstall on the service's task scope and returns the reading end as the session. runInstall
 * awaits downloadVerifyAndInstall, turns whatever it throws into a single `failed` event and takes
 * care of the download folder. The folder string shared by those two coroutines records who must
 * delete it: while it is set, that is runInstall; once cleared, it is the helper.
 */
#include "updates/app_update_service.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"

namespace lumora::updates {

// Held as a shared pointer to const, and each running install keeps its own reference. A coroutine
// can therefore still read the options and clients after the service object has been destroyed.
struct AppUpdateService::Context {
  std::shared_ptr<runtime::HttpClient> httpClient;
  std::shared_ptr<runtime::ProcessRunner> processRunner;
  ProcessExitFunction exitProcess;
  Options options;
};

namespace {

using Sink = runtime::EventSink<AppUpdateProgress>;
using Context = AppUpdateService::Context;

// Upper bound of one read, 65536 bytes. A file of 200000 bytes takes at least four reads with
// data, then an empty one that marks the end.
constexpr gsize kReadChunkSize = 64 * 1024;

// Runs detached and as the user, never as root: "$1" is the process to outlive, "$2" the
// download folder, "$3" the program, the rest the privileged installation. Being the
// installer's parent keeps pkexec's caller alive after the program has ended. Whatever the
// installation's outcome (refused, failed, done) the program is started again, so the user
// is never left without one; the newly installed version when there is one.
constexpr const char* kHelperScript = R"sh(outlive="$1"; folder="$2"; program="$3"
shift 3
"$@"
# The program must not meet the instance that is ending; give up waiting after two minutes.
tries=0
while [ "$outlive" -gt 0 ] && kill -0 "$outlive" 2>/dev/null && [ "$tries" -lt 600 ]; do
  sleep 0.2
  tries=$((tries + 1))
done
rm -rf -- "$folder"
if [ -x "$program" ]; then
  exec "$program" </dev/null >/dev/null 2>&1
fi
)sh";

// Changes ASCII letters only and ignores the locale, which is enough for hex digits.
std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// A folder only we can enter, under a name nobody can guess or pre-empt.
std::string makeDownloadFolder(const std::string& parent) {
  const std::string pattern = std::string(AppUpdateService::kDownloadFolderPrefix) + "XXXXXX";
  // The two branches report failure differently: GLib's own error for the system temp folder, a
  // std::system_error built from errno for a given parent.
  if (parent.empty()) {
    GError* error = nullptr;
    runtime::GCharPtr made(g_dir_make_tmp(pattern.c_str(), &error));
    runtime::checkGError(error);
    return made.get();
  }
  // The template is copied because g_mkdtemp_full replaces the X characters in place and so needs
  // a writable buffer. Mode 0700 keeps other users out.
  runtime::GCharPtr made(g_strdup((parent + "/" + pattern).c_str()));
  if (g_mkdtemp_full(made.get(), 0700) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create a download folder in " + parent);
  }
  return made.get();
}

// Deletion errors are dropped, and a folder that is already gone is not an error, so clean-up
// cannot replace the outcome of the install with one of its own.
void removeFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

bool isExecutableFile(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) && ::access(path.c_str(), X_OK) == 0;
}

// Rethrows the stored exception to find its type. The cancellation handlers must come before the
// std::exception one: AppUpdateCancelledException is also a std::exception, and would otherwise be
// reported as "Update cancelled." in place of the fixed text "cancelled" that listeners can
// compare with.
AppUpdateProgress failedEvent(const std::exception_ptr& failure) {
  AppUpdateProgress event{AppUpdateState::failed, 0, 0, std::nullopt};
  try {
    std::rethrow_exception(failure);
  } catch (const AppUpdateCancelledException&) {
    event.message = "cancelled";
  } catch (const runtime::CancelledError&) {
    event.message = "cancelled";
  } catch (const std::exception& e) {
    event.message = e.what();
  } catch (...) {
    event.message = "unknown error";
  }
  return event;
}

// With -n sudo fails where it would have to ask for a password, and -v only refreshes the
// credentials without running a command. A non-zero exit therefore means that the caller has to
// take the pkexec route.
runtime::Task<bool> hasPasswordlessSudo(std::shared_ptr<const Context> context, GCancellable* cancellable) {
  runtime::ProcessRequest request;
  request.command.argv = {context->options.sudo, "-n", "-v"};
  request.timeLimit = context->options.sudoProbeLimit;
  try {
    auto result = co_await context->processRunner->run(std::move(request), cancellable);
    co_return result.succeeded();
  } catch (const runtime::GioError&) {
    // No sudo on this computer.
  }
  co_return false;
}

// Hands the verified package to apt-get through passwordless sudo or pkexec. Only that one
// argument list runs with privileges; the helper around it stays unprivileged.
runtime::Task<void> startLinuxInstaller(std::shared_ptr<const Context> context, std::string packagePath,
                                        std::string folder, GCancellable* cancellable) {
  const auto& options = context->options;
  std::vector<std::string> privileged;
  const bool passwordlessSudo = co_await hasPasswordlessSudo(context, cancellable);
  if (passwordlessSudo) {
    privileged = AppUpdateService::sudoInstallCommand(options, packagePath);
  } else if (isExecutableFile(options.pkexec)) {
    privileged = AppUpdateService::pkexecInstallCommand(options, packagePath);
  } else {
    throw AppUpdateException(AppUpdateService::kNoPrivilegeMessage);
  }
  // A cancel may have arrived during the sudo probe. This is the last point where it can prevent
  // the installation, since the detached helper is not given the cancellable.
  if (runtime::isCancelled(cancellable)) throw AppUpdateCancelledException();

  const pid_t outlive = options.processToOutlive > 0 ? options.processToOutlive : ::getpid();
  runtime::ProcessCommand helper;
  // With bash -c the first argument after the script becomes $0, so the helper's name fills that
  // place and $1 to $3 are the process id, the folder and the program. After the script's shift 3,
  // "$@" is exactly the privileged command. Paths travel as separate arguments, so spaces or
  // quotes in them are not parsed as shell code.
  helper.argv = {"/bin/bash", "-c", kHelperScript, "kestrix-update-helper", std::to_string(outlive), folder,
                 options.installedProgram};
  helper.argv.insert(helper.argv.end(), privileged.begin(), privileged.end());
  context->processRunner->startDetached(std::move(helper));
  runtime::AppLogger::info("[AppUpdate] Installer started");
}

// Writes the folder's path through `folder` as soon as the folder exists, so that the caller can
// delete it even when a later step throws. `cancellable` stops the download, the hashing and the
// probe; `scopeCancellable` follows only the end of the service.
runtime::Task<void> downloadVerifyAndInstall(std::shared_ptr<const Context> context, RemoteAppUpdateAsset asset,
                                             Sink sink, GCancellable* cancellable, GCancellable* scopeCancellable,
                                             std::string* folder) {
  // Checked before anything is created or fetched: a refused name leaves `folder` empty, and there
  // is nothing to clean up.
  auto name = AppUpdateService::downloadFileName(asset.fileName, asset.installerType);
  if (!name) throw AppUpdateException(AppUpdateService::kBadFileNameMessage);
  *folder = makeDownloadFolder(context->options.temporaryDirectory);
  const std::string path = *folder + "/" + *name;

  const std::int64_t declaredSize = asset.sizeBytes;
  runtime::DownloadProgress onProgress = [sink, declaredSize](std::uint64_t received,
                                                              std::optional<std::uint64_t> length) {
    // A missing or zero response length falls back to the size from the asset. With no length and
    // a declared size of 5000 the total is 5000; when both are 0 it stays 0 and progress() gives
    // no fraction.
    const std::int64_t total = length && *length >= 1 ? static_cast<std::int64_t>(*length) : declaredSize;
    sink.emit({AppUpdateState::downloading, static_cast<std::int64_t>(received), total, std::nullopt});
  };
  try {
    co_await context->httpClient->download(asset.url, path, std::move(onProgress), cancellable,
                                           context->options.responseStartTimeout);
  } catch (const runtime::HttpStatusError& e) {
    throw AppUpdateException("Download failed with HTTP " + std::to_string(e.status()) + ".");
  }
  if (runtime::isCancelled(cancellable)) throw AppUpdateCancelledException();

  sink.emit({AppUpdateState::verifying, 0, 0, std::nullopt});
  // The comparison is of text, and sha256ForFile yields lower-case hex, so a digest published in
  // upper case has to be folded first.
  const auto expected = lowerCase(asset.sha256);
  const auto actual = co_await AppUpdateService::sha256ForFile(path, cancellable);
  if (actual != expected) {
    throw AppUpdateException("Checksum mismatch: expected " + expected + ", got " + actual + ".");
  }

  sink.emit({AppUpdateState::installing, 0, 0, std::nullopt});
  // Only a Debian package gets past this switch. For the other types a listener sees `installing`
  // followed by `failed`, because the event has already been sent.
  switch (asset.installerType) {
    case AppUpdateInstallerType::deb:
      break;
    case AppUpdateInstallerType::exe:
      throw AppUpdateException("Windows installer on non-Windows host.");
    case AppUpdateInstallerType::dmg:
      throw AppUpdateException("macOS disk image on non-macOS host.");
    case AppUpdateInstallerType::unknown:
      throw AppUpdateException("Unsupported update artifact.");
  }
  co_await startLinuxInstaller(context, path, *folder, cancellable);
  // The helper owns the folder now and removes it when the installation is over; removing
  // it here could pull the package from under an installer that has not read it yet.
  folder->clear();
  // The installer is on its way; only our own end stops this wait.
  co_await runtime::sleepFor(context->options.exitDelay, scopeCancellable);
  // An exit function that returns, such as a recorder, lets this coroutine finish normally. The
  // stream then ends without a `failed` event.
  context->exitProcess(0);
}

// Owns one install from start to clean-up. Takes everything by value: the service may be
// gone before this frame ends.
runtime::Task<void> runInstall(std::shared_ptr<const Context> context, RemoteAppUpdateAsset asset, Sink sinkParam,
                               GCancellable* scopeCancellable) {
  // Optional so that the sink can be destroyed before this coroutine ends. Otherwise the
  // listener's stream would stay open during the clean-up delay below, 30 minutes by default.
  std::optional<Sink> sink(std::move(sinkParam));
  runtime::LinkedCancellable cancellable(sink->cancellable());
  // Joins two sources of cancellation: the session's, through the sink, and the service's, through
  // this link. The callback refers to the local `cancellable`, so the link is declared after it
  // and is destroyed first.
  runtime::CancelConnection scopeLink(scopeCancellable, [&cancellable] { cancellable.cancel(); });

  std::string folder;
  std::exception_ptr failure;
  try {
    co_await downloadVerifyAndInstall(context, std::move(asset), *sink, cancellable.get(), scopeCancellable, &folder);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto event = failedEvent(failure);
    runtime::AppLogger::info("[AppUpdate] Update failed: " + event.message.value_or(""));
    sink->finish(std::move(event));
  }
  // Still running: the stream ends here, with or without a failure.
  sink.reset();
  scopeLink.disconnect();
  // Empty in two cases: the install failed before a folder existed, or the helper has taken the
  // folder over.
  if (folder.empty()) co_return;
  try {
    co_await runtime::sleepFor(context->options.cleanupDelay, scopeCancellable);
  } catch (const runtime::CancelledError&) {
    // The service is going away: clean up now rather than never.
  }
  removeFolder(folder);
}

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out a newly
// added state.
std::string_view toString(AppUpdateState state) {
  switch (state) {
    case AppUpdateState::downloading:
      return "downloading";
    case AppUpdateState::verifying:
      return "verifying";
    case AppUpdateState::installing:
      return "installing";
    case AppUpdateState::failed:
      break;
  }
  return "failed";
}

// With 50 of 200 bytes the result is 0.25, and 250 of 200 is clamped to 1.0. The early return
// rules out a division by zero and guarantees that the clamp's upper bound is not below its lower
// one.
std::optional<double> AppUpdateProgress::progress() const {
  if (totalBytes < 1) return std::nullopt;
  const auto received = std::clamp<std::int64_t>(receivedBytes, 0, totalBytes);
  return static_cast<double>(received) / static_cast<double>(totalBytes);
}

AppUpdateService::AppUpdateService(std::shared_ptr<runtime::HttpClient> httpClient, ProcessExitFunction exitProcess,
                                   std::shared_ptr<runtime::ProcessRunner> processRunner, Options options)
    : context_(std::make_shared<const Context>(
          Context{std::move(httpClient), std::move(processRunner), std::move(exitProcess), std::move(options)})) {}

// scope_ is declared after context_ and is therefore destroyed first.
AppUpdateService::~AppUpdateService() = default;

// The sink moves into the coroutine and the stream into the session, so the two share only the
// channel. Each call gets its own channel and folder.
AppUpdateSession AppUpdateService::install(RemoteAppUpdateAsset asset) {
  auto [sink, stream] = runtime::makeEventChannel<AppUpdateProgress>();
  scope_.spawn(runInstall(context_, std::move(asset), std::move(sink), scope_.cancellable()));
  return AppUpdateSession(std::move(stream));
}

// The path is taken by value because the coroutine may outlive the caller's string.
runtime::Task<std::string> AppUpdateService::sha256ForFile(std::string path, GCancellable* cancellable) {
  auto file = runtime::adoptRef(g_file_new_for_path(path.c_str()));
  runtime::GObjectPtr<GFileInputStream> input;
  {
    auto opened = co_await runtime::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_file_read_async(file.get(), G_PRIORITY_DEFAULT, cancellable, callback, data);
    });
    GError* error = nullptr;
    input = runtime::adoptRef(g_file_read_finish(file.get(), opened.get(), &error));
    runtime::checkGError(error);
  }
  auto* stream = G_INPUT_STREAM(input.get());
  runtime::Sha256 hasher;
  for (;;) {
    auto read = co_await runtime::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_input_stream_read_bytes_async(stream, kReadChunkSize, G_PRIORITY_DEFAULT, cancellable, callback, data);
    });
    GError* error = nullptr;
    runtime::GBytesPtr chunk(g_input_stream_read_bytes_finish(stream, read.get(), &error));
    // Has to come before the bytes are looked at: after a failed read `chunk` is null, and an
    // error must not pass for the end of the file.
    runtime::checkGError(error);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
    // A read may return fewer bytes than requested, so only an empty chunk means the end.
    if (size == 0) break;
    hasher.update(std::string_view(bytes, size));
  }
  co_return hasher.finishHex();
}

// "pool/app_1.2_amd64.deb" gives "app_1.2_amd64.deb", while "pool/" leaves an empty name and gives
// nothing. Dropping the directories keeps the file inside the download folder.
std::optional<std::string> AppUpdateService::downloadFileName(std::string_view publishedName,
                                                              AppUpdateInstallerType type) {
  auto slash = publishedName.rfind('/');
  std::string name(slash == std::string_view::npos ? publishedName : publishedName.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Unsigned on purpose of the comparison: where char is signed, the bytes of a non-ASCII UTF-8
  // name would be negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (type == AppUpdateInstallerType::deb && !name.ends_with(".deb")) return std::nullopt;
  return name;
}

// The variable is set through env behind sudo, so it does not depend on sudo preserving the
// caller's environment. The path must contain a slash for apt-get to take it as a local file.
std::vector<std::string> AppUpdateService::sudoInstallCommand(const Options& options, const std::string& packagePath) {
  return {options.sudo, "-n", options.env, "DEBIAN_FRONTEND=noninteractive", options.aptGet, "install", "-y",
          packagePath};
}

std::vector<std::string> AppUpdateService::pkexecInstallCommand(const Options& options,
                                                                const std::string& packagePath) {
  // pkexec clears the environment, hence env.
  return {options.pkexec, options.env, "DEBIAN_FRONTEND=noninteractive", options.aptGet, "install", "-y",
          packagePath};
}

// _exit skips exit handlers and static destructors and does not flush stdio, so buffered output
// would be lost without the flush.
void AppUpdateService::exitProcessNow(int exitCode) {
  std::fflush(nullptr);
  ::_exit(exitCode);
}

}  // namespace lumora::updates
