// Opening projects: the launch tools, their default, starting them on a project folder, and
// the desktop's terminal, file manager and folder picker. Every program is a recording
// stand-in in a private bin folder that is all of PATH; the fixed system folders of tool
// lookup point at an empty fixture root.

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "app/native_platform_shell.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "workspace/developer_workspace_service.h"

using namespace lumora;
using namespace std::chrono_literals;
using runtime::runUntilComplete;
using test::CommandRecorder;
using workspace::DeveloperWorkspaceService;
using workspace::ProjectLaunchToolOption;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A machine with a private HOME, a PATH of one folder holding only what a test puts there
// (and what the stand-ins themselves use), and nothing in the fixed system folders.
class LaunchMachine {
 public:
  LaunchMachine() {
    const char* path = g_getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    g_setenv("PATH", bin_.path().c_str(), TRUE);
    for (const char* tool : {"which", "cat", "find", "wc", "sleep"}) {
      fs::create_symlink(std::string("/usr/bin/") + tool, bin_.file(tool));
    }
    fs::create_directories(project());
  }
  ~LaunchMachine() { g_setenv("PATH", oldPath_.c_str(), TRUE); }

  const std::string& home() const { return home_.path(); }
  const std::string& bin() const { return bin_.path(); }
  std::string project() const { return projects_.file("shop"); }
  std::string projectsFolder() const { return projects_.path(); }

  // A stand-in on PATH that also notes the folder it ran in.
  CommandRecorder program(const std::string& name) { return recorderIn(bin_.path(), name); }
  static CommandRecorder recorderIn(const std::string& folder, const std::string& name) {
    CommandRecorder recorder(folder, name);
    recorder.setHook("pwd -P > \"$rec/calls/$n.cwd\"\n");
    return recorder;
  }
  static std::string cwdOf(const CommandRecorder& recorder, int call) {
    return test::readFile(recorder.folder() + "/calls/" + std::to_string(call) + ".cwd");
  }

  std::shared_ptr<runtime::PreferenceStore> preferences() const {
    return std::make_shared<runtime::PreferenceStore>(prefs_.path());
  }
  std::unique_ptr<DeveloperWorkspaceService> service() const {
    DeveloperWorkspaceService::Options options;
    options.rootDirectory = root_.path();
    options.probeTimeLimit = 5s;
    options.appVersion = [] { return std::string("1.0.0"); };
    return std::make_unique<DeveloperWorkspaceService>(preferences(), std::make_shared<runtime::ProcessRunner>(),
                                                       std::move(options));
  }

 private:
  test::TempHome home_;
  test::TempDir bin_{"lumora-bin-XXXXXX"};
  test::TempDir root_{"lumora-root-XXXXXX"};
  test::TempDir prefs_{"lumora-prefs-XXXXXX"};
  test::TempDir projects_{"lumora-projects-XXXXXX"};
  std::string oldPath_;
};

// What `pwd -P` prints in the folder.
std::string pwdOutput(const std::string& path) { return fs::canonical(path).string() + "\n"; }

tools::DeveloperToolStatus toolStatus(const std::string& key, bool installed) {
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.name = key;
  status.installed = installed;
  return status;
}

Strings keysOf(const std::vector<ProjectLaunchToolOption>& options) {
  Strings keys;
  for (const auto& option : options) keys.push_back(option.executable);
  return keys;
}

bool launch(DeveloperWorkspaceService& service, const std::string& key, const std::string& folder) {
  return runUntilComplete(service.launchToolForProject(key, folder));
}

// ---- Catalogue and default ------------------------------------------------------------------

TEST(ProjectLaunchTools, LookedUpUntilAStatusListIsStoredThenTakenFromIt) {
  LaunchMachine machine;
  machine.program("code");
  machine.program("idea");
  machine.program("claude-desktop");  // desktop applications are never found on Linux
  auto preferences = machine.preferences();
  preferences->setString(DeveloperWorkspaceService::kDefaultProjectToolKey, "antigravity");

  auto service = machine.service();
  runUntilComplete(service->initialize());
  EXPECT_EQ(keysOf(runUntilComplete(service->installedProjectLaunchTools())), (Strings{"code", "idea"}));
  EXPECT_EQ(runUntilComplete(service->installedProjectLaunchTools())[1].displayName, "IntelliJ IDEA Ultimate Edition");
  // Nothing checked yet: the stored default stands.
  EXPECT_EQ(service->defaultProjectToolOption().executable, "antigravity");

  // The stored list wins over what is on PATH, and moves the default to the first installed
  // tool as soon as it is stored, and for the next start.
  runUntilComplete(service->persistToolStatuses({toolStatus("cursor", false), toolStatus("antigravity", false),
                                                 toolStatus("code", true), toolStatus("idea", false)}));
  EXPECT_EQ(service->defaultProjectToolOption().executable, "code");
  auto restarted = machine.service();
  runUntilComplete(restarted->initialize());
  EXPECT_EQ(keysOf(runUntilComplete(restarted->installedProjectLaunchTools())), (Strings{"code"}));
  EXPECT_EQ(restarted->defaultProjectToolOption().executable, "code");
  EXPECT_EQ(machine.preferences()->getString(DeveloperWorkspaceService::kDefaultProjectToolKey), "code");
}

