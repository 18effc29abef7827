// The code-server controller against a stand-in code-server (see support/fake_code_server.h).

#include <gio/gio.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/code_server_controller.h"
#include "remote/local_processes.h"
#include "remote/remote_development_config.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/when_all.h"
#include "support/fake_code_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using ::testing::HasSubstr;

namespace {

// A program that is not ours listening on a port: Python's plain HTTP server.
struct ForeignServer {
  // Shared with the watcher started in the constructor, whose exited flag the destructor polls.
  std::shared_ptr<runtime::DetachedChild> child;
  // Returns once the port shows a listener, so a test can rely on it being taken. The wait is
  // bounded at 100 rounds of 50 ms, about 5 s, and a server that never comes up leaves the
  // constructor without an error.
  explicit ForeignServer(int port) {
    runtime::ProcessCommand command;
    command.argv = {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
    child = runtime::startWatchedDetached(std::move(command));
    for (int i = 0; i < 100 && listeningProcesses(port).empty(); ++i) runUntilComplete(runtime::sleepFor(50ms));
  }
  // The negative pid signals the whole process group, which works because the child leads a group
  // of its own. SIGKILL leaves nothing to negotiate, so the wait below is only for the exit to be
  // noticed.
  ~ForeignServer() {
    ::kill(-child->pid, SIGKILL);
    // The exited flag changes only while the loop runs, hence the short sleeps through
    // runUntilComplete instead of a blocking wait. It gives up after 100 rounds of 20 ms, about 2
    // s.
    for (int i = 0; i < 100 && !child->exited; ++i) runUntilComplete(runtime::sleepFor(20ms));
  }
};

// Each test gets its own home, its own program folder and its own folder of recorded starts.
// Controllers made within one test share all three and the first port, so they behave like several
// runs of the program over one state file.
class CodeServerController : public ::testing::Test {
 protected:
  // The environment carries the log folder and the mode to the fake program, because spawned
  // children inherit it. A test can therefore change the mode between two starts without making a
  // new controller.
  void SetUp() override {
    test::writeFakeCodeServer(bin_.file("code-server"));
    std::filesystem::create_directories(starts_.path());
    g_setenv("FAKE_CODE_SERVER_LOG", starts_.path().c_str(), TRUE);
    g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
    // Slots are counted from here: the first project gets this number, the next one this plus 1.
    // Assertions use offsets from it and no fixed ports.
    firstPort_ = test::freeTcpPort();
  }

  // Runs before the fixture's members are destroyed, so the temporary folders and the state file
  // still exist while the controllers stop their processes.
  void TearDown() override {
    // Whatever a test left running goes, through the controllers it made.
    for (auto& controller : controllers_) runUntilComplete(controller->stopAllLocal());
    g_unsetenv("FAKE_CODE_SERVER_LOG");
    g_unsetenv("FAKE_CODE_SERVER_MODE");
  }

  // Passing no candidates selects the fake program, while a list replaces it entirely. The
  // readiness timeout is a parameter because a test with a silent code-server has to sit it out in
  // full.
  std::shared_ptr<CodeServerControllerService> makeController(
      std::optional<std::vector<std::string>> candidates = std::nullopt,
      std::chrono::milliseconds readinessTimeout = 10s) {
    CodeServerControllerOptions options;
    options.configurationDirectory = home_.path() + "/.config/corvane-platform";
    options.executableCandidates = candidates ? *candidates : std::vector<std::string>{bin_.file("code-server")};
    options.firstPort = firstPort_;
    options.readinessTimeout = readinessTimeout;
    options.readinessInterval = 50ms;
    options.stopGrace = 2s;
    auto settings = std::make_shared<RemoteDevelopmentConfigService>(nullptr);
    // With this mode the instance URL and the trusted origin carry the machine's host name, which
    // the first test checks.
    runUntilComplete(settings->setNetworkAccess(RemoteDevelopmentNetworkAccess::allInterfaces));
    auto controller = std::make_shared<CodeServerControllerService>(settings, nullptr, options);
    // Kept until TearDown, even if the test drops its own pointer, so that nothing the controller
    // started outlives the test.
    controllers_.push_back(controller);
    return controller;
  }

