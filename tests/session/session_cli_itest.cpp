// kestrix-cli's session commands as a user runs them: "login" opens the sign-in page with
// xdg-open (a stand-in here that only records the address, which the test then follows like
// a browser), and the other commands see the stored session.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace_context_service.h"
#include "remote/local_processes.h"
#include "runtime/atomic_file.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/shared_task.h"
#include "support/fake_code_server.h"
#include "support/fake_platform.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::ProcessResult;
using runtime::runUntilComplete;
using ::testing::HasSubstr;

namespace {

// Runs the real kestrix-cli binary as a child process against a fake platform owned by the
// fixture. SetUp writes the launch context that points the CLI at that platform, command() builds
// a request with a controlled environment, and run() waits for its result. login() needs more,
// because someone has to visit the sign-in page while the CLI is still waiting. What one command
// stores under HOME is what the next one finds, so the order of commands inside a test matters.
class SessionCli : public ::testing::Test {
 protected:
  // Both skips return before contextFile_ is set, which is how TearDown knows that there is
  // nothing to remove.
  void SetUp() override {
    const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
    if (buildDir == nullptr) GTEST_SKIP() << "LUMORA_BUILD_DIR is not set";
    cli_ = std::string(buildDir) + "/kestrix-cli";
    if (!std::filesystem::exists(cli_)) GTEST_SKIP() << "no kestrix-cli at " << cli_;

    // xdg-open that records the address instead of starting a browser.
    test::writeFile(bin_.file("xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > '" + bin_.file("opened.tmp") + "' && mv '" +
                                               bin_.file("opened.tmp") + "' '" + bin_.file("opened") + "'\n");
    // The script is looked up through PATH, and a file without the execute bit could not be
    // started.
    std::filesystem::permissions(bin_.file("xdg-open"), std::filesystem::perms::owner_all);

    // The launch context sends the CLI to the stand-in, as the platform does in a workspace.
    const std::string directory = app::WorkspaceContextService::configurationDirectory();
    runtime::ensurePrivateDirectory(directory);
    // No separator is added here, so the directory and the file name must already join into a
    // valid path.
    contextFile_ = directory + app::WorkspaceContextService::kContextFileName;
    test::writeFile(contextFile_, Json{{"backendUrl", platform_.baseUrl()}}.dump());
    platform_.seedDefaultAccount();
  }

  // The context file lies outside the fixture's own temporary folder, so it is not removed along
  // with bin_. The error code keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    if (!contextFile_.empty()) std::filesystem::remove(contextFile_, ignored);
  }

  // Returns a request that has not been started, so a test can still add variables, a start
  // callback or another argv.
  runtime::ProcessRequest command(std::vector<std::string> arguments) const {
    runtime::ProcessRequest request;
    request.command.argv = {cli_};
    request.command.argv.insert(request.command.argv.end(), arguments.begin(), arguments.end());
    const char* path = g_getenv("PATH");
    // bin_ comes first so that the stub programs win over installed ones of the same name. The
    // system's directories must follow, because the stub scripts themselves call tools such as mv.
    request.command.environment["PATH"] = bin_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // No Secret Service: the tokens go to the private preference file of the temporary HOME,
    // never into the keyring of whoever runs the tests.
    request.command.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bin_.file("no-bus-here");
    // For login this limit also covers the time spent waiting for the address and fetching the
    // page.
    request.timeLimit = 60s;
    return request;
  }

  ProcessResult run(std::vector<std::string> arguments) const {
    return runUntilComplete(runtime::runProcess(command(std::move(arguments))));
  }