TEST(ProjectLaunchTools, OnlyAnInstalledCatalogueToolBecomesTheDefault) {
  LaunchMachine machine;
  machine.program("code");
  machine.program("claude-desktop");
  machine.program("vim");
  auto service = machine.service();
  runUntilComplete(service->initialize());
  EXPECT_EQ(service->defaultProjectToolOption(), DeveloperWorkspaceService::projectLaunchToolCatalogue().front());

  struct Case {
    std::string key;
    bool accepted;
  };
  for (const Case& c : {Case{" code ", true}, Case{"vim", false}, Case{"idea", false}, Case{"claude-desktop", false},
                        Case{"", false}}) {
    EXPECT_EQ(runUntilComplete(service->setDefaultProjectToolExecutable(c.key)), c.accepted) << c.key;
    EXPECT_EQ(service->defaultProjectToolOption().executable, "code") << c.key;
    EXPECT_EQ(machine.preferences()->getString(DeveloperWorkspaceService::kDefaultProjectToolKey), "code") << c.key;
  }

  // A stored key outside the catalogue shows as Cursor.
  machine.preferences()->setString(DeveloperWorkspaceService::kDefaultProjectToolKey, "vim");
  auto restarted = machine.service();
  runUntilComplete(restarted->initialize());
  EXPECT_EQ(restarted->defaultProjectToolOption().displayName, "Cursor");
}

// ---- Launching --------------------------------------------------------------------------------

TEST(ProjectLaunchTools, EditorsGetTheirArgumentsThenTheFolderAsOneArgumentRunningInIt) {
  LaunchMachine machine;
  auto cursor = machine.program("cursor");
  // Blanks, quotes and a command substitution: a shell would split this and run `touch`.
  const std::string folder = machine.projectsFolder() + "/it's a \"shop\" $(touch pwned) `touch pwned2`";
  fs::create_directories(folder);
  auto service = machine.service();

  ASSERT_TRUE(launch(*service, "cursor", folder));
  ASSERT_EQ(cursor.callCount(), 1);
  EXPECT_EQ(cursor.arguments(1), (Strings{"--disable-workspace-trust", "--new-window", "--classic", folder}));
  EXPECT_EQ(LaunchMachine::cwdOf(cursor, 1), pwdOutput(folder));
  for (const auto& place : {folder, machine.projectsFolder(), fs::current_path().string(), machine.home()}) {
    EXPECT_FALSE(fs::exists(place + "/pwned") || fs::exists(place + "/pwned2")) << place;
  }
  // The trust prompt is turned off in the settings as well.
  EXPECT_TRUE(fs::exists(machine.home() + "/.config/Cursor/User/settings.json"));
}

TEST(ProjectLaunchTools, DesktopApplicationsUnknownKeysAndMissingToolsStartNothing) {
  LaunchMachine machine;
  std::vector<CommandRecorder> present;
  for (const char* name : {"claude-desktop", "codex-desktop", "vim"}) present.push_back(machine.program(name));
  auto service = machine.service();
  for (const char* key : {"claude-desktop", "codex-desktop", "vim", "code"}) {
    EXPECT_FALSE(launch(*service, key, machine.project())) << key;
  }
  for (const auto& recorder : present) EXPECT_EQ(recorder.callCount(), 0) << recorder.path();
}

