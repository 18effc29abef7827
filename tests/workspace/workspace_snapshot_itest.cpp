// The snapshot of the selected organization's projects over real folders and real git:
// health, repositories with their GitLab addresses, components, order, the workspace root
// rules, and one bad project that leaves the others alone.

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
#include "workspace/project_clone_layout.h"

using namespace lumora;
using namespace lumora::workspace;
using runtime::runUntilComplete;
using runtime::Task;
using test::TempDir;

namespace {

// Returns void because ASSERT_TRUE leaves the function with a plain return. It leaves only this
// helper: the calling test records the failure but carries on.
void git(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &status, nullptr));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Without an origin the repository has no remote, which is how the tests get a repository without
// a GitLab address.
void checkout(const std::string& path, const std::string& origin = "") {
  std::filesystem::create_directories(path);
  git({"init", "-q", path});
  if (!origin.empty()) git({"-C", path, "remote", "add", "origin", origin});
}

session::UserProject project(std::string id, std::string slug, std::int64_t createdSeconds) {
  session::UserProject p;
  p.id = std::move(id);
  // Copies the slug before the next line moves it away; swapped, the name would be read from a
  // moved-from string.
  p.name = slug;
  p.slug = std::move(slug);
  p.accessLevel = "developer";
  // Seconds to microseconds: 100 becomes 100,000,000. Small numbers are enough, as only their
  // order matters.
  p.createdAt.microsecondsSinceEpoch = createdSeconds * 1000000;
  return p;
}

tools::DeveloperToolStatus tool(const std::string& key) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.installed = true;
  return status;
}

// Member order matters: prefsDir has to exist before preferences reads its path. The callbacks
// given to the service keep a pointer to this object, so a Fixture must stay where it was built
// while the service is in use.
struct Fixture {
  TempDir prefsDir;
  std::shared_ptr<runtime::PreferenceStore> preferences = std::make_shared<runtime::PreferenceStore>(prefsDir.path());
  bool hosted = false;
  std::vector<std::string> componentRequests;
  std::shared_ptr<DeveloperWorkspaceService> service;

  Fixture() {
    DeveloperWorkspaceService::Options options;
    // Reads hosted at each call, not at construction, so a test can set it after the Fixture
    // exists.
    options.isWorkspaceMode = [this]() -> Task<bool> { co_return hosted; };
    // The coroutine gets the Fixture as a parameter, which is copied into its frame; it then does
    // not depend on the captures of this lambda while it runs.
    options.cloneRepositories = [this](std::string id) { return components(this, std::move(id)); };
    service = std::make_shared<DeveloperWorkspaceService>(preferences, std::make_shared<runtime::ProcessRunner>(),
                                                          std::move(options));
  }

  static Task<session::ProjectCloneRepositoriesPayload> components(Fixture* self, std::string id) {
    // Recorded before the failure below, so the request for p-broken is counted too.
    self->componentRequests.push_back(id);
    if (id == "p-broken") throw std::runtime_error("backend down");
    session::ProjectCloneRepositoriesPayload payload;
    session::ProjectCloneRepository component;
    component.name = "api";
    // Only this entry is marked as a component. docs is returned without a source and must not
    // show up among the project's components.
    component.source = "component";
    component.techStack = "go";
    session::ProjectCloneRepository plain;
    plain.name = "docs";
    payload.repositories = {component, plain};
    co_return payload;
  }

  DeveloperWorkspaceSnapshot load(std::optional<session::UserOrganization> organization,
                                  std::vector<session::UserProject> projects) {
    // The previous snapshot carries one tool status and no projects. Finding exactly one tool
    // afterwards shows that the load took the statuses over.
    DeveloperWorkspaceSnapshot previous{"", {tool("git")}, {}};
    return runUntilComplete(
        service->loadSnapshot(std::move(organization), std::move(projects), std::nullopt, std::move(previous)));
  }
};

// Returns a reference into the snapshot, so the snapshot must outlive it. An unknown slug throws,
// which fails the test with a message naming it.
const WorkspaceProject& bySlug(const DeveloperWorkspaceSnapshot& snapshot, const std::string& slug) {
  for (const auto& p : snapshot.projects) {
    if (p.slug == slug) return p;
  }
  throw std::logic_error("no project " + slug);
}

}  // namespace

