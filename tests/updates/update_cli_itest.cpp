#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace {

struct CliResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs kestrix-cli of this build.
CliResult cli(std::vector<std::string> args) {
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  std::string program = std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli";
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  CliResult result;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, &out, &err,
                    &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only command-line handling: the checks themselves would reach for the real homepage.
TEST(UpdateCli, CommandLineMistakesAreUsageErrors) {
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
