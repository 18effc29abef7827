// Tool detection against fixture machines: a temporary HOME, a PATH of one fixture folder
// with small fake programs, and a fixture root standing in for /usr/bin, /home/linuxbrew and
// the other fixed folders. Real git, bash and which are linked into the fixture PATH.

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"
#include "workspace/developer_workspace_service.h"

using namespace lumora;
using namespace std::chrono_literals;
using lumora::test::TempDir;
using tools::DeveloperToolStatus;

namespace {

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnvironment {
 public:
  // A value of nullopt removes the variable.
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records the old value. FakeMachine clears SHELL and a test
    // may then set it again, and the destructor must still bring back what was there before both.
    if (!saved_.count(name)) {
      const char* old = g_getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      g_setenv(name.c_str(), value->c_str(), TRUE);
    } else {
      g_unsetenv(name.c_str());
    }
  }
  // Variables that did not exist before are removed again instead of being left behind as empty
  // strings, which programs can tell apart.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        g_setenv(name.c_str(), value->c_str(), TRUE);
      } else {
        g_unsetenv(name.c_str());
      }
    }
  }

 private:
  // Maps a variable name to its value before the first change, with nullopt for one that was not
  // set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The body is pasted into the script as shell code, so callers do their own quoting. The mode is
// set explicitly because a newly written file normally has no execute bit, and a lookup on PATH
// would then pass over it.
void writeExecutable(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  test::writeFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
}

// A machine with nothing installed but what a test puts there.
class FakeMachine {
 public:
  // Changes the environment of the whole test process, which the probed programs inherit. Tests
  // therefore create the machine before they run an inspection and keep it alive until the last
  // one has ended.
  FakeMachine() {
    env_.set("HOME", home_.path());
    env_.set("PATH", bin_.path());
    // These variables are cleared so that the settings of the computer running the tests cannot
    // steer detection to real installations.
    for (const char* name : {"SHELL", "GOPATH", "ANDROID_HOME", "ANDROID_SDK_ROOT", "ASDF_DATA_DIR", "USERPROFILE"}) {
      env_.set(name, std::nullopt);
    }
    // What the fakes themselves use.
    for (const char* tool : {"which", "cat", "sleep", "touch"}) link(std::string("/usr/bin/") + tool, tool);
    link("/bin/sh", "sh");
  }

  const std::string& home() const { return home_.path(); }
  const std::string& bin() const { return bin_.path(); }
  // Joins by plain concatenation, so the argument has to start with a slash, as in
  // "/usr/bin/codex".
  std::string root(const std::string& absolute) const { return root_.path() + absolute; }
  ScopedEnvironment& env() { return env_; }

  // A program on PATH.
  std::string program(const std::string& name, const std::string& body) {
    writeExecutable(bin_.file(name), body);
    return bin_.file(name);
  }
  // An entry that already exists under this name stays as it is, because symlink does not replace
  // files.
  void link(const std::string& target, const std::string& name) { symlink(target.c_str(), bin_.file(name).c_str()); }
  void withRealGit() { link("/usr/bin/git", "git"); }
  void homeFile(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(home_.file(relative)).parent_path());
    test::writeFile(home_.file(relative), content);
  }

  // The fixture root redirects the fixed system folders. Version checks and the editor source are
  // not set here, so a test that needs them fills them in before it builds the service.
  workspace::DeveloperWorkspaceService::Options options(std::chrono::milliseconds probeLimit = 5s) const {
    workspace::DeveloperWorkspaceService::Options options;
    options.rootDirectory = root_.path();
    options.probeTimeLimit = probeLimit;
    options.appVersion = [] { return std::string("1.0.0"); };
    return options;
  }

  std::shared_ptr<runtime::PreferenceStore> preferences() {
    // Each call opens a new store over the same folder, which belongs to this machine alone, so no
    // test sees lists persisted by another.
    return std::make_shared<runtime::PreferenceStore>(prefs_.path());
  }

 private:
  TempDir home_{"lumora-home-XXXXXX"};
  TempDir bin_{"lumora-bin-XXXXXX"};
  TempDir root_{"lumora-root-XXXXXX"};
  TempDir prefs_{"lumora-prefs-XXXXXX"};
  // Declared after the folders and therefore destroyed before them: HOME and PATH are restored
  // while the folders they point at still exist.
  ScopedEnvironment env_;
};

std::unique_ptr<workspace::DeveloperWorkspaceService> makeService(
    FakeMachine& machine, workspace::DeveloperWorkspaceService::Options options) {
  // The service works on the environment and folders of the machine, so the machine has to outlive
  // it.
  return std::make_unique<workspace::DeveloperWorkspaceService>(
      machine.preferences(), std::make_shared<runtime::ProcessRunner>(), std::move(options));
}

DeveloperToolStatus inspect(workspace::DeveloperWorkspaceService& service, const std::string& key,
                            std::optional<tools::GitIdentity> expected = std::nullopt) {
  // Starts from an empty snapshot, so a row found afterwards can only come from this refresh.
  auto snapshot = runtime::runUntilComplete(
      service.refreshSingleToolStatus(workspace::DeveloperWorkspaceSnapshot{}, key, expected));
  const auto* status = snapshot.toolByExecutable(key);
  // A key outside the catalogue leaves the snapshot unchanged and thus without a row. Throwing
  // turns a mistyped key into a clear test error instead of a null access.
  if (!status) throw std::runtime_error("no status for " + key);
  return *status;
}

DeveloperToolStatus inspect(FakeMachine& machine, const std::string& key,
                            std::optional<tools::GitIdentity> expected = std::nullopt) {
  // Builds a service for this one call. Tests that care about what several inspections share use
  // the overload that takes a service.
  auto service = makeService(machine, machine.options());
  return inspect(*service, key, std::move(expected));
}

// ---- Generic tools, Chrome, desktop applications ----------------------------------------------

