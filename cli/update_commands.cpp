/*
 * Provides the commands that compare installed versions with published ones and that update this
 * program. Both take their options off the argument list, then await a version service over a
 * shared HTTP client. The check only prints what it learned, while the install goes on to ask for
 * consent and then reads the update session's event stream until it ends, drawing progress on
 * stderr. A signal during the install cancels that session instead of skipping the loop, so the
 * final event still decides the exit code. The registrar objects at the end are what make the
 * commands reachable.
 */
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/locale.h"
#include "app/platform_links.h"
#include "cli_app.h"
#include "cli_session.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"

namespace lumora::cli {

namespace {

using updates::AppUpdateProgress;
using updates::AppUpdateState;

// Pass both versions or neither: remote is dereferenced whenever local is set. The callers keep
// this by taking both from the same optional result. With neither, JSON output is a bare null, so
// a reader has to expect null as well as an object.
void printComparison(bool json, const std::optional<std::string>& local, const std::optional<std::string>& remote) {
  if (json) {
    printJson(local ? nlohmann::ordered_json{{"localVersion", *local}, {"remoteVersion", *remote}}
                    : nlohmann::ordered_json(nullptr));
  } else if (local) {
    std::cout << "Update available: " << *local << " -> " << *remote << "\n";
  } else {
    std::cout << "No update available (or no information).\n";
  }
}

void printAppResult(const updates::AppVersionCheckResult& result) {
  std::cout << "Installed version: " << result.currentVersion << "\n"
            << "Latest version:    " << result.latestVersion << "\n"
            << "Update available:  " << (result.updateAvailable ? "yes" : "no") << "\n";
  if (result.asset) {
    std::cout << "Package:           " << result.asset->fileName << " (" << result.asset->sizeBytes << " bytes)\n";
  } else if (result.updateAvailable) {
    // An update can exist without a package that fits; installCommand stops on the same condition
    // and prints a download page.
    std::cout << "Package:           none for this computer\n";
  }
}

runtime::Task<int> checkCommand(Arguments args) {
  // Known flags and options are taken out first, so expectEmpty sees just what nobody recognised.
  const bool json = args.takeFlag("--json");
  auto cv = args.takeOption("--cv");
  auto extension = args.takeOption("--extension");
  args.expectEmpty();
  if (cv && extension) throw UsageError("Choose one of --cv and --extension.");
  auto httpClient = std::make_shared<runtime::HttpClient>();

  if (cv) {
    // The temporary service lives until the whole co_await expression ends, so it outlasts the
    // suspended request.
    auto result = co_await updates::CvCliVersionCheckService(httpClient).checkForUpdate(*cv);
    printComparison(json, result ? std::optional(result->localVersion) : std::nullopt,
                    result ? std::optional(result->remoteVersion) : std::nullopt);
    // The exit code is 0 whether or not an update was found or any information came back; scripts
    // must read the output.
    co_return 0;
  }
  if (extension) {
    auto result = co_await updates::VscodePluginVersionCheckService(httpClient).checkForUpdate(*extension);
    printComparison(json, result ? std::optional(result->localVersion) : std::nullopt,
                    result ? std::optional(result->remoteVersion) : std::nullopt);
    co_return 0;
  }
  auto result = co_await updates::AppVersionCheckService(httpClient).checkVersionStatus();
  if (json) {
    printJson(result ? result->toJson() : nlohmann::ordered_json(nullptr));
  } else if (result) {
    printAppResult(*result);
  } else {
    std::cout << "no information\n";
  }
  co_return 0;
}

// Blocks on stdin. End of input or a read error counts as no, and so does an empty line, "Yes" or
// " y", because the answer is compared exactly.
bool confirm(const std::string& question) {
  std::cout << question << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string describe(const AppUpdateProgress& event) {
  switch (event.state) {
    case AppUpdateState::downloading: {
      std::string text = "Downloading update… ";
      if (auto fraction = event.progress()) {
        // The cast truncates: a fraction of 0.999 shows 99%, so 100% appears only when the
        // fraction reaches 1.
        text += std::to_string(static_cast<int>(*fraction * 100)) + "% (" + std::to_string(event.receivedBytes) +
                " of " + std::to_string(event.totalBytes) + " bytes)";
      } else {
        text += std::to_string(event.receivedBytes) + " bytes";
      }
      return text;
    }
    case AppUpdateState::verifying:
      return "Verifying download…";
    case AppUpdateState::installing:
      return "Starting installer. The program will close shortly…";
    case AppUpdateState::failed:
      break;
  }
  // Reached by the failed state. The message is optional, and an empty one compares unequal to
  // "cancelled", so it gives the general failure text.
  return event.message == "cancelled" ? "Update was cancelled." : "Update could not be installed.";
}

// Progress on one terminal line; one line per phase when the output is not a terminal.
class ProgressLine {
 public:
  // Tests stderr because show writes there; redirecting stdout does not change how progress looks.
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  void show(const AppUpdateProgress& event) {
    const auto text = describe(event);
    if (terminal_) {
      // The carriage return rewrites the same line, and spaces cover what is left of a longer
      // predecessor: 50 bytes followed by 20 adds 30 spaces. The comparison comes first because
      // the unsigned subtraction would wrap when the new text is longer.
      std::cerr << "\r" << text << std::string(width_ > text.size() ? width_ - text.size() : 0, ' ') << std::flush;
      width_ = text.size();
    } else if (!lastState_ || *lastState_ != event.state) {
      // Later events of the same phase are dropped, so a logged download line holds the numbers of
      // its first event.
      std::cerr << text << "\n";
    }
    lastState_ = event.state;
  }
  // Can be called twice: the width drops to 0, so a second call prints nothing. Both the exit
  // callback and the code after the event loop call it.
  void end() {
    if (terminal_ && width_ > 0) std::cerr << "\n";
    width_ = 0;
  }

 private:
  bool terminal_;
  std::size_t width_ = 0;
  std::optional<AppUpdateState> lastState_;
};

runtime::Task<int> installCommand(Arguments args) {
  const bool yes = args.takeFlag("--yes");
  args.expectEmpty();
  auto httpClient = std::make_shared<runtime::HttpClient>();
  auto result = co_await updates::AppVersionCheckService(httpClient).checkVersionStatus();
  if (!result) {
    std::cerr << "no information\n";
    // Unlike in checkCommand, missing information is a failure here, since nothing could be
    // installed.
    co_return 1;
  }
  if (!result->updateAvailable) {
    std::cout << "Already up to date (" << result->currentVersion << ").\n";
    co_return 0;
  }
  if (!result->asset) {
    const auto locale = app::resolveSupportedLanguage(app::preferredLocalesFromEnvironment());
    std::cerr << "Version " << result->latestVersion
              << " cannot be installed automatically on this computer. Download page: "
              << app::platformSetupAppUrl(locale) << "\n";
    co_return 1;
  }
  // With --yes the question is skipped and stdin is not read. Without it, a closed stdin declines
  // and the command returns 1.
  if (!yes && !confirm("Install version " + result->latestVersion + " (installed: " + result->currentVersion +
                       ")? [y/N] ")) {
    std::cout << "Not installed.\n";
    co_return 1;
  }

  // Shared with the exit callback below, whose copy keeps the object alive for as long as the
  // service holds the callback.
  auto line = std::make_shared<ProgressLine>();
  // The line is ended before the exit call, so the newline does not depend on the event loop below
  // finishing.
  updates::AppUpdateService service(httpClient, [line](int code) {
    line->end();
    updates::AppUpdateService::exitProcessNow(code);
  });
  auto session = service.install(*result->asset);
  // Holds a reference to session, so it must be declared after it: locals are destroyed in reverse
  // order, and the handler goes first.
  StopSignals stop([&session] { session.cancel(); });
  std::optional<AppUpdateProgress> last;
  while (auto event = co_await session.events().next()) {
    // Shown before the move below empties the event.
    line->show(*event);
    last = std::move(event);
  }
  line->end();
  if (last && last->state == AppUpdateState::failed) {
    // For a cancelled run describe has already printed the whole message; other failures add their
    // detail here.
    if (last->message != "cancelled") std::cerr << last->message.value_or("") << "\n";
    // A run stopped by a signal reports the code derived from that signal; other failures report
    // 1.
    co_return stop.received() != 0 ? stop.exitCode() : 1;
  }
  co_return 0;
}

// Constructed during static initialisation, and the only route to checkCommand, which has internal
// linkage. As everything here sits in an unnamed namespace, a linker may drop this object file if
// it is placed in a static library.
const CommandRegistrar checkRegistrar({"update check", "[--json] [--cv VERSION | --extension VERSION]",
                                       "Compare this program (or the cv CLI, or the editor extension at the given "
                                       "installed version) with its published version",
                                       checkCommand});
const CommandRegistrar installRegistrar({"update install", "[--yes]",
                                         "Download, verify and install the published version of this program",
                                         installCommand});

}  // namespace

}  // namespace lumora::cli
