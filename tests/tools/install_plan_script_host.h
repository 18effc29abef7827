#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lumora::test {

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with our environment plus `changes` (nullopt removes a variable).
// Tests only: the scripts under test are short and never touch the network.
inline ProgramRun runProgram(const std::vector<std::string>& argv,
                             const std::map<std::string, std::optional<std::string>>& changes = {}) {
  gchar** env = g_get_environ();
  for (const auto& [name, value] : changes) {
    env = value ? g_environ_setenv(env, name.c_str(), value->c_str(), TRUE) : g_environ_unsetenv(env, name.c_str());
  }
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ProgramRun run;
  if (g_spawn_sync(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = out ? out : "";
    run.err = err ? err : "";
  } else {
    run.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return run;
}

// True when `program` is on PATH.
inline bool haveProgram(const char* program) {
  gchar* path = g_find_program_in_path(program);
  bool found = path != nullptr;
  g_free(path);
  return found;
}

// The syntax check of `shell` (e.g. {"bash", "-n"}) on `script`, written to a file first.
inline ProgramRun syntaxCheck(std::vector<std::string> shellArgs, const std::string& script) {
  TempDir dir("lumora-syntax-XXXXXX");
  std::string file = dir.file("script");
  writeFile(file, script);
  shellArgs.push_back(file);
  gchar* resolved = g_find_program_in_path(shellArgs[0].c_str());
  if (resolved) shellArgs[0] = resolved;
  g_free(resolved);
  return runProgram(shellArgs);
}

// Writes an executable file.
inline void writeExecutable(const std::string& path, const std::string& content) {
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0755);
  g_free(dir);
  writeFile(path, content);
  chmod(path.c_str(), 0755);
}

// Number of times `part` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace lumora::test
