// Git set up for the platform with real git in a temporary HOME: identity and credentials
// scoped to the workspace tree, the user's own settings untouched, the hook, and the GitLab
// token check against the platform stand-in's GitLab API.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/build_settings.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/git_connection_status.h"

using namespace lumora;
using namespace lumora::workspace;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using tools::DeveloperToolInstallState;
namespace fs = std::filesystem;

namespace {

// git's answer in `dir` (trimmed), or "<exit N>" when it fails.
std::string git(const std::string& dir, std::vector<std::string> args) {
  runtime::ProcessRequest request;
  request.command.argv = {"git", "-C", dir};
  request.command.argv.insert(request.command.argv.end(), args.begin(), args.end());
  auto result = runUntilComplete(runtime::runProcess(std::move(request)));
  // A failure becomes a text that no expected value equals, so callers can compare directly. A
  // missing config key gives "<exit 1> ", and a process without an exit code gives "<exit -1> "
  // with whatever it wrote to stderr.
  if (!result.succeeded()) return "<exit " + std::to_string(result.exitCode.value_or(-1)) + "> " + result.stderrText;
  // Trailing newlines go, leading ones stay. The --get-all check further down relies on that to
  // see an empty first value.
  std::string text = result.stdoutText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Creates missing parents and returns the path, so a test can create a repository and name it in
// one expression.
std::string repository(const std::string& path) {
  fs::create_directories(path);
  git(path, {"init", "-q", "-b", "main"});
  return path;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. stat
// follows links, so for a link this is the mode of its target.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Each test gets a fresh HOME, a signed-in platform session and an initialized workspace service.
// Members are built in the order declared, which puts HOME in place before the harness, and the
// service, created last in SetUp, is released first.
class GitSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the machine's system-wide git configuration out; a credential.helper set there would
    // change the answers the tests compare.
    g_setenv("GIT_CONFIG_NOSYSTEM", "1", TRUE);
    auto& platform = harness_.platform;
    platform.gitlab.webOrigin = "https://gitlab.example:8443";
    platform.gitlab.apiBaseUrl = platform.baseUrl() + "/api/v4";
    // Comes before the service is built, since the options below tie the service to this session.
    harness_.signInWithStoredSession();

    DeveloperWorkspaceService::Options options;
    connectWorkspaceToSession(options,
                              [session = harness_.service]() -> session::AuthSessionService& { return *session; });
    service_ = std::make_shared<DeveloperWorkspaceService>(harness_.preferences,
                                                           std::make_shared<runtime::ProcessRunner>(), options);
    runUntilComplete(service_->initialize());
  }

  // Runs the whole set-up as a caller would: start the session, read its progress until the stream
  // ends, then wait for the work behind it. The returned events are in order of arrival, so the
  // last one carries the outcome.
  std::vector<tools::ToolInstallProgress> setUpGit() {
    auto session = service_->configureGitIdentitySession("ada@example.org", "ada@example.org", "Ada Lovelace");
    // The session is passed as a parameter, not captured, because parameters live in the
    // coroutine's frame and stay valid across each co_await.
    auto events =
        runUntilComplete([](tools::ToolInstallSession s) -> runtime::Task<std::vector<tools::ToolInstallProgress>> {
          std::vector<tools::ToolInstallProgress> all;
          while (auto event = co_await s.progress.next()) all.push_back(*event);
          co_return all;
        }(std::move(session)));
    // The end of the progress stream is not taken for the end of the work. Without this wait a
    // test could read files while the session is still finishing.
    runUntilComplete(service_->sessionWorkFinished());
    return events;
  }

  // One message per line, used to explain a failed assertion and to search the progress text for
  // the token.
  static std::string log(const std::vector<tools::ToolInstallProgress>& events) {
    std::string text;
    for (const auto& event : events) text += event.message + "\n";
    return text;
  }

  std::string home() const { return home_.path(); }

  // A HOME of its own, set before anything reads it.
  test::TempHome home_;
  test::PlatformSessionHarness harness_;
  std::shared_ptr<DeveloperWorkspaceService> service_;
};

}  // namespace

