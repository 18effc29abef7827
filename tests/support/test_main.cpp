#include <glib.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.h"

// Every test process gets its own HOME, so no test can touch the real user's files and
// tests can run in parallel.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto home = std::make_unique<lumora::test::TempHome>();
  int result = RUN_ALL_TESTS();
  home.reset();
  return result;
}
