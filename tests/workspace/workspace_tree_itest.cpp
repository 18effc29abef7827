// The workspace tree on this computer: repository discovery, the snapshot, its notifier and
// the GitLab configuration it builds on.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/errors.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/when_all.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/gitlab_public_config.h"
#include "workspace/project_clone_layout.h"
#include "workspace/workspace_repository_discovery.h"
#include "workspace/workspace_snapshot.h"
#include "workspace/workspace_snapshot_notifier.h"

// ---- Repository folders of a project folder, project health, display order and recency.

namespace discovery_cases {

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using test::TempDir;

namespace {

// create_directories makes the missing parents too and accepts a folder that already exists, so
// the calls below may come in any order and share parents.
void makeFolder(const std::string& path) { std::filesystem::create_directories(path); }
// An empty .git folder is enough here, because these cases test folder discovery and never run
// git.
void makeCheckout(const std::string& path) { makeFolder(path + "/.git"); }

// Runs the discovery task to its end on the event loop and keeps the order in which paths came
// back, so a comparison with a literal list checks the order as well as the content.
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
  // Still expected in the result: a plain folder directly in the project is listed even without
  // .git, unlike an empty folder deep under packages.
  makeFolder(p + "/web/src");  // no checkout
  makeCheckout(p + "/local-configuration");
  // Folders inside a repository that was already found must not show up as entries of their own.
  makeFolder(p + "/local-configuration/docs/inner");
  makeFolder(p + "/.idea/sub");
  makeCheckout(p + "/packages/open-source/npm/left-pad");
  makeFolder(p + "/packages/open-source/npm/left-pad/src");
  // The counterpart of left-pad at the same depth. Without a .git folder it is left out of the
  // expected list.
  makeFolder(p + "/packages/project/misc/empty");
  test::writeFile(p + "/README.md", "not a folder");
  // A link to a real directory. If discovery followed links, "docs" would appear as a fifth entry.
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
  // The temp path itself now contains a "packages" folder above the project. The layout rules have
  // to be applied to the path relative to the project, or this ancestor would change the result.
  const std::string nested = other.file("packages/workspace/org/shop");
  makeProjectTree(nested);
  EXPECT_EQ(relativeFound(nested), relativeFound(project));

  // A missing project folder is an error that leaves the task as an exception, not an empty list.
  // An empty list would look the same as a project with nothing in it.
  EXPECT_THROW(relativeFound(root.file("missing")), runtime::GioError);
}

TEST(WorkspaceDiscovery, HealthFollowsWhatWasFound) {
  auto repo = [](bool git) {
    WorkspaceRepository r;
    r.isGitRepository = git;
    return r;
  };
  // The flag is decided first: false gives needsClone. With true, an empty list gives
  // needsBootstrap, and so does one folder without git among three. Ready needs at least one
  // repository and all of them under git.
  EXPECT_EQ(workspaceHealthOf(false, {}), WorkspaceHealth::needsClone);
  EXPECT_EQ(workspaceHealthOf(true, {}), WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(workspaceHealthOf(true, {repo(true), repo(true), repo(false)}), WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(workspaceHealthOf(true, {repo(true), repo(true)}), WorkspaceHealth::ready);

  TempDir root;
  makeCheckout(root.file("a"));
  makeFolder(root.file("b"));
  // Git writes a file of this form for linked worktrees and submodules, so the check has to ask
  // for a directory and not just for the name.
  test::writeFile(root.file("b/.git"), "gitdir: elsewhere");
  EXPECT_TRUE(hasGitDirectory(root.file("a")));
  EXPECT_FALSE(hasGitDirectory(root.file("b"))) << "a .git file is no checkout";
}

TEST(WorkspaceDiscovery, RelativePaths) {
  EXPECT_EQ(workspaceRelativePath("/w/p", "/w/p/packages/x"), "packages/x");
  EXPECT_EQ(workspaceRelativePath("/w/p/", "/w/p/api"), "api");
  EXPECT_EQ(workspaceRelativePath("C:\\w\\p", "C:\\w\\p\\api"), "api");
  // A path outside the project has no relative form, so its last component is returned.
  EXPECT_EQ(workspaceRelativePath("/w/p", "/elsewhere/api"), "api");
  // "/w/p" is a string prefix of "/w/px/api" but not its parent folder. Cutting by prefix length
  // alone would give "x/api"; the match has to end at a separator.
  EXPECT_EQ(workspaceRelativePath("/w/p", "/w/px/api"), "api");
}

TEST(WorkspaceProjects, DisplayOrderAndRecency) {
  const auto now = std::chrono::system_clock::now();
  auto project = [](std::string name, DateTime created, std::optional<DateTime> opened) {
    WorkspaceProject p;
    p.name = std::move(name);
    p.createdAt = created;
    p.lastOpenedAt = opened;
    return p;
  };
  // One shared value, so that three projects tie exactly on creation time and only the name can
  // order them.
  const DateTime sameMoment = now - 100h;
  std::vector<WorkspaceProject> projects = {
      project("beta", sameMoment, std::nullopt),   project("Alpha", sameMoment, std::nullopt),
      project("newer", now - 1h, std::nullopt),    project("opened long ago", now - 900h, now - 500h),
      project("opened just now", now - 900h, now), project("Ärger", sameMoment, std::nullopt),
  };
  // Opened projects come first, latest opening first, even though both were created 900 hours ago.
  // The rest follow by creation, newest first, so the 1 hour old one precedes those of 100 hours.
  // The tie is broken by name, and "Ärger" lands after "beta", where a dictionary order would put
  // it beside "Alpha".
  sortWorkspaceProjects(projects);
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"opened just now", "opened long ago", "newer", "Alpha", "beta", "Ärger"}));

