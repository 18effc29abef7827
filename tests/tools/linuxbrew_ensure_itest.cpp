#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "tools/command_recorder.h"
#include "tools/linux_install_step_runner.h"

using namespace lumora::runtime;
using namespace lumora::tools;
using lumora::test::CommandRecorder;
using lumora::test::PrivilegeWorld;
using lumora::test::readFile;
using lumora::test::writeFile;

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kConfirm = "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
constexpr const char* kDismissed = "Installation abgebrochen (Administratorpasswort nicht bestätigt).";
// From here on the stage messages stand in the order in which a run reports them. kPresent and
// kApt exclude each other: either no package is missing or apt is started.
constexpr const char* kCheck = "Prüfe Linuxbrew-Voraussetzungen…";
constexpr const char* kPresent = "Linuxbrew-Voraussetzungen sind bereits installiert.";
constexpr const char* kApt = "Installiere Linuxbrew-Voraussetzungen (apt)…";
constexpr const char* kDirectory = "Bereite Linuxbrew-Installationsverzeichnis vor…";
constexpr const char* kInstalling = "Homebrew (Linuxbrew) wird installiert…";
constexpr const char* kProfiles = "Trage Homebrew in Shell-Profile ein…";

// A Homebrew stand-in: prints its environment line or its version.
const std::string kFakeBrew =
    "#!/bin/bash\n"
    "if [ \"$1\" = shellenv ]; then echo 'export PATH=\"$HOME/.linuxbrew/bin:$PATH\"'; else echo 'Homebrew 4.4.0'; "
    "fi\n";

// A machine without Homebrew whose package checks, downloads and privilege helpers are
// all stand-ins. By default every prerequisite is installed and the download brings an
// installer that puts the Homebrew stand-in into HOME.
class LinuxbrewWorld : public PrivilegeWorld {
 public:
  // The base class is built first, so onPath() can already be used to initialise the two
  // recorders.
  LinuxbrewWorld() : dpkg(onPath("dpkg")), curl(onPath("curl")) {
    writeFile(recorders.file("fake-brew"), kFakeBrew);
    // $HOME stays unexpanded in the file and gets its value when the installer runs. The recorder
    // path is fixed now, so it goes through shellQuote to remain one word.
    writeFile(recorders.file("installer.sh"),
              "echo \"installer NONINTERACTIVE=$NONINTERACTIVE\"\n"
              "mkdir -p \"$HOME/.linuxbrew/bin\"\n"
              "cp " +
                  shellQuote(recorders.file("fake-brew")) +
                  " \"$HOME/.linuxbrew/bin/brew\"\n"
                  "chmod 755 \"$HOME/.linuxbrew/bin/brew\"\n");
    // Shifts through curl's arguments until it has the value after -o, then notes that path and
    // the mode of its folder while the folder still exists. Copying the installer to that path
    // plays the part of the download.
    curl.setHook(
        "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=\"$2\"; fi; shift; done\n"
        "echo \"$out\" > \"$rec/out\"\n"
        "stat -c '%a' \"$(dirname \"$out\")\" > \"$rec/folder-mode\"\n"
        "cp " +
        shellQuote(recorders.file("installer.sh")) + " \"$out\"\n");
  }
  // The names are separated by blanks and go into the loop unquoted, so that bash splits them.
  // With "curl git" dpkg exits with 1 when its second argument is curl or git, and other packages
  // still count as installed.
  void missingPackages(const std::string& names) {
    dpkg.setHook("for p in " + names + "; do [ \"$2\" = \"$p\" ] && exit 1; done\n");
  }
  int ensure() { return runUntilComplete(steps.runLinuxBrewEnsureStep(collect(), {})); }

  CommandRecorder dpkg;
  CommandRecorder curl;
};

bool linuxbrewOnThisMachine() {
  return std::filesystem::exists("/home/linuxbrew/.linuxbrew/bin/brew") ||
         std::filesystem::exists("/opt/homebrew/bin/brew") || std::filesystem::exists("/usr/local/bin/brew");
}

class LinuxbrewEnsure : public testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, which it would not do from a helper
  // called inside the body.
  void SetUp() override {
    if (linuxbrewOnThisMachine()) GTEST_SKIP() << "a real Homebrew is installed here";
  }
};

TEST_F(LinuxbrewEnsure, PresentHomebrewEndsAfterTheFirstCheckWithoutAPassword) {
  LinuxbrewWorld world;
  writeFile(world.home.path() + "/.linuxbrew/bin/brew", kFakeBrew);
  ::chmod((world.home.path() + "/.linuxbrew/bin/brew").c_str(), 0755);

  EXPECT_EQ(world.ensure(), 0);
  // The version line alone, without kCheck, shows that the routine returned before the package
  // check began.
  EXPECT_EQ(world.lines, (Lines{"Homebrew 4.4.0"}));
  EXPECT_EQ(world.sudo.callCount(), 0);
  EXPECT_EQ(world.pkexec.callCount(), 0);
  EXPECT_EQ(world.dpkg.callCount(), 0);
}

