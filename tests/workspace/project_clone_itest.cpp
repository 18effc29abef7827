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
#include "runtime/app_logger.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/when_all.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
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

// An exitCode of -1 means the process never started; output then holds GLib's error message
// instead of program output.
struct Run {
  int exitCode = -1;
  std::string output;
};

// Runs argv with TOKEN set, standard error folded into the output.
Run run(const std::vector<std::string>& argv, const std::string& cwd = ".") {
  // The array borrows the strings of argv instead of copying them, which holds because
  // g_spawn_sync returns only after the child has ended. The closing nullptr marks the end of the
  // list for the spawn call.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  // g_environ_setenv may reallocate the array, so each result has to replace env before the next
  // call. The author and committer variables let git commit on a machine where no user identity is
  // configured.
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
    // A normal exit keeps its code, while a child ended by a signal is reported the way a shell
    // does it: SIGTERM, number 15, becomes 128 + 15 = 143. No signal can therefore pass for exit
    // code 0.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Standard error is appended after the whole of standard output, so the order between the two
    // streams is lost. Assertions on output should look for single pieces of text, not for a
    // sequence across both.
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

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper: the test
// is marked as failed, but the caller carries on with its next line.
void git(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run(argv, cwd);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

// A bare repository at origin/<path>.git with one commit on "main".
void makeOriginRepository(const TempDir& dir, const std::string& path) {
  // The bare repository plays the server. The seed working copy next to it is kept after the first
  // push, so that a test can commit there later and push again to move upstream forward.
  const std::string bare = dir.file("origin/" + path + ".git");
  const std::string work = dir.file("seed/" + path);
  std::filesystem::create_directories(bare);
  std::filesystem::create_directories(work);
  // Naming the branch in both init calls keeps the setup independent of the machine's
  // init.defaultBranch; the push below refers to "main" by name.
  git({"init", "-q", "--bare", "-b", "main", bare}, ".");
  git({"init", "-q", "-b", "main", work}, ".");
  test::writeFile(work + "/README", path + "\n");
  git({"add", "README"}, work);
  git({"commit", "-q", "-m", "first"}, work);
  git({"push", "-q", bare, "main"}, work);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Runs the script twice over the same project folder. The first run clones into an empty place
// with one repository that does not exist; the second, without that repository, must fast-forward
// one checkout and leave the other alone.
TEST(ProjectCloneScript, ClonesUpdatesSkipsAndGoesOnAfterAFailure) {
  TempDir dir;
  makeOriginRepository(dir, "acme/shop/api");
  makeOriginRepository(dir, "acme/shop/web");
  const std::string origin = "file://" + dir.file("origin");
  // A folder name a shell would love to expand.
  const std::string project = dir.file("work/it's $(touch pwned) shop");
  // The second value of each entry is the folder below the project, as the expected "Klonen:
  // acme/shop/api -> api" shows. The repository without an origin stands in the middle on purpose:
  // only an entry after it can prove that the loop goes on.
  const std::vector<CloneScriptRepository> repositories = {
      {"acme/shop/api", "api", "api"},
      {"acme/shop/missing", "missing", "missing"},
      {"acme/shop/web", "packages/project/npm/web", "web"},
  };
  const std::string script = buildCloneScript(origin, project, repositories);
  // With -n bash parses the script without running it, so a quoting mistake caused by the odd
  // folder name shows up here as a syntax error, apart from any clone failure.
  EXPECT_EQ(run({"bash", "-n", "-c", script}).exitCode, 0);
  EXPECT_FALSE(contains(script, "s3cr3t-token"));

  auto first = bash(script);
  // One failed repository makes the whole run exit with 1, even though the other two were cloned.
  EXPECT_EQ(first.exitCode, 1) << first.output;
  EXPECT_TRUE(contains(first.output, "Klonen: acme/shop/api -> api\n")) << first.output;
  EXPECT_TRUE(contains(first.output, "Abgeschlossen: api\n"));
  EXPECT_TRUE(contains(first.output, "Klonen fehlgeschlagen: missing\n"));
  EXPECT_TRUE(contains(first.output, "Abgeschlossen: packages/project/npm/web\n")) << "the failure stopped the rest";
  EXPECT_TRUE(std::filesystem::exists(project + "/api/README"));
  EXPECT_TRUE(std::filesystem::exists(project + "/packages/project/npm/web/README"));
  // Had the $(touch pwned) in the folder name been expanded, the file would land in the directory
  // bash was in at that moment. Both candidates are checked: the parent of the project folder and
  // the directory the test itself runs in.
  EXPECT_FALSE(std::filesystem::exists(dir.file("work/pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  for (const char* checkout : {"/api", "/packages/project/npm/web"}) {
    const auto config = test::readFile(project + checkout + "/.git/config");
    // Whatever git needs to sign in must hold for the single run only. Neither the token nor a
    // credential helper entry may stay behind in a checkout's own configuration.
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

  // Leaves out index 1, the repository that cannot be cloned, so exit code 0 below also proves
  // that a checkout skipped for local changes does not count as a failure.
  const std::vector<CloneScriptRepository> present = {repositories[0], repositories[2]};
  auto second = bash(buildCloneScript(origin, project, present));
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(contains(second.output, "Aktualisiere: api\n")) << second.output;
  EXPECT_TRUE(contains(second.output, "Abgeschlossen: api\n"));
  // NEWS arrives although scratch.txt lies in the same checkout: untracked files do not block an
  // update, only changes to tracked ones do.
  EXPECT_TRUE(std::filesystem::exists(project + "/api/NEWS")) << "fast-forwarded";
  EXPECT_TRUE(contains(second.output, "Übersprungen (lokale Änderungen): packages/project/npm/web\n"));
  EXPECT_EQ(test::readFile(project + "/packages/project/npm/web/README"), "mine\n");
}

TEST(ProjectCloneScript, RefusesWhatWouldChangeTheScriptAndStopsWithoutItsFolder) {
  // The four calls cover a tab in the repository path, a line break in the target folder, a line
  // break in the project folder and an empty origin. Each is refused with an exception while the
  // script is being built, so nothing has run by then.
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p", {{"acme/a\tb", "a", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p", {{"acme/a", "a\nb", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("file:///x", "/tmp/p\n", {{"acme/a", "a", "a"}}), std::invalid_argument);
  EXPECT_THROW(buildCloneScript("", "/tmp/p", {{"acme/a", "a", "a"}}), std::invalid_argument);

  // An empty list ends with its message; a folder that cannot be made ends the script.
  auto empty = bash(buildCloneScript("file:///x", TempDir().path(), {}));
  // The unnamed TempDir in the call above lives until the end of that full statement, which
  // includes the bash run, so the project folder is there while the script works.
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(contains(empty.output, "Keine Repositories zum Klonen hinterlegt.")) << empty.output;

  TempDir dir;
  // A plain file in the place of a parent directory makes creating the project folder fail for
  // every user. Taking away write permission would not stop a test that runs as root.
  test::writeFile(dir.file("file"), "");
  auto blocked = bash(buildCloneScript("file:///x", dir.file("file/project"), {{"acme/a", "a", "a"}}));
  EXPECT_NE(blocked.exitCode, 0);
  // The missing "Klonen:" line shows that the script stopped before it reached its first
  // repository, rather than failing on each one in turn.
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

// Runs git and returns its standard output without trailing line breaks, so "url\n" compares equal
// to "url". It uses EXPECT rather than ASSERT because a function that returns a value cannot
// contain a fatal assertion.
std::string gitOutput(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("git")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                           &out, nullptr, &status, nullptr));
  // out stays null when the spawn failed, and building a std::string from null is undefined. In
  // that case status is still 0 too, so it is the EXPECT around the spawn that reports the
  // failure.
  std::string text = out != nullptr ? out : "";
  g_free(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git failed";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An empty repository with an origin entry is enough for the remote migration. Nothing is
// committed or fetched here, so the hosts in the URLs are not contacted.
void checkout(const std::string& path, const std::string& origin) {
  fs::create_directories(path);
  gitOutput({"init", "-q", path});
  gitOutput({"-C", path, "remote", "add", "origin", origin});
}

// Checks the return value against expected and hands back the reported lines, so a caller can
// compare the complete output in order.
std::vector<std::string> linkRun(const std::string& project, int expected) {
  std::vector<std::string> lines;
  EXPECT_EQ(linkLocalConfigurationEntries([&](const std::string& line) { lines.push_back(line); }, project), expected);
  return lines;
}

}  // namespace

// Builds the folder up in stages, each on top of the last: no configuration folder, one with only
// .git in it, real entries plus an outdated link, and finally a real file in the way of a link.
TEST(LocalConfigurationLinks, LinksEveryEntryTwiceTheSameAndStopsAtARealFile) {
  TempDir dir;
  const std::string p = dir.file("shop");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"local-configuration nicht gefunden – Links werden übersprungen."});

  // A .git directory alone still counts as empty, since the configuration folder is itself a
  // repository and its .git must not be linked into the project.
  fs::create_directories(p + "/local-configuration/.git");
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>{"Keine Einträge in local-configuration gefunden."});

  fs::create_directories(p + "/local-configuration/Docs");
  fs::create_directories(p + "/local-configuration/scripts");
  test::writeFile(p + "/local-configuration/.env", "A=1\n");
  test::writeFile(p + "/local-configuration/compose.yaml", "services: {}\n");
  fs::create_directory_symlink("local-configuration/scripts", p + "/scripts");  // from an older version
  // The order ignores case: compose.yaml comes before Docs, while a plain byte comparison would
  // put the capital D first. scripts gets no OK line, because it is not linked and its old link is
  // removed. That removal is the first entry, which the repeated run below leaves out.
  const std::vector<std::string> expected = {"Entfernt: veralteter Link scripts", "OK .env -> local-configuration/.env",
                                             "OK compose.yaml -> local-configuration/compose.yaml",
                                             "OK Docs -> local-configuration/Docs"};
  EXPECT_EQ(linkRun(p, 0), expected);
  // symlink_status looks at the link itself. fs::exists on the path alone would follow it and
  // report a dangling link as absent, even though the link was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p + "/scripts")));
  // The link target is relative to the project folder, so the links keep working when the whole
  // project is moved.
  EXPECT_EQ(fs::read_symlink(p + "/Docs"), "local-configuration/Docs");
  EXPECT_EQ(test::readFile(p + "/.env"), "A=1\n");
  // Again: the same links, an OK line for each.
  EXPECT_EQ(linkRun(p, 0), std::vector<std::string>(expected.begin() + 1, expected.end()));

  // A real file where a link belongs stops the run and stays untouched.
  fs::remove(p + "/compose.yaml");
  // The link was removed first because opening its path for writing would follow it and change the
  // file inside local-configuration instead of creating a real one here.
  test::writeFile(p + "/compose.yaml", "mine\n");
  auto lines = linkRun(p, 1);
  // Only the last line is compared, since entries that come earlier in the order may already have
  // reported their OK.
  EXPECT_EQ(lines.back(), "Abbruch: " + p + "/compose.yaml existiert bereits und ist kein Link.");
  EXPECT_EQ(test::readFile(p + "/compose.yaml"), "mine\n");
}

// Only the api checkout may change. The others stand for a remote that is already current, one on
// a foreign host, one below node_modules and one nested inside another checkout.
TEST(WorkspaceRemotes, MovesFormerAndSshRemotesToTheCurrentHostOnce) {
  const std::string canonical = app::canonicalGitlabHost();
  const std::string legacy = app::legacyGitlabHosts().front();
  // A HOME of its own: the checkouts below would otherwise stay in the workspace tree that
  // later tests of this program build their snapshots from.
  test::TempHome home;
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
  // A count of 1 also covers the nested vendored checkout, which has a former host as well but is
  // not read back below.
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

// ---- A whole clone run against a real Git server over HTTPS, with the token the platform stand-in hands out.

namespace clone_session_cases {

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;
using tools::DeveloperToolInstallState;
using tools::InstallProgressStepStatus;
using tools::ToolInstallProgress;
namespace fs = std::filesystem;

namespace {

// Every argv on the machine that holds `secret`, checked every few milliseconds while a run goes on.
class ArgvWatch {
 public:
  // The timer runs on GLib's default main context, so scans happen only while a loop is being
  // driven, for example inside runUntilComplete. It holds a plain pointer to this object, which
  // therefore has to stay at its address for as long as it lives.
  explicit ArgvWatch(std::string secret) : secret_(std::move(secret)) {
    source_ = g_timeout_add(5, &ArgvWatch::scan, this);
  }
  // scan asks to be called again each time, so the source id is still valid here. Without the
  // removal the timer would go on calling into a destroyed object.
  ~ArgvWatch() { g_source_remove(source_); }
  const std::vector<std::string>& hits() const { return hits_; }
  int scans() const { return scans_; }

 private:
  static gboolean scan(gpointer data) {
    auto* self = static_cast<ArgvWatch*>(data);
    ++self->scans_;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename();
      // Only the purely numeric entries of /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      gchar* contents = nullptr;
      gsize length = 0;
      // A process can end between the directory listing and this read; it is then passed over, not
      // treated as an error.
      if (!g_file_get_contents((entry.path() / "cmdline").c_str(), &contents, &length, nullptr)) continue;
      // The arguments in cmdline are separated by zero bytes. Without the explicit length the
      // string would end after the program name, and the search would miss all other arguments.
      std::string argv(contents, length);
      g_free(contents);
      if (argv.find(self->secret_) != std::string::npos) self->hits_.push_back(argv);
    }
    return G_SOURCE_CONTINUE;
  }
  std::string secret_;
  guint source_ = 0;
  int scans_ = 0;
  std::vector<std::string> hits_;
};

// Processes whose argv mentions `text`.
int processesMentioning(const std::string& text) {
  // The entries are not limited to numeric names, so the test process can be counted a second time
  // through /proc/self. That does no harm as long as callers only compare the result with 0.
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((entry.path() / "cmdline").c_str(), &contents, &length, nullptr)) continue;
    std::string argv(contents, length);
    g_free(contents);
    // Command lines that contain "ctest" are left out of the count.
    if (argv.find(text) != std::string::npos && argv.find("ctest") == std::string::npos) ++count;
  }
  return count;
}

struct RunResult {
  std::vector<ToolInstallProgress> events;
  // Needs at least one event, since back() on an empty vector is undefined. The step helpers below
  // read this last event because it carries the final status of each row.
  const ToolInstallProgress& last() const { return events.back(); }
  InstallProgressStepStatus step(const std::string& id) const {
    for (const auto& step : last().steps) {
      if (step.id == id) return step.status;
    }
    // An unknown id marks the test as failed but does not end it. The pending returned after it
    // only satisfies the return type.
    ADD_FAILURE() << "no step " << id;
    return InstallProgressStepStatus::pending;
  }
  std::vector<std::string> stepIds() const {
    std::vector<std::string> ids;
    for (const auto& step : last().steps) ids.push_back(step.id);
    return ids;
  }
  bool said(const std::string& text) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const ToolInstallProgress& event) { return event.message.find(text) != std::string::npos; });
  }
  std::string log() const {
    std::string text;
    for (const auto& event : events) text += event.message + "\n";
    return text;
  }
};

// Reads the session to its end; with `cancelAfter`, cancels once a line containing it arrived and 300 ms passed.
runtime::Task<RunResult> follow(tools::ToolInstallSession session, std::optional<std::string> cancelAfter) {
  // The session was taken by value, so the coroutine frame owns it across every suspension and the
  // caller need not keep it alive.
  RunResult result;
  // The loop ends when next() delivers an empty value. After a cancel it keeps reading, which is
  // how the closing cancelled event gets into the result.
  while (auto event = co_await session.progress.next()) {
    result.events.push_back(*event);
    if (cancelAfter && event->message.find(*cancelAfter) != std::string::npos) {
      // Clearing the optional makes the cancel a single event, even if later lines contain the
      // same text. The pause after it gives the announced git process time to start and begin its
      // transfer.
      cancelAfter.reset();
      co_await runtime::sleepFor(300ms);
      session.requestCancel();
    }
  }
  co_return result;
}

// Connects a local HTTPS Git server, a signed-in platform session and a real workspace service.
// Tests change the repository list or the server's content and then call clone(), which returns
// the complete event history of one run.
class ProjectClone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Child processes inherit the environment, so this has to happen before the first git process
    // starts. An entry without a value means that the variable must be absent, which is not the
    // same as being empty.
    for (const auto& [name, value] : server_.clientEnvironment()) {
      if (value) {
        g_setenv(name.c_str(), value->c_str(), TRUE);
      } else {
        g_unsetenv(name.c_str());
      }
    }
    // The cv CLI answers, so the run does not try to install it.
    const std::string home = g_getenv("HOME");
    fs::create_directories(home + "/.local/bin");
    test::writeFile(home + "/.local/bin/cv", "#!/bin/sh\necho 'cv 1.0.0'\n");
    fs::permissions(home + "/.local/bin/cv", fs::perms::owner_all);

    auto& platform = harness_.platform;
    // The platform names the test server as its GitLab and hands out the token that server
    // accepts, so the token fetched by the service and the one git presents are the same.
    platform.gitlab.webOrigin = server_.origin();
    platform.gitlab.apiBaseUrl = server_.origin() + "/api/v4";
    platform.gitlab.token = server_.token();
    harness_.signInWithStoredSession();
    server_.createRepository("acme/shop/api", {{"README.md", "api\n"}});
    server_.createRepository("acme/shop/web", {{"package.json", "{}\n"}});
    server_.createRepository("acme/shop/local-configuration", {{".env", "A=1\n"}});
    // The web entry's extra fields decide its folder: type package, scope project and tech stack
    // npm lead to packages/project/npm/web. The last entry has no repository on the server and
    // makes a run with this list end incomplete.
    setRepositories(
        {{{"name", "api"}},
         {{"name", "web"}, {"componentType", "package"}, {"techStack", "npm"}, {"readAccessScope", "project"}},
         {{"name", "local-configuration"}},
         {{"name", "missing"}}});

    // The sink captures this and writes to logLines_, so TearDown has to put the previous one back
    // before the fixture is destroyed.
    previousSink_ = runtime::AppLogger::setSinkForTesting(
        [this](runtime::LogLevel, const std::string& line) { logLines_.push_back(line); });

    DeveloperWorkspaceService::Options options;
    // The lambda holds its own shared pointer, so the session service stays alive as long as the
    // options or a copy of them do.
    connectWorkspaceToSession(options,
                              [session = harness_.service]() -> session::AuthSessionService& { return *session; });
    service_ = std::make_shared<DeveloperWorkspaceService>(harness_.preferences,
                                                           std::make_shared<runtime::ProcessRunner>(), options);
    runUntilComplete(service_->initialize());
  }

  void TearDown() override { runtime::AppLogger::setSinkForTesting(previousSink_); }

  void setRepositories(std::vector<Json> repositories) {
    harness_.platform.account.cloneRepositories["p-1"] =
        Json{{"gitlabGroupPath", "acme/shop"}, {"repositories", std::move(repositories)}};
  }

  // Copies the session's view of a project into the type the workspace service takes. With an
  // unknown id only the organization slug is set, and no failure is raised here.
  WorkspaceProject project(const std::string& id = "p-1") const {
    WorkspaceProject project;
    for (const auto& candidate : harness_.service->projects()) {
      if (candidate.id != id) continue;
      project.id = candidate.id;
      project.name = candidate.name;
      project.slug = candidate.slug;
      project.accessLevel = candidate.accessLevel;
    }
    project.organizationSlug = "acme";
    return project;
  }

  // The end of the progress stream is not yet the end of the work. Waiting for sessionWorkFinished
  // as well lets a test look at files and processes without racing against cleanup.
  RunResult clone(std::string token, std::optional<std::string> cancelAfter = std::nullopt,
                  const std::string& id = "p-1") {
    auto session =
        service_->cloneProjectGroup(project(id), std::move(token), l10n::AppLocalizations::of(l10n::Language::de));
    auto result = runUntilComplete(follow(std::move(session), std::move(cancelAfter)));
    runUntilComplete(service_->sessionWorkFinished());
    return result;
  }

  std::string projectDir() const { return service_->workspaceRoot() + "/acme/shop"; }

  // A HOME of its own, set first: the workspace, git's files and the credential store start empty.
  test::TempHome home_;
  // Members are destroyed in reverse order: the fixture gives up its service first, then the
  // harness and the server go, and the temporary HOME that all of them use goes last.
  test::GitHttpsServer server_{"glpat-native-0123456789"};
  test::PlatformSessionHarness harness_;
  std::shared_ptr<DeveloperWorkspaceService> service_;
  std::vector<std::string> logLines_;
  runtime::AppLogger::Sink previousSink_;
};

}  // namespace