  EXPECT_EQ(projectRecencyGroup(std::nullopt, now), ProjectRecencyGroup::notOpened);
  EXPECT_EQ(projectRecencyGroup(now, now), ProjectRecencyGroup::today);
  // An opening time in the future, as after a clock was set back, counts as today and does not
  // fall out of the groups.
  EXPECT_EQ(projectRecencyGroup(now + 1h, now), ProjectRecencyGroup::today);
  EXPECT_EQ(projectRecencyGroup(now - 6 * 24h, now), ProjectRecencyGroup::last7Days);
  EXPECT_EQ(projectRecencyGroup(now - 8 * 24h, now), ProjectRecencyGroup::last30Days);
  // The 30 day limit is inclusive: 30 days is still last30Days, and 31 days is older.
  EXPECT_EQ(projectRecencyGroup(now - 30 * 24h, now), ProjectRecencyGroup::last30Days);
  EXPECT_EQ(projectRecencyGroup(now - 31 * 24h, now), ProjectRecencyGroup::older);
}

}  // namespace discovery_cases

// ---- The snapshot of the selected organization's projects over real folders and real git: health, repositories with
// their GitLab addresses, components, order, the workspace root rules, and one bad project that leaves the others
// alone.

namespace snapshot_cases {

using namespace lumora;
using namespace lumora::workspace;
using runtime::runUntilComplete;
using runtime::Task;
using test::TempDir;

namespace {

// Returns void because the ASSERT macros leave the function with a plain return. A failure
// therefore ends only this helper and marks the test as failed, while the caller carries on.
void git(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("git")};
  // argv holds pointers into the strings of args, which the caller keeps alive until the call
  // returns. The casts are there because g_spawn_sync takes non-const pointers, and the list has
  // to end with a null pointer.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  // A true result says only that the process could be started. How git ended is in the wait
  // status, which is checked separately.
  ASSERT_TRUE(g_spawn_sync(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, nullptr, &status, nullptr));
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a git killed by
  // a signal fails here too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Makes a real repository. Without an origin it has no remote, which is the case where the
// snapshot has no GitLab address to show.
void checkout(const std::string& path, const std::string& origin = "") {
  std::filesystem::create_directories(path);
  git({"init", "-q", path});
  if (!origin.empty()) git({"-C", path, "remote", "add", "origin", origin});
}

session::UserProject project(std::string id, std::string slug, std::int64_t createdSeconds) {
  session::UserProject p;
  p.id = std::move(id);
  // The name is copied from slug before the next line moves slug away. Swapped, the name would be
  // taken from a moved-from string.
  p.name = slug;
  p.slug = std::move(slug);
  p.accessLevel = "developer";
  // Seconds become microseconds: 300 is stored as 300000000. The small numbers in the tests serve
  // only to order projects by creation.
  p.createdAt.microsecondsSinceEpoch = createdSeconds * 1000000;
  return p;
}

tools::DeveloperToolStatus tool(const std::string& key) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.installed = true;
  return status;
}

// Members are initialized in the order written, so prefsDir has to stand before preferences, which
// uses its path. The service's callbacks hold a pointer to this object, so a fixture must stay
// where it was built.
struct Fixture {
  TempDir prefsDir;
  std::shared_ptr<runtime::PreferenceStore> preferences = std::make_shared<runtime::PreferenceStore>(prefsDir.path());
  bool hosted = false;
  std::vector<std::string> componentRequests;
  std::shared_ptr<DeveloperWorkspaceService> service;