  // Runs "login" and plays the browser once xdg-open has been handed the address.
  static runtime::Task<ProcessResult> login(runtime::ProcessRequest request, std::string openedFile) {
    // The process has to run while this coroutine polls for the file. The shared task lets done()
    // be asked in between and the result be awaited at the end.
    runtime::SharedTask<ProcessResult> process(runtime::runProcess(std::move(request)));
    std::optional<std::string> url;
    // Waits at most 400 x 25 ms, about 10 seconds plus overhead, and stops early if the CLI exits
    // first. The script moves the finished file into place, so a file that exists already holds
    // the full address.
    for (int i = 0; i < 400 && !url && !process.done(); ++i) {
      co_await runtime::sleepFor(25ms);
      if (std::filesystem::exists(openedFile)) url = test::readFile(openedFile);
    }
    if (url) {
      runtime::HttpClient browser;
      auto page = co_await browser.send(runtime::HttpRequest::get(*url));
      EXPECT_THAT(page.body, HasSubstr("Die Anmeldung wurde abgeschlossen."));
    } else {
      // An ASSERT macro would use a plain return, which a coroutine does not allow. Recording the
      // failure and going on also lets the caller see the CLI's exit code and output.
      ADD_FAILURE() << "xdg-open was never called";
    }
    co_return co_await process;
  }

  test::FakePlatform platform_;
  // Holds the stub programs and the files they write; being first in PATH, it decides which
  // xdg-open the CLI finds.
  test::TempDir bin_;
  std::string cli_;
  std::string contextFile_;
};

}  // namespace

// Walks through one whole session. Every command is its own process, so whoami, orgs and projects
// succeed through what login stored, and the last part checks that logout took it away again.
TEST_F(SessionCli, LoginWhoamiOrgsProjectsLogout) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stdoutText << signedIn.stderrText << " signal "
                                  << signedIn.terminatingSignal.value_or(0);
  // The address is also printed, so a user can still open it by hand.
  EXPECT_THAT(signedIn.stdoutText, HasSubstr(platform_.authorizeUrl() + "?client_id="));
  EXPECT_THAT(signedIn.stdoutText, HasSubstr("Signed in as Ada Lovelace <ada@example.org>"));
  EXPECT_EQ(platform_.identity.authorizationCodeGrants, 1);

  // Tokens in the private preference file (no Secret Service here), the type beside them.
  runtime::PreferenceStore stored(runtime::PreferenceStore::defaultDirectory());
  EXPECT_TRUE(stored.getString("secret.platform_access_token").has_value());
  // The token may exist under its "secret." key alone; a copy under the plain name would be an
  // ordinary preference.
  EXPECT_FALSE(stored.getString("platform_access_token").has_value());
  EXPECT_EQ(stored.getString("platform_session_type"), "oidc");

  auto whoami = run({"whoami", "--json"});
  ASSERT_EQ(whoami.exitCode, 0) << whoami.stderrText;
  auto me = runtime::parseObject(whoami.stdoutText);
  EXPECT_EQ(me["name"], "Ada Lovelace");
  EXPECT_EQ(me["email"], "ada@example.org");
  EXPECT_EQ(me["avatarUrl"], platform_.baseUrl() + "/media/avatars/ada.png");
  EXPECT_EQ(me["backendUrl"], platform_.baseUrl());

  auto orgs = run({"orgs", "--json"});
  ASSERT_EQ(orgs.exitCode, 0) << orgs.stderrText;
  auto list = Json::parse(orgs.stdoutText);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["slug"], "acme");
  EXPECT_EQ(list[0]["selected"], true);
  EXPECT_EQ(list[1]["selected"], false);
  EXPECT_EQ(list[0]["logoUrl"], platform_.baseUrl() + "/media/org-1.png");
  EXPECT_EQ(list[1]["logoUrl"], nullptr);

  // --org overrides the selected organization for this call: org-2 lists "rockets", while the call
  // without it lists the "shop" project of the selected one.
  auto projects = run({"projects", "--org", "org-2", "--json"});
  ASSERT_EQ(projects.exitCode, 0) << projects.stderrText;
  auto projectList = Json::parse(projects.stdoutText);
  ASSERT_EQ(projectList.size(), 1u);
  EXPECT_EQ(projectList[0]["slug"], "rockets");
  auto people = run({"projects"});
  EXPECT_THAT(people.stdoutText, HasSubstr("shop  Shop  p-1"));
  auto unknown = run({"projects", "--org", "org-404"});
  EXPECT_EQ(unknown.exitCode, 1);

  auto logout = run({"logout", "--local"});
  ASSERT_EQ(logout.exitCode, 0) << logout.stderrText;
  auto after = run({"whoami"});
  EXPECT_EQ(after.exitCode, 1);
  EXPECT_THAT(after.stderrText, HasSubstr("Not signed in"));
  // A second store is opened so that the check cannot depend on anything the first one read before
  // the logout.
  runtime::PreferenceStore cleared(runtime::PreferenceStore::defaultDirectory());
  EXPECT_FALSE(cleared.getString("secret.platform_access_token").has_value());
  EXPECT_FALSE(cleared.getString("platform_session_type").has_value());
}