// Follows one token from the backend through the credential store into a clone, and checks after
// each stage that it appears nowhere else: not in the git configuration, a command line, the
// progress text or the log.
TEST_F(ProjectClone, ClonesWithTheBackendsTokenThenFastForwardsAndSkipsLocalChanges) {
  // The token comes from the backend once, lands in git's store and is read back from there.
  const auto token = runUntilComplete(service_->resolveGitAccessTokenForOperations());
  ASSERT_EQ(token, server_.token());
  ASSERT_EQ(harness_.platform.gitlab.ensureRequests.size(), 1u);
  EXPECT_EQ(harness_.platform.gitlab.ensureRequests[0]["hasLocalToken"], false);
  EXPECT_EQ(runUntilComplete(service_->resolveGitAccessTokenForOperations()), token);
  EXPECT_EQ(harness_.platform.gitlab.ensureRequests.size(), 1u) << "the stored token is used";
  const auto config = test::readFile(service_->workspaceGitConfigPath());
  EXPECT_NE(config.find("oauth2"), std::string::npos) << config;
  EXPECT_EQ(config.find(*token), std::string::npos) << "the token is only in the credential store";

  RunResult first;
  {
    // The inner block limits the watch to the clone itself.
    ArgvWatch watch(*token);
    first = clone(*token);
    // An empty hit list proves nothing unless the timer really fired during the run. The front()
    // in the next message is evaluated only if that check fails, so it does not touch an empty
    // vector.
    EXPECT_GT(watch.scans(), 0);
    EXPECT_TRUE(watch.hits().empty()) << watch.hits().front();
  }
  const auto& l10n = l10n::AppLocalizations::of(l10n::Language::de);
  EXPECT_EQ(first.last().state, DeveloperToolInstallState::failure) << first.log();
  EXPECT_EQ(first.last().message, l10n.localCloneIncomplete());
  // Repository rows are named after their target folder, not their repository name, which is why
  // web appears with its full path.
  EXPECT_EQ(first.stepIds(), (std::vector<std::string>{"load-repos", "repo:api", "repo:packages/project/npm/web",
                                                       "repo:local-configuration", "repo:missing", "cv-cli",
                                                       "config-links", "extension"}));
  EXPECT_EQ(first.step("repo:api"), InstallProgressStepStatus::done);
  EXPECT_EQ(first.step("repo:packages/project/npm/web"), InstallProgressStepStatus::done);
  EXPECT_EQ(first.step("repo:missing"), InstallProgressStepStatus::failed) << "a missing repository fails alone";
  // The configuration links are still made after a repository has failed, because the
  // configuration repository itself was cloned.
  EXPECT_EQ(first.step("config-links"), InstallProgressStepStatus::done);
  EXPECT_EQ(test::readFile(projectDir() + "/api/README.md"), "api\n");
  EXPECT_EQ(fs::read_symlink(projectDir() + "/.env"), "local-configuration/.env");
  EXPECT_TRUE(first.said("Klonen fehlgeschlagen: missing"));
  for (const char* checkout : {"/api", "/packages/project/npm/web"}) {
    const auto gitConfig = test::readFile(projectDir() + checkout + "/.git/config");
    EXPECT_EQ(gitConfig.find(*token), std::string::npos) << gitConfig;
    // The origin has to follow "url = " directly, so a user name or token placed before the host
    // would break the match.
    EXPECT_NE(gitConfig.find("url = " + server_.origin() + "/acme/shop/"), std::string::npos) << gitConfig;
  }
  EXPECT_EQ(first.log().find(*token), std::string::npos);
  for (const auto& line : logLines_) EXPECT_EQ(line.find(*token), std::string::npos) << line;
  // The hooks and the scope block came with the run.
  EXPECT_TRUE(g_file_test((service_->gitHooksDirectory() + "/pre-commit").c_str(), G_FILE_TEST_IS_EXECUTABLE));
  EXPECT_NE(test::readFile(std::string(g_getenv("HOME")) + "/.gitconfig")
                .find("[includeIf \"gitdir:" + service_->workspaceRoot() + "/\"]"),
            std::string::npos);

  // Upstream moves on; web has a change to a tracked file; the missing repository is gone from the list.
  server_.addCommit("acme/shop/api", {{"NEWS.md", "news\n"}});
  test::writeFile(projectDir() + "/packages/project/npm/web/package.json", "{\"mine\": true}\n");
  setRepositories(
      {{{"name", "api"}},
       {{"name", "web"}, {"componentType", "package"}, {"techStack", "npm"}, {"readAccessScope", "project"}}});
  auto second = clone(*token);
  EXPECT_EQ(second.last().state, DeveloperToolInstallState::success) << second.log();
  EXPECT_EQ(second.last().message, l10n.localCloneSuccess());
  EXPECT_EQ(test::readFile(projectDir() + "/api/NEWS.md"), "news\n") << "fast-forwarded";
  // A skipped repository leaves the whole run a success, unlike a failed one.
  EXPECT_EQ(second.step("repo:packages/project/npm/web"), InstallProgressStepStatus::skipped);
  EXPECT_EQ(test::readFile(projectDir() + "/packages/project/npm/web/package.json"), "{\"mine\": true}\n");
}