// Follows one set-up from the progress messages through the files it wrote to what git resolves in
// and outside the workspace, repeats it to show that it is idempotent, and finally commits to
// trigger the hook. The later stages depend on the files and repositories of the earlier ones.
TEST_F(GitSetup, ScopesIdentityAndCredentialsToTheWorkspaceAndLeavesTheUsersOwnAlone) {
  // The user's own global configuration lives in a dotfiles folder, linked from HOME.
  fs::create_directories(home() + "/dotfiles");
  const std::string own = home() + "/dotfiles/gitconfig";
  // Name, email and helper all differ from the platform's values, so every answer below shows
  // which configuration it came from.
  test::writeFile(own, "[user]\n\tname = Private Me\n\temail = me@home.example\n[credential]\n\thelper = cache\n");
  ::chmod(own.c_str(), 0640);
  fs::create_symlink(own, home() + "/.gitconfig");

  auto events = setUpGit();
  ASSERT_EQ(events.back().state, DeveloperToolInstallState::success) << log(events);
  // Compared as a whole, so order, wording and number of steps all count. The remote step names
  // the canonical host from the build settings, whereas the others use the web origin set in
  // SetUp.
  const std::vector<std::string> expected = {
      "Erstelle Konfigurationsverzeichnis…",
      "Setze user.name=Ada Lovelace",
      "Setze user.email=ada@example.org",
      "Setze credential.helper für Workspace…",
      "Setze pull.rebase=false für gitlab.example…",
      "Richte Git Pre-Commit Hook ein…",
      "GitLab Token wird vorbereitet…",
      "GitLab PAT lumora-native-app (rotated) bereitgestellt.",
      "Setze credential.https://gitlab.example:8443.username=oauth2 für ada@example.org",
      "Speichere GitLab-Zugangsdaten…",
      "Aktualisiere Workspace-Scope in ~/.gitconfig…",
      "Stelle Git-Remotes auf " + app::canonicalGitlabHost() + " um…",
      "Entferne alte globale Plattform-Git-Einstellungen…",
      "Git-Konfiguration abgeschlossen.",
  };
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event.message);
  EXPECT_EQ(messages, expected);

  // Inside the workspace tree the platform identity and store apply; outside the user's own.
  const std::string inside = repository(service_->workspaceRoot() + "/acme/shop/api");
  // Also under HOME but not under the workspace root, so the scope has to follow the root and not
  // the home directory.
  const std::string outside = repository(home() + "/elsewhere");
  EXPECT_EQ(git(inside, {"config", "user.name"}), "Ada Lovelace");
  // For a key with several values git config prints the last one, so this is the platform's store
  // even though the user's "cache" is read from the global file as well.
  EXPECT_EQ(git(inside, {"config", "credential.helper"}), service_->credentialStoreHelper());
  EXPECT_EQ(git(outside, {"config", "user.name"}), "Private Me");
  EXPECT_EQ(git(outside, {"config", "credential.helper"}), "cache");
  EXPECT_EQ(git(outside, {"config", "user.email"}), "me@home.example");

  // The link stays a link; its target keeps its mode and holds the block once.
  EXPECT_TRUE(fs::is_symlink(home() + "/.gitconfig"));
  EXPECT_EQ(modeOf(own), 0640u);
  const std::string global = test::readFile(own);
  EXPECT_EQ(global.find("# BEGIN corvane-platform"), global.rfind("# BEGIN corvane-platform"));
  // The token is in git's store for the origin with its port, private, and nowhere else.
  const std::string store = service_->gitCredentialStorePath();
  // The colon before the port is stored percent-encoded: gitlab.example:8443 appears as
  // gitlab.example%3a8443.
  EXPECT_EQ(test::readFile(store), "https://oauth2:" + harness_.platform.gitlab.token + "@gitlab.example%3a8443\n");
  EXPECT_EQ(modeOf(store), 0600u);
  EXPECT_EQ(modeOf(service_->platformConfigDirectory()), 0700u);
  // The workspace configuration names the credential store but must not hold the secret itself;
  // the same goes for the progress messages.
  EXPECT_EQ(test::readFile(service_->workspaceGitConfigPath()).find(harness_.platform.gitlab.token), std::string::npos);
  EXPECT_EQ(log(events).find(harness_.platform.gitlab.token), std::string::npos);
  // Reading the token back through the service shows that the reader copes with the encoded host
  // and port written above.
  EXPECT_EQ(runUntilComplete(service_->loadLocalGitAccessToken()), harness_.platform.gitlab.token);

  // A second run changes no byte and touches no file.
  const auto globalTime = fs::last_write_time(own);
  const auto configTime = fs::last_write_time(service_->workspaceGitConfigPath());
  // Contents and times are both kept: equal bytes alone would not reveal a file that was rewritten
  // with the same text.
  const std::string config = test::readFile(service_->workspaceGitConfigPath());
  // Lets the clock move on far enough for a rewrite to get a different modification time; without
  // the pause it could go unnoticed.
  std::this_thread::sleep_for(20ms);
  auto again = setUpGit();
  ASSERT_EQ(again.back().state, DeveloperToolInstallState::success) << log(again);
  EXPECT_EQ(test::readFile(own), global);
  EXPECT_EQ(fs::last_write_time(own), globalTime);
  EXPECT_EQ(test::readFile(service_->workspaceGitConfigPath()), config);
  EXPECT_EQ(fs::last_write_time(service_->workspaceGitConfigPath()), configTime);

  // The hook runs the platform CLI's checks on commit.
  fs::create_directories(home() + "/bin");
  // Stands in for the platform CLI and records its arguments. It exits with 0, so the commit goes
  // through.
  test::writeFile(home() + "/bin/cv", "#!/bin/sh\necho \"$@\" > \"$HOME/cv-called\"\n");
  ::chmod((home() + "/bin/cv").c_str(), 0755);
  // Copied into a string before the change, because the pointer from g_getenv may become invalid
  // once the variable is set.
  const std::string path = g_getenv("PATH");
  // The stub's folder goes in front, so it is found before an installed cv.
  g_setenv("PATH", (home() + "/bin:" + path).c_str(), TRUE);
  test::writeFile(inside + "/README", "x\n");
  git(inside, {"add", "README"});
  // An empty answer means success, as -q keeps git silent. A hook that failed would turn it into
  // an "<exit" text.
  EXPECT_EQ(git(inside, {"commit", "-q", "-m", "first"}), "");
  // The environment belongs to the whole test process, so later tests would otherwise search this
  // test's HOME.
  g_setenv("PATH", path.c_str(), TRUE);
  EXPECT_EQ(test::readFile(home() + "/cv-called"), "git pre-commit check\n");
}

