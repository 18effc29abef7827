// What a clone run does to a project folder after the clone: the links to the project's
// local configuration, and remotes moved to the current GitLab host.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/project_config_links.h"

using namespace lumora;
using namespace lumora::workspace;
using runtime::runUntilComplete;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs git to its end and returns stdout without trailing newlines, so a one-line answer compares
// directly with a literal. A failed spawn or non-zero exit is recorded with EXPECT, which does not
// stop the test; the caller still gets whatever text was captured.
std::string gitOutput(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // g_spawn_sync takes no argument count; the null pointer marks the end of the array. The other
  // entries borrow the strings in args, which therefore have to stay alive until the call returns.
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                           &out, nullptr, &status, nullptr));
  // The fallback is needed because a std::string must not be built from a null pointer. The text
  // is copied before g_free, as the caller owns the buffer GLib allocated.
  std::string text = out != nullptr ? out : "";
  g_free(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git failed";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Neither step contacts a server: init creates the repository and "remote add" only writes the
// address to its config, so the hosts used here need not exist.
void checkout(const std::string& path, const std::string& origin) {
  fs::create_directories(path);
  gitOutput({"init", "-q", path});
  gitOutput({"-C", path, "remote", "add", "origin", origin});
}

// Returns the reported lines in order and checks the return code: 0 also for a missing or empty
// configuration folder, 1 when a real file blocks a link.
std::vector<std::string> linkRun(const std::string& project, int expected) {
  std::vector<std::string> lines;
  EXPECT_EQ(linkLocalConfigurationEntries([&](const std::string& line) { lines.push_back(line); }, project), expected);
  return lines;
}

}  // namespace

// The steps build on one folder that goes from missing to empty, filled, linked and finally
// blocked, so their order matters.
TEST(LocalConfigurationLinks, LinksEveryEntryTwiceTheSameAndStopsAtARealFile) {
  TempDir dir;
  const std::string p = dir.file("shop");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"local-configuration nicht gefunden – Links werden übersprungen."});

  // A folder holding nothing but .git still counts as having no entries.
  fs::create_directories(p + "/local-configuration/.git");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"Keine Einträge in local-configuration gefunden."});

  fs::create_directories(p + "/local-configuration/Docs");
  fs::create_directories(p + "/local-configuration/scripts");
  test::writeFile(p + "/local-configuration/.env", "A=1\n");
  test::writeFile(p + "/local-configuration/compose.yaml", "services: {}\n");
  fs::create_directory_symlink("local-configuration/scripts", p + "/scripts");  // from an older version
  // The vector comparison also pins the order: the removal comes first, then the links with Docs
  // after compose.yaml, where plain byte order would put the capital D first. scripts gets no OK
  // line although local-configuration/scripts exists.
  const std::vector<std::string> expected = {"Entfernt: veralteter Link scripts", "OK .env -> local-configuration/.env",
                                             "OK compose.yaml -> local-configuration/compose.yaml",
                                             "OK Docs -> local-configuration/Docs"};
  EXPECT_EQ(linkRun(p, 0), expected);
  // symlink_status looks at the link itself instead of following it, so even a dangling link would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p + "/scripts")));
  // read_symlink returns the stored text, which pins a target relative to the project folder
  // rather than an absolute path.
  EXPECT_EQ(fs::read_symlink(p + "/Docs"), "local-configuration/Docs");
  EXPECT_EQ(test::readFile(p + "/.env"), "A=1\n");
  // Again: the same links, an OK line for each.
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>(expected.begin() + 1, expected.end()));

  // A real file where a link belongs stops the run and stays untouched.
  fs::remove(p + "/compose.yaml");
  // The link had to be removed first; otherwise this write would go through it into
  // local-configuration/compose.yaml and no real file would stand in the way.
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
  // Has a legacy remote like api, but lies below node_modules, so it must keep its address.
  checkout(root + "/acme/shop/node_modules/dep", "git@" + legacy + ":x/dep.git");
  checkout(root + "/acme/shop/api/vendored", "git@" + legacy + ":x/vendored.git");  // inside a checkout

  std::vector<std::string> lines;
  const int changed =
      runUntilComplete(service.migrateWorkspaceGitlabRemotes("git", [&](const std::string& l) { lines.push_back(l); }));
  // One of five: web already has the canonical address, fork belongs to an unrelated host, and dep
  // and vendored lie in places the migration does not enter.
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
