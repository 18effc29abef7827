// kestrix-local-platform: the platform's backend, sign-in, Git server, homepage and gateway on
// loopback, so the app can be used and tested on one machine without an account anywhere.

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "local_platform.h"

using lumora::localplatform::LocalPlatform;
using lumora::localplatform::LocalPlatformOptions;

namespace {

constexpr const char* kUsage = R"(Usage: kestrix-local-platform [options]

Serves the platform on loopback: backend and sign-in page, GitLab's token checks, the
homepage (version manifests, package download), a Git server over HTTPS with sample
repositories, and the remote-development gateway. Stops on Ctrl+C.

Options:
  --data-dir DIR        state folder (default ~/.local/share/kestrix-local-platform)
  --backend-port PORT   backend, sign-in and homepage (default 47110; 0 picks one)
  --git-port PORT       Git server (default 47111; 0 picks one)
  --gateway-port PORT   gateway's browser front (default 47112; 0 picks one)
  --package FILE        a Debian package the version manifest offers
  --demo-password TEXT  sets the demo account's password (kept in the data folder)
  -h, --help            this text
)";

// The port, or nothing if the text is not one whole number from 0 to 65535. stol stops at the
// first character it cannot use, so "47110x" gives 47110 with used = 5 against a size of 6 and is
// refused. "65536" fails the range test, while "abc" and a number too large for long throw and end
// in the catch.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    if (used != text.size() || value < 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// GLib calls this from the main loop, not inside the signal itself, so ordinary GLib calls are
// allowed here. Returning G_SOURCE_REMOVE drops the source after its first signal.
gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  LocalPlatformOptions options;
  // Set before the arguments are read, so an option replaces its default. The struct's own port
  // defaults are 0, which would pick free ports.
  options.dataDirectory = std::string(g_get_user_data_dir()) + "/kestrix-local-platform";
  options.backendPort = lumora::localplatform::kDefaultBackendPort;
  options.gitPort = lumora::localplatform::kDefaultGitPort;
  options.gatewayPort = lumora::localplatform::kDefaultGatewayPort;
  options.appVersion = LUMORA_LOCAL_PLATFORM_APP_VERSION;
  options.appBuild = LUMORA_LOCAL_PLATFORM_APP_BUILD;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Help is the one option without a value, so from here on a following argument is required.
    // This runs before the name is looked up, so an unknown option in last place gets this message
    // too.
    if (i + 1 >= argc) {
      std::cerr << "kestrix-local-platform: " << arg << " needs a value (see --help)\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDirectory = value;
    } else if (arg == "--package") {
      options.packagePath = value;
    } else if (arg == "--demo-password") {
      options.demoPassword = value;
    } else if (arg == "--backend-port" || arg == "--git-port" || arg == "--gateway-port") {
      auto port = parsePort(value);
      // Tests whether parsing gave a value, not the value itself: port 0 passes and asks for a
      // free port.
      if (!port) {
        std::cerr << "kestrix-local-platform: " << arg << " takes a port number, not \"" << value << "\"\n";
        return 2;
      }
      (arg == "--backend-port" ? options.backendPort
       : arg == "--git-port"   ? options.gitPort
                               : options.gatewayPort) = *port;
    } else {
      std::cerr << "kestrix-local-platform: unknown option " << arg << " (see --help)\n";
      return 2;
    }
  }

  // Declared outside the try block so that it lives on through the main loop and can be ended by
  // hand before the loop is released.
  std::unique_ptr<LocalPlatform> platform;
  try {
    platform = std::make_unique<LocalPlatform>(options);
  } catch (const std::exception& error) {
    // A failed start exits with 1, while a mistake on the command line exits with 2.
    std::cerr << "kestrix-local-platform: cannot start: " << error.what() << "\n"
              << "(Is another local platform running on these ports? --help shows how to pick others.)\n";
    return 1;
  }

  // The addresses come from the platform, not from options, which still holds 0 where a free port
  // was asked for. The flush lets a program reading through a pipe see them before the loop
  // blocks.
  std::cout << "Local platform ready\n"
            << "  data folder:       " << platform->dataDirectory() << "\n"
            << "  backend, sign-in:  " << platform->backendUrl() << "\n"
            << "  homepage:          " << platform->homepageUrl() << "\n"
            << "  Git server:        " << platform->gitOrigin() << "  (CA " << platform->caFile() << ")\n"
            << "  gateway:           " << platform->gatewayFrontUrl() << "\n"
            << "  demo account:      " << platform->username() << " / " << platform->password() << "  (kept in "
            << platform->dataDirectory() << "/settings.json)\n"
            << "Stop with Ctrl+C.\n"
            << std::flush;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, quitLoop, loop);
  g_unix_signal_add(SIGTERM, quitLoop, loop);
  g_unix_signal_add(SIGHUP, quitLoop, loop);
  // Blocks here, answering requests, until quitLoop runs.
  g_main_loop_run(loop);
  // Ends lighttpd and its CGI children, and closes every tunnel.
  platform.reset();
  g_main_loop_unref(loop);
  std::cout << "Local platform stopped\n";
  return 0;
}