// Works through three states of the configuration: a global file with an old store helper, a
// private file without the reset, and a global file git cannot parse. The clean-up goes by the
// helper's value, which names the platform's store, and leaves name and email alone.
TEST_F(GitSetup, OnlyWhatEarlierVersionsWroteGloballyIsRemoved) {
  const std::string global = home() + "/.gitconfig";
  // The user's own identity, equal to the platform account's (as most developers have it),
  // next to the store helper an earlier version wrote globally.
  test::writeFile(global, "[user]\n\tname = Ada Lovelace\n\temail = ada@example.org\n[credential]\n\thelper = " +
                              service_->credentialStoreHelper() + "\n");
  auto events = setUpGit();
  ASSERT_EQ(events.back().state, DeveloperToolInstallState::success) << log(events);
  const std::string outside = repository(home() + "/elsewhere");
  // --global limits the answer to the user's own file, so a value from the workspace scope cannot
  // stand in for a deleted one.
  EXPECT_EQ(git(outside, {"config", "--global", "user.name"}), "Ada Lovelace") << "equality proves nothing";
  EXPECT_EQ(git(outside, {"config", "--global", "user.email"}), "ada@example.org");
  // rfind with position 0 tests for a prefix. git config fails when the key is absent, so the
  // "<exit" text is the proof of removal.
  EXPECT_EQ(git(outside, {"config", "--global", "credential.helper"}).rfind("<exit", 0), 0u) << "our store helper went";
  // Commits outside the workspace still know who the user is.
  EXPECT_EQ(git(outside, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "mine"}), "");

  // A private file an earlier version wrote names our store alone; the next start puts the
  // reset of the user's helpers in front of it.
  const std::string config = service_->workspaceGitConfigPath();
  test::writeFile(config, "[credential]\n\thelper = " + service_->credentialStoreHelper() + "\n");
  // A second initialize on the same service plays the part of the next start.
  runUntilComplete(service_->initialize());
  // --get-all prints one value per line, so an empty value followed by the store reads "\n" plus
  // the helper. To git an empty credential.helper clears the helpers collected so far, which is
  // why it has to come first.
  EXPECT_EQ(git(home(), {"config", "--file", config, "--get-all", "credential.helper"}),
            "\n" + service_->credentialStoreHelper());

  // A file git cannot read is left as it is, and the set-up says why.
  const std::string broken = "[user\n\tname = Broken\n";
  // The section header lacks its closing bracket, which makes git reject the whole file.
  test::writeFile(global, broken);
  runUntilComplete(service_->setWorkspaceRoot(home() + "/other-root"));  // logged, goes on
  auto failed = setUpGit();
  EXPECT_EQ(failed.back().state, DeveloperToolInstallState::failure);
  EXPECT_NE(failed.back().message.find("~/.gitconfig ist fehlerhaft und wird nicht verändert"), std::string::npos)
      << failed.back().message;
  EXPECT_EQ(test::readFile(global), broken);
}

