// The generated clone script, run by real bash against real Git repositories: fresh
// clones into the layout, fast-forward updates, checkouts with local changes skipped, one
// failing repository not stopping the others, and values that cannot change the script.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "workspace/project_clone_script.h"

using namespace lumora;
using lumora::test::TempDir;
using workspace::buildCloneScript;
using workspace::CloneScriptRepository;

namespace {

struct Run {
  int exitCode = -1;
  std::string output;
};

// Runs argv with TOKEN set, standard error folded into the output.
Run run(const std::vector<std::string>& argv, const std::string& cwd = ".") {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "TOKEN", "s3cr3t-token", TRUE);
  env = g_environ_setenv(env, "GIT_AUTHOR_NAME", "Ada", TRUE);
  env = g_environ_setenv(env, "GIT_AUTHOR_EMAIL", "ada@example.invalid", TRUE);
  env = g_environ_setenv(env, "GIT_COMMITTER_NAME", "Ada", TRUE);
  env = g_environ_setenv(env, "GIT_COMMITTER_EMAIL", "ada@example.invalid", TRUE);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Run result;
  if (g_spawn_sync(cwd.c_str(), args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = std::string(out) + err;
  } else {
    result.output = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return result;
}

Run bash(const std::string& script) { return run({"bash", "-c", script}); }

void git(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run(argv, cwd);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// A bare repository at origin/<path>.git with one commit on "main".
void makeOriginRepository(const TempDir& dir, const std::string& path) {
  const std::string bare = dir.file("origin/" + path + ".git");
  const std::string work = dir.file("seed/" + path);
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(work);
  git({"init", "-q", "--bare", "-b", "main", bare}, ".");
  git({"init", "-q", "-b", "main", work}, ".");
  test::writeFile(work + "/README", path + "\n");
  git({"add", "README"}, work);
  git({"commit", "-q", "-m", "first"}, work);
  git({"push", "-q", bare, "main"}, work);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ProjectCloneScript, ClonesUpdatesSkipsAndGoesOnAfterAFailure) {
  TempDir dir;
  makeOriginRepository(dir, "acme/shop/api");
  makeOriginRepository(dir, "acme/shop/web");
  const std::string origin = "file://" + dir.file("origin");
  // A folder name a shell would love to expand.
  const std::string project = dir.file("work/it's $(touch pwned) shop");
  const std::vector<CloneScriptRepository> repositories = {
      {"acme/shop/api", "api", "api"},
      {"acme/shop/missing", "missing", "missing"},
      {"acme/shop/web", "packages/project/npm/web", "web"},
  };
  const std::string script = buildCloneScript(origin, project, repositories);
  EXPECT_EQ(run({"bash", "-n", "-c", script}).exitCode, 0);
  EXPECT_FALSE(contains(script, "s3cr3t-token"));

  auto first = bash(script);
  EXPECT_EQ(first.exitCode, 1) << first.output;
  EXPECT_TRUE(contains(first.output, "Klonen: acme/shop/api -> api\n")) << first.output;
  EXPECT_TRUE(contains(first.output, "Abgeschlossen: api\n"));
  EXPECT_TRUE(contains(first.output, "Klonen fehlgeschlagen: missing\n"));
  EXPECT_TRUE(contains(first.output, "Abgeschlossen: packages/project/npm/web\n")) << "the failure stopped the rest";
  EXPECT_TRUE(std::filesystem::exists(project + "/api/README"));
  EXPECT_TRUE(std::filesystem::exists(project + "/packages/project/npm/web/README"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("work/pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  for (const char* checkout : {"/api", "/packages/project/npm/web"}) {
    const auto config = test::readFile(project + checkout + "/.git/config");
    EXPECT_FALSE(contains(config, "s3cr3t")) << config;
    EXPECT_FALSE(contains(config, "helper")) << config;
  }

  // Upstream moves on; web gets a change to a tracked file, api only an untracked one.
  const std::string seed = dir.file("seed/acme/shop/api");
  test::writeFile(seed + "/NEWS", "more\n");
  git({"add", "NEWS"}, seed);
  git({"commit", "-q", "-m", "second"}, seed);
  git({"push", "-q", dir.file("origin/acme/shop/api.git"), "main"}, seed);
  test::writeFile(project + "/packages/project/npm/web/README", "mine\n");
  test::writeFile(project + "/api/scratch.txt", "untracked\n");

  const std::vector<CloneScriptRepository> present = {repositories[0], repositories[2]};
  auto second = bash(buildCloneScript(origin, project, present));
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(contains(second.output, "Aktualisiere: api\n")) << second.output;
  EXPECT_TRUE(contains(second.output, "Abgeschlossen: api\n"));
  EXPECT_TRUE(std::filesystem::exists(project + "/api/NEWS")) << "fast-forwarded";
  EXPECT_TRUE(contains(second.output, "Übersprungen (lokale Änderungen): packages/project/npm/web\n"));
  EXPECT_EQ(test::readFile(project + "/packages/project/npm/web/README"), "mine\n");
}

TEST(ProjectCloneScript, RefusesWhatWouldChangeTheScriptAndStopsWithoutItsFolder) {
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p", {{"acme/a\tb", "a", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p", {{"acme/a", "a\nb", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p\n", {{"acme/a", "a", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("", "/tmp/p", {{"acme/a", "a", "a"}}), std::invalid_argument);

  // An empty list ends with its message; a folder that cannot be made ends the script.
  auto empty = bash(buildCloneScript("file:///x", TempDir().path(), {}));
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(contains(empty.output, "Keine Repositories zum Klonen hinterlegt.")) << empty.output;

  TempDir dir;
  test::writeFile(dir.file("file"), "");
  auto blocked = bash(buildCloneScript("file:///x", dir.file("file/project"), {{"acme/a", "a", "a"}}));
  EXPECT_NE(blocked.exitCode, 0);
  EXPECT_FALSE(contains(blocked.output, "Klonen:")) << blocked.output;
}
