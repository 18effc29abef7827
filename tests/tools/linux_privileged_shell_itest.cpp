#include "tools/linux_privileged_shell_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/errors.h"
#include "runtime/loop.h"
#include "tools/command_recorder.h"
#include "tools/linux_install_step_runner.h"
#include "tools/private_temp_folder.h"

using namespace lumora::runtime;
using namespace lumora::tools;
using lumora::test::PrivilegeWorld;
using lumora::test::readFile;
using lumora::test::TempDir;
using lumora::test::writeFile;

namespace {

using Lines = std::vector<std::string>;

// Spelled out here and compared as a whole line, so a changed wording in the tested code makes
// these tests fail.
constexpr const char* kConfirm = "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
constexpr const char* kDismissed = "Installation abgebrochen (Administratorpasswort nicht bestätigt).";

// Records what pkexec was asked to run (path, modes, content), then runs it as the user.
constexpr const char* kPkexecInspectAndRun = R"sh(script="$2"
echo "$script" > "$rec/script-path"
stat -c '%a' "$script" > "$rec/file-mode"
stat -c '%a' "$(dirname "$script")" > "$rec/folder-mode"
if [ -L "$script" ]; then echo yes > "$rec/is-link"; fi
cp "$script" "$rec/script-copy"
/bin/bash "$script"
exit $?
)sh";

int privilegedStep(PrivilegeWorld& world, const std::string& script) {
  return runUntilComplete(world.steps.runLinuxPrivilegedInstallStep(script, world.collect(), {}));
}

TEST(PrivilegedInstallStep, PasswordlessSudoRunsTheScriptAsAnArgumentAndNeverAsksPkexec) {
  PrivilegeWorld world;
  // The validate code answers the "-n -v" probe and the other one answers the real run. Since they
  // differ, a result of 42 can only come from the script call and not from the probe.
  world.sudo.setValidateExitCode(0);
  world.sudo.setExitCode(42);
  // A "sudo" early in PATH must never be the one that runs.
  auto impostor = world.onPath("sudo");
  impostor.setExitCode(99);

  EXPECT_EQ(privilegedStep(world, "apt-get install -y snapd\nsnap install intellij-idea-ultimate --classic"), 42);

  EXPECT_EQ(world.pkexec.callCount(), 0);
  EXPECT_EQ(impostor.callCount(), 0);
  // One probe plus one script run make two calls. The assertion is fatal because arguments(2)
  // below needs the second call to exist.
  ASSERT_EQ(world.sudo.callCount(), 2);
  // With -n sudo fails instead of asking for a password, and -v only validates the credentials
  // without running a command.
  EXPECT_EQ(world.sudo.arguments(1), (Lines{"-n", "-v"}));
  // "--" ends sudo's own options, and the whole script is a single argument after -c, so its line
  // breaks survive. The export is part of the script because sudo by default resets the
  // environment, and an inherited variable might not arrive.
  EXPECT_EQ(world.sudo.arguments(2),
            (Lines{"-n", "--", "/bin/bash", "-c",
                   "export DEBIAN_FRONTEND=noninteractive\n"
                   "apt-get install -y snapd\nsnap install intellij-idea-ultimate --classic"}));
  EXPECT_EQ(world.sudo.standardInput(2), "") << "the root shell's stdin is /dev/null";
  EXPECT_TRUE(world.lines.empty()) << "no password prompt message";
}

TEST(PrivilegedInstallStep, PkexecOutcomes) {
  struct Case {
    int pkexecExit;
    Lines expectedLines;
  };
  // The exit code comes back unchanged in every row, and the confirmation line appears before the
  // outcome is known. Only 127 adds a second line.
  const Case cases[] = {
      {0, {kConfirm}},
      {1, {kConfirm}},
      {126, {kConfirm}},
      {127, {kConfirm, kDismissed}},
  };
  for (const auto& c : cases) {
    // A new world for each row starts with no lines and no recorded calls, so a count of 1 belongs
    // to this row alone.
    PrivilegeWorld world;
    world.pkexec.setExitCode(c.pkexecExit);
    EXPECT_EQ(privilegedStep(world, "true"), c.pkexecExit);
    EXPECT_EQ(world.lines, c.expectedLines) << c.pkexecExit;
    EXPECT_EQ(world.pkexec.callCount(), 1);
    // runs() leaves out the "-n -v" probe, which callCount() does include, so it is empty here
    // even though sudo may have been asked.
    EXPECT_TRUE(world.sudo.runs().empty());
    EXPECT_TRUE(world.tempIsEmpty()) << "the elevated script is gone after exit " << c.pkexecExit;
  }
}

