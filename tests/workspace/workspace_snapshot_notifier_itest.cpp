// The snapshot holder of the main window: first load or first tool check, reloads whose
// results arrive out of order, failures that keep the last snapshot, patches that land
// together.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "runtime/when_all.h"
#include "workspace/workspace_snapshot_notifier.h"

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using runtime::Task;

namespace {

// The organization is stored in the only project, so organizationOf can tell which load's result
// the notifier holds. The tool list stays empty, which matters where a test checks that tools were
// refreshed.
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
  // An organization without an entry here answers after 1 ms.
  std::map<std::string, std::chrono::milliseconds> delays;
  bool persisted = true;
  bool failNext = false;
  int toolCheckSignals = 0;
  int notifications = 0;

  // The callbacks point back to this World, so it must outlive the notifier. The tests declare it
  // first, which means it is destroyed last.
  WorkspaceSnapshotNotifier::Callbacks callbacks() {
    WorkspaceSnapshotNotifier::Callbacks c;
    c.hasPersistedToolStatuses = [this]() -> Task<bool> { co_return persisted; };
    c.loadFull = [this]() { return load(this); };
    c.loadReusingTools = [this](DeveloperWorkspaceSnapshot) { return load(this); };
    // The only callback that adds a tool. A git entry after a reload therefore proves that the
    // refresh ran, since load returns none.
    c.refreshTools = [](DeveloperWorkspaceSnapshot s) -> Task<DeveloperWorkspaceSnapshot> {
      s.tools = {tool("git", true)};
      co_return s;
    };
    c.onToolCheckRequiredChanged = [this] { ++toolCheckSignals; };
    return c;
  }

  static Task<DeveloperWorkspaceSnapshot> load(World* world) {
    // Read before the wait: the answer belongs to the organization selected when the load began,
    // even if another one is selected meanwhile. The overtaking test depends on this.
    const std::string organization = world->organization;
    // Clears the flag as it is read, so exactly one load fails and the next one succeeds without a
    // reset by the test.
    const bool fail = std::exchange(world->failNext, false);
    auto delay = world->delays.count(organization) ? world->delays[organization] : 1ms;
    co_await runtime::sleepFor(delay);
    if (fail) throw std::runtime_error("folder unreadable");
    co_return snapshotFor(organization);
  }
};

// Changes the organization right before the restart, after the wait, so two switches running side
// by side each load their own.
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
  // B starts at 0 ms and answers at about 80 ms; C starts at 5 ms and answers at about 15 ms. The
  // older load thus finishes after the newer one.
  std::vector<Task<void>> switches;
  switches.push_back(switchTo(&world, &notifier, "B", 0ms));
  switches.push_back(switchTo(&world, &notifier, "C", 5ms));
  runUntilComplete(runtime::whenAll(std::move(switches)));
  EXPECT_EQ(organizationOf(notifier), "C");
  // Dropping B must not leave the busy state behind: both flags have to be off again.
  EXPECT_FALSE(notifier.isRefreshing());
  EXPECT_FALSE(notifier.isQuiet());

  // A snapshot handed in overtakes a load still running.
  world.delays = {{"D", 30ms}};
  world.organization = "D";
  std::vector<Task<void>> both;
  both.push_back(notifier.restart(true));
  // The notifier is a parameter, not a capture: the lambda object is a temporary that is gone once
  // push_back returns, while parameters are copied into the coroutine frame. The snapshot is
  // applied at 5 ms, D would answer at about 30 ms.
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
  // With no persisted tool statuses, the start finishes without loading anything and only asks for
  // a tool check.
  runUntilComplete(notifier.ensureStarted());
  EXPECT_TRUE(notifier.toolCheckRequired());
  EXPECT_EQ(world.toolCheckSignals, 1);
  EXPECT_FALSE(notifier.snapshot());
  notifier.requestToolCheck();
  EXPECT_EQ(world.toolCheckSignals, 1) << "already required";

  // Completing the check starts the first load but does not wait for it, so the loading state is
  // visible at once and join() is needed before the snapshot can be read.
  notifier.completeToolCheck({tool("git", true)});
  EXPECT_FALSE(notifier.toolCheckRequired());
  EXPECT_TRUE(notifier.isInitialLoading());
  runUntilComplete(notifier.join());
  EXPECT_FALSE(notifier.isInitialLoading());
  EXPECT_EQ(organizationOf(notifier), "A");

  // With a snapshot, a finished check only swaps the tool statuses.
  notifier.completeToolCheck({tool("asdf", false)});
  // Replaced, not appended: the list holds asdf alone, and the projects stay as they were.
  ASSERT_EQ(notifier.snapshot()->tools.size(), 1u);
  EXPECT_EQ(notifier.snapshot()->tools[0].executable, "asdf");
  EXPECT_EQ(organizationOf(notifier), "A");

  runUntilComplete(notifier.ensureStarted());  // once only
  // Counted before dispose, so neither dispose itself nor the snapshot applied after it may signal
  // a change.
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
  // Selecting B makes the failure visible: had the failed load replaced the snapshot, the
  // organization would no longer be A.
  world.organization = "B";
  runUntilComplete(notifier.restart());
  EXPECT_EQ(organizationOf(notifier), "A");
  EXPECT_TRUE(notifier.lastError());
  // The next successful load clears the error. The single tool checked below comes from
  // refreshTools, as the load itself returns none.
  runUntilComplete(notifier.restart(false, true));
  EXPECT_FALSE(notifier.lastError());
  ASSERT_EQ(notifier.snapshot()->tools.size(), 1u);

  // Two refreshes of single tools finishing together both land.
  auto refreshOne = [](WorkspaceSnapshotNotifier* n, std::string key, std::chrono::milliseconds delay) -> Task<void> {
    co_await runtime::sleepFor(delay);
    // The change is passed as a function that works on the snapshot current at that moment. If
    // each refresh instead wrote back a copy taken before its wait, the second would erase the
    // tool added by the first.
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