TEST_F(LinuxbrewEnsure, InstalledPrerequisitesSkipAptAndTheInstallerRunsFromACompleteDownload) {
  LinuxbrewWorld world;
  world.sudo.setValidateExitCode(0);
  writeFile(world.home.path() + "/.bashrc", "alias ll='ls -l'\n");
  // This line is shorter than the block the routine appends, yet it is enough for .zshrc to be
  // left alone. The test for an existing entry therefore cannot be a comparison with the full
  // block.
  const std::string zshrc = "eval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv)\"\n";
  writeFile(world.home.path() + "/.zshrc", zshrc);

  EXPECT_EQ(world.ensure(), 0);

  // "NONINTERACTIVE=1" is printed by the installer itself and proves that the variable reached it.
  // The version at the end comes from the brew that the installer has just put into HOME.
  EXPECT_EQ(world.lines, (Lines{kCheck, kPresent, kDirectory, kInstalling, "installer NONINTERACTIVE=1", kProfiles,
                                "Homebrew 4.4.0"}));
  ASSERT_EQ(world.dpkg.callCount(), 5);
  Lines checked;
  // Calls are counted from 1 but arguments from 0, so at(1) is the package name that follows
  // dpkg's option.
  for (int call = 1; call <= 5; ++call) checked.push_back(world.dpkg.arguments(call).at(1));
  EXPECT_EQ(checked, (Lines{"build-essential", "procps", "curl", "file", "git"}));

  // Root was needed once, for /home/linuxbrew, and not for apt.
  auto runs = world.sudo.runs();
  // The password probe is not among runs(), so the single entry is the directory script. Its five
  // arguments are the four fixed ones compared below and the script text.
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 5u);
  EXPECT_EQ(Lines(runs[0].begin(), runs[0].begin() + 4), (Lines{"-n", "--", "/bin/bash", "-c"}));
  EXPECT_NE(runs[0][4].find("groupadd --system linuxbrew"), std::string::npos);
  EXPECT_NE(runs[0][4].find("chown -R linuxbrew:linuxbrew /home/linuxbrew"), std::string::npos);
  EXPECT_EQ(runs[0][4].find("apt-get"), std::string::npos);
  EXPECT_EQ(world.pkexec.callCount(), 0);

  // curl fetched the installer over HTTPS only into a private folder that is gone now.
  auto args = world.curl.arguments(1);
  auto out = readFile(world.curl.folder() + "/out");
  // Removes the line break that echo wrote after the path.
  out.pop_back();
  // "=https" allows that protocol and no other. With -f an HTTP error becomes a failing exit code,
  // so an error page is not taken for the installer.
  EXPECT_EQ(args, (Lines{"--proto", "=https", "--tlsv1.2", "-fsSL", "-o", out,
                         LinuxInstallStepRunner::kHomebrewInstallerUrl}));
  std::filesystem::path download(out);
  EXPECT_EQ(download.parent_path().parent_path(), world.temp.path());
  EXPECT_EQ(readFile(world.curl.folder() + "/folder-mode"), "700\n");
  EXPECT_FALSE(std::filesystem::exists(download.parent_path()));
  EXPECT_TRUE(world.tempIsEmpty());

  // Profiles: .profile always, .bashrc because it exists, .zshrc already has the line.
  const std::string block =
      "\n# Homebrew (Linuxbrew)\n"
      "eval \"$(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || $HOME/.linuxbrew/bin/brew shellenv "
      "2>/dev/null)\"\n";
  // There was no .profile before, so it consists of the block alone, including the empty line that
  // separates the block from earlier content in .bashrc.
  EXPECT_EQ(readFile(world.home.path() + "/.profile"), block);
  EXPECT_EQ(readFile(world.home.path() + "/.bashrc"), "alias ll='ls -l'\n" + block);
  EXPECT_EQ(readFile(world.home.path() + "/.zshrc"), zshrc);
}