TEST(ToolDetection, GenericToolsAndChromeOverFixtureMachines) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> arrange;
    std::string key;
    bool installed;
    std::string versionLabel;
    std::string path;  // relative to the fixture bin / home / root, "" for none
    // Defaults to true, so only the row for desktop applications, which cannot be installed from
    // here, has to spell it out.
    bool installEnabled = true;
  };
  // An installed program whose version command fails or prints nothing still counts as installed
  // and gets the label "Installiert". Of several output lines one is kept: docker prints its
  // version and then x, and only the version is shown.
  const std::vector<Case> cases{
      {"absent tool", [](FakeMachine&) {}, "docker", false, "Nicht gefunden", ""},
      {"tool on PATH", [](FakeMachine& m) { m.program("docker", "echo 'Docker version 27.0.1, build abc'; echo x"); },
       "docker", true, "Docker version 27.0.1, build abc", "bin:docker"},
      {"version command fails", [](FakeMachine& m) { m.program("claude", "exit 3"); }, "claude", true, "Installiert",
       "bin:claude"},
      {"version prints nothing", [](FakeMachine& m) { m.program("codex", "exit 0"); }, "codex", true, "Installiert",
       "bin:codex"},
      {"Homebrew folder beats PATH",
       [](FakeMachine& m) {
         // The two copies print different texts, so the label reveals which one was started and
         // not just which path was reported.
         m.program("brew", "echo path-brew");
         writeExecutable(m.root("/home/linuxbrew/.linuxbrew/bin/brew"), "echo 'Homebrew 4.4.0'");
       },
       "brew", true, "Homebrew 4.4.0", "root:/home/linuxbrew/.linuxbrew/bin/brew"},
      {"docker in HOME/.docker/bin",
       [](FakeMachine& m) { writeExecutable(m.home() + "/.docker/bin/docker", "echo d1"); }, "docker", true, "d1",
       "home:.docker/bin/docker"},
      {"code-server in HOME/.local/bin",
       [](FakeMachine& m) { writeExecutable(m.home() + "/.local/bin/code-server", "echo 4.96.2; echo hash"); },
       "code-server", true, "4.96.2", "home:.local/bin/code-server"},
      {"code-server's first run in a home logs before the version",
       [](FakeMachine& m) {
         // The first line starts with a time stamp and is a log message. The label has to come
         // from the second line, so taking the first line blindly would fail here.
         writeExecutable(m.home() + "/.local/bin/code-server",
                         "echo '[2026-12-18T05:50:47.039Z] info  Wrote default config file to x/config.yaml'; "
                         "echo '4.100.3 409c64e with Code 1.100.3'");
       },
       "code-server", true, "4.100.3 409c64e with Code 1.100.3", "home:.local/bin/code-server"},
      {"antigravity-ide counts for antigravity", [](FakeMachine& m) { m.program("antigravity-ide", "echo 1.2.3"); },
       "antigravity", true, "1.2.3", "bin:antigravity-ide"},
      {"idea is never started",
       [](FakeMachine& m) { writeExecutable(m.root("/snap/bin/intellij-idea-ultimate"), "touch \"$HOME/idea-ran\""); },
       "idea", true, "Installiert", "root:/snap/bin/intellij-idea-ultimate"},
      {"chrome absent", [](FakeMachine&) {}, "chrome", false, "Nicht installiert", ""},
      {"chrome as google-chrome", [](FakeMachine& m) { m.program("google-chrome", "echo 'Google Chrome 131.0'"); },
       "chrome", true, "Google Chrome 131.0", "bin:google-chrome"},
      {"desktop applications are not detected", [](FakeMachine& m) { m.program("claude-desktop", "echo 1"); },
       "claude-desktop", false, "Nicht gefunden", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so programs arranged for one case cannot be found in the next.
    FakeMachine machine;
    c.arrange(machine);
    auto status = inspect(machine, c.key);
    EXPECT_EQ(status.installed, c.installed);
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    EXPECT_EQ(status.installEnabled, c.installEnabled);
    EXPECT_FALSE(status.needsAttention);
    // Stays nullopt for an empty path, which is what an absent tool must report.
    std::optional<std::string> path;
    // The prefix picks the base folder: "bin:docker" loses four characters and becomes the fixture
    // PATH folder plus "/docker". After "root:" the rest already begins with a slash, so none is
    // added there.
    if (c.path.starts_with("bin:")) path = machine.bin() + "/" + c.path.substr(4);
    if (c.path.starts_with("home:")) path = machine.home() + "/" + c.path.substr(5);
    if (c.path.starts_with("root:")) path = machine.root(c.path.substr(5));
    EXPECT_EQ(status.executablePath, path);
    // The fake idea program creates this file when it runs, so its absence proves that detection
    // only looked at the path.
    EXPECT_FALSE(std::filesystem::exists(machine.home() + "/idea-ran"));
  }
}

TEST(ToolDetection, FixedCandidatesNeedNoWhichProcess) {
  FakeMachine machine;
  // The entry is a link to the real which. It has to go first, because chmod follows links and
  // would act on the system's program.
  std::filesystem::remove(machine.bin() + "/which");
  // Logs its arguments and then hands over to the real program by absolute path, so lookups keep
  // working while they are counted.
  machine.program("which", "echo \"$*\" >> \"$HOME/which-calls.txt\"; exec /usr/bin/which \"$@\"");
  writeExecutable(machine.home() + "/.docker/bin/docker", "echo d1");
  writeExecutable(machine.root("/usr/bin/codex"), "echo c1");
  machine.program("claude", "echo 2.0");
  auto service = makeService(machine, machine.options());
  EXPECT_EQ(inspect(*service, "docker").versionLabel, "d1");
  EXPECT_EQ(inspect(*service, "codex").versionLabel, "c1");
  // The log file is created by the first call, so a missing file means that which was never
  // started for docker or codex.
  EXPECT_FALSE(std::filesystem::exists(machine.home() + "/which-calls.txt"));
  // A bare name is asked of `which` once.
  EXPECT_EQ(inspect(*service, "claude").executablePath, machine.bin() + "/claude");
  // The exact content shows both that there was one call and that it asked for the bare name.
  EXPECT_EQ(test::readFile(machine.home() + "/which-calls.txt"), "claude\n");
}