TEST_F(ProjectClone, RefusalsAndAWrongTokenFailClearlyWithoutAPrompt) {
  const auto& l10n = l10n::AppLocalizations::of(l10n::Language::de);
  // A token of nothing but spaces counts as no token, and the run ends with its own message
  // instead of a sign-in error from the server.
  auto noToken = clone("  ");
  EXPECT_EQ(noToken.last().message, l10n.localCloneGitTokenMissing());
  auto notMember = clone(server_.token(), std::nullopt, "p-2");
  EXPECT_EQ(notMember.last().message, l10n.localCloneMembershipRequiredBody("Billing"));

  // Hostile names from the backend fail their own repository; the others still clone.
  setRepositories({{{"name", "api"}}, {{"name", ".."}}, {{"name", "evil"}, {"gitlabPath", "acme/../../etc/evil"}}});
  // The two bad entries are refused one by one: the first by its name, the second by a path that
  // climbs out of the group. The good entry of the same list is still cloned.
  auto hostile = clone(server_.token());
  EXPECT_EQ(hostile.step("repo:api"), InstallProgressStepStatus::done) << hostile.log();
  EXPECT_EQ(hostile.step("repo:.."), InstallProgressStepStatus::failed);
  EXPECT_EQ(hostile.step("repo:evil"), InstallProgressStepStatus::failed);
  EXPECT_EQ(hostile.last().message, l10n.localCloneIncomplete());

  setRepositories({{{"name", "web"}}});
  // If git asked for a password the run would hang, so the time limit turns a waiting prompt into
  // a failed check. A steady clock is unaffected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto wrong = clone("not-the-token");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "no prompt waited for input";
  EXPECT_EQ(wrong.last().message, l10n.localCloneIncomplete()) << wrong.log();
  EXPECT_EQ(wrong.step("repo:web"), InstallProgressStepStatus::failed);
  EXPECT_FALSE(fs::exists(projectDir() + "/web"));
}