TEST_F(GitSetup, TokenCheckSaysWhatGitlabSaid) {
  auto& gitlab = harness_.platform.gitlab;
  // 26 hours leave two to spare above one full day, so the time the test takes cannot push the
  // label from "1 Tag" down to hours.
  const auto in26Hours = std::chrono::system_clock::now() + 26h;
  // Both GLib results belong to the caller. The text is copied into a std::string before it is
  // freed, and fractions of a second are lost in to_time_t.
  const auto iso = [](std::chrono::system_clock::time_point time) {
    GDateTime* date = g_date_time_new_from_unix_utc(std::chrono::system_clock::to_time_t(time));
    gchar* text = g_date_time_format_iso8601(date);
    std::string out = text;
    g_free(text);
    g_date_time_unref(date);
    return out;
  };
  // Each entry holds an optional expiry and, where given, the revoked flag; nullopt means a token
  // without an expiry date.
  gitlab.apiTokens = {{"valid-expiring", {iso(in26Hours)}},
                      {"valid-forever", {std::nullopt}},
                      {"expired", {iso(std::chrono::system_clock::now() - 1h)}},
                      {"revoked", {std::nullopt, true}}};
  struct Case {
    const char* token;
    bool selfEndpoint;
    bool valid;
    std::string message;
  } cases[] = {
      {"valid-expiring", true, true, "Der GitLab Token ist noch 1 Tag gültig."},
      {"valid-forever", true, true, "Der GitLab Token ist gültig."},
      {"valid-forever", false, true, "Der GitLab Token ist gültig. Ein Ablaufdatum wurde nicht übermittelt."},
      {"expired", true, false, "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen."},
      {"revoked", true, false, "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen."},
      {"unknown", false, false, "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    gitlab.selfEndpoint = c.selfEndpoint;
    auto status = runUntilComplete(service_->inspectGitToken(c.token));
    EXPECT_TRUE(status.hasToken);
    EXPECT_EQ(status.isValid, c.valid);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.webOrigin, "https://gitlab.example:8443");
  }
  // A token of nothing but blanks counts as none, which gives a different message from an invalid
  // one.
  auto missing = runUntilComplete(service_->inspectGitlabCliConnection(" "));
  EXPECT_FALSE(missing.hasToken);
  EXPECT_EQ(missing.message, "Auf diesem Rechner ist noch kein GitLab Token hinterlegt.");
  // The last case of the table left this off, and the expiry expected below has to come from that
  // endpoint.
  gitlab.selfEndpoint = true;
  auto usable = runUntilComplete(service_->inspectGitlabCliConnection("valid-expiring"));
  EXPECT_TRUE(usable.isUsable);
  EXPECT_EQ(usable.message, "Der GitLab Token ist gültig und kann für Git sowie den Projekt-Clone verwendet werden.");
  ASSERT_TRUE(usable.expiresAt.has_value());

  // GitLab out of reach: an invalid status with the reason, never an exception.
  harness_.platform.gitlab.apiBaseUrl = "http://127.0.0.1:1/api/v4";
  // A second service with its own loader is needed because a loader keeps its first answer, so the
  // changed API address would not reach one that had already loaded.
  DeveloperWorkspaceService::Options options;
  const std::string backend = harness_.platform.baseUrl();
  options.gitlabConfig = std::make_shared<GitlabPublicConfigLoader>(std::make_shared<runtime::HttpClient>(),
                                                                    [backend] { return backend; });
  DeveloperWorkspaceService unreachable(harness_.preferences, std::make_shared<runtime::ProcessRunner>(), options);
  auto down = runUntilComplete(unreachable.inspectGitToken("valid-forever"));
  EXPECT_FALSE(down.isValid);
  // Just the prefix is compared, since the reason after it comes from the failed connection.
  EXPECT_EQ(down.message.rfind("GitLab konnte nicht geprüft werden: ", 0), 0u) << down.message;

  // One fixed time is passed to all the calls, so the results are exact. Days and hours are
  // rounded down: 73 h is three days and an hour, giving "3 Tage", and 90 min gives "1 Stunde".
  // Less than a minute still reads "1 Minute", and a time in the past "abgelaufen".
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(remainingValidityLabel(now + 26h, now), "1 Tag");
  EXPECT_EQ(remainingValidityLabel(now + 73h, now), "3 Tage");
  EXPECT_EQ(remainingValidityLabel(now + 90min, now), "1 Stunde");
  EXPECT_EQ(remainingValidityLabel(now + 20s, now), "1 Minute");
  EXPECT_EQ(remainingValidityLabel(now - 1s, now), "abgelaufen");
}