TEST(ToolDetection, AHangingProbeEndsItsRowAndLeavesNoProcess) {
  FakeMachine machine;
  // The shell stores its own process id and then becomes sleep through exec, which keeps the id. A
  // signal ignored by the shell stays ignored after exec, so SIGTERM alone cannot end this
  // process.
  machine.program("docker", "echo $$ > \"$HOME/docker.pid\"; trap '' TERM; exec sleep 300");
  // The short limit replaces the default of five seconds to keep the test quick.
  auto service = makeService(machine, machine.options(300ms));
  const auto started = std::chrono::steady_clock::now();
  auto status = inspect(*service, "docker");
  // Leaves ample room above the 300 ms limit for ending a stubborn process, yet stays far below
  // the 300 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // The program was found, so it counts as installed even though its version stayed unknown.
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.versionLabel, "Installiert");
  const pid_t pid = std::stoi(test::readFile(machine.home() + "/docker.pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. A dead child that was not
  // waited for still exists in this sense, so the probe must also have been reaped.
  EXPECT_EQ(kill(pid, 0), -1) << "the probe's process is still there";
}

// ---- Git ---------------------------------------------------------------------------------------

void writeGitIdentity(FakeMachine& machine, const std::string& folder, const std::string& name,
                      const std::string& email) {
  // The folder parameter selects the current location, "lumora", or the legacy one,
  // "corvane-platform". Both use the same file name below HOME/.config.
  machine.homeFile(".config/" + folder + "/workspace-git.config",
                   "[user]\n\tname = " + name + "\n\temail = " + email + "\n");
}

TEST(ToolDetection, GitIdentityDecidesWhetherGitNeedsAttention) {
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, std::string>> stored;
    std::optional<tools::GitIdentity> expected;
    std::string versionLabel;
    bool attention;
  };
  // Names are compared without surrounding blanks, and e-mail addresses also without regard to
  // case, while the label keeps the stored spelling. An expected identity that lacks its e-mail
  // address is treated as no expectation, so it raises no attention.
  const std::vector<Case> cases{
      {"no file", std::nullopt, std::nullopt, "Name und E-Mail fehlen", true},
      {"configured, nothing expected", std::pair{"Ada Lovelace", "ada@example.org"}, std::nullopt,
       "Ada Lovelace <ada@example.org>", false},
      {"e-mail differs only in case and blanks", std::pair{"Ada Lovelace", "Ada@Example.org"},
       tools::GitIdentity{" Ada Lovelace ", "  ada@example.ORG "}, "Ada Lovelace <Ada@Example.org>", false},
      {"another name", std::pair{"Ada Lovelace", "ada@example.org"}, tools::GitIdentity{"Ada King", "ada@example.org"},
       "Ada Lovelace <ada@example.org>", true},
      {"expected identity incomplete is ignored", std::pair{"Ada Lovelace", "ada@example.org"},
       tools::GitIdentity{"Someone", ""}, "Ada Lovelace <ada@example.org>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    // Without this link git counts as absent, which is the case checked after the loop.
    machine.withRealGit();
    if (c.stored) writeGitIdentity(machine, "lumora", c.stored->first, c.stored->second);
    auto status = inspect(machine, "git", c.expected);
    EXPECT_TRUE(status.installed);
    // The label offers configuration in all rows, also where nothing needs attention, because git
    // itself is present.
    EXPECT_EQ(status.installLabel, "Konfigurieren");
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    EXPECT_EQ(status.needsAttention, c.attention);
  }

  // The machines of the loop are gone by now and have restored the environment, so this one starts
  // without git on its PATH.
  FakeMachine noGit;
  auto absent = inspect(noGit, "git");
  EXPECT_FALSE(absent.installed);
  EXPECT_EQ(absent.installLabel, "Git installieren");
  EXPECT_EQ(absent.versionLabel, "Nicht installiert");
}

TEST(ToolDetection, GitIdentityComesFromTheLegacyFolderOnlyWhileItIsTheOnlyOne) {
  FakeMachine machine;
  machine.withRealGit();
  auto service = makeService(machine, machine.options());
  writeGitIdentity(machine, "corvane-platform", "Old Name", "old@example.org");
  auto identity = runtime::runUntilComplete(service->loadGitIdentity());
  EXPECT_EQ(identity, (tools::GitIdentity{"Old Name", "old@example.org"}));

  // An empty new folder is enough to end the fallback: the legacy file is still there but no
  // longer read. The same service is asked again, so the choice of folder must not be remembered
  // from the first call.
  std::filesystem::create_directories(machine.home() + "/.config/lumora");
  identity = runtime::runUntilComplete(service->loadGitIdentity());
  EXPECT_FALSE(identity.isConfigured());
}

// ---- asdf and its plugins ---------------------------------------------------------------------

// An asdf that logs every call and answers `plugin list` and `list NAME` from files.
void installFakeAsdf(FakeMachine& machine, const std::string& pluginList) {
  // This text is what the fake prints for the plugin command, whatever follows that word.
  machine.homeFile("asdf-plugins.txt", pluginList);
  // The arguments of each call are logged as one line joined by blanks, for example "plugin list".
  // The final exit 0 matters for list: without a versions file for the plugin the test in that
  // branch fails, and the call should still look like a successful empty answer.
  writeExecutable(machine.home() + "/.asdf/bin/asdf", R"(echo "$*" >> "$HOME/asdf-calls.txt"
case "$1" in
  --version) echo "v0.16.0" ;;
  plugin) cat "$HOME/asdf-plugins.txt" ;;
  list) [ -f "$HOME/versions-$2.txt" ] && cat "$HOME/versions-$2.txt" ;;
esac
exit 0)");
}

// Counts whole lines that are equal to the given text, so "plugin list all" would not count for
// "plugin list". A last line without a line break is included.
int countLines(const std::string& text, const std::string& line) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without another line break the line reaches to the end of the text, and the step past it
    // then ends the loop.
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start) == line) ++count;
    start = end + 1;
  }
  return count;
}

std::string loginShellRcFile() {
  // Reads the account's shell from the user database, since FakeMachine removes SHELL from the
  // environment.
  const struct passwd* entry = getpwuid(getuid());
  const std::string shell = entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "";
  // With an empty home the entries begin with a slash, such as "/.bashrc". The last one is used,
  // and dropping its first character makes it relative, as homeFile needs.
  const auto files = tools::defaultShellRcFiles(tools::detectDefaultShell(shell), "");
  return files.back().substr(1);
}