TEST_F(LinuxbrewEnsure, MissingPrerequisitesAskForThePasswordAndStopWhenItIsDismissed) {
  LinuxbrewWorld world;
  world.missingPackages("curl git");
  world.pkexec.setExitCode(127);
  // The script file is removed after the run, so the hook keeps a copy. The hook does not exit by
  // itself, which leaves the configured 127 in force.
  world.pkexec.setHook("cp \"$2\" \"$rec/script-copy\"");

  EXPECT_EQ(world.ensure(), 127);
  // The dismissal message is the last line, so no general failure message with an exit code
  // follows it.
  EXPECT_EQ(world.lines, (Lines{kCheck, "Fehlende Pakete: curl git", kApt, kConfirm, kDismissed}));
  auto script = readFile(world.pkexec.folder() + "/script-copy");
  // The full list is installed although only curl and git are missing.
  EXPECT_NE(script.find("apt-get install -y build-essential procps curl file git"), std::string::npos);
  EXPECT_NE(script.find("apt-get nicht verfügbar – überspringe System-Abhängigkeiten."), std::string::npos);
  // The script already runs as root, so a sudo inside it would be superfluous.
  EXPECT_EQ(script.find("sudo"), std::string::npos);
  EXPECT_EQ(world.curl.callCount(), 0);
  EXPECT_TRUE(world.tempIsEmpty());
}

TEST_F(LinuxbrewEnsure, AFailedStageEndsTheRoutineWithItsCodeAndMessage) {
  struct Case {
    const char* what;
    // Changes the world before ensure() runs. Whatever a row does not touch keeps its default:
    // packages installed, sudo without a valid login, pkexec present.
    std::function<void(LinuxbrewWorld&)> setUp;
    int expectedCode;
    Lines expectedLines;
  };
  const Case cases[] = {
      {"apt through sudo fails",
       [](LinuxbrewWorld& w) {
         // The missing package makes apt the first thing to need root, so sudo's 100 hits that
         // stage and the directory is never reached.
         w.missingPackages("git");
         w.sudo.setValidateExitCode(0);
         w.sudo.setExitCode(100);
       },
       100,
       {kCheck, "Fehlende Pakete: git", kApt,
        "Linuxbrew-Voraussetzungen konnten nicht installiert werden (Exit-Code 100)."}},
      {"apt without any way to root",
       [](LinuxbrewWorld& w) {
         // Only git is missing, but the message names all five packages, matching what the apt
         // script would install.
         w.missingPackages("git");
         w.withoutPkexec();
       },
       1,
       {kCheck, "Fehlende Pakete: git", kApt,
        "Linuxbrew-Voraussetzungen benötigen Administratorrechte. Bitte installieren Sie build-essential, procps, "
        "curl, file und git manuell in einem Terminal (sudo apt-get install …)."}},
      {"apt through pkexec fails",
       [](LinuxbrewWorld& w) {
         w.missingPackages("procps");
         w.pkexec.setExitCode(126);
       },
       126,
       {kCheck, "Fehlende Pakete: procps", kApt, kConfirm,
        "Linuxbrew-Voraussetzungen konnten nicht installiert werden (Exit-Code 126)."}},
      {"directory through sudo fails",
       [](LinuxbrewWorld& w) {
         // With no package missing, the directory script is the first real sudo run, so the same
         // kind of failure now ends a later stage.
         w.sudo.setValidateExitCode(0);
         w.sudo.setExitCode(5);
       },
       5,
       {kCheck, kPresent, kDirectory, "Linuxbrew-Verzeichnis konnte nicht vorbereitet werden (Exit-Code 5)."}},
      {"directory prompt dismissed",
       [](LinuxbrewWorld& w) { w.pkexec.setExitCode(127); },
       127,
       {kCheck, kPresent, kDirectory, kConfirm, kDismissed}},
      {"directory without any way to root",
       [](LinuxbrewWorld& w) { w.withoutPkexec(); },
       1,
       {kCheck, kPresent, kDirectory, "Linuxbrew benötigt Administratorrechte, um /home/linuxbrew vorzubereiten."}},
      {"download fails",
       [](LinuxbrewWorld& w) {
         // Sudo lets the directory stage pass, so the routine gets as far as curl. The new hook
         // takes the place of the one from the constructor, and 22 is curl's code for an HTTP
         // error under -f.
         w.sudo.setValidateExitCode(0);
         w.curl.setHook("exit 22");
       },
       22,
       {kCheck, kPresent, kDirectory, kInstalling, "Homebrew-Installation fehlgeschlagen (Exit-Code 22)."}},
  };
  for (const auto& c : cases) {
    LinuxbrewWorld world;
    c.setUp(world);
    EXPECT_EQ(world.ensure(), c.expectedCode) << c.what;
    EXPECT_EQ(world.lines, c.expectedLines) << c.what;
    EXPECT_TRUE(world.tempIsEmpty()) << c.what;
    // The profiles are written after the installer has succeeded, so a .profile here would mean
    // the routine went on after a failure.
    EXPECT_FALSE(std::filesystem::exists(world.home.path() + "/.profile")) << c.what << ": later stages ran";
  }
}

}  // namespace