// The root is moved several times after a single set-up, and git is asked for the identity in a
// repository under or beside it. This shows that setWorkspaceRoot alone brings the scope in
// ~/.gitconfig up to date.
TEST_F(GitSetup, TheScopeMatchesARootThroughASymlinkAndWithGlobCharactersInItsName) {
  auto events = setUpGit();
  ASSERT_EQ(events.back().state, DeveloperToolInstallState::success) << log(events);
  // "Documents" on another disk, linked from HOME.
  fs::create_directories(home() + "/disk/Documents");
  fs::create_directory_symlink(home() + "/disk/Documents", home() + "/Documents");
  // The first two cases reach one root through the link and through the real folder. Taken as a
  // pattern, "st*r" would also match "stXr" and "what?" would match "whatX", while "my[ws]" would
  // not match its own name, so these characters have to be taken literally.
  struct Case {
    std::string root;
    std::string repository;  // where git is run
    bool platformIdentity;
  } cases[] = {
      {home() + "/Documents/ws", home() + "/Documents/ws/acme/shop/api", true},
      {home() + "/Documents/ws", home() + "/disk/Documents/ws/acme/shop/web", true},
      {home() + "/my[ws]", home() + "/my[ws]/acme/shop/api", true},
      {home() + "/st*r", home() + "/st*r/acme/shop/api", true},
      {home() + "/st*r", home() + "/stXr/acme/shop/api", false},
      {home() + "/what?", home() + "/whatX/acme/shop/api", false},
      {home() + "/back\\slash", home() + "/back\\slash/acme/shop/api", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " / " + c.repository);
    // Has to finish before git is asked, because the answer depends on the scope written for this
    // root.
    runUntilComplete(service_->setWorkspaceRoot(c.root));
    const std::string checkout = repository(c.repository);
    // No user name was set globally in this test, so outside the scope git config fails and its
    // "<exit" text simply compares unequal to the platform's name.
    EXPECT_EQ(git(checkout, {"config", "user.name"}) == "Ada Lovelace", c.platformIdentity)
        << git(checkout, {"config", "user.name"}) << "\n"
        << test::readFile(home() + "/.gitconfig");
  }
}