TEST(ProjectLaunchTools, AnEarlyFailureIsFalseWhileAProgramThatRunsIsTrueAndReapedLater) {
  LaunchMachine machine;
  auto code = machine.program("code");
  code.setExitCode(3);
  auto idea = machine.program("idea");
  idea.setHook("echo $$ > \"$rec/pid\"\nexec sleep 30\n");
  auto service = machine.service();

  EXPECT_FALSE(launch(*service, "code", machine.project()));
  EXPECT_EQ(code.callCount(), 1);
  EXPECT_FALSE(launch(*service, "idea", machine.projectsFolder() + "/gone")) << "no such folder";
  EXPECT_EQ(idea.callCount(), 0);

  const auto began = Clock::now();
  ASSERT_TRUE(launch(*service, "idea", machine.project()));
  EXPECT_GE(Clock::now() - began, 1900ms) << "judged after its first two seconds";
  const pid_t pid = std::stoi(test::readFile(idea.folder() + "/pid"));
  EXPECT_EQ(getsid(pid), pid) << "a session of its own";
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (kill(pid, 0) == 0 && Clock::now() < deadline) runUntilComplete(runtime::sleepFor(10ms));
  EXPECT_EQ(kill(pid, 0), -1) << "reaped, not left a zombie";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProjectLaunchTools, TerminalToolsRunInTheFirstTerminalThatStarts) {
  struct Case {
    std::string name;
    std::map<std::string, int> terminals;  // present, with their exit codes
    std::string used;                      // empty: none starts
    Strings arguments;                     // "@" stands for the project folder
  };
  const std::vector<Case> cases{
      {"x-terminal-emulator first",
       {{"x-terminal-emulator", 0}, {"gnome-terminal", 0}, {"konsole", 0}},
       "x-terminal-emulator",
       {"-e", "claude"}},
      {"gnome-terminal without x-terminal-emulator",
       {{"gnome-terminal", 0}, {"konsole", 0}},
       "gnome-terminal",
       {"--working-directory=@", "--", "claude"}},
      {"gnome-terminal after x-terminal-emulator fails",
       {{"x-terminal-emulator", 1}, {"gnome-terminal", 0}},
       "gnome-terminal",
       {"--working-directory=@", "--", "claude"}},
      {"konsole last", {{"konsole", 0}}, "konsole", {"--workdir", "@", "-e", "claude"}},
      {"no terminal", {}, "", {}},
  };
  for (const auto& c : cases) {
    LaunchMachine machine;
    // Found in a fixed folder, not on PATH: the terminal must find it all the same.
    const std::string claude = machine.home() + "/.linuxbrew/bin/claude";
    auto tool = LaunchMachine::recorderIn(machine.home() + "/.linuxbrew/bin", "claude");
    std::map<std::string, CommandRecorder> terminals;
    for (const auto& [name, exitCode] : c.terminals) {
      auto recorder = machine.program(name);
      recorder.setHook("pwd -P > \"$rec/calls/$n.cwd\"\ncommand -v claude > \"$rec/calls/$n.tool\"\n");
      recorder.setExitCode(exitCode);
      terminals.emplace(name, recorder);
    }
    auto service = machine.service();

    EXPECT_EQ(launch(*service, "claude", machine.project()), !c.used.empty()) << c.name;
    EXPECT_EQ(tool.callCount(), 0) << c.name << ": only the terminal starts it";
    if (c.used.empty()) continue;
    const auto& used = terminals.at(c.used);
    ASSERT_EQ(used.callCount(), 1) << c.name;
    Strings expected;
    for (auto argument : c.arguments) {
      if (auto at = argument.find('@'); at != std::string::npos) argument.replace(at, 1, machine.project());
      expected.push_back(argument);
    }
    EXPECT_EQ(used.arguments(1), expected) << c.name;
    EXPECT_EQ(LaunchMachine::cwdOf(used, 1), pwdOutput(machine.project())) << c.name;
    EXPECT_EQ(test::readFile(used.folder() + "/calls/1.tool"), claude + "\n") << c.name;
  }
}

// ---- Terminal, file manager and folder picker -------------------------------------------------

TEST(NativePlatformShell, TerminalsAreTriedInOrderInTheFolder) {
  struct Case {
    std::map<std::string, int> terminals;
    std::string used;
    Strings arguments;
  };
  for (const Case& c :
       {Case{{{"x-terminal-emulator", 0}, {"gnome-terminal", 0}}, "x-terminal-emulator", {"--working-directory=@"}},
        Case{{{"x-terminal-emulator", 1}, {"gnome-terminal", 0}}, "gnome-terminal", {"--working-directory=@"}},
        Case{{{"gnome-terminal", 2}, {"konsole", 0}}, "konsole", {"--workdir", "@"}}, Case{{{"konsole", 1}}, "", {}}}) {
    LaunchMachine machine;
    std::map<std::string, CommandRecorder> terminals;
    for (const auto& [name, exitCode] : c.terminals) {
      terminals.emplace(name, machine.program(name));
      terminals.at(name).setExitCode(exitCode);
    }
    app::NativePlatformShell shell;
    EXPECT_EQ(runUntilComplete(shell.openPathInTerminal(" " + machine.project() + " ")), !c.used.empty()) << c.used;
    if (c.used.empty()) continue;
    Strings expected;
    for (auto argument : c.arguments) {
      if (auto at = argument.find('@'); at != std::string::npos) argument.replace(at, 1, machine.project());
      expected.push_back(argument);
    }
    EXPECT_EQ(terminals.at(c.used).arguments(1), expected) << c.used;
    EXPECT_EQ(LaunchMachine::cwdOf(terminals.at(c.used), 1), pwdOutput(machine.project())) << c.used;
  }
}

