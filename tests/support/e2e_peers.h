#pragma once

#include <string>

#include "runtime/task.h"

namespace lumora::test {

// The source tree this build was made from, as CMake recorded it; empty without
// LUMORA_BUILD_DIR.
std::string sourceDirectory();

// Runs a peer script of scripts/ (code_server_peer.sh, browser_driver.sh): installs the peer
// once into the shared cache and returns the path it printed. Throws when it fails.
std::string installPeer(const std::string& scriptName);

struct BrowserResult {
  bool ok = false;
  // The driver's JSON line and its error output.
  std::string output;
};

// Opens `url` in headless chromium until a visible element shows `text`, and saves a
// screenshot; runs on the loop, so servers of the test keep answering meanwhile.
runtime::Task<BrowserResult> openInBrowser(std::string url, std::string text, std::string screenshot);

}  // namespace lumora::test