  Fixture() {
    DeveloperWorkspaceService::Options options;
    // The flag is read when the service asks, not when the fixture is built, so a test can switch
    // modes midway.
    options.isWorkspaceMode = [this]() -> Task<bool> { co_return hosted; };
    options.cloneRepositories = [this](std::string id) { return components(this, std::move(id)); };
    service = std::make_shared<DeveloperWorkspaceService>(preferences, std::make_shared<runtime::ProcessRunner>(),
                                                          std::move(options));
  }

  // Static, with the fixture passed as an argument: a coroutine keeps its parameters in its own
  // frame, so nothing here depends on the lifetime of a lambda's captures.
  static Task<session::ProjectCloneRepositoriesPayload> components(Fixture* self, std::string id) {
    // Recorded before the possible throw, so a request that fails is counted as well.
    self->componentRequests.push_back(id);
    if (id == "p-broken") throw std::runtime_error("backend down");
    session::ProjectCloneRepositoriesPayload payload;
    session::ProjectCloneRepository component;
    component.name = "api";
    component.source = "component";
    component.techStack = "go";
    session::ProjectCloneRepository plain;
    // No source is set on this one. The shop project is expected to end up with "api" alone, so a
    // repository not marked as a component has to be filtered out.
    plain.name = "docs";
    payload.repositories = {component, plain};
    co_return payload;
  }

  DeveloperWorkspaceSnapshot load(std::optional<session::UserOrganization> organization,
                                  std::vector<session::UserProject> projects) {
    // The previous snapshot carries one tool and no projects. The loaded snapshot must hand that
    // one tool on, while its projects have to be built anew.
    DeveloperWorkspaceSnapshot previous{"", {tool("git")}, {}};
    return runUntilComplete(
        service->loadSnapshot(std::move(organization), std::move(projects), std::nullopt, std::move(previous)));
  }
};

// Returns a reference into the snapshot, so the snapshot has to outlive it. An unknown slug
// throws, which ends the test with a readable message.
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
  // A folder without git that must be skipped because of its leading dot. If it were listed, shop
  // would be needsBootstrap instead of ready.
  std::filesystem::create_directories(shop + "/.idea");
  const std::string blog = root + "/acme/blog";
  checkout(blog + "/site");
  // This one folder is enough to make blog needsBootstrap, although site beside it is a proper
  // repository.
  std::filesystem::create_directories(blog + "/notes");  // no checkout
  // The folder exists but is empty, which gives needsBootstrap. The project "new" gets no folder
  // at all and so is needsClone.
  std::filesystem::create_directories(root + "/acme/empty");

  session::UserOrganization acme;
  // The blanks have to be trimmed before the slug becomes part of a path; the checks below expect
  // plain "acme".
  acme.slug = " acme ";
  std::vector<session::UserProject> projects = {
      project("p-shop", "shop", 100),  project("p-blog", "blog", 300), project("p-new", "new", 200),
      project("p-empty", "empty", 50), project("p-broken", "..", 10),
  };
  // Has to run before the load, which copies the opening time into the snapshot. It is keyed by
  // project id, not slug, and moves shop to the front although its creation value of 100 is below
  // blog's 300 and new's 200.
  f.service->markProjectOpened("p-shop");
  auto snapshot = f.load(acme, projects);

  EXPECT_EQ(snapshot.workspaceRoot, root);
  ASSERT_EQ(snapshot.tools.size(), 1u) << "tool statuses reused";
  std::vector<std::string> order;
  for (const auto& p : snapshot.projects) order.push_back(p.slug);
  EXPECT_EQ(order, (std::vector<std::string>{"shop", "blog", "new", "empty", ".."}));

