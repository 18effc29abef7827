/*
 * Runs the command-line program with wrong update arguments and expects exit code 2 and the usage
 * text on the error stream, then looks for both subcommands in the help.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace {

lumora::test::CliResult cli(std::vector<std::string> args) { return lumora::test::runKestrixCli(std::move(args)); }

// Only command-line handling: the checks themselves would reach for the real homepage.
TEST(UpdateCli, CommandLineMistakesAreUsageErrors) {
  // Covers options without their value, two options that exclude each other, a stray argument and
  // an unknown option.
  const std::vector<std::vector<std::string>> mistakes = {
      {"update", "check", "--cv"},
      {"update", "check", "--extension"},
      {"update", "check", "--cv", "1.0.0", "--extension", "0.1.0"},
      {"update", "check", "extra"},
      {"update", "install", "--json"},
  };
  for (const auto& args : mistakes) {
    auto result = cli(args);
    EXPECT_EQ(result.exitCode, 2) << args.back();
    EXPECT_NE(result.err.find("Usage: kestrix-cli update"), std::string::npos) << result.err;
  }
  auto help = cli({"--help"});
  EXPECT_NE(help.out.find("update check"), std::string::npos);
  EXPECT_NE(help.out.find("update install"), std::string::npos);
}

}  // namespace