TEST_F(ProjectClone, CancelDuringALargeCloneLeavesNoProcessAndTheNextRunRepairs) {
  // The shift gives 96 * 1,048,576 = 100,663,296. The size matters only because the transfer must
  // still be running when the cancel arrives, 300 ms after the clone was announced.
  server_.createLargeRepository("acme/shop/big", 96u << 20);
  setRepositories({{{"name", "big"}}});
  auto cancelled = clone(server_.token(), "Klonen: acme/shop/big");
  EXPECT_EQ(cancelled.last().state, DeveloperToolInstallState::cancelled) << cancelled.log() << server_.errorLog();
  EXPECT_EQ(cancelled.last().message, l10n::AppLocalizations::of(l10n::Language::de).localCloneCancelled());
  EXPECT_FALSE(cancelled.said("Abgeschlossen: big"))
      << "the clone was over before the cancel; make the repository larger";
  // A leftover child may carry only the target folder or only the repository URL in its arguments,
  // so both are searched for.
  EXPECT_EQ(processesMentioning(projectDir()), 0);
  EXPECT_EQ(processesMentioning(server_.repositoryUrl("acme/shop/big")), 0);
  EXPECT_FALSE(fs::exists(projectDir() + "/big"));

  // Uses the same project folder again, so anything the cancelled run had left in the way would
  // show up as a failure here.
  auto again = clone(server_.token());
  EXPECT_EQ(again.last().state, DeveloperToolInstallState::success) << again.log() << server_.errorLog();
  EXPECT_TRUE(fs::exists(projectDir() + "/big/.git"));
}