  const auto& shopProject = bySlug(snapshot, "shop");
  EXPECT_EQ(shopProject.health, WorkspaceHealth::ready);
  EXPECT_EQ(shopProject.path, shop);
  EXPECT_EQ(shopProject.organizationSlug, "acme");
  EXPECT_TRUE(shopProject.lastOpenedAt.has_value());
  EXPECT_EQ(projectRecencyGroup(shopProject.lastOpenedAt), ProjectRecencyGroup::today);
  ASSERT_EQ(shopProject.repositories.size(), 2u);
  EXPECT_EQ(shopProject.repositories[0].relativePath, "api");
  EXPECT_EQ(shopProject.repositories[0].gitlabUrl, "https://" + app::canonicalGitlabHost() + "/acme/shop/api");
  EXPECT_EQ(shopProject.repositories[1].relativePath, "packages/open-source/npm/left-pad");
  EXPECT_EQ(shopProject.repositories[1].name, "left-pad");
  EXPECT_EQ(shopProject.repositories[1].gitlabUrl, std::nullopt);
  ASSERT_EQ(shopProject.components.size(), 1u);
  EXPECT_EQ(shopProject.components[0].name, "api");

  EXPECT_EQ(bySlug(snapshot, "blog").health, WorkspaceHealth::needsBootstrap);
  EXPECT_EQ(bySlug(snapshot, "new").health, WorkspaceHealth::needsClone);
  EXPECT_EQ(bySlug(snapshot, "empty").health, WorkspaceHealth::needsBootstrap);
  // A slug that cannot be a folder fails only its own project; its components still fail alone.
  EXPECT_EQ(bySlug(snapshot, "..").health, WorkspaceHealth::needsBootstrap);
  EXPECT_TRUE(bySlug(snapshot, "..").components.empty());
  // One request per project, the failing one included: its error leaves its component list empty
  // and does not stop the others.
  EXPECT_EQ(f.componentRequests.size(), 5u);

  // Without an organization slug there are no projects, and the backend is not asked.
  session::UserOrganization blank;
  EXPECT_TRUE(f.load(blank, projects).projects.empty());
  EXPECT_TRUE(f.load(std::nullopt, projects).projects.empty());
  EXPECT_EQ(f.componentRequests.size(), 5u);
}

TEST(WorkspaceSnapshot, WorkspaceRootRules) {
  app::ScopedSettingOverride gitlab("GIT_API_BASE_URL", "https://gitlab.example/api/v4");
  const std::string home = g_getenv("HOME");
  {
    Fixture f;
    runUntilComplete(f.service->setWorkspaceRoot("  /srv/ws  "));
    EXPECT_EQ(f.service->workspaceRoot(), "/srv/ws");
    EXPECT_EQ(f.preferences->getString(DeveloperWorkspaceService::kWorkspaceRootKey), "/srv/ws");
    // Choosing the default folder removes the stored key instead of writing the path, so the
    // preference exists only while the root differs from the default.
    runUntilComplete(f.service->setWorkspaceRoot(home + "/Documents/Lumora"));
    EXPECT_FALSE(f.preferences->containsKey(DeveloperWorkspaceService::kWorkspaceRootKey));
    EXPECT_EQ(f.service->projectDirectory("acme", "shop"), home + "/Documents/Lumora/acme/shop");
    // Each slug has to be exactly one folder name. A slash would add a level, and a leading dot is
    // refused for organization and project alike.
    EXPECT_THROW(f.service->projectDirectory("ac/me", "shop"), UnsafePathSegmentError);
    EXPECT_THROW(f.service->projectDirectory(".acme", "shop"), UnsafePathSegmentError);
    EXPECT_THROW(f.service->projectDirectory("acme", ".git"), UnsafePathSegmentError);

    // Stored as typed, "~" and relative roots would name other folders later: they are made absolute.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
      std::string typed;
      // The second case shows three steps together: blanks trimmed, "~" replaced by HOME, the
      // final slash dropped. In the last one "a" and ".." cancel out, which leaves cwd/ws2.
      std::string stored;
    } cases[] = {{"~", home}, {" ~/ws/ ", home + "/ws"}, {"ws", cwd + "/ws"}, {"./a/../ws2", cwd + "/ws2"}};
    for (const auto& c : cases) {
      runUntilComplete(f.service->setWorkspaceRoot(c.typed));
      EXPECT_EQ(f.preferences->getString(DeveloperWorkspaceService::kWorkspaceRootKey), c.stored) << c.typed;
      EXPECT_EQ(f.service->workspaceRoot(), c.stored) << c.typed;
    }
    // The default is recognized only after the same clean-up, so this spelling with "~" and a
    // final slash also counts. It clears the key that the last case above left stored.
    runUntilComplete(f.service->setWorkspaceRoot("~/Documents/Lumora/"));
    EXPECT_FALSE(f.preferences->containsKey(DeveloperWorkspaceService::kWorkspaceRootKey));
  }
  {
    // A hosted workspace without a stored root: HOME/workspace, stored and created; a machine
    // set up before gets the scope block for that root, not the desktop's.
    Fixture f;
    test::writeFile(f.service->workspaceGitConfigPath(), "");
    runUntilComplete(f.service->initialize());
    // Switched only after initialize() has run in desktop mode, so the scope block for the new
    // root has to come from ensureWorkspaceDefaults().
    f.hosted = true;
    runUntilComplete(f.service->ensureWorkspaceDefaults());
    // The final slash matters to git: a gitdir pattern that ends in a slash matches every
    // repository below that folder.
    EXPECT_NE(test::readFile(home + "/.gitconfig").find("[includeIf \"gitdir:" + home + "/workspace/\"]"),
              std::string::npos)
        << test::readFile(home + "/.gitconfig");
    EXPECT_EQ(f.service->workspaceRoot(), home + "/workspace");
    EXPECT_EQ(f.preferences->getString(DeveloperWorkspaceService::kWorkspaceRootKey), home + "/workspace");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/workspace"));
    // The hosted layout has no organization level: the project lies directly under the root, where
    // the desktop gives acme/shop.
    EXPECT_EQ(f.service->projectDirectory("acme", "shop"), home + "/workspace/shop");
  }
}

}  // namespace snapshot_cases

