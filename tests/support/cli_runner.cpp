/*
 * Starts the command line program as a child, blocks until it ends and returns both output streams
 * with the exit code. The wait doesn't run the caller's main loop, so nothing served from that
 * loop can answer the child meanwhile.
 */
#include "support/cli_runner.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace lumora::test {

CliResult runKestrixCli(std::vector<std::string> args,
                        const std::map<std::string, std::optional<std::string>>& environment) {
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  std::string program = std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli";
  std::vector<char*> argv{program.data()};
  // argv only borrows these buffers, so args and program must stay unchanged until the spawn
  // returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const auto& [name, value] : environment) {
    // Both calls take over the array and may return a different one, so env must be reassigned.
    env = value ? g_environ_setenv(env, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(env, name.c_str());
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  CliResult result;
  bool started = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, &out, &err,
                              &status, &error);
  g_strfreev(env);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": " << error->message;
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

}  // namespace lumora::test