TEST_F(ProjectClone, RepositoriesThatWouldShareAFolderOrHideInOneFailTheirOwnRows) {
  server_.createRepository("acme/shop/web/app", {{"app.txt", "web/app\n"}});
  server_.createRepository("acme/shop/web-app", {{"app.txt", "web-app\n"}});
  // web/app is stored in the folder web-app, which is also the natural folder of the second entry.
  // The entry that comes first in the list gets it.
  setRepositories({{{"name", "web/app"}},
                   {{"name", "web-app"}},
                   {{"name", ".git"}, {"gitlabPath", "acme/shop/api"}},
                   {{"name", ".hidden"}, {"gitlabPath", "acme/shop/api"}},
                   {{"name", "api"}}});
  auto run = clone(server_.token());
  EXPECT_EQ(run.last().message, l10n::AppLocalizations::of(l10n::Language::de).localCloneIncomplete()) << run.log();
  EXPECT_EQ(run.step("repo:web-app"), InstallProgressStepStatus::done) << run.log();
  // The refused row carries its repository name in brackets, as repo:web-app is already the id of
  // the first one and ids have to stay distinct for the lookup.
  EXPECT_EQ(run.step("repo:web-app (web-app)"), InstallProgressStepStatus::failed);
  EXPECT_TRUE(run.said("web-app: Der Ordner web-app ist schon dem Repository \"web/app\" zugeordnet.")) << run.log();
  EXPECT_EQ(run.step("repo:.git"), InstallProgressStepStatus::failed);
  EXPECT_EQ(run.step("repo:.hidden"), InstallProgressStepStatus::failed);
  EXPECT_TRUE(run.said("ist als Ordnername nicht zulässig."));
  EXPECT_EQ(run.step("repo:api"), InstallProgressStepStatus::done);

  // The first repository keeps its checkout and its origin; the project folder is no repository.
  EXPECT_EQ(test::readFile(projectDir() + "/web-app/app.txt"), "web/app\n");
  // Reads the file afresh on every call, so the same check serves before and after the second run.
  // The line break at the end of the searched text rules out a longer URL that merely starts the
  // same way.
  const auto origin = [&] {
    auto config = test::readFile(projectDir() + "/web-app/.git/config");
    return config.find("url = " + server_.repositoryUrl("acme/shop/web/app") + "\n") != std::string::npos;
  };
  EXPECT_TRUE(origin());
  EXPECT_FALSE(fs::exists(projectDir() + "/.git"));
  EXPECT_FALSE(fs::exists(projectDir() + "/.hidden"));
  clone(server_.token());
  EXPECT_TRUE(origin()) << "a second run does not flip it";
}