// ---- The snapshot holder of the main window: first load or first tool check, reloads whose results arrive out of
// order, failures that keep the last snapshot, patches that land together.

namespace notifier_cases {

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using runtime::Task;

namespace {

// The organization name travels in the only project, so a test can tell from the held snapshot
// which load produced it.
DeveloperWorkspaceSnapshot snapshotFor(const std::string& organization) {
  WorkspaceProject project;
  project.organizationSlug = organization;
  return DeveloperWorkspaceSnapshot{"/w", {}, {project}};
}

std::string organizationOf(const WorkspaceSnapshotNotifier& notifier) {
  if (!notifier.snapshot() || notifier.snapshot()->projects.empty()) return "(none)";
  return notifier.snapshot()->projects.front().organizationSlug;
}

tools::DeveloperToolStatus tool(const std::string& key, bool installed) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.installed = installed;
  return status;
}

// A backend whose answer time depends on the organization the load was started for.
struct World {
  std::string organization = "A";
  // Organizations not listed here answer after 1 ms.
  std::map<std::string, std::chrono::milliseconds> delays;
  bool persisted = true;
  // Works once: the next load to start takes it and resets it.
  bool failNext = false;
  int toolCheckSignals = 0;
  int notifications = 0;

  // The callbacks point back at this object, so it has to outlive the notifier. The tests declare
  // the World first, which makes it the last to be destroyed.
  WorkspaceSnapshotNotifier::Callbacks callbacks() {
    WorkspaceSnapshotNotifier::Callbacks c;
    c.hasPersistedToolStatuses = [this]() -> Task<bool> { co_return persisted; };
    c.loadFull = [this]() { return load(this); };
    // The snapshot passed in is ignored, so a plain reload comes back with an empty tool list. Any
    // tool seen afterwards came from another path.
    c.loadReusingTools = [this](DeveloperWorkspaceSnapshot) { return load(this); };
    c.refreshTools = [](DeveloperWorkspaceSnapshot s) -> Task<DeveloperWorkspaceSnapshot> {
      s.tools = {tool("git", true)};
      co_return s;
    };
    c.onToolCheckRequiredChanged = [this] { ++toolCheckSignals; };
    return c;
  }

  static Task<DeveloperWorkspaceSnapshot> load(World* world) {
    // Read before the wait, as a real request would be bound to its organization when sent. Read
    // after it, a slow load would report the newer organization and hide the ordering these tests
    // are about.
    const std::string organization = world->organization;
    // Taken and cleared in one step before the wait, so of two overlapping loads only the one
    // started next fails. The error itself is thrown after the delay.
    const bool fail = std::exchange(world->failNext, false);
    auto delay = world->delays.count(organization) ? world->delays[organization] : 1ms;
    co_await runtime::sleepFor(delay);
    if (fail) throw std::runtime_error("folder unreadable");
    co_return snapshotFor(organization);
  }
};

// The name is taken by value, so it lives in the coroutine frame across the wait. The two pointers
// are not owned and must stay valid until the task is done.
Task<void> switchTo(World* world, WorkspaceSnapshotNotifier* notifier, std::string organization,
                    std::chrono::milliseconds after) {
  co_await runtime::sleepFor(after);
  world->organization = organization;
  co_await notifier->restart();
}

}  // namespace