TEST(WorkspaceSnapshot, ProjectsOfTheOrganizationWithHealthRepositoriesAndComponents) {
  app::ScopedSettingOverride gitlab("GIT_API_BASE_URL", "https://gitlab.example/api/v4");
  Fixture f;
  const std::string root = f.service->workspaceRoot();
  EXPECT_EQ(root, std::string(g_getenv("HOME")) + "/Documents/Lumora");

  const std::string shop = root + "/acme/shop";
  checkout(shop + "/api", "git@" + app::canonicalGitlabHost() + ":acme/shop/api.git");
  checkout(shop + "/packages/open-source/npm/left-pad");
  std::filesystem::create_directories(shop + "/.idea");
  const std::string blog = root + "/acme/blog";
  checkout(blog + "/site");
  std::filesystem::create_directories(blog + "/notes");  // no checkout
  std::filesystem::create_directories(root + "/acme/empty");

  session::UserOrganization acme;
  // The surrounding spaces have to be trimmed: both the folder on disk and the expected
  // organizationSlug are plain "acme".
  acme.slug = " acme ";
  // new has no folder on disk, empty has one without content, and ".." is a slug that cannot serve
  // as a folder name. The creation times differ so that the order is unambiguous.
  std::vector<session::UserProject> projects = {
      project("p-shop", "shop", 100),  project("p-blog", "blog", 300), project("p-new", "new", 200),
      project("p-empty", "empty", 50), project("p-broken", "..", 10),
  };
  // Has to come before the load, which puts the opening time into the project and sorts by it.
  f.service->markProjectOpened("p-shop");
  auto snapshot = f.load(acme, projects);

  EXPECT_EQ(snapshot.workspaceRoot, root);
  ASSERT_EQ(snapshot.tools.size(), 1u) << "tool statuses reused";
  std::vector<std::string> order;
  for (const auto& p : snapshot.projects) order.push_back(p.slug);
  // shop leads because it was opened, although it was created at 100. The others follow by
  // creation time: blog 300, new 200, empty 50 and ".." 10.
  EXPECT_EQ(order, (std::vector<std::string>{"shop", "blog", "new", "empty", ".."}));

  const auto& shopProject = bySlug(snapshot, "shop");
  EXPECT_EQ(shopProject.health, WorkspaceHealth::ready);
  EXPECT_EQ(shopProject.path, shop);
  EXPECT_EQ(shopProject.organizationSlug, "acme");
  EXPECT_TRUE(shopProject.lastOpenedAt.has_value());
  EXPECT_EQ(projectRecencyGroup(shopProject.lastOpenedAt), ProjectRecencyGroup::today);
  // Two, not three: the .idea folder is left out.
  ASSERT_EQ(shopProject.repositories.size(), 2u);
  EXPECT_EQ(shopProject.repositories[0].relativePath, "api");
  // The address for the browser is derived from the origin git@<host>:acme/shop/api.git: https
  // instead of the SSH form, and no .git at the end.
  EXPECT_EQ(shopProject.repositories[0].gitlabUrl, "https://" + app::canonicalGitlabHost() + "/acme/shop/api");
  EXPECT_EQ(shopProject.repositories[1].relativePath, "packages/open-source/npm/left-pad");
  EXPECT_EQ(shopProject.repositories[1].name, "left-pad");
  EXPECT_EQ(shopProject.repositories[1].gitlabUrl, std::nullopt);
  ASSERT_EQ(shopProject.components.size(), 1u);
  EXPECT_EQ(shopProject.components[0].name, "api");

  // site is a checkout but notes is not, and one plain folder is enough to keep the project from
  // being ready.
  EXPECT_EQ(bySlug(snapshot, "blog").health, WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(bySlug(snapshot, "new").health, WorkspaceHealth::needsClone);
  EXPECT_EQ(bySlug(snapshot, "empty").health, WorkspaceHealth::needsBootstrap);
  // A slug that cannot be a folder fails only its own project; its components still fail alone.
  EXPECT_EQ(bySlug(snapshot, "..").health, WorkspaceHealth::needsBootstrap);
  EXPECT_TRUE(bySlug(snapshot, "..").components.empty());
  // One request per project, including new without a folder and the two that go wrong.
  EXPECT_EQ(f.componentRequests.size(), 5u);

  // Without an organization slug there are no projects, and the backend is not asked.
  session::UserOrganization blank;
  EXPECT_TRUE(f.load(blank, projects).projects.empty());
  EXPECT_TRUE(f.load(std::nullopt, projects).projects.empty());
  // Still five, so neither of the two loads above asked for components.
  EXPECT_EQ(f.componentRequests.size(), 5u);
}

TEST(WorkspaceSnapshot, WorkspaceRootRules) {
  app::ScopedSettingOverride gitlab("GIT_API_BASE_URL", "https://gitlab.example/api/v4");
  const std::string home = g_getenv("HOME");
  {
    // Each block has its own Fixture and so its own preference folder; a root stored here cannot
    // reach the hosted case below.
    Fixture f;
    runUntilComplete(f.service->setWorkspaceRoot("  /srv/ws  "));
    EXPECT_EQ(f.service->workspaceRoot(), "/srv/ws");
    EXPECT_EQ(f.preferences->getString(DeveloperWorkspaceService::kWorkspaceRootKey), "/srv/ws");
    runUntilComplete(f.service->setWorkspaceRoot(home + "/Documents/Lumora"));
    // Choosing the default folder removes the stored key instead of writing the path.
    // ensureWorkspaceDefaults below relies on a missing key to mean that no root was chosen.
    EXPECT_FALSE(f.preferences->containsKey(DeveloperWorkspaceService::kWorkspaceRootKey));
    EXPECT_EQ(f.service->projectDirectory("acme", "shop"), home + "/Documents/Lumora/acme/shop");
    // A slash inside a segment would add a folder level, so it is refused rather than joined into
    // the path.
    EXPECT_THROW(f.service->projectDirectory("ac/me", "shop"), UnsafePathSegmentError);
  }
  {
    // A hosted workspace without a stored root: HOME/workspace, stored and created.
    Fixture f;
    f.hosted = true;
    runUntilComplete(f.service->ensureWorkspaceDefaults());
    EXPECT_EQ(f.service->workspaceRoot(), home + "/workspace");
    EXPECT_EQ(f.preferences->getString(DeveloperWorkspaceService::kWorkspaceRootKey), home + "/workspace");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/workspace"));
    // The hosted layout leaves out the organization: workspace/shop here, against
    // Documents/Lumora/acme/shop above.
    EXPECT_EQ(f.service->projectDirectory("acme", "shop"), home + "/workspace/shop");
  }
}