TEST(NativePlatformShell, FileManagerOpensCreatesAndReveals) {
  LaunchMachine machine;
  auto xdgOpen = machine.program("xdg-open");
  app::NativePlatformShell shell;
  const auto opened = [&] { return xdgOpen.runs(); };

  const std::string fresh = machine.projectsFolder() + "/new/nested";
  EXPECT_TRUE(runUntilComplete(shell.openPathInFileManager(fresh, true)));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(runUntilComplete(shell.openPathInFileManager("  ")));
  EXPECT_EQ(opened(), (std::vector<Strings>{{fresh}}));

  const std::string file = machine.project() + "/README.md";
  test::writeFile(file, "shop\n");
  struct Case {
    std::string path;
    std::optional<std::string> opens;
  };
  for (const Case& c : {Case{file, machine.project()}, Case{machine.project(), machine.project()},
                        Case{machine.project() + "/vanished.txt", machine.project()},
                        Case{machine.project() + "/gone/vanished.txt", std::nullopt}, Case{"", std::nullopt}}) {
    const int before = xdgOpen.callCount();
    EXPECT_EQ(runUntilComplete(shell.revealPathInFileManager(c.path)), c.opens.has_value()) << c.path;
    ASSERT_EQ(xdgOpen.callCount(), before + (c.opens ? 1 : 0)) << c.path;
    if (c.opens) {
      EXPECT_EQ(xdgOpen.arguments(before + 1), Strings{*c.opens}) << c.path;
    }
  }

  xdgOpen.setExitCode(4);
  EXPECT_FALSE(runUntilComplete(shell.openPathInFileManager(machine.project())));
  fs::remove(xdgOpen.path());
  EXPECT_FALSE(runUntilComplete(shell.openPathInFileManager(machine.project())));
}

TEST(NativePlatformShell, PickDirectoryAsksZenityAndTakesItsAnswer) {
  LaunchMachine machine;
  auto zenity = machine.program("zenity");
  zenity.setHook("printf '  /home/ada/picked folder\\n'\n");
  app::NativePlatformShell shell;

  EXPECT_EQ(runUntilComplete(shell.pickDirectory(" /start ", "Choose the workspace")), "/home/ada/picked folder");
  EXPECT_EQ(zenity.arguments(1),
            (Strings{"--file-selection", "--directory", "--title=Choose the workspace", "--filename=/start/"}));
  EXPECT_EQ(runUntilComplete(shell.pickDirectory(" ", "Choose")), "/home/ada/picked folder");
  EXPECT_EQ(zenity.arguments(2), (Strings{"--file-selection", "--directory", "--title=Choose"}));

  zenity.setExitCode(1);  // cancelled
  EXPECT_EQ(runUntilComplete(shell.pickDirectory("/start", "Choose")), std::nullopt);
  fs::remove(zenity.path());
  EXPECT_EQ(runUntilComplete(shell.pickDirectory("/start", "Choose")), std::nullopt);
}

// ---- kestrix-cli ----------------------------------------------------------------------------------

TEST(LaunchToolsCli, ListsTheInstalledToolsAndTheDefault) {
  LaunchMachine machine;
  runtime::runUntilComplete(app::AppVersionInfo::initialize());
  // Where the CLI's store is under this HOME (GLib keeps the first data folder it was asked
  // for, so PreferenceStore::defaultDirectory() may still name an earlier test's HOME).
  DeveloperWorkspaceService service(
      std::make_shared<runtime::PreferenceStore>(machine.home() + "/.local/share/lumora-toolbox"),
      std::make_shared<runtime::ProcessRunner>());
  runUntilComplete(service.persistToolStatuses(
      {toolStatus("cursor", false), toolStatus("code", true), toolStatus("claude", true), toolStatus("idea", true)}));
  service.preferences().setString(DeveloperWorkspaceService::kDefaultProjectToolKey, "idea");

  auto json = test::runKestrixCli({"launch-tools", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto document = runtime::Json::parse(json.out);
  ASSERT_EQ(document["tools"].size(), 3u) << json.out;
  EXPECT_EQ(document["tools"][0]["executable"], "claude");
  EXPECT_EQ(document["tools"][1]["displayName"], "VS Code");
  EXPECT_EQ(document["tools"][2]["iconAsset"], "assets/tech-icons/intellij-idea.png");
  EXPECT_EQ(document["default"]["executable"], "idea");

  auto table = test::runKestrixCli({"launch-tools"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out,
            "  claude  Claude Code CLI\n  code  VS Code\n* idea  IntelliJ IDEA Ultimate Edition\n"
            "Default: IntelliJ IDEA Ultimate Edition (idea)\n");
}

}  // namespace