TEST(WorkspaceSnapshotNotifier, ALoadOvertakenByANewerOneIsDropped) {
  World world;
  WorkspaceSnapshotNotifier notifier(world.callbacks());
  runUntilComplete(notifier.ensureStarted());
  ASSERT_EQ(organizationOf(notifier), "A");

  // B answers last, long after C: C must stay.
  world.delays = {{"B", 80ms}, {"C", 10ms}};
  std::vector<Task<void>> switches;
  // B starts at 0 ms and would answer at about 80 ms. C starts at 5 ms and answers at about 15 ms,
  // so B's result arrives last and has to be thrown away.
  switches.push_back(switchTo(&world, &notifier, "B", 0ms));
  switches.push_back(switchTo(&world, &notifier, "C", 5ms));
  runUntilComplete(runtime::whenAll(std::move(switches)));
  EXPECT_EQ(organizationOf(notifier), "C");
  // The overtaken load must not leave a busy flag behind either.
  EXPECT_FALSE(notifier.isRefreshing());
  EXPECT_FALSE(notifier.isQuiet());

  // A snapshot handed in overtakes a load still running.
  world.delays = {{"D", 30ms}};
  world.organization = "D";
  std::vector<Task<void>> both;
  both.push_back(notifier.restart(true));
  // The notifier is a parameter and not a capture on purpose: the lambda object is a temporary
  // that is gone after this statement, while parameters are kept in the coroutine frame. It
  // applies its snapshot at about 5 ms, before D answers at about 30 ms.
  both.push_back([](WorkspaceSnapshotNotifier* n) -> Task<void> {
    co_await runtime::sleepFor(5ms);
    n->applySnapshot(snapshotFor("applied"));
  }(&notifier));
  runUntilComplete(runtime::whenAll(std::move(both)));
  EXPECT_EQ(organizationOf(notifier), "applied");
}

TEST(WorkspaceSnapshotNotifier, FirstStartWaitsForAToolCheckWhenNothingIsPersisted) {
  World world;
  world.persisted = false;
  WorkspaceSnapshotNotifier notifier(world.callbacks());
  notifier.signalChanged().connect([&] { ++world.notifications; });
  runUntilComplete(notifier.ensureStarted());
  EXPECT_TRUE(notifier.toolCheckRequired());
  EXPECT_EQ(world.toolCheckSignals, 1);
  EXPECT_FALSE(notifier.snapshot());
  notifier.requestToolCheck();
  EXPECT_EQ(world.toolCheckSignals, 1) << "already required";

  // With no snapshot yet, finishing the check starts the first load. It is still running when the
  // next lines look at it, and join() waits for it.
  notifier.completeToolCheck({tool("git", true)});
  EXPECT_FALSE(notifier.toolCheckRequired());
  EXPECT_TRUE(notifier.isInitialLoading());
  runUntilComplete(notifier.join());
  EXPECT_FALSE(notifier.isInitialLoading());
  EXPECT_EQ(organizationOf(notifier), "A");

  // With a snapshot, a finished check only swaps the tool statuses.
  notifier.completeToolCheck({tool("asdf", false)});
  ASSERT_EQ(notifier.snapshot()->tools.size(), 1u);
  EXPECT_EQ(notifier.snapshot()->tools[0].executable, "asdf");
  EXPECT_EQ(organizationOf(notifier), "A");

  runUntilComplete(notifier.ensureStarted());  // once only
  const int before = world.notifications;
  notifier.dispose();
  notifier.applySnapshot(snapshotFor("late"));
  EXPECT_EQ(world.notifications, before) << "nothing is signalled after dispose";
}