TEST(ToolDetection, AsdfNeedsTheShimsOnTheDefaultShellsPath) {
  struct Case {
    std::string name;
    std::optional<std::string> shell;
    std::string file;
    std::string content;
    bool configured;
  };
  // The row depends on both the file and its content: the same export line that counts in the
  // login shell's file is ignored for fish when it stands in .bashrc. A marker comment alone is
  // enough, and so are spellings that go through ASDF_DATA_DIR.
  const std::vector<Case> cases{
      {"SHELL unset: the login shell's files", std::nullopt, "", "export PATH=\"$HOME/.asdf/shims:$PATH\"\n", true},
      {"bash reads .bash_profile", "/bin/bash", ".bash_profile", "# asdf shims (Corvane Platform)\n", true},
      {"fish ignores .bashrc", "/usr/bin/fish", ".bashrc", "export PATH=\"$HOME/.asdf/shims:$PATH\"\n", false},
      {"fish reads config.fish", "/usr/local/bin/fish", ".config/fish/config.fish",
       "set -gx --prepend PATH $ASDF_DATA_DIR/shims\n", true},
      {"zsh without a marker", "/bin/zsh", ".zshrc", "export PATH=/usr/bin\n", false},
      {"unknown shell reads .profile", "/bin/dash", ".profile", "PATH=\"${ASDF_DATA_DIR:-$HOME/.asdf}/shims:$PATH\"\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    installFakeAsdf(machine, "");
    // For the first row the value is nullopt, which keeps SHELL unset.
    machine.env().set("SHELL", c.shell);
    // Without SHELL the files of the account's login shell count (bash: .bashrc).
    const std::string file = !c.file.empty() ? c.file : loginShellRcFile();
    machine.homeFile(file, c.content);
    auto status = inspect(machine, "asdf");
    // A missing PATH line does not make asdf absent. It stays installed and only asks for
    // attention, with the problem shown in place of the version.
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.executablePath, machine.home() + "/.asdf/bin/asdf");
    EXPECT_EQ(status.needsAttention, !c.configured);
    EXPECT_EQ(status.versionLabel, c.configured ? "v0.16.0" : "Shell-PATH fehlt");
    EXPECT_EQ(status.installLabel, c.configured ? "asdf installieren" : "Konfigurieren");
  }
}

TEST(ToolDetection, PluginRowsShareOneProbeAndCountVersions) {
  FakeMachine machine;
  // Covers the shapes of the list that must be understood: a name followed by its address, a bare
  // name and an empty line. Only the first word is the plugin name.
  installFakeAsdf(machine, "nodejs  https://example.org/asdf-nodejs.git\njava\n\n");
  // The star marks a selected version and is not part of it, so this file yields 18.19.0 and
  // 22.14.0.
  machine.homeFile("versions-nodejs.txt", "  18.19.0\n *22.14.0\n");
  machine.homeFile("versions-java.txt", "  temurin-17.0.13+11\n");
  auto service = makeService(machine, machine.options());
  // A full refresh is used because the shared probe only shows when several plugin rows are
  // inspected in one go.
  auto snapshot =
      runtime::runUntilComplete(service->refreshToolStatuses(workspace::DeveloperWorkspaceSnapshot{}, std::nullopt));

  const auto* node = snapshot.toolByExecutable("asdf-plugin-nodejs");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->installed);
  EXPECT_EQ(node->versionLabel, "2 Versionen installiert");
  EXPECT_EQ(node->metadata.at("pluginName"), "nodejs");
  EXPECT_EQ(node->metadata.at("manager"), "asdf");
  EXPECT_EQ(snapshot.toolByExecutable("asdf-plugin-java")->versionLabel, "1 Version installiert");
  // Ruby is in the catalogue but not in the fake's list, so it gets a row that offers the
  // installation of the plugin.
  const auto* ruby = snapshot.toolByExecutable("asdf-plugin-ruby");
  EXPECT_FALSE(ruby->installed);
  EXPECT_EQ(ruby->versionLabel, "Plugin fehlt");
  EXPECT_EQ(ruby->installLabel, "Ruby Plugin installieren");

  // The log holds one such call although there are several plugin rows. The calls that list the
  // versions of a plugin are logged with other text and do not count.
  EXPECT_EQ(countLines(test::readFile(machine.home() + "/asdf-calls.txt"), "plugin list"), 1);
  EXPECT_EQ(runtime::runUntilComplete(service->loadAsdfPluginVersions("nodejs")),
            (std::vector<std::string>{"18.19.0", "22.14.0"}));
  DeveloperToolStatus withoutPlugin;
  // The metadata names the manager but no plugin, so there is nothing to ask for and the result is
  // an empty list, not an error.
  withoutPlugin.metadata["manager"] = "asdf";
  EXPECT_TRUE(runtime::runUntilComplete(service->loadManagedToolVersions(withoutPlugin)).empty());
}

