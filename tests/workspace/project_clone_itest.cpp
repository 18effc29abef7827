// Cloning a project: the generated clone script run by real bash against real repositories,
// then the local configuration links and the remote migration.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/project_clone_script.h"
#include "workspace/project_config_links.h"

// ---- The generated clone script, run by real bash against real Git repositories: fresh clones into the layout,
// fast-forward updates, checkouts with local changes skipped, one failing repository not stopping the others, and
// values that cannot change the script.

namespace clone_script_cases {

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

}  // namespace clone_script_cases

// ---- What a clone run does to a project folder after the clone: the links to the project's local configuration, and
// remotes moved to the current GitLab host.

namespace checkout_upkeep_cases {

using namespace lumora;
using namespace lumora::workspace;
using runtime::runUntilComplete;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string gitOutput(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                           &out, nullptr, &status, nullptr));
  std::string text = out != nullptr ? out : "";
  g_free(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git failed";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void checkout(const std::string& path, const std::string& origin) {
  fs::create_directories(path);
  gitOutput({"init", "-q", path});
  gitOutput({"-C", path, "remote", "add", "origin", origin});
}

std::vector<std::string> linkRun(const std::string& project, int expected) {
  std::vector<std::string> lines;
  EXPECT_EQ(linkLocalConfigurationEntries([&](const std::string& line) { lines.push_back(line); }, project), expected);
  return lines;
}

}  // namespace

TEST(LocalConfigurationLinks, LinksEveryEntryTwiceTheSameAndStopsAtARealFile) {
  TempDir dir;
  const std::string p = dir.file("shop");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"local-configuration nicht gefunden – Links werden übersprungen."});

  fs::create_directories(p + "/local-configuration/.git");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"Keine Einträge in local-configuration gefunden."});

  fs::create_directories(p + "/local-configuration/Docs");
  fs::create_directories(p + "/local-configuration/scripts");
  test::writeFile(p + "/local-configuration/.env", "A=1\n");
  test::writeFile(p + "/local-configuration/compose.yaml", "services: {}\n");
  fs::create_directory_symlink("local-configuration/scripts", p + "/scripts");  // from an older version
  const std::vector<std::string> expected = {"Entfernt: veralteter Link scripts", "OK .env -> local-configuration/.env",
                                             "OK compose.yaml -> local-configuration/compose.yaml",
                                             "OK Docs -> local-configuration/Docs"};
  EXPECT_EQ(linkRun(p, 0), expected);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p + "/scripts")));
  EXPECT_EQ(fs::read_symlink(p + "/Docs"), "local-configuration/Docs");
  EXPECT_EQ(test::readFile(p + "/.env"), "A=1\n");
  // Again: the same links, an OK line for each.
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>(expected.begin() + 1, expected.end()));

  // A real file where a link belongs stops the run and stays untouched.
  fs::remove(p + "/compose.yaml");
  test::writeFile(p + "/compose.yaml", "mine\n");
  auto lines = linkRun(p, 1);
  EXPECT_EQ(lines.back(), "Abbruch: " + p + "/compose.yaml existiert bereits und ist kein Link.");
  EXPECT_EQ(test::readFile(p + "/compose.yaml"), "mine\n");
}

TEST(WorkspaceRemotes, MovesFormerAndSshRemotesToTheCurrentHostOnce) {
  const std::string canonical = app::canonicalGitlabHost();
  const std::string legacy = app::legacyGitlabHosts().front();
  TempDir prefs;
  DeveloperWorkspaceService service(std::make_shared<runtime::PreferenceStore>(prefs.path()),
                                    std::make_shared<runtime::ProcessRunner>());
  runUntilComplete(service.initialize());
  const std::string root = service.workspaceRoot();
  checkout(root + "/acme/shop/api", "git@" + legacy + ":acme/shop/api.git");
  checkout(root + "/acme/shop/web", "https://" + canonical + "/acme/shop/web.git");
  checkout(root + "/acme/shop/fork", "https://elsewhere.example/acme/fork.git");
  checkout(root + "/acme/shop/node_modules/dep", "git@" + legacy + ":x/dep.git");
  checkout(root + "/acme/shop/api/vendored", "git@" + legacy + ":x/vendored.git");  // inside a checkout

  std::vector<std::string> lines;
  const int changed =
      runUntilComplete(service.migrateWorkspaceGitlabRemotes("git", [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"Remote umgestellt: acme/shop/api"});
  EXPECT_EQ(gitOutput({"-C", root + "/acme/shop/api", "remote", "get-url", "origin"}),
            "https://" + canonical + "/acme/shop/api.git");
  EXPECT_EQ(gitOutput({"-C", root + "/acme/shop/fork", "remote", "get-url", "origin"}),
            "https://elsewhere.example/acme/fork.git");
  EXPECT_EQ(gitOutput({"-C", root + "/acme/shop/node_modules/dep", "remote", "get-url", "origin"}),
            "git@" + legacy + ":x/dep.git");
  EXPECT_EQ(runUntilComplete(service.migrateWorkspaceGitlabRemotes("git")), 0) << "a second run changes nothing";
}

}  // namespace checkout_upkeep_cases
