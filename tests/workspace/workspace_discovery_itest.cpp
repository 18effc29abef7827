// Repository folders of a project folder, project health, display order and recency.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "workspace/workspace_repository_discovery.h"
#include "workspace/workspace_snapshot.h"

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using test::TempDir;

namespace {

void makeFolder(const std::string& path) { std::filesystem::create_directories(path); }
// An empty .git directory is enough for hasGitDirectory, so these tests need no git process.
void makeCheckout(const std::string& path) { makeFolder(path + "/.git"); }

// Keeps the order in which the finder returns the folders, so callers compare order as well as
// content. Paths are made relative so that projects under different roots can be compared, and an
// exception from the finder passes through to the caller.
std::vector<std::string> relativeFound(const std::string& projectDirectory) {
  std::vector<std::string> relative;
  for (const auto& path : runUntilComplete(findWorkspaceRepositoryDirectories(projectDirectory))) {
    relative.push_back(workspaceRelativePath(projectDirectory, path));
  }
  return relative;
}

// A project folder as a clone leaves it, with the clutter an editor and a user add.
void makeProjectTree(const std::string& p) {
  makeCheckout(p + "/api");
  // Still expected in the result: a folder directly below the project counts as a repository even
  // without .git.
  makeFolder(p + "/web/src");  // no checkout
  makeCheckout(p + "/local-configuration");
  makeFolder(p + "/local-configuration/docs/inner");
  makeFolder(p + "/.idea/sub");
  makeCheckout(p + "/packages/open-source/npm/left-pad");
  makeFolder(p + "/packages/open-source/npm/left-pad/src");
  // In contrast to web, a plain folder below packages is not reported; there left-pad is found
  // because it is a checkout.
  makeFolder(p + "/packages/project/misc/empty");
  test::writeFile(p + "/README.md", "not a folder");
  // The first argument is the target. The link docs leads to a real directory, yet it is missing
  // from the expected list, so a linked folder does not count as a repository.
  std::filesystem::create_directory_symlink(p + "/local-configuration/docs", p + "/docs");
}

}  // namespace

TEST(WorkspaceDiscovery, FindsRepositoriesByTheLayoutRules) {
  TempDir root;
  const std::string project = root.file("org/shop");
  makeProjectTree(project);
  EXPECT_EQ(relativeFound(project),
            (std::vector<std::string>{"api", "local-configuration", "packages/open-source/npm/left-pad", "web"}));

  // Below a folder named "packages" the same project looks the same.
  TempDir other;
  // Guards against applying the packages rule to the absolute path: only a "packages" segment
  // below the project folder may change how folders are searched.
  const std::string nested = other.file("packages/workspace/org/shop");
  makeProjectTree(nested);
  EXPECT_EQ(relativeFound(nested), relativeFound(project));

  // A missing project folder is an error, not an empty result.
  EXPECT_THROW(relativeFound(root.file("missing")), runtime::GioError);
}

TEST(WorkspaceDiscovery, HealthFollowsWhatWasFound) {
  auto repo = [](bool git) {
    WorkspaceRepository r;
    r.isGitRepository = git;
    return r;
  };
  // No folder means clone; a folder with no repositories, or with at least one that is not a
  // checkout, means bootstrap. The empty list needs its own case, because "all are checkouts"
  // would hold for it too.
  EXPECT_EQ(workspaceHealthOf(false, {}), WorkspaceHealth::needsClone);
  EXPECT_EQ(workspaceHealthOf(true, {}), WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(workspaceHealthOf(true, {repo(true), repo(true), repo(false)}), WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(workspaceHealthOf(true, {repo(true), repo(true)}), WorkspaceHealth::ready);

  TempDir root;
  makeCheckout(root.file("a"));
  makeFolder(root.file("b"));
  test::writeFile(root.file("b/.git"), "gitdir: elsewhere");
  EXPECT_TRUE(hasGitDirectory(root.file("a")));
  EXPECT_FALSE(hasGitDirectory(root.file("b"))) << "a .git file is no checkout";
}

TEST(WorkspaceDiscovery, RelativePaths) {
  EXPECT_EQ(workspaceRelativePath("/w/p", "/w/p/packages/x"), "packages/x");
  EXPECT_EQ(workspaceRelativePath("/w/p/", "/w/p/api"), "api");
  EXPECT_EQ(workspaceRelativePath("C:\\w\\p", "C:\\w\\p\\api"), "api");
  EXPECT_EQ(workspaceRelativePath("/w/p", "/elsewhere/api"), "api");
  // /w/p is a text prefix of /w/px/api but not its parent folder. The result is the last segment,
  // as for any path outside the project, and not "x/api".
  EXPECT_EQ(workspaceRelativePath("/w/p", "/w/px/api"), "api");
}

TEST(WorkspaceProjects, DisplayOrderAndRecency) {
  // One shared moment for all offsets, so that limits such as exactly 30 days do not shift between
  // calls.
  const auto now = std::chrono::system_clock::now();
  auto project = [](std::string name, DateTime created, std::optional<DateTime> opened) {
    WorkspaceProject p;
    p.name = std::move(name);
    p.createdAt = created;
    p.lastOpenedAt = opened;
    return p;
  };
  // Three projects share this creation time and were never opened, which leaves the name to decide
  // their order.
  const DateTime sameMoment = now - 100h;
  std::vector<WorkspaceProject> projects = {
      project("beta", sameMoment, std::nullopt),   project("Alpha", sameMoment, std::nullopt),
      project("newer", now - 1h, std::nullopt),    project("opened long ago", now - 900h, now - 500h),
      project("opened just now", now - 900h, now), project("Ärger", sameMoment, std::nullopt),
  };
  // Opened projects come first, latest opening first, so one opened 500 hours ago beats one
  // created an hour ago. The rest follow by creation time, newest first, then by name, with
  // "Ärger" after "beta".
  sortWorkspaceProjects(projects);
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"opened just now", "opened long ago", "newer", "Alpha", "beta", "Ärger"}));

  EXPECT_EQ(projectRecencyGroup(std::nullopt, now), ProjectRecencyGroup::notOpened);
  EXPECT_EQ(projectRecencyGroup(now, now), ProjectRecencyGroup::today);
  // An opening time ahead of now, as after a clock change, still counts as today.
  EXPECT_EQ(projectRecencyGroup(now + 1h, now), ProjectRecencyGroup::today);
  EXPECT_EQ(projectRecencyGroup(now - 6 * 24h, now), ProjectRecencyGroup::last7Days);
  EXPECT_EQ(projectRecencyGroup(now - 8 * 24h, now), ProjectRecencyGroup::last30Days);
  // The 30-day limit is inclusive: exactly 30 days stays in this group, 31 days falls into older.
  EXPECT_EQ(projectRecencyGroup(now - 30 * 24h, now), ProjectRecencyGroup::last30Days);
  EXPECT_EQ(projectRecencyGroup(now - 31 * 24h, now), ProjectRecencyGroup::older);
}