TEST_F(SessionCli, SnapshotShowsTheSelectedOrganizationsProjectsOnThisComputer) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  // The launch context makes this a hosted workspace: projects live in HOME/workspace/<slug>.
  const std::string root = std::string(g_getenv("HOME")) + "/workspace";
  // The .git folder is what makes "web" count as a repository, even though it is empty. "billing"
  // gets no folder, which is why it is expected as "needsClone" while "shop" is "ready".
  std::filesystem::create_directories(root + "/shop/web/.git");

  auto listed = run({"snapshot", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.stderrText;
  const auto snapshot = Json::parse(listed.stdoutText);
  EXPECT_EQ(snapshot["workspaceRoot"], root);
  ASSERT_EQ(snapshot["projects"].size(), 2u);
  const auto& billing = snapshot["projects"][0];  // created later, shown first
  const auto& shop = snapshot["projects"][1];
  EXPECT_EQ(billing["slug"], "billing");
  EXPECT_EQ(billing["health"], "needsClone");
  EXPECT_EQ(shop["health"], "ready");
  EXPECT_EQ(shop["path"], root + "/shop");
  EXPECT_EQ(shop["recency"], "notOpened");
  ASSERT_EQ(shop["repositories"].size(), 1u);
  EXPECT_EQ(shop["repositories"][0]["relativePath"], "web");
  ASSERT_EQ(shop["components"].size(), 1u);
  EXPECT_EQ(shop["components"][0]["name"], "payments");

  auto rootShown = run({"workspace-root"});
  // The plain form prints the bare path and one newline, so the whole output is compared, not a
  // part of it.
  EXPECT_EQ(rootShown.stdoutText, root + "\n");
}

// Needs no sign-in: the link is taken apart without asking the platform whether the project
// exists.
TEST_F(SessionCli, DeepLinkParsesOpenProjectRequests) {
  auto parsed = run({"deep-link", "lumora://open-project?projectId=p-1&organizationSlug=acme", "--json"});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.stderrText;
  EXPECT_EQ(runtime::parseObject(parsed.stdoutText), (Json{{"projectId", "p-1"}, {"organizationSlug", "acme"}}));

  auto withoutOrganization = run({"deep-link", "corvane-platform:open-project?projectId=p-2", "--json"});
  // Comparing whole objects requires the organizationSlug key to be present with a null value;
  // leaving it out would not be equal.
  EXPECT_EQ(runtime::parseObject(withoutOrganization.stdoutText),
            (Json{{"projectId", "p-2"}, {"organizationSlug", nullptr}}));

  auto web = run({"deep-link", "https://app.example/open-project?projectId=p-1"});
  EXPECT_EQ(web.exitCode, 1);
  EXPECT_THAT(web.stderrText, HasSubstr("Not an open-project link."));
  // Exit code 2 stands for wrong usage, here a missing argument, and 1 for a well-formed call that
  // could not be carried out, as with the web link above.
  EXPECT_EQ(run({"deep-link"}).exitCode, 2);
}

// First lets a small clone finish, to show that the setup works, then interrupts a large one with
// three different signals. Without the first part, a clone that failed for another reason could
// pass for a stopped one.
TEST_F(SessionCli, CloneFetchesTheProjectAndAStopSignalEndsItWithoutLeavingGit) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  test::GitHttpsServer server(platform_.gitlab.token);
  platform_.gitlab.webOrigin = server.origin();
  platform_.gitlab.apiBaseUrl = server.origin() + "/api/v4";
  server.createRepository("acme/shop/web", {{"index.html", "<p>shop</p>\n"}});
  // 96u << 20 is 96 x 1,048,576 = 100,663,296, large enough that the clone should still be running
  // when the signal arrives.
  server.createLargeRepository("acme/shop/big", 96u << 20);
  platform_.account.cloneRepositories["p-1"] =
      Json{{"gitlabGroupPath", "acme/shop"}, {"repositories", {{{"name", "web"}}}}};
  test::writeFile(bin_.file("cv"), "#!/bin/sh\necho 'cv 1.0.0'\n");
  std::filesystem::permissions(bin_.file("cv"), std::filesystem::perms::owner_all);
  // Builds a normal command and adds the variables the git server hands out for its clients; one
  // of the same name replaces the value set by command().
  const auto withServer = [&](std::vector<std::string> arguments) {
    auto request = command(std::move(arguments));
    for (const auto& [name, value] : server.clientEnvironment()) request.command.environment[name] = value;
    return request;
  };

  // Tests of this process share HOME; the snapshot test leaves a stub checkout behind.
  const std::string project = std::string(g_getenv("HOME")) + "/workspace/shop";
  // A folder left over from another test could be taken for an existing checkout, and the clone
  // would then prove nothing.
  std::filesystem::remove_all(project);

  auto cloned = runUntilComplete(runtime::runProcess(withServer({"clone", "shop"})));
  ASSERT_EQ(cloned.exitCode, 0) << cloned.stdoutText << cloned.stderrText;
  EXPECT_EQ(test::readFile(project + "/web/index.html"), "<p>shop</p>\n");
  EXPECT_THAT(cloned.stdoutText, HasSubstr("[x] web\n"));
  EXPECT_EQ(platform_.gitlab.ensureRequests.size(), 1u) << "the token came from the backend";

  // Ctrl+C, a plain kill or a closed terminal in the middle of a large clone: exit 128 + the
  // signal once no git process of the run is left, and no half-done download.
  platform_.account.cloneRepositories["p-1"] =
      Json{{"gitlabGroupPath", "acme/shop"}, {"repositories", {{{"name", "big"}}}}};
  // SIGINT is 2, SIGTERM 15 and SIGHUP 1, hence 130, 143 and 129. An ordinary exit code is
  // expected, so the CLI has to catch the signal, clean up and exit by itself instead of being
  // killed by it.
  struct Case {
    int signal;
    int exitCode;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    auto request = withServer({"clone", "p-1"});
    const std::string output = bin_.file("clone.out");
    // The previous round's output already contains the line waited for below; left in place, it
    // could end the wait before this clone has begun.
    std::filesystem::remove(output);
    // The output goes to a file because it must be read while the CLI is still running. After -c
    // and the script, cli_ becomes $0 and the rest becomes $@. exec replaces the shell, so the
    // reported pid is the CLI's own and the signal does not stop at a shell in between.
    request.command.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > '" + output + "'", cli_, "clone", "p-1"};
    pid_t pid = 0;
    request.onStarted = [&](const runtime::StartedProcess& started) { pid = started.pid; };
    // The coroutine takes everything as parameters, which are kept in its frame, and captures
    // nothing from the temporary lambda. The pid is passed by pointer because onStarted fills it
    // in only after the process has started.
    auto stopped = runUntilComplete(
        [](runtime::ProcessRequest r, std::string out, pid_t* cli, int signal) -> runtime::Task<ProcessResult> {
          runtime::SharedTask<ProcessResult> process(runtime::runProcess(std::move(r)));
          // Waits up to 600 x 25 ms, about 15 seconds, for the line that announces the large
          // repository, or until the CLI ends.
          for (int i = 0; i < 600 && !process.done(); ++i) {
            co_await runtime::sleepFor(25ms);
            if (std::filesystem::exists(out) && test::readFile(out).find("Klonen: acme/shop/big") != std::string::npos)
              break;
          }
          // The line announces the clone; the extra pause gives git time to get into the transfer.
          co_await runtime::sleepFor(300ms);
          // pid is still 0 if the start was never reported, and kill(0, ...) would signal the
          // test's own process group.
          if (*cli > 0) ::kill(*cli, signal);
          co_return co_await process;
        }(std::move(request), output, &pid, c.signal));
    EXPECT_EQ(stopped.exitCode, c.exitCode) << test::readFile(output) << stopped.stderrText << " signal "
                                            << stopped.terminatingSignal.value_or(0);
    EXPECT_THAT(test::readFile(output), HasSubstr("Klonen abgebrochen."));
    EXPECT_FALSE(std::filesystem::exists(project + "/big"));
    EXPECT_FALSE(std::filesystem::exists(project + "/.big.partial-clone"));
    // Counts processes that name the large repository's address in their arguments. The address
    // identifies this run's git processes, so other git commands on the machine do not disturb the
    // count.
    int gitLeft = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      gchar* argv = nullptr;
      gsize length = 0;
      // Entries of /proc that are not processes have no cmdline, and a process may end during the
      // scan; both are skipped. On failure glib leaves the pointer null, so there is nothing to
      // free.
      if (!g_file_get_contents((entry.path() / "cmdline").c_str(), &argv, &length, nullptr)) continue;
      // The arguments in cmdline are separated by NUL bytes. Without the explicit length the
      // string would end after the program name and the address would never be found.
      if (std::string(argv, length).find(server.repositoryUrl("acme/shop/big")) != std::string::npos) ++gitLeft;
      g_free(argv);
    }
    EXPECT_EQ(gitLeft, 0);
  }
}