TEST(PrivilegedInstallStep, NeitherSudoNorPkexecRefusesWithExitOne) {
  PrivilegeWorld world;
  world.withoutPkexec();
  EXPECT_EQ(privilegedStep(world, "true"), 1);
  // The script is just "true", so the package names belong to a fixed message and are not taken
  // from the script. It is also the only line, which shows that the step refuses before the
  // service can add its own message.
  EXPECT_EQ(world.lines, (Lines{"Diese Installation benötigt Administratorrechte. Bitte installieren Sie snapd und "
                                "intellij-idea-ultimate manuell."}));
  EXPECT_TRUE(world.sudo.runs().empty());

  // Called directly, the service refuses with a message of its own. The lines still hold the
  // step's message from above, hence back().
  EXPECT_EQ(runUntilComplete(world.privileged->runElevatedShellScript("true", world.collect(), {})), 1);
  EXPECT_EQ(world.lines.back(), "pkexec ist nicht verfügbar.");
}

TEST(ElevatedShellScript, ThePrivateFileHoldsTheScriptAndGoesAway) {
  PrivilegeWorld world;
  // The blank and the apostrophe would break an unquoted or simply quoted export. HOME is changed
  // after the world is built, so the service has to read it when it writes the script.
  g_setenv("HOME", "/home/it's me", TRUE);
  world.pkexec.setHook(kPkexecInspectAndRun);
  // The sleeps keep stdout and stderr apart in time, otherwise the order of lines from two streams
  // would be left to chance. The padded and empty lines test trimming and dropping.
  const std::string script =
      "echo '   padded   '\necho\nsleep 0.2\necho warning >&2\nsleep 0.2\n"
      "echo \"home=$HOME frontend=$DEBIAN_FRONTEND\"";

  int code = runUntilComplete(world.privileged->runElevatedShellScript(script, world.collect(), {}));
  // Put back before the checks, because a failing ASSERT returns from the test at once and would
  // leave the odd HOME in place.
  g_setenv("HOME", world.home.path().c_str(), TRUE);

  EXPECT_EQ(code, 0);
  EXPECT_EQ(world.lines, (Lines{"padded", "warning", "home=/home/it's me frontend=noninteractive"}));
  auto args = world.pkexec.arguments(1);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "/bin/bash");
  std::filesystem::path file(args[1]);
  // The layout is temp folder, private folder, script file, so two steps up from the file must be
  // the temp folder.
  EXPECT_EQ(file.parent_path().parent_path(), world.temp.path());
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("kestrix-elevated-linux-"));
  // The X characters are the part mkdtemp replaces, so finding them here would mean the name was
  // never made unique.
  EXPECT_NE(file.parent_path().filename(), "kestrix-elevated-linux-XXXXXX");
  // The modes were noted by the hook during the run, as the folder itself no longer exists by now.
  // 700 leaves group and others without access.
  EXPECT_EQ(readFile(world.pkexec.folder() + "/folder-mode"), "700\n");
  EXPECT_EQ(readFile(world.pkexec.folder() + "/file-mode"), "700\n");
  EXPECT_FALSE(std::filesystem::exists(world.pkexec.folder() + "/is-link"));
  // Inside single quotes an apostrophe is written as '\'': close, escaped quote, reopen. HOME and
  // DEBIAN_FRONTEND stand in the file because pkexec starts programs with a minimal environment.
  EXPECT_EQ(readFile(world.pkexec.folder() + "/script-copy"),
            "#!/bin/bash\nset -euo pipefail\nexport HOME='/home/it'\\''s me'\n"
            "export DEBIAN_FRONTEND=noninteractive\n" +
                script + "\n");
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  EXPECT_TRUE(world.tempIsEmpty());
}

TEST(ElevatedShellScript, TwoRunsNeverShareAFile) {
  PrivilegeWorld world;
  world.pkexec.setHook(R"(echo "$2" >> "$rec/paths")");
  runUntilComplete(world.privileged->runElevatedShellScript("true", {}, {}));
  runUntilComplete(world.privileged->runElevatedShellScript("true", {}, {}));
  auto paths = readFile(world.pkexec.folder() + "/paths");
  auto split = paths.find('\n');
  ASSERT_NE(split, std::string::npos);
  // For "/a\n/b\n" the size is 6 and split is 2, so the second path starts at 3 and is 6 - 2 - 2 =
  // 2 characters long, without its final line break.
  EXPECT_NE(paths.substr(0, split), paths.substr(split + 1, paths.size() - split - 2));
}