TEST(WorkspaceSnapshotNotifier, AFailedLoadKeepsTheSnapshotAndPatchesLandTogether) {
  World world;
  WorkspaceSnapshotNotifier notifier(world.callbacks());
  runUntilComplete(notifier.ensureStarted());
  world.failNext = true;
  // Changed together with the failure, so that "A" below can only be the old snapshot and not a
  // new load of the same organization.
  world.organization = "B";
  // Returns normally although the load throws: the error is kept in lastError() until a later load
  // succeeds.
  runUntilComplete(notifier.restart());
  EXPECT_EQ(organizationOf(notifier), "A");
  EXPECT_TRUE(notifier.lastError());
  // The load itself returns no tools, so the single tool expected below has to come from the
  // refreshTools callback, which the second argument brings in.
  runUntilComplete(notifier.restart(false, true));
  EXPECT_FALSE(notifier.lastError());
  ASSERT_EQ(notifier.snapshot()->tools.size(), 1u);

  // Two refreshes of single tools finishing together both land.
  auto refreshOne = [](WorkspaceSnapshotNotifier* n, std::string key, std::chrono::milliseconds delay) -> Task<void> {
    co_await runtime::sleepFor(delay);
    // The change is handed over as a function of the current snapshot, so the second refresh sees
    // the first one's tool. A copy taken before the wait and written back whole would lose one of
    // the two.
    n->updateSnapshot([key](DeveloperWorkspaceSnapshot s) {
      s.tools.push_back(tool(key, true));
      return s;
    });
  };
  std::vector<Task<void>> refreshes;
  refreshes.push_back(refreshOne(&notifier, "docker", 3ms));
  refreshes.push_back(refreshOne(&notifier, "npm", 3ms));
  runUntilComplete(runtime::whenAll(std::move(refreshes)));
  EXPECT_NE(notifier.snapshot()->toolByExecutable("docker"), nullptr);
  EXPECT_NE(notifier.snapshot()->toolByExecutable("npm"), nullptr);
}

TEST(WorkspaceSnapshotNotifier, AFailedReloadThatOvertakesTheFirstLoadShowsItsError) {
  World world;
  // The first load would answer at about 80 ms. The reload starts at 5 ms and fails about 1 ms
  // later, so the failure comes from the newest load while the older one is still running.
  world.delays = {{"A", 80ms}};
  WorkspaceSnapshotNotifier notifier(world.callbacks());
  std::vector<Task<void>> both;
  both.push_back(notifier.ensureStarted());
  both.push_back([](World* w, WorkspaceSnapshotNotifier* n) -> Task<void> {
    co_await runtime::sleepFor(5ms);
    EXPECT_TRUE(n->isInitialLoading());
    w->organization = "B";
    // The load for A took its own flag value when it started, so this failure hits only the reload
    // for B.
    w->failNext = true;
    co_await n->restart();
  }(&world, &notifier));
  runUntilComplete(runtime::whenAll(std::move(both)));
  EXPECT_FALSE(notifier.isInitialLoading()) << "the spinner would stay up for good";
  EXPECT_FALSE(notifier.isRefreshing());
  // A's load did succeed, but it was overtaken, so its late result is not adopted even though
  // there is nothing else to show.
  EXPECT_FALSE(notifier.snapshot());
  EXPECT_TRUE(notifier.lastError()) << "the window shows the error panel";
}

}  // namespace notifier_cases

// ---- The GitLab configuration from the backend: fetched once, shared by concurrent callers, and the build-time one
// whenever the backend's answer cannot be used.

namespace gitlab_config_cases {

using namespace lumora;
using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;
using runtime::runUntilComplete;
using workspace::GitlabPublicConfig;
using workspace::GitlabPublicConfigLoader;

namespace {

// The route handler points back at this object, so it must not be moved. A test has to set answer
// before the first request, because calling an empty std::function throws.
struct Backend {
  test::FakePlatform platform;
  int requests = 0;
  std::function<HttpServerResponse()> answer;

  Backend() {
    platform.overrideRoute("GET", "/auth/gitlab/config", [this](const HttpServerRequest&) {
      ++requests;
      return std::optional(answer());
    });
  }