TEST(ToolDetection, AsdfRunsFallBackToTheScriptPreludeWithQuotedArguments) {
  FakeMachine machine;
  // Fails when started directly (its PATH then begins with the shims), answers under the prelude.
  writeExecutable(machine.home() + "/.asdf/bin/asdf", R"(case "$PATH" in "$HOME/.asdf/shims:"*) exit 1 ;; esac
printf '%s\n' "$2" > "$HOME/asked.txt"
echo ' *1.2.3')");
  auto service = makeService(machine, machine.options());
  // The name holds a quote, blanks and a command substitution. The prelude runs through a shell,
  // so the name has to be quoted to arrive as a single literal argument.
  EXPECT_EQ(runtime::runUntilComplete(service->loadAsdfPluginVersions("it's $(touch pwned)")),
            (std::vector<std::string>{"1.2.3"}));
  // The fake writes down its second argument, which must equal the requested name character by
  // character.
  EXPECT_EQ(test::readFile(machine.home() + "/asked.txt"), "it's $(touch pwned)\n");
  // Had a shell expanded the name, touch would have left this file in HOME or in the working
  // directory, so both places are checked.
  EXPECT_FALSE(std::filesystem::exists(machine.home() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ToolDetection, PluginNamesFallBackToThePluginFolders) {
  FakeMachine machine;
  // asdf exists and answers, but its list is empty, which is what makes the service look at the
  // plugin folders.
  installFakeAsdf(machine, "");
  std::filesystem::create_directories(machine.home() + "/.asdf/plugins/flutter");
  std::filesystem::create_directories(machine.home() + "/elsewhere/hugo");
  std::filesystem::create_directory_symlink(machine.home() + "/elsewhere/hugo", machine.home() + "/.asdf/plugins/hugo");
  // An ordinary file in the plugins folder must not be taken for a plugin.
  machine.homeFile(".asdf/plugins/python", "a file, not a plugin");
  // A link counts whatever it points at, even nothing.
  std::filesystem::create_directory_symlink(machine.home() + "/moved/ruby", machine.home() + "/.asdf/plugins/ruby");
  auto service = makeService(machine, machine.options());
  // The fake knows no versions for this plugin, so the label states that the plugin is there
  // instead of giving a count.
  EXPECT_EQ(inspect(*service, "asdf-plugin-flutter").versionLabel, "Plugin installiert");
  EXPECT_TRUE(inspect(*service, "asdf-plugin-hugo").installed);
  EXPECT_TRUE(inspect(*service, "asdf-plugin-ruby").installed);
  EXPECT_FALSE(inspect(*service, "asdf-plugin-python").installed);
}

TEST(ToolDetection, PluginRowsWithoutAsdfCannotBeInstalled) {
  FakeMachine machine;
  auto status = inspect(machine, "asdf-plugin-php");
  EXPECT_FALSE(status.installed);
  // A plugin needs asdf first, so the row is shown with its installation disabled and the label
  // names what is missing.
  EXPECT_FALSE(status.installEnabled);
  EXPECT_EQ(status.versionLabel, "asdf fehlt");
  EXPECT_EQ(status.infoText, "Installiere zuerst asdf. Danach kann das PHP Plugin-Plugin eingerichtet werden.");
  EXPECT_EQ(status.category, tools::DeveloperToolCategory::asdfPlugin);
}

// ---- cv CLI ------------------------------------------------------------------------------------

// The homepage with the cv CLI and extension manifests on a loopback port.
class Homepage {
 public:
  // Port 0 lets the system choose a free port. The setting is built from the resulting address, so
  // the server has to be declared and constructed before it.
  Homepage() : server_("127.0.0.1", 0), setting_("HOMEPAGE_BASE_URL", server_.baseUrl() + "/") {
    for (const char* name : {"/cv-cli-version.json", "/vscode-plugin-version.json"}) {
      server_.route("GET", name,
                    [this, name](runtime::HttpServerRequest) -> runtime::Task<runtime::HttpServerResponse> {
                      // The body is looked up at the time of the request, so a manifest published
                      // after construction is served. Looking up an unpublished name creates an
                      // empty entry, which answer turns into a 404.
                      return answer(bodies_[name]);
                    });
    }
  }
  // Takes the file name without a slash and adds it to match the route. A name other than the two
  // routes above is stored but not served.
  void publish(const std::string& name, const runtime::Json& manifest) { bodies_["/" + name] = manifest.dump(); }

 private:
  // The body is taken by value, so the coroutine owns its copy while it runs.
  static runtime::Task<runtime::HttpServerResponse> answer(std::string body) {
    if (body.empty()) co_return runtime::HttpServerResponse::text(404, "", "text/plain");
    co_return runtime::HttpServerResponse::text(200, body, "application/json");
  }
  runtime::HttpServer server_;
  // Declared after the server and therefore destroyed first: the base address is reset before the
  // server behind it goes away.
  app::ScopedSettingOverride setting_;
  std::map<std::string, std::string> bodies_;
};

TEST(ToolDetection, CvCliStatesAndVersionLines) {
  struct Case {
    std::string name;
    std::optional<std::string> output;  // nullopt: no cv at all
    std::string bashrc;
    std::string versionLabel;
    bool installed;
    bool attention;
    std::string localVersion;  // reported to the check when an update shows
  };
  // The published manifest stands for 2.5.0-3. An older or a dev build counts as not installed and
  // offers the update, and this outranks the missing PATH line: both of those rows have an empty
  // .bashrc text but do not report the shell. A current build without that line stays installed
  // and needs attention.
  const std::vector<Case> cases{
      {"absent", std::nullopt, "", "Nicht gefunden", false, false, ""},
      {"current and on PATH", "cv 2.5.0-3", "export PATH=\"$HOME/.local/bin:$PATH\"\n", "cv 2.5.0-3", true, false, ""},
      {"current, PATH line missing", "cv 2.5.0-3", "", "Shell-PATH fehlt", true, true, ""},
      {"older build with hash", "cv version 2.4.1-7 3f2a9c1\nmore", "", "Update verfügbar (2.4.1-7 → 2.5.0-3)", false,
       true, "2.4.1-7"},
      {"a dev build", "dev", "", "Update verfügbar (dev → 2.5.0-3)", false, true, "dev"},
      {"answers with a blank line", "", "export PATH=\"$HOME/.local/bin:$PATH\"\n", "Installiert", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the service so that the base address already points at the loopback server
    // when the check runs.
    Homepage homepage;
    homepage.publish("cv-cli-version.json", {{"version", "2.5.0"}, {"build", 3}});
    FakeMachine machine;
    // The output stands in single quotes inside the script, so a line break in it is kept, but a
    // case must not contain a single quote.
    if (c.output) writeExecutable(machine.home() + "/.local/bin/cv", "printf '%s\\n' '" + *c.output + "'");
    if (!c.bashrc.empty()) machine.homeFile(".bashrc", c.bashrc);
    auto options = machine.options();
    // The check has to be in the options before the service is built, since makeService hands them
    // over by move.
    options.cvCliVersionCheck =
        std::make_shared<updates::CvCliVersionCheckService>(std::make_shared<runtime::HttpClient>(), 2s);
    auto status = inspect(*makeService(machine, options), "cv");
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    EXPECT_EQ(status.installed, c.installed);
    EXPECT_EQ(status.needsAttention, c.attention);
    EXPECT_TRUE(status.required);
    // A non-empty local version in a row doubles as the mark that an update is expected.
    EXPECT_EQ(status.hasUpdateAvailable(), !c.localVersion.empty());
    if (!c.localVersion.empty()) {
      EXPECT_EQ(status.installLabel, "cv CLI aktualisieren");
      EXPECT_EQ(status.metadata.at("cv_local_version"), c.localVersion);
      EXPECT_EQ(status.metadata.at("cv_remote_version"), "2.5.0-3");
    }
    // The path is also expected for outdated builds, although they are reported as not installed.
    if (c.output) {
      EXPECT_EQ(status.executablePath, machine.home() + "/.local/bin/cv");
    }
  }
}

// ---- Android SDK --------------------------------------------------------------------------------

TEST(ToolDetection, AndroidSdkVariants) {
  struct Case {
    std::string name;
    std::vector<std::string> files;          // relative to HOME
    std::vector<std::string> folders;        // relative to HOME
    std::optional<std::string> androidHome;  // relative to HOME
    bool installed;
    std::string versionLabel;
    // Empty by default, so only the last row has to give a value.
    std::vector<std::string> danglingLinks = {};  // relative to HOME
  };
  // An SDK counts as installed when it has adb together with either a platform or an sdkmanager.
  // Neither sdkmanager alone nor adb with a dangling platform link is enough. A folder named by
  // ANDROID_HOME gives way when it has no adb and the usual folder below HOME does.
  const std::vector<Case> cases{
      {"nothing", {}, {}, std::nullopt, false, "Nicht installiert"},
      {"adb and a platform, no sdkmanager",
       {"Android/Sdk/platform-tools/adb"},
       {"Android/Sdk/platforms/android-35"},
       std::nullopt,
       true,
       "Android Debug Bridge version 1.0.41"},
      {"only sdkmanager",
       {"Android/Sdk/cmdline-tools/latest/bin/sdkmanager"},
       {},
       std::nullopt,
       false,
       "SDK unvollständig"},
      {"sdkmanager in a versioned folder",
       {"Android/Sdk/platform-tools/adb", "Android/Sdk/cmdline-tools/12.0/bin/sdkmanager"},
       {},
       std::nullopt,
       true,
       "Android Debug Bridge version 1.0.41"},
      {"ANDROID_HOME without adb loses to HOME/Android/Sdk with it",
       {"Android/Sdk/platform-tools/adb", "other-sdk/cmdline-tools/latest/bin/sdkmanager"},
       {"Android/Sdk/platforms/android-34"},
       "other-sdk",
       true,
       "Android Debug Bridge version 1.0.41"},
      {"ANDROID_HOME without adb and nothing else",
       {"other-sdk/cmdline-tools/latest/bin/sdkmanager"},
       {},
       "other-sdk",
       false,
       "SDK unvollständig"},
      {"a platform left behind as a dangling link is no platform",
       {"Android/Sdk/platform-tools/adb"},
       {"Android/Sdk/platforms"},
       std::nullopt,
       false,
       "SDK unvollständig",
       {"Android/Sdk/platforms/android-35"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    for (const auto& file : c.files) {
      // The fake sdkmanager prints the same adb line. The label for sdkmanager alone therefore
      // also shows that its output is not taken for a version.
      writeExecutable(machine.home() + "/" + file, "echo 'Android Debug Bridge version 1.0.41'");
    }
    for (const auto& folder : c.folders) std::filesystem::create_directories(machine.home() + "/" + folder);
    for (const auto& link : c.danglingLinks) {
      // The link target is not created anywhere, so the entry exists by name but leads nowhere.
      std::filesystem::create_symlink(machine.home() + "/removed-platform", machine.home() + "/" + link);
    }
    if (c.androidHome) machine.env().set("ANDROID_HOME", machine.home() + "/" + *c.androidHome);
    auto status = inspect(machine, "android-sdk");
    EXPECT_EQ(status.installed, c.installed);
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    if (c.installed) {
      // Holds for all installed rows, also for the one where ANDROID_HOME names another folder.
      EXPECT_EQ(status.executablePath, machine.home() + "/Android/Sdk/platform-tools/adb");
    }
  }
}

// ---- Editor extension ---------------------------------------------------------------------------

class FakeEditors : public tools::ExtensionStatusSource {
 public:
  // A test fills these fields before it builds the service, and the coroutines below hand them out
  // unchanged.
  std::vector<tools::EditorExtensionStatus> statuses;
  std::optional<std::string> highest;
  // Makes the listing throw, to show how the two kinds of check treat a failing inspection.
  bool fail = false;
  int migrations = 0;

  runtime::Task<void> migrateLegacyCodeServerExtensionIfNeeded() override {
    ++migrations;
    co_return;
  }
  runtime::Task<std::vector<tools::EditorExtensionStatus>> inspectEditorExtensionStatuses() override {
    // The function is a coroutine, so the exception is carried by the task and surfaces where the
    // task is awaited.
    if (fail) throw std::runtime_error("editor listing broke");
    co_return statuses;
  }
  runtime::Task<std::optional<std::string>> getHighestInstalledExtensionVersion() override { co_return highest; }
};

TEST(ToolDetection, EditorExtensionRow) {
  using E = tools::EditorExtensionStatus;
  struct Case {
    std::string name;
    std::vector<E> editors;
    std::optional<std::string> highest;
    std::string published;  // "" : no manifest
    bool installed;
    bool enabled;
    std::string versionLabel;
    std::string editorsMetadata;
  };
  // The two flags of an editor say whether it is available and whether it has the extension. In
  // "two of three" the share 2/3 counts available editors only, so antigravity is left out of it
  // but still listed in the metadata. Entries there are joined by semicolons, and an unavailable
  // editor has no path.
  const std::vector<Case> cases{
      {"no editors", {}, std::nullopt, "", false, false, "Keine Editoren gefunden", ""},
      {"none available",
       {E{"code", false, false, {}}, E{"cursor", false, false, {}}},
       std::nullopt,
       "",
       false,
       false,
       "Keine Editoren gefunden",
       "code=unavailable;cursor=unavailable"},
      {"two of three",
       {E{"code", true, true, "/usr/bin/code"}, E{"cursor", true, false, "/usr/bin/cursor"},
        E{"antigravity", false, false, {}}, E{"code-server", true, true, "/h/.local/bin/code-server"}},
       "1.2.0",
       "",
       false,
       true,
       "Teilweise installiert (2/3)",
       "code=installed|/usr/bin/code;cursor=missing|/usr/bin/cursor;antigravity=unavailable;"
       "code-server=installed|/h/.local/bin/code-server"},
      {"everywhere",
       {E{"code", true, true, "/usr/bin/code"}},
       "1.2.0",
       "1.2.0",
       true,
       true,
       "In allen Editoren installiert (v1.2.0)",
       "code=installed|/usr/bin/code"},
      {"in none",
       {E{"code", true, false, "/usr/bin/code"}},
       std::nullopt,
       "",
       false,
       true,
       "Nicht installiert",
       "code=missing|/usr/bin/code"},
      {"update",
       {E{"code", true, true, "/usr/bin/code"}},
       "1.2.0",
       "1.3.0",
       false,
       true,
       "Update verfügbar (1.2.0 → 1.3.0)",
       "code=installed|/usr/bin/code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Homepage homepage;
    // Without a published version the server answers 404, and the row has to do without an update
    // hint.
    if (!c.published.empty()) homepage.publish("vscode-plugin-version.json", {{"version", c.published}});
    FakeMachine machine;
    auto editors = std::make_shared<FakeEditors>();
    editors->statuses = c.editors;
    editors->highest = c.highest;
    auto options = machine.options();
    options.editorExtensions = editors;
    options.extensionVersionCheck =
        std::make_shared<updates::VscodePluginVersionCheckService>(std::make_shared<runtime::HttpClient>(), 2s);
    auto status = inspect(*makeService(machine, options), "corvane-platform-extension");
    // The migration of the legacy extension must run once for one inspection, also when there are
    // no editors.
    EXPECT_EQ(editors->migrations, 1);
    EXPECT_EQ(status.installed, c.installed);
    EXPECT_EQ(status.installEnabled, c.enabled);
    EXPECT_EQ(status.versionLabel, c.versionLabel);
    // The expectation hangs on the names of the cases, so renaming one of these two rows changes
    // what is checked. An extension that is in none of the editors raises no attention.
    EXPECT_EQ(status.needsAttention, c.name == "two of three" || c.name == "update");
    EXPECT_EQ(status.hasUpdateAvailable(), c.name == "update");
    if (c.editorsMetadata.empty()) {
      // Without editors the key is left out altogether instead of holding an empty text.
      EXPECT_FALSE(status.metadata.count("extension_editors"));
    } else {
      EXPECT_EQ(status.metadata.at("extension_editors"), c.editorsMetadata);
    }
  }
}

// ---- Checks -----------------------------------------------------------------------------------

TEST(ToolDetection, ProgressCheckRunsThreeAtATimeAndSurvivesAFailingInspection) {
  FakeMachine machine;
  // The short sleep keeps this row in the checking state for a while, so other rows overlap with
  // it.
  machine.program("docker", "sleep 0.05; echo 'Docker 27'");
  auto editors = std::make_shared<FakeEditors>();
  // The failing editor source stands for an inspection that throws in the middle of the run.
  editors->fail = true;
  auto options = machine.options();
  options.editorExtensions = editors;
  auto service = makeService(machine, options);

  auto stream = service->inspectToolsWithProgress(std::nullopt);
  std::vector<tools::ToolCheckProgress> events;
  // The stream and the target are parameters, so they live in the coroutine frame and do not
  // depend on captures of the temporary lambda. The pointer stays valid because the call blocks
  // until the stream has ended.
  runtime::runUntilComplete([](runtime::EventStream<tools::ToolCheckProgress> s,
                               std::vector<tools::ToolCheckProgress>* out) -> runtime::Task<void> {
    while (auto event = co_await s.next()) out->push_back(std::move(*event));
  }(stream, &events));

  // The checks below need a first and a separate last event, so the test stops here if there are
  // fewer.
  ASSERT_GE(events.size(), 2u);
  const size_t rows = tools::toolCatalogue().size();
  for (const auto& item : events.front().items) EXPECT_EQ(item.status, tools::ToolCheckItemStatus::pending);
  for (const auto& event : events) {
    // Each event carries the full list of rows, not only the changed ones, so a reader can show
    // any single event without the earlier ones.
    ASSERT_EQ(event.items.size(), rows);
    int checking = 0;
    for (const auto& item : event.items) checking += item.status == tools::ToolCheckItemStatus::checking ? 1 : 0;
    // Three is the limit for rows in the checking state at the same moment.
    EXPECT_LE(checking, 3);
  }
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].done);
  const auto& last = events.back();
  ASSERT_TRUE(last.done);
  EXPECT_EQ(last.completedTools().size(), rows);
  // Rows keep the order of the catalogue, no matter which inspection finished first.
  for (size_t i = 0; i < rows; ++i) EXPECT_EQ(last.items[i].executable, tools::toolCatalogue()[i].executable);

  const auto& extension = *std::find_if(last.items.begin(), last.items.end(), [](const tools::ToolCheckItem& item) {
    return item.executable == "corvane-platform-extension";
  });
  // The thrown error ends as an ordinary missing row, and the stream still runs to its done event
  // with the other results.
  EXPECT_EQ(extension.status, tools::ToolCheckItemStatus::missing);
  EXPECT_EQ(extension.tool->versionLabel, "Nicht gefunden");
  EXPECT_EQ(extension.tool->installHint, "Lumora Extension");
  const auto& docker = *std::find_if(last.items.begin(), last.items.end(),
                                     [](const tools::ToolCheckItem& item) { return item.executable == "docker"; });
  EXPECT_EQ(docker.status, tools::ToolCheckItemStatus::installed);

  // The list was persisted before the done event.
  auto stored = runtime::runUntilComplete(service->loadPersistedToolStatuses());
  ASSERT_TRUE(stored.has_value());
  // The stored list must equal the one in the done event, including the substitute row for the
  // failed inspection.
  EXPECT_EQ(*stored, last.completedTools());
}

TEST(ToolDetection, ChecksSideBySideAskEachProgramOnceAndLaterChecksAskAgain) {
  FakeMachine machine;
  const std::string calls = machine.home() + "/docker-calls";
  // Each start adds one line to the call file. The sleep keeps the first probe running long enough
  // for the other check to reach docker while it is still busy.
  machine.program("docker", "echo run >> '" + calls + "'; sleep 0.2; echo 'Docker 27'");
  auto service = makeService(machine, machine.options());
  const auto runs = [&] {
    // Counting line breaks gives the number of starts, because each start appends exactly one.
    const std::string lines = test::readFile(calls);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  };
  const auto dockerOf = [](const std::vector<tools::DeveloperToolStatus>& tools) {
    // Returns a copy, so the result does not depend on the list it was taken from. The list must
    // contain docker, as the result is dereferenced directly.
    return *std::find_if(tools.begin(), tools.end(), [](const auto& tool) { return tool.executable == "docker"; });
  };

  // The developer setup's progress check and the window's snapshot, started together.
  auto stream = service->inspectToolsWithProgress(std::nullopt);
  // Waiting for the snapshot drives the loop, so the progress check that was started first
  // advances alongside it.
  auto snapshot =
      runtime::runUntilComplete(service->refreshToolStatuses(workspace::DeveloperWorkspaceSnapshot{}, std::nullopt));
  std::optional<tools::ToolCheckProgress> last;
  // Reads the stream to its end but keeps only the latest event, which is the done event with the
  // final rows.
  runtime::runUntilComplete([](runtime::EventStream<tools::ToolCheckProgress> s,
                               std::optional<tools::ToolCheckProgress>* out) -> runtime::Task<void> {
    while (auto event = co_await s.next()) *out = std::move(*event);
  }(stream, &last));
  ASSERT_TRUE(last && last->done);
  // Both checks needed docker, yet it was started once: the second one joined the running probe.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(dockerOf(snapshot.tools).versionLabel, dockerOf(last->completedTools()).versionLabel);
  EXPECT_TRUE(dockerOf(snapshot.tools).installed);

  // A check after both have ended asks the machine again.
  runtime::runUntilComplete(service->refreshToolStatuses(workspace::DeveloperWorkspaceSnapshot{}, std::nullopt));
  // The count rises from 1 to 2, so a probe is shared only while checks overlap and its result is
  // not kept for later ones.
  EXPECT_EQ(runs(), 2);
}

TEST(ToolDetection, PlainCheckFailsWholeWhenAnInspectionFails) {
  FakeMachine machine;
  auto editors = std::make_shared<FakeEditors>();
  editors->fail = true;
  auto options = machine.options();
  options.editorExtensions = editors;
  auto service = makeService(machine, options);
  // Unlike the progress check, which turns the error into a missing row, this one passes it on to
  // the caller.
  EXPECT_THROW(
      runtime::runUntilComplete(service->refreshToolStatuses(workspace::DeveloperWorkspaceSnapshot{}, std::nullopt)),
      std::runtime_error);
  // A failed check must not leave a partial list behind that a later start would take for a
  // complete one.
  EXPECT_FALSE(runtime::runUntilComplete(service->hasPersistedToolStatuses()));
}

TEST(ToolDetection, RelatedRefreshPatchesTheSnapshotAndKeepsTheRest) {
  FakeMachine machine;
  auto service = makeService(machine, machine.options());
  // The snapshot holds an outdated docker row, which has to be replaced, and a row unknown to the
  // catalogue, which has to survive.
  workspace::DeveloperWorkspaceSnapshot snapshot;
  snapshot.workspaceRoot = "/work/projects";
  DeveloperToolStatus stale;
  stale.executable = "docker";
  stale.name = "Docker";
  stale.installed = false;
  DeveloperToolStatus other;
  other.executable = "zzz-unknown";
  snapshot.tools = {stale, other};

  // Installed after the service was built, so the refresh has to look at the machine anew to find
  // it.
  machine.program("docker", "echo 'Docker 28'");
  auto updated = runtime::runUntilComplete(service->refreshRelatedToolStatuses(snapshot, "docker", std::nullopt));
  EXPECT_EQ(updated.workspaceRoot, "/work/projects");
  // A lower bound only, because a refresh of related tools may add rows behind the two that were
  // there.
  ASSERT_GE(updated.tools.size(), 2u);
  // The new docker row takes the place of the old one, so the order of the list does not change.
  EXPECT_EQ(updated.tools[0].executable, "docker");
  EXPECT_TRUE(updated.tools[0].installed);
  EXPECT_EQ(updated.tools[1].executable, "zzz-unknown");

  auto unchanged =
      runtime::runUntilComplete(service->refreshSingleToolStatus(snapshot, "not-in-catalogue", std::nullopt));
  // An unknown key is no error here: the snapshot comes back equal to the one passed in.
  EXPECT_EQ(unchanged, snapshot);
}

// ---- Command line -----------------------------------------------------------------------------

TEST(ToolDetectionCli, RefreshVersionsAndGitIdentity) {
  FakeMachine machine;
  machine.withRealGit();
  machine.program("claude", "echo '1.0.51 (Claude Code)'");
  installFakeAsdf(machine, "nodejs\n");
  machine.homeFile("versions-nodejs.txt", "  20.1.0\n *22.14.0\n");
  writeGitIdentity(machine, "lumora", "Grace Hopper", "grace@example.org");
  // Points the version checks at a loopback address, so the command line run does not ask the real
  // homepage.
  const std::map<std::string, std::optional<std::string>> env{{"HOMEPAGE_BASE_URL", "http://127.0.0.1:9/"}};

  // The command finds its tools through the HOME and PATH that the machine has set, which the path
  // in the fixture folder confirms below.
  auto refresh = test::runKestrixCli({"tools", "refresh", "claude", "--json"}, env);
  // Stops here with the error output as message, since parsing the output of a failed run would
  // only hide the cause.
  ASSERT_EQ(refresh.exitCode, 0) << refresh.err;
  auto json = runtime::Json::parse(refresh.out);
  // The result is an array even for a single key, hence the index.
  EXPECT_EQ(json[0]["versionLabel"], "1.0.51 (Claude Code)");
  EXPECT_EQ(json[0]["executablePath"], machine.bin() + "/claude");

  auto versions = test::runKestrixCli({"tools", "versions", "nodejs", "--json"}, env);
  ASSERT_EQ(versions.exitCode, 0) << versions.err;
  // The same clean-up applies as in the service: blanks and star are removed and the order is
  // kept.
  EXPECT_EQ(runtime::Json::parse(versions.out), runtime::Json::array({"20.1.0", "22.14.0"}));

  auto identity = test::runKestrixCli({"git-identity", "--json"}, env);
  ASSERT_EQ(identity.exitCode, 0) << identity.err;
  EXPECT_EQ(runtime::Json::parse(identity.out)["email"], "grace@example.org");

  auto unknown = test::runKestrixCli({"tools", "refresh", "nope"}, env);
  // In contrast to the service, which ignores an unknown key, the command line rejects it with
  // exit code 1 and a message on the error stream.
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("unknown tool key"), std::string::npos);
}

}  // namespace