TEST(ElevatedShellScript, PlantedLinksInTheTempFolderAreNeverWrittenThrough) {
  PrivilegeWorld world;
  TempDir elsewhere;
  auto victim = elsewhere.file("victim");
  writeFile(victim, "untouched");
  // Links under every name a clock-based scheme could pick in the next seconds.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // From now - 500 up to but not including now + 3000 gives 3500 links, the number counted at the
  // end.
  for (long long ms = now - 500; ms < now + 3000; ++ms) {
    auto name = world.temp.file("kestrix-elevated-linux-" + std::to_string(ms) + ".sh");
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  }
  EXPECT_EQ(runUntilComplete(world.privileged->runElevatedShellScript("echo planted", {}, {})), 0);
  EXPECT_EQ(readFile(victim), "untouched");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(world.temp.path())) {
    // is_symlink() looks at the entry itself, so a link replaced by a regular file would show up
    // as well as a leftover folder.
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 3500u) << "nothing of ours left behind";
}

TEST(ElevatedShellScript, FileAndFolderGoAlsoWhenTheRunFails) {
  PrivilegeWorld world;
  world.pkexec.setHook("/bin/bash \"$2\"; exit $?");
  // An exception from the line listener leaves through the task to the caller, and the clean-up
  // has to happen on that path too.
  EXPECT_THROW(runUntilComplete(world.privileged->runElevatedShellScript(
                   "echo boom", [](const std::string&) { throw std::runtime_error("listener failed"); }, {})),
               std::runtime_error);
  EXPECT_TRUE(world.tempIsEmpty());

  // Filled by the started callback, which must come before the first line, since the line listener
  // dereferences it. The long sleep means that only terminate() can end the run in reasonable
  // time.
  std::shared_ptr<ScriptProcess> handle;
  EXPECT_THROW(runUntilComplete(world.privileged->runElevatedShellScript(
                   "echo running; sleep 300", [&](const std::string&) { handle->terminate(); },
                   [&](std::shared_ptr<ScriptProcess> started) { handle = std::move(started); })),
               CancelledError);
  EXPECT_TRUE(world.tempIsEmpty());
}

TEST(PasswordlessSudo, ProbeAnswers) {
  PrivilegeWorld world;
  EXPECT_FALSE(runUntilComplete(world.privileged->hasPasswordlessSudo()));
  world.sudo.setValidateExitCode(0);
  EXPECT_TRUE(runUntilComplete(world.privileged->hasPasswordlessSudo()));
  EXPECT_TRUE(runUntilComplete(world.privileged->isPkexecAvailable()));

  LinuxPrivilegedShellService missing(world.processRunner, {"/nonexistent/sudo", "/nonexistent/pkexec"},
                                      world.temp.path());
  EXPECT_FALSE(runUntilComplete(missing.hasPasswordlessSudo()));
  EXPECT_FALSE(runUntilComplete(missing.isPkexecAvailable()));
  // An existing folder normally has its execute bit set, so a check for existence and that bit
  // alone would accept it as pkexec.
  LinuxPrivilegedShellService folderAsPkexec(world.processRunner, {"/nonexistent/sudo", world.temp.path()},
                                             world.temp.path());
  EXPECT_FALSE(runUntilComplete(folderAsPkexec.isPkexecAvailable()));
}

TEST(WriteNewFileExclusively, NeverThroughAnExistingEntry) {
  TempDir dir;
  auto victim = dir.file("victim");
  writeFile(victim, "original");
  auto link = dir.file("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // Opening a dangling link with plain O_CREAT would create its target, so this case needs O_EXCL,
  // which refuses any existing entry, links included.
  auto dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("would-be-created").c_str(), dangling.c_str()), 0);

  for (const auto& path : {victim, link, dangling}) {
    try {
      writeNewFileExclusively(path, "attack", 0700);
      ADD_FAILURE() << "wrote " << path;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EEXIST) << path;
    }
  }
  EXPECT_EQ(readFile(victim), "original");
  EXPECT_FALSE(std::filesystem::exists(dir.file("would-be-created")));

  // A umask of 077 takes nothing from 0700, so the exact mode can be expected. The mask belongs to
  // the whole process and is therefore put back.
  auto oldMask = ::umask(077);
  writeNewFileExclusively(dir.file("fresh"), "#!/bin/bash\n", 0700);
  ::umask(oldMask);
  struct stat info {};
  ASSERT_EQ(::lstat(dir.file("fresh").c_str(), &info), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type that
  // st_mode also carries.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(dir.file("fresh")), "#!/bin/bash\n");
}

}  // namespace
