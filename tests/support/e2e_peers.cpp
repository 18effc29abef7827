/*
 * Runs the outside programs an end-to-end test needs, a setup script and a browser driver, both
 * found through the source tree recorded in the build's CMake cache. Installing blocks until the
 * script ends, while opening a page is a task to be awaited.
 */
#include "support/e2e_peers.h"

#include <glib.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/text.h"

namespace lumora::test {

std::string sourceDirectory() {
  const char* build = g_getenv("LUMORA_BUILD_DIR");
  if (build == nullptr) return {};
  std::ifstream cache(std::string(build) + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    // rfind from position 0 is a prefix test; "CMAKE_HOME_DIRECTORY:INTERNAL=/src/app" yields
    // "/src/app".
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

std::string installPeer(const std::string& scriptName) {
  runtime::ProcessRequest request;
  request.command.argv = {"bash", sourceDirectory() + "/scripts/" + scriptName};
  request.timeLimit = std::chrono::seconds(900);
  auto result = runtime::runUntilComplete(runtime::runProcess(std::move(request)));
  if (!result.succeeded()) throw std::runtime_error(scriptName + " failed: " + result.stderrText);
  // The script's whole standard output is taken as the path, so it must print nothing else there;
  // trimming drops the final newline.
  return runtime::trim(result.stdoutText);
}

runtime::Task<BrowserResult> openInBrowser(std::string url, std::string text, std::string screenshot) {
  runtime::ProcessRequest request;
  request.command.argv = {"node",     sourceDirectory() + "/tests/support/browser/open_page.mjs",
                          url,        "--text",
                          text,       "--screenshot",
                          screenshot, "--timeout",
                          "150000"};
  request.timeLimit = std::chrono::seconds(200);
  auto result = co_await runtime::runProcess(std::move(request));
  // Output is kept on failure too, so a test can show why the page did not open.
  co_return BrowserResult{result.succeeded(), result.stdoutText + result.stderrText};
}

}  // namespace lumora::test
