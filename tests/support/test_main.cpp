#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_dir.h"

// Every test process gets its own HOME, so no test can touch the real user's files and
// tests can run in parallel.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The real peers of end-to-end tests (code-server, the browser driver) are installed once
  // into the user's cache, not into each test's private HOME.
  // Read from the environment: GLib's user folders are fixed at their first use, which
  // must come after the private HOME is in place.
  const char* cache = g_getenv("XDG_CACHE_HOME");
  const char* realHome = g_getenv("HOME");
  if (g_getenv("KESTRIX_TEST_PEERS_DIR") == nullptr && (cache != nullptr || realHome != nullptr)) {
    const std::string peers =
        (cache != nullptr && *cache != '\0' ? std::string(cache) : std::string(realHome) + "/.cache") +
        "/kestrix-test-peers";
    g_setenv("KESTRIX_TEST_PEERS_DIR", peers.c_str(), TRUE);
  }
  auto home = std::make_unique<lumora::test::TempHome>();
  int result = RUN_ALL_TESTS();
  home.reset();
  return result;
}