TEST_F(SessionCli, GitSetupAndTheGitlabTokenWithoutShowingIt) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  // The two addresses differ on purpose: the web origin is reported back as text, while API calls
  // have to reach the fake platform.
  platform_.gitlab.webOrigin = "https://gitlab.example:8443";
  platform_.gitlab.apiBaseUrl = platform_.baseUrl() + "/api/v4";
  platform_.gitlab.apiTokens[platform_.gitlab.token] = {std::nullopt, false};

  auto before = run({"gitlab-token", "--json"});
  EXPECT_EQ(before.exitCode, 1);
  // The command fails and still prints its JSON, so a script can read the reason from stdout.
  EXPECT_EQ(runtime::parseObject(before.stdoutText)["hasToken"], false);

  auto setup = run({"git-setup"});
  ASSERT_EQ(setup.exitCode, 0) << setup.stdoutText << setup.stderrText;
  EXPECT_THAT(setup.stdoutText, HasSubstr("Setze user.email=ada@example.org\n"));
  EXPECT_THAT(setup.stdoutText, HasSubstr("Git-Konfiguration abgeschlossen.\n"));

  auto status = run({"gitlab-token", "status", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.stdoutText << status.stderrText;
  const auto answer = runtime::parseObject(status.stdoutText);
  EXPECT_EQ(answer["isUsable"], true);
  EXPECT_EQ(answer["webOrigin"], "https://gitlab.example:8443");
  // Covers the output of the setup, which obtains the token, as well as the status that reports on
  // it.
  for (const auto* output : {&setup.stdoutText, &setup.stderrText, &status.stdoutText, &status.stderrText}) {
    EXPECT_EQ(output->find(platform_.gitlab.token), std::string::npos) << *output;
  }
  EXPECT_EQ(run({"gitlab-token", "rotate"}).exitCode, 2);
}

TEST_F(SessionCli, OpenShowsAProjectInTheFileManagerOrATerminalAndMarksItOpened) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  const std::string project = std::string(g_getenv("HOME")) + "/workspace/shop";
  std::filesystem::create_directories(project);
  // login has already written the sign-in address to this file; without removing it, a command
  // that never called xdg-open would leave that old content to be read.
  std::filesystem::remove(bin_.file("opened"));
  // A terminal that notes its arguments and the folder it was started in.
  test::writeFile(bin_.file("x-terminal-emulator"),
                  "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd -P; } > '" + bin_.file("terminal") + "'\n");
  std::filesystem::permissions(bin_.file("x-terminal-emulator"), std::filesystem::perms::owner_all);

  auto files = run({"open", "shop", "--files"});
  ASSERT_EQ(files.exitCode, 0) << files.stderrText;
  EXPECT_EQ(test::readFile(bin_.file("opened")), project);
  auto terminal = run({"open", "p-1", "--terminal"});
  ASSERT_EQ(terminal.exitCode, 0) << terminal.stderrText;
  // The terminal is given the path as the CLI knows it, but pwd -P resolves symbolic links. The
  // two lines differ if HOME lies behind a link, so the second is compared with the canonical
  // path.
  const std::string real = std::filesystem::canonical(project).string();
  EXPECT_EQ(test::readFile(bin_.file("terminal")), "--working-directory=" + project + "\n" + real + "\n");
  runtime::PreferenceStore stored(runtime::PreferenceStore::defaultDirectory());
  // The key carries the project id, although the first call named the project by its slug.
  EXPECT_TRUE(stored.getString("platform_project_last_opened_p-1").has_value());

  // Two kinds of failure are kept apart: an unknown project, or a known tool that cannot open
  // folders, gives 1, while an unknown tool name, conflicting options or a missing project gives
  // 2.
  struct Failure {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  for (const auto& failure : {Failure{{"open", "nope"}, 1, "No project \"nope\""},
                              Failure{{"open", "shop", "--tool", "claude-desktop"}, 1, "cannot open a project folder"},
                              Failure{{"open", "shop", "--tool", "vim"}, 2, "Unknown tool"},
                              Failure{{"open", "shop", "--files", "--terminal"}, 2, "Choose one"},
                              Failure{{"open"}, 2, "project id or slug"}}) {
    auto result = run(failure.arguments);
    EXPECT_EQ(result.exitCode, failure.exitCode) << failure.arguments.back();
    EXPECT_THAT(result.stderrText, HasSubstr(failure.says)) << failure.arguments.back();
  }
  // Removed last, because the calls above need the folder. The platform still knows the project,
  // so this failure is about the missing folder and not about the name.
  std::filesystem::remove_all(project);
  auto missing = run({"open", "shop", "--files"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.stderrText, HasSubstr("has no folder at " + project));
}

// Works without a sign-in. The second command passes no --network, so it can report
// "allInterfaces" only if the first one stored it.
TEST_F(SessionCli, RemoteSettingsShowAndChangeTheNetworkAccess) {
  auto changed = run({"remote-settings", "--network", "allInterfaces", "--json"});
  ASSERT_EQ(changed.exitCode, 0) << changed.stderrText;
  auto settings = runtime::parseObject(changed.stdoutText);
  EXPECT_EQ(settings["networkAccess"], "allInterfaces");
  EXPECT_EQ(settings["bindAddress"], "0.0.0.0");
  EXPECT_EQ(settings["overviewUrl"], "http://" + std::string(g_get_host_name()) + ":9400/");
  auto shown = run({"remote-settings", "--json"});
  EXPECT_EQ(runtime::parseObject(shown.stdoutText)["networkAccess"], "allInterfaces") << "stored";
  EXPECT_EQ(run({"remote-settings", "--network", "satellite"}).exitCode, 2);
  // Also leaves "cloud" stored instead of "allInterfaces" for whatever uses the same HOME next.
  EXPECT_EQ(run({"remote-settings", "--network", "cloud"}).exitCode, 0);
}

TEST_F(SessionCli, CodeServerCommandsShareTheStateFileWithEachOther) {
  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  test::writeFakeCodeServer(bin_.file("code-server"));
  EXPECT_EQ(run({"code-server", "start", "shop"}).exitCode, 1) << "no folder yet";
  const std::string project = std::string(g_getenv("HOME")) + "/workspace/shop";
  std::filesystem::create_directories(project);

  // A port that is free at this moment avoids clashing with a service already running on the
  // machine.
  const int port = test::freeTcpPort();
  auto started = run({"code-server", "start", "shop", "--port", std::to_string(port), "--json"});
  ASSERT_EQ(started.exitCode, 0) << started.stderrText;
  auto instance = runtime::parseObject(started.stdoutText);
  EXPECT_EQ(instance["status"], "running");
  EXPECT_EQ(instance["upstreamPort"], port);
  EXPECT_EQ(instance["workspacePath"], project);
  // Kept to show that later commands talk about this same process, and that stop really ends it.
  const pid_t pid = instance["processId"].get<int>();

  // Each command is a new process: the code-server outlived the one that started it.
  auto status = run({"code-server", "status", "p-1", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.stderrText;
  EXPECT_EQ(runtime::parseObject(status.stdoutText)["status"], "running");
  EXPECT_EQ(runtime::parseObject(status.stdoutText)["processId"], pid);
  auto list = run({"code-server", "list", "--json"});
  EXPECT_EQ(runtime::parseObject(list.stdoutText)["instances"].size(), 1u);

  auto stopped = run({"code-server", "stop", "shop", "--json"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.stderrText;
  EXPECT_EQ(runtime::parseObject(stopped.stdoutText)["status"], "stopped");
  // Asks the system instead of the state file, which could say "stopped" while the process is
  // still alive.
  EXPECT_FALSE(remote::processAlive(pid)) << "the code-server is gone";
  // A stopped instance is not forgotten: its port stays in the state and is still shown.
  EXPECT_THAT(run({"code-server", "status", "shop"}).stdoutText,
              HasSubstr("shop  stopped  port " + std::to_string(port)));

  EXPECT_EQ(run({"code-server", "stop", "nope"}).exitCode, 1);
  EXPECT_EQ(run({"code-server", "start", "shop", "--port", "x"}).exitCode, 2);
  EXPECT_EQ(run({"code-server", "restart", "shop"}).exitCode, 2);
}

// Shows the state before and after registering. Reading the state works without a session, but
// registering does not.
TEST_F(SessionCli, ComputerRegistersWithoutEverPrintingItsToken) {
  auto before = run({"computer", "--json"});
  ASSERT_EQ(before.exitCode, 0) << before.stderrText;
  EXPECT_EQ(runtime::parseObject(before.stdoutText)["registered"], false);
  EXPECT_EQ(run({"computer", "register"}).exitCode, 1) << "needs a session";

  auto signedIn = runUntilComplete(login(command({"login"}), bin_.file("opened")));
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.stderrText;
  auto registered = run({"computer", "register", "--name", "ada-laptop", "--json"});
  ASSERT_EQ(registered.exitCode, 0) << registered.stderrText;
  auto json = runtime::parseObject(registered.stdoutText);
  EXPECT_EQ(json["registered"], true);
  EXPECT_EQ(json["agentTokenStored"], true);
  EXPECT_EQ(platform_.computers.registrations.back()["displayName"], "ada-laptop");
  auto shown = run({"computer", "status"});
  EXPECT_THAT(shown.stdoutText, HasSubstr("Computer: " + json["computerId"].get<std::string>()));
  // The expected token is taken from the fake platform, since the CLI reports only that one is
  // stored. at() throws if the platform does not know the printed computer id.
  const auto& token = platform_.computers.agentTokens.at(json["computerId"].get<std::string>());
  for (const auto& output : {registered.stdoutText, registered.stderrText, shown.stdoutText, shown.stderrText}) {
    EXPECT_THAT(output, ::testing::Not(HasSubstr(token)));
  }
  // A later process has to report the same device id, so the id must be stored and not made anew
  // for each run.
  EXPECT_EQ(runtime::parseObject(run({"computer", "--json"}).stdoutText)["deviceId"], json["deviceId"]);
  EXPECT_EQ(run({"computer", "unregister"}).exitCode, 2);
}

// The local address is compared in full, so an added key would fail the test. On all interfaces a
// key is expected, and a second run must print the identical address, which shows that the key
// outlives the process.
TEST_F(SessionCli, AgentPrintsTheOverviewAddressWithTheKeyOnlyForTheLocalNetwork) {
  auto local = run({"agent", "--print-url", "--network", "localhost"});
  ASSERT_EQ(local.exitCode, 0) << local.stderrText;
  EXPECT_EQ(local.stdoutText, "http://127.0.0.1:9400/\n");
  auto network = run({"agent", "--print-url", "--network", "allInterfaces"});
  ASSERT_EQ(network.exitCode, 0) << network.stderrText;
  EXPECT_THAT(network.stdoutText, HasSubstr(":9400/?key="));
  EXPECT_EQ(run({"agent", "--print-url", "--network", "allInterfaces"}).stdoutText, network.stdoutText)
      << "the key is kept";
  EXPECT_EQ(run({"agent", "--network", "moon"}).exitCode, 2);
}