TEST_F(ProjectClone, TwoRunsOfOneProjectTakeTurnsAndLeaveNoDownloadBehind) {
  server_.createLargeRepository("acme/shop/big", 48u << 20);
  setRepositories({{{"name", "big"}}, {{"name", "api"}}});
  RunResult first;
  RunResult second;
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object instead. Only out is a pointer, and
  // both results outlive the whenAll below.
  const auto start = [](std::shared_ptr<DeveloperWorkspaceService> service, WorkspaceProject project,
                        std::string token, std::chrono::milliseconds after, RunResult* out) -> runtime::Task<void> {
    co_await runtime::sleepFor(after);
    auto session =
        service->cloneProjectGroup(std::move(project), std::move(token), l10n::AppLocalizations::of(l10n::Language::de));
    *out = co_await follow(std::move(session), std::nullopt);
  };
  std::vector<runtime::Task<void>> runs;
  runs.push_back(start(service_, project(), server_.token(), 0ms, &first));
  // Starts 300 ms later, so that the first run already holds the project folder and is still busy
  // with the large repository.
  runs.push_back(start(service_, project(), server_.token(), 300ms, &second));
  runUntilComplete(runtime::whenAll(std::move(runs)));
  runUntilComplete(service_->sessionWorkFinished());

  EXPECT_EQ(first.last().state, DeveloperToolInstallState::success) << first.log() << server_.errorLog();
  EXPECT_EQ(second.last().state, DeveloperToolInstallState::success) << second.log() << server_.errorLog();
  EXPECT_TRUE(second.said("Ein anderer Klon dieses Projekts läuft noch")) << "the first was over before; make it larger";
  // Once its turn comes, the second run finds the finished checkout and updates it instead of
  // cloning again.
  EXPECT_TRUE(second.said("Aktualisiere: big")) << second.log();
  EXPECT_TRUE(fs::exists(projectDir() + "/big/.git"));
  EXPECT_TRUE(fs::exists(projectDir() + "/api/.git"));
  // A folder with "partial-clone" in its name would be the remains of an unfinished download.
  for (const auto& entry : fs::directory_iterator(projectDir())) {
    EXPECT_EQ(entry.path().filename().string().find("partial-clone"), std::string::npos) << entry.path();
  }
}