  GitlabPublicConfigLoader loader() {
    // The address is copied into the loader, which therefore holds no reference to this object.
    // The platform still has to be running when the loader fetches.
    return GitlabPublicConfigLoader(std::make_shared<runtime::HttpClient>(),
                                    [url = platform.baseUrl()] { return url; });
  }
};

// Both pointers are shared and taken by value, so the loader and the result list live as long as
// any caller is still waiting.
runtime::Task<void> ensure(std::shared_ptr<GitlabPublicConfigLoader> loader,
                           std::shared_ptr<std::vector<GitlabPublicConfig>> results) {
  auto config = co_await loader->ensureLoaded();
  results->push_back(std::move(config));
}

}  // namespace

TEST(GitlabPublicConfig, FetchedOnceAndSharedByCallersWhileItRuns) {
  app::ScopedSettingOverride built("GIT_API_BASE_URL", "https://built.example/api/v4");
  // The backend answers with an older host name, a port and a final slash. The result is expected
  // with the canonical host, the port 8443 kept and the slash gone.
  const std::string legacy = app::legacyGitlabHosts().front();
  Backend backend;
  backend.answer = [&] {
    return HttpServerResponse::json(
        200, Json{{"webOrigin", "https://" + legacy + ":8443/"}, {"apiBaseUrl", "https://" + legacy + ":8443/api/v4"}});
  };
  auto loader = std::make_shared<GitlabPublicConfigLoader>(backend.loader());
  // current() does not fetch. Until an answer is there it gives the built-in configuration, whose
  // web origin is the API address without "/api/v4".
  EXPECT_EQ(loader->current().webOrigin, "https://built.example") << "nothing fetched yet";
  EXPECT_EQ(backend.requests, 0);

  auto collected = std::make_shared<std::vector<GitlabPublicConfig>>();
  std::vector<runtime::Task<void>> callers;
  // All three ask before the first answer is in, so they have to wait on the same request instead
  // of each sending one.
  for (int i = 0; i < 3; ++i) callers.push_back(ensure(loader, collected));
  runUntilComplete(runtime::whenAll(std::move(callers)));
  const auto& results = *collected;
  ASSERT_EQ(results.size(), 3u);
  const std::string canonical = "https://" + app::canonicalGitlabHost() + ":8443";
  for (const auto& config : results) {
    EXPECT_EQ(config.webOrigin, canonical);
    EXPECT_EQ(config.apiBaseUrl, canonical + "/api/v4");
  }
  EXPECT_EQ(runUntilComplete(loader->ensureLoaded()), results.front());
  EXPECT_EQ(loader->current(), results.front());
  // Checked at the very end, so it covers the three concurrent callers and the later
  // ensureLoaded() as well.
  EXPECT_EQ(backend.requests, 1);
}

TEST(GitlabPublicConfig, AnUnusableAnswerLeavesTheBuiltInOneForTheRun) {
  app::ScopedSettingOverride built("GIT_API_BASE_URL", "https://built.example/api/v4");
  // What the overridden setting yields. Every case must end with this exact pair, never with one
  // value from the backend and one from the build.
  const GitlabPublicConfig fallback{"https://built.example", "https://built.example/api/v4"};
  struct Case {
    const char* name;
    std::function<HttpServerResponse()> answer;
  };
  const std::vector<Case> cases = {
      {"error status",
       [] {
         // The body is a valid JSON object, but the status alone is enough to refuse it.
         return HttpServerResponse::json(503, Json{{"message", "down"}});
       }},
      {"not an object", [] { return HttpServerResponse::json(200, Json::array()); }},
      {"not JSON", [] { return HttpServerResponse::text(200, "<html>", "text/html"); }},
      {"missing API base",
       [] {
         // One good value does not help: without the API base the whole answer is dropped, the web
         // origin included.
         return HttpServerResponse::json(200, Json{{"webOrigin", "https://g.example"}});
       }},
      {"value of the wrong type",
       [] {
         return HttpServerResponse::json(200, Json{{"webOrigin", 42}, {"apiBaseUrl", "https://g.example"}});
       }},
      {"another transport",
       [] {
         // A well-formed string, refused for its scheme although the API address beside it is
         // usable.
         return HttpServerResponse::json(200,
                                         Json{{"webOrigin", "ext://g.example"}, {"apiBaseUrl", "https://g.example"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend and loader for each case, so the counter starts at zero and no kept result is
    // carried over.
    Backend backend;
    backend.answer = c.answer;
    auto loader = backend.loader();
    EXPECT_EQ(runUntilComplete(loader.ensureLoaded()), fallback);
    // The second call shows that a failed fetch also counts as done: it gives the same result
    // without another request.
    EXPECT_EQ(runUntilComplete(loader.ensureLoaded()), fallback);
    EXPECT_EQ(backend.requests, 1) << "the fallback is kept, not fetched again";
  }

  // No backend at all.
  GitlabPublicConfigLoader unreachable(std::make_shared<runtime::HttpClient>(), [] { return "http://127.0.0.1:1"; });
  // A refused connection ends in the same fallback and does not reach the caller as an exception.
  EXPECT_EQ(runUntilComplete(unreachable.ensureLoaded()), fallback);
}

}  // namespace gitlab_config_cases