  // Creating a folder that already exists is no error, so a test may call this again with the same
  // name when it restarts a project.
  std::string folder(const std::string& name) {
    const auto path = home_.path() + "/workspace/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  // Passes no repositories and an empty root, so the folder argument alone decides what is opened.
  // Without a port the controller picks the slot itself.
  static CodeServerInstance start(CodeServerControllerService& controller, std::string id, std::string folder,
                                  std::string slug, std::optional<int> port = std::nullopt) {
    std::string root;
    return runUntilComplete(
        controller.startLocal(std::move(id), std::move(folder), std::move(slug), {}, std::move(root), port));
  }
  // An empty id still arrives as a present optional holding an empty string, not as a missing one.
  static CodeServerInstance stop(CodeServerControllerService& controller, std::string id, std::string slug) {
    return runUntilComplete(controller.stopLocal(std::optional<std::string>(std::move(id)), std::move(slug)));
  }
  // Turns a failed start into its message so that tests can compare the text. Only
  // std::runtime_error is caught: std::invalid_argument derives from std::logic_error and passes
  // through to the test.
  static std::string startFailure(CodeServerControllerService& controller, std::string id, std::string slug,
                                  std::optional<int> port = std::nullopt) {
    try {
      // The slug doubles as the folder name under the home's workspace, the layout folder() uses,
      // but the folder is not created here.
      start(controller, std::move(id), std::string(g_getenv("HOME")) + "/workspace/" + slug, slug, port);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    // No failure text looks like this, so an unexpected success shows up in the comparison instead
    // of passing as an empty message.
    return "(started)";
  }

  // Reads one JSON file per start, each holding that start's argument list. Directory iteration
  // has no defined order, so callers may count the entries or look at a single one, but not infer
  // which start came first.
  std::vector<runtime::Json> recordedStarts() const {
    std::vector<runtime::Json> starts;
    for (const auto& entry : std::filesystem::directory_iterator(starts_.path())) {
      starts.push_back(runtime::Json::parse(test::readFile(entry.path().string())));
    }
    return starts;
  }

  // Parameters taken by value live in the coroutine's frame, so the task can be queued and run
  // later. Only the target of the into pointer must outlive it, and it stays empty if the start
  // throws.
  static runtime::Task<void> startInto(std::shared_ptr<CodeServerControllerService> controller, std::string folder,
                                       std::optional<CodeServerInstance>* into) {
    std::string id = "p-1";
    std::string slug = "web";
    std::string root;
    std::vector<workspace::WorkspaceRepository> repositories;
    *into = co_await controller->startLocal(std::move(id), std::move(folder), std::move(slug), std::move(repositories),
                                            std::move(root), std::nullopt);
  }

  // Signals fire again when TearDown stops what is left, after a test's locals are gone.
  int& counterFor(CodeServerControllerService& controller) {
    // Each count sits in its own allocation, so the pointer held by the signal handler and the
    // returned reference stay valid when the vector grows.
    counters_.push_back(std::make_unique<int>(0));
    int* counter = counters_.back().get();
    controller.signalChanged().connect([counter] { ++*counter; });
    return *counter;
  }

  // Declared before the controllers and therefore destroyed after them, so a signal fired during
  // their destruction still finds its counter.
  std::vector<std::unique_ptr<int>> counters_;
  test::TempHome home_;
  test::TempDir bin_;
  test::TempDir starts_;
  int firstPort_ = 0;
  std::vector<std::shared_ptr<CodeServerControllerService>> controllers_;
};

}  // namespace

TEST_F(CodeServerController, StartsOnAPrivateSocketWithItsOwnFilesAndKeepsEachProjectsSlot) {
  auto controller = makeController();
  int& notifications = counterFor(*controller);
  const int p = firstPort_;

  // The first project takes the first slot. The slot is a port number, although code-server itself
  // listens on a socket named after it.
  auto web = start(*controller, "p-1", folder("web"), "web");
  EXPECT_EQ(web.upstreamPort, p);
  EXPECT_EQ(web.status, "running");
  EXPECT_EQ(web.workspacePath, home_.path() + "/workspace/web");
  ASSERT_TRUE(web.processId);
  // The address for the browser names port 9400 and the project path, not the slot number.
  EXPECT_EQ(web.url, "http://" + std::string(g_get_host_name()) + ":9400/project/web/");

  const auto configDir = home_.path() + "/.config/corvane-platform";
  // The data folder joins slug and id, here web and p-1, and the workspace file further down uses
  // the same pair.
  const auto userData = configDir + "/code-server-user-data/web-p-1";
  const auto socketDir = std::string(g_getenv("XDG_RUNTIME_DIR")) + "/corvane-platform-code-server";
  const auto socket = socketDir + "/" + std::to_string(p) + ".sock";
  EXPECT_EQ(web.socketPath, socket);
  auto starts = recordedStarts();
  // Has to be an ASSERT, since the next check reads element 0.
  ASSERT_EQ(starts.size(), 1u);
  // No TCP at all, even though the agent faces the network in this mode: code-server has no
  // password, and its socket lets in only this user.
  EXPECT_EQ(starts[0], runtime::Json::parse(R"([
      "--socket", ")" + socket + R"(", "--socket-mode", "600", "--auth", "none", "--disable-telemetry",
      "--disable-workspace-trust", "--trusted-origins", ")" +
                                            std::string(g_get_host_name()) + R"(:9400",
      "--extensions-dir", ")" + configDir + R"(/code-server-extensions", "--user-data-dir", ")" +
                                            userData + R"(",
      ")" + web.workspacePath.value() + R"("])"));
  EXPECT_EQ(runtime::Json::parse(test::readFile(userData + "/coder.json"))["query"]["folder"], *web.workspacePath);
  EXPECT_EQ(runtime::Json::parse(test::readFile(userData + "/User/settings.json"))["security.workspace.trust.enabled"],
            false);
  // Outside the project's own data folder, in code-server's default place, the settings hold this
  // one key and the exact text is compared.
  EXPECT_EQ(test::readFile(home_.path() + "/.local/share/code-server/User/settings.json"),
            "{\n  \"window.autoDetectColorScheme\": true\n}\n");
  EXPECT_TRUE(std::filesystem::exists(configDir + "/code-server-workspaces/web-p-1.code-workspace"));
  EXPECT_EQ(std::filesystem::status(socketDir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(socket).type(), std::filesystem::file_type::socket);
  EXPECT_EQ(std::filesystem::status(socket).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Asks the system which TCP ports the process holds, so the check does not depend on the
  // arguments it was given.
  EXPECT_THAT(test::tcpPortsListenedOnBy(*web.processId), ::testing::IsEmpty());
  EXPECT_EQ(runtime::Json::parse(test::readFile(controller->stateFilePath()))[0]["socketPath"], socket);

  auto api = start(*controller, "p-2", folder("api"), "api");
  EXPECT_EQ(api.upstreamPort, p + 1);
  auto webStopped = stop(*controller, "p-1", "web");
  EXPECT_EQ(webStopped.status, "stopped");
  EXPECT_EQ(webStopped.upstreamPort, p) << "a stopped project keeps its port";
  EXPECT_FALSE(processAlive(*web.processId));
  EXPECT_FALSE(processGroupAlive(*web.processId)) << "the worker went with it";
  EXPECT_FALSE(std::filesystem::exists(socket)) << "its socket file went too";
  // The first slot has no process at this point but still belongs to web, and p + 1 is in use by
  // api, so docs moves on to p + 2.
  auto docs = start(*controller, "p-3", folder("docs"), "docs");
  EXPECT_EQ(docs.upstreamPort, p + 2);
  EXPECT_EQ(start(*controller, "p-1", folder("web"), "web").upstreamPort, p);
  // A stop for a project that never ran reserves nothing (no port, no record) and ends
  // nothing of others.
  auto never = stop(*controller, "", "never");
  EXPECT_EQ(never.status, "stopped");
  EXPECT_EQ(never.upstreamPort, 0);
  EXPECT_FALSE(controller->findInstance("", "never"));
  EXPECT_TRUE(processAlive(*api.processId));
  // An explicitly requested port is taken as given, even though it leaves a gap. With p to p + 2
  // and p + 7 assigned, the next automatic choice is p + 3, the lowest unassigned slot, not p + 8.
  EXPECT_EQ(start(*controller, "p-9", folder("other"), "other", p + 7).upstreamPort, p + 7);
  EXPECT_EQ(start(*controller, "p-4", folder("next"), "next").upstreamPort, p + 3) << "the next port stayed free";

  const auto list = controller->listInstances();
  // The five are web, api, docs, other and next. Restarting web reused its entry, which keeps
  // index 0, and the stop of the unknown project added none.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].projectSlug, "web");
  EXPECT_EQ(list[3].projectSlug, "other");
  auto stateFile = runtime::Json::parse(test::readFile(controller->stateFilePath()));
  ASSERT_EQ(stateFile.size(), 5u);
  EXPECT_EQ(stateFile[1]["status"], "running");
  EXPECT_EQ(stateFile[3]["status"], "running");
  // Six starts and two stops make eight calls, so nine means that some call notifies more than
  // once. It is a lower bound, leaving room for extra status changes.
  EXPECT_GE(notifications, 9);
}

TEST_F(CodeServerController, ARestartFindsItsRunningCodeServersAndOnlyThose) {
  auto first = makeController();
  auto web = start(*first, "p-1", folder("web"), "web");
  auto api = start(*first, "p-2", folder("api"), "api");
  stop(*first, "p-2", "api");
  // A record whose process is alive but someone else's (a reused pid) stays stopped.
  ForeignServer foreign(firstPort_ + 5);
  // The record is added straight to the file, behind the first controller's back, because only a
  // later restore is meant to read it. Its port and pid both match a live listener, so neither is
  // enough to claim the process.
  auto state = runtime::Json::parse(test::readFile(first->stateFilePath()));
  state.push_back({{"projectId", "p-3"},
                   {"projectSlug", "docs"},
                   {"upstreamPort", firstPort_ + 5},
                   {"status", "running"},
                   {"processId", foreign.child->pid}});
  test::writeFile(first->stateFilePath(), state.dump());

  // The next run of the program, or the command-line tool beside the running app.
  auto second = makeController();
  // Connected before the restore, so the expected count of one covers all three records together,
  // not one signal for each.
  int& notifications = counterFor(*second);
  runUntilComplete(second->restorePersistedState());
  EXPECT_EQ(notifications, 1);
  auto list = second->listInstances();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].status, "running") << "still serving, and ours";
  EXPECT_EQ(list[0].processId, web.processId);
  EXPECT_EQ(list[1].status, "stopped");
  EXPECT_EQ(list[2].status, "stopped");
  EXPECT_FALSE(list[2].processId);

  // Stopping through the second ends the first's code-server, never the foreign one.
  stop(*second, "p-3", "docs");
  stop(*second, "p-1", "web");
  EXPECT_FALSE(processGroupAlive(*web.processId));
  EXPECT_TRUE(processAlive(foreign.child->pid));
  // The first controller took no part in this stop and learns of it only by noticing that its
  // process ended. That takes loop time, at most 250 rounds of 20 ms, about 5 s.
  for (int i = 0; i < 250 && first->listInstances()[0].running(); ++i) runUntilComplete(runtime::sleepFor(20ms));
  EXPECT_EQ(first->listInstances()[0].status, "stopped") << "the first saw its code-server end";

  // Content that is no list restores nothing and tells nobody.
  test::writeFile(first->stateFilePath(), R"({"projectSlug":"web"})");
  auto third = makeController();
  int& thirdNotifications = counterFor(*third);
  runUntilComplete(third->restorePersistedState());
  EXPECT_TRUE(third->listInstances().empty());
  EXPECT_EQ(thirdNotifications, 0);
}

TEST_F(CodeServerController, FailedStartsSayWhyAndLeaveForeignProgramsAlone) {
  auto controller = makeController();
  // A program on the slot's TCP port is nothing to a code-server on a socket.
  ForeignServer foreign(firstPort_ + 2);
  // Asks for exactly the slot whose TCP port is occupied. It works because the slot number only
  // names the socket file.
  EXPECT_EQ(start(*controller, "p-1", folder("web"), "web", firstPort_ + 2).status, "running");
  stop(*controller, "p-1", "web");
  EXPECT_TRUE(processAlive(foreign.child->pid)) << "a stop ends only our own processes";

  // Affects processes spawned from now on: the fake exits during startup, and the failure text
  // must carry both its exit code and its error output.
  g_setenv("FAKE_CODE_SERVER_MODE", "exit", TRUE);
  EXPECT_EQ(startFailure(*controller, "p-2", "api"),
            "Code-Server wurde beim Start beendet (Exit-Code 3): error: listen EADDRINUSE: address already in use");
  // A failed start still leaves a record behind, marked stopped, so the project remains known.
  EXPECT_EQ(controller->findInstance("p-2", "api")->status, "stopped");

  // A socket folder someone else could enter is made private again before a socket goes in.
  const auto socketDir = std::string(g_getenv("XDG_RUNTIME_DIR")) + "/corvane-platform-code-server";
  // The folder exists already from the start of web. Mode 0777 must be back to 0700 after the next
  // start, so creating it with the right mode once is not enough.
  std::filesystem::permissions(socketDir, std::filesystem::perms::all);
  g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
  EXPECT_EQ(start(*controller, "p-3", folder("docs"), "docs").status, "running");
  EXPECT_EQ(std::filesystem::status(socketDir).permissions(), std::filesystem::perms::owner_all);

  // One candidate is a full path and the other a bare program name. Neither can be resolved, so
  // the controller counts as not installed.
  auto missing = makeController(std::vector<std::string>{bin_.file("nothing-here"), "no-such-code-server-program"});
  EXPECT_FALSE(missing->isCodeServerInstalled());
  EXPECT_EQ(startFailure(*missing, "p-8", "none"),
            "Code-Server ist nicht installiert. Bitte in der Lumora Toolbox unter Devtools installieren.");
  // Bad arguments are refused before the program is looked for. Otherwise this controller would
  // report the missing installation as a std::runtime_error.
  EXPECT_THROW(start(*missing, "p-8", "", "  "), std::invalid_argument);
}

TEST_F(CodeServerController, AStartThatNeverAnswersIsEndedByAStopFromAnotherProcess) {
  g_setenv("FAKE_CODE_SERVER_MODE", "silent", TRUE);
  // One second instead of ten, because the silent fake uses up the whole timeout.
  auto impatient = makeController(std::nullopt, 1s);
  EXPECT_THAT(startFailure(*impatient, "p-7", "slow"),
              HasSubstr("Code-Server hat nicht rechtzeitig geantwortet (Port "));
  const auto userData = impatient->userDataDirectory("p-7", "slow");
  // Finds processes by their command line, independent of any record. The option's value is
  // specific to one project, so a match belongs to this one.
  const auto left = processesCarryingOption("--user-data-dir", userData);
  ASSERT_THAT(left, ::testing::Not(::testing::IsEmpty())) << "the silent code-server keeps running";
  const auto recorded = runtime::Json::parse(test::readFile(impatient->stateFilePath()))[0];
  EXPECT_EQ(recorded["status"], "stopped");
  ASSERT_TRUE(recorded["processId"].is_number_integer()) << "its process is on record from the spawn on";
  const pid_t spawned = recorded["processId"].get<int>();
  EXPECT_THAT(left, ::testing::Contains(spawned));

  // Another process of the program (the command-line tool, or the app after a restart)
  // knows the project only from the state file.
  auto other = makeController();
  runUntilComplete(other->restorePersistedState());
  // The restored status is stopped although the process is alive, so the stop that follows must
  // not take that status as proof that nothing runs.
  EXPECT_EQ(other->findInstance("p-7", "slow")->status, "stopped");
  stop(*other, "p-7", "slow");
  EXPECT_THAT(processesCarryingOption("--user-data-dir", userData), ::testing::IsEmpty());
  EXPECT_FALSE(processGroupAlive(spawned));

  // Without any record of its pid, its --user-data-dir still gives it away, also to a start
  // of the project, which then runs one editor, not two.
  auto third = makeController(std::nullopt, 1s);
  startFailure(*third, "p-7", "slow");
  ASSERT_THAT(processesCarryingOption("--user-data-dir", userData), ::testing::Not(::testing::IsEmpty()));
  // With the file gone and no restore called on the next controller, the running process can be
  // found only through its data folder option.
  std::filesystem::remove(third->stateFilePath());
  g_setenv("FAKE_CODE_SERVER_MODE", "serve", TRUE);
  auto fourth = makeController();
  auto started = start(*fourth, "p-7", folder("slow"), "slow");
  const auto running = processesCarryingOption("--user-data-dir", userData);
  ASSERT_THAT(running, ::testing::Not(::testing::IsEmpty()));
  // Workers have their own pids but share the process group of the code-server that started them.
  // Comparing groups accepts them and would expose a survivor of the earlier start.
  for (const pid_t pid : running) EXPECT_EQ(processGroupOf(pid), started.processId) << "only the new one is left";
}

TEST_F(CodeServerController, ConcurrentStartsShareOneProcessAndACrashIsSeen) {
  auto controller = makeController();
  std::optional<CodeServerInstance> a;
  std::optional<CodeServerInstance> b;
  std::vector<runtime::Task<void>> starts;
  starts.push_back(startInto(controller, folder("web"), &a));
  starts.push_back(startInto(controller, folder("web"), &b));
  // Both tasks run on the same loop, so the second start arrives while the first is still waiting
  // for readiness.
  runUntilComplete(runtime::whenAll(std::move(starts)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(recordedStarts().size(), 1u) << "the second start waited for the first";
  ASSERT_TRUE(a->processId);
  EXPECT_TRUE(processAlive(*a->processId));

  // Connected only after the starts, so the first count can come only from the kill below, which
  // takes the whole group without going through the controller.
  int& notifications = counterFor(*controller);
  ::kill(-*a->processId, SIGKILL);
  for (int i = 0; i < 100 && notifications == 0; ++i) runUntilComplete(runtime::sleepFor(20ms));
  EXPECT_EQ(controller->findInstance("p-1", "web")->status, "stopped");
  EXPECT_EQ(runtime::Json::parse(test::readFile(controller->stateFilePath()))[0]["status"], "stopped");
}

// A plain parent lookup on a path ending in a slash yields the path itself without the slash, here
// acme/web instead of acme. Running both spellings pins the same result for each.
TEST_F(CodeServerController, ARepositoryPathWithATrailingSlashOpensTheFolderAroundIt) {
  auto controller = makeController();
  const auto repository = folder("acme/web");
  for (const auto& path : {repository, repository + "/"}) {
    workspace::WorkspaceRepository checkout;
    checkout.path = path;
    std::string id = "p-5";
    // Left empty so that the folder has to be derived from the repository's path.
    std::string localPath;
    std::string slug = "web";
    std::string root;
    auto instance = runUntilComplete(controller->startLocal(std::move(id), std::move(localPath), std::move(slug),
                                                            {checkout}, std::move(root), std::nullopt));
    EXPECT_EQ(instance.workspacePath, home_.path() + "/workspace/acme") << path;
    // Brings the project back to stopped, so the second spelling goes through a start of its own.
    stop(*controller, "p-5", "web");
  }
}