// git passes an accepted credential to the configured helpers for storing and a rejected one for
// erasing. The user's own store must see neither, or the platform token would be copied there or
// the user's entry deleted.
TEST_F(ProjectClone, TheUsersOwnCredentialHelperNeverSeesThePlatformToken) {
  // The user keeps credentials in git's plain store, globally.
  const std::string home = g_getenv("HOME");
  // Has to be in place before the token is resolved, so that the service meets a configuration
  // that already names a global helper.
  test::writeFile(home + "/.gitconfig", "[credential]\n\thelper = store\n");
  const auto token = runUntilComplete(service_->resolveGitAccessTokenForOperations());
  ASSERT_EQ(token, server_.token());
  setRepositories({{{"name", "api"}}});
  auto run = clone(*token);
  ASSERT_EQ(run.step("repo:api"), InstallProgressStepStatus::done) << run.log();

  // Runs git inside the api checkout the way a user would, without the clone script, so what
  // counts is the configuration the workspace has set up.
  const auto git = [&](std::vector<std::string> args) {
    runtime::ProcessRequest request;
    request.command.argv = {"git", "-C", projectDir() + "/api"};
    request.command.argv.insert(request.command.argv.end(), args.begin(), args.end());
    return runUntilComplete(runtime::runProcess(std::move(request)));
  };
  const std::string userStore = home + "/.git-credentials";
  const auto userStoreText = [&] { return fs::exists(userStore) ? test::readFile(userStore) : std::string(); };
  auto fetched = git({"fetch", "origin"});
  EXPECT_TRUE(fetched.succeeded()) << fetched.stderrText;
  EXPECT_EQ(userStoreText().find(*token), std::string::npos) << "the token leaked into ~/.git-credentials";

  // An old token for the same server in the user's store: the workspace still fetches and
  // pushes with the platform's, which stays where it is.
  const std::string host = server_.origin().substr(std::string("https://").size());
  // git's store writes the colon before a port as %3a, so for port 8443 the entry ends in
  // "%3a8443". With a plain colon it would not have the form git itself writes for this server.
  const std::string stale = "https://oauth2:glpat-stale@" + host.substr(0, host.find(':')) + "%3a" +
                            std::to_string(server_.port()) + "\n";
  test::writeFile(userStore, stale);
  fetched = git({"fetch", "origin"});
  EXPECT_TRUE(fetched.succeeded()) << fetched.stderrText;
  test::writeFile(projectDir() + "/api/NOTE.md", "note\n");
  EXPECT_TRUE(git({"add", "NOTE.md"}).succeeded());
  // The identity is given for this one command because HOME has none configured, and --no-verify
  // passes over the pre-commit and commit-msg hooks, which are not the subject here.
  auto committed = git({"-c", "user.name=Ada", "-c", "user.email=ada@example.org", "commit", "-q", "--no-verify", "-m",
                        "note"});
  EXPECT_TRUE(committed.succeeded()) << committed.stderrText;
  auto pushed = git({"push", "-q", "origin", "main"});
  EXPECT_TRUE(pushed.succeeded()) << pushed.stderrText << server_.errorLog();
  EXPECT_EQ(runUntilComplete(service_->loadLocalGitAccessToken()), *token) << "the platform store keeps its token";
  // An unchanged file shows both halves at once: the old entry was not erased, and the platform
  // token was not added next to it.
  EXPECT_EQ(userStoreText(), stale);
}

}  // namespace clone_session_cases
