/*
 * Carries a root step or the setup of Linuxbrew through as a chain of script runs, where the exit
 * code of one run decides whether the next one starts. Scripts that need root go to the privileged
 * service, by passwordless sudo or by pkexec; all others run as the user through the shell runner.
 * The Homebrew chain goes from check to packages, directory, installer, profiles and final check,
 * and that order must stay, since the later stages build on what the earlier ones left on the
 * system.
 */
#include "tools/linux_install_step_runner.h"

#include <utility>

#include "tools/private_temp_folder.h"

namespace lumora::tools {

namespace {

// Only the two Linux locations: this check decides whether Linuxbrew must be set up.
constexpr const char* kLinuxbrewShellenvLine =
    R"sh(eval "$(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || $HOME/.linuxbrew/bin/brew shellenv 2>/dev/null)")sh";

// Exit code 1 here means "something is missing", not a failure. The check runs as the user, so a
// machine that has all five packages is not asked for a password at this stage. Without dpkg every
// package counts as missing; the install script then finds no apt-get either, prints its notice
// and ends with 0, so the routine goes on.
constexpr const char* kPrerequisiteCheckScript = R"sh(missing=""
for package in build-essential procps curl file git; do
  if ! dpkg -s "$package" >/dev/null 2>&1; then
    missing="$missing $package"
  fi
done
if [ -z "$missing" ]; then
  echo "Linuxbrew-Voraussetzungen sind bereits installiert."
  exit 0
fi
echo "Fehlende Pakete:$missing"
exit 1)sh";

// Runs as root (sudo or pkexec).
constexpr const char* kPrerequisiteInstallScript = R"sh(if command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y build-essential procps curl file git
else
  echo "apt-get nicht verfügbar – überspringe System-Abhängigkeiten."
fi)sh";

// Runs as root (sudo or pkexec). The user who asked joins the linuxbrew group.
constexpr const char* kDirectoryScript = R"sh(set -euo pipefail
target_user=""
if [ -n "${PKEXEC_UID:-}" ]; then
  target_user="$(getent passwd "$PKEXEC_UID" | cut -d: -f1 || true)"
elif [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != "root" ]; then
  target_user="$SUDO_USER"
else
  target_user="${USER:-}"
fi
if ! getent group linuxbrew >/dev/null 2>&1; then
  groupadd --system linuxbrew
fi
if ! id -u linuxbrew >/dev/null 2>&1; then
  useradd --system --create-home --home-dir /home/linuxbrew --shell /bin/bash --gid linuxbrew linuxbrew
fi
mkdir -p /home/linuxbrew/.linuxbrew
chown -R linuxbrew:linuxbrew /home/linuxbrew
chmod -R g+rwX /home/linuxbrew
if [ -n "$target_user" ] && id -u "$target_user" >/dev/null 2>&1; then
  usermod -aG linuxbrew "$target_user"
fi)sh";

// The grep text is part of the line that gets appended, so a second run finds it and adds nothing.
// A missing .profile is created, while .bashrc and .zshrc are extended only when they exist.
constexpr const char* kProfileScript = R"sh(for rc_file in "$HOME/.profile" "$HOME/.bashrc" "$HOME/.zshrc"; do
  if [ -e "$rc_file" ] && grep -qF "linuxbrew/bin/brew shellenv" "$rc_file"; then
    continue
  fi
  if [ -e "$rc_file" ] || [ "$rc_file" = "$HOME/.profile" ]; then
    touch "$rc_file"
    printf '\n%s\n%s\n' "# Homebrew (Linuxbrew)" "$BREW_SHELLENV_LINE" >> "$rc_file"
  fi
done)sh";

// The shellenv line comes first because brew may be installed but not yet on this process's PATH,
// as right after the installer ran. When neither location has brew, eval gets an empty string and
// the command still runs. Being last, the command decides the exit code.
std::string brewCheckScript(const std::string& command) {
  return std::string(kLinuxbrewShellenvLine) + "\n\n" + command;
}

// Quoting keeps $HOME and $(…) from being expanded while the assignment runs; they must reach the
// profile file as written, to be evaluated by each new shell.
std::string profileScript() {
  return "BREW_SHELLENV_LINE=" + shellQuote(kLinuxbrewShellenvLine) + "\n" + kProfileScript;
}

std::string withExitCode(const std::string& text, int code) {
  return text + " (Exit-Code " + std::to_string(code) + ").";
}

}  // namespace

// The tasks of the member functions use this object after they resume, so it must outlive them.
// The shared pointers keep both services alive for as long as it exists.
LinuxInstallStepRunner::LinuxInstallStepRunner(std::shared_ptr<ShellScriptRunner> shell,
                                               std::shared_ptr<LinuxPrivilegedShellService> privileged)
    : shell_(std::move(shell)), privileged_(std::move(privileged)) {}

runtime::Task<LinuxInstallStepRunner::Elevation> LinuxInstallStepRunner::availableElevation() {
  // Each answer goes to a local first: g++ 12 miscompiles a co_return in an if-branch whose
  // condition holds the co_await.
  bool sudo = co_await privileged_->hasPasswordlessSudo();
  // Sudo wins because it needs no dialog; pkexec is looked at only when sudo would ask for a
  // password.
  if (sudo) co_return Elevation::passwordlessSudo;
  bool pkexec = co_await privileged_->isPkexecAvailable();
  co_return pkexec ? Elevation::pkexec : Elevation::none;
}

// Exits with 0 when brew turns up on the PATH or in one of the two Linuxbrew locations. A failed
// download ends the script with curl's own code, before bash is given the file.
std::string LinuxInstallStepRunner::homebrewInstallerScript(const std::string& installerPath) {
  std::string installer = shellQuote(installerPath);
  // The path is quoted twice: once for this script, and again as part of the whole command,
  // because sg -c takes one string that a further shell parses.
  std::string underGroup = shellQuote("NONINTERACTIVE=1 /bin/bash " + installer);
  return R"sh(if command -v brew >/dev/null 2>&1 || [ -x "$HOME/.linuxbrew/bin/brew" ] || [ -x /home/linuxbrew/.linuxbrew/bin/brew ]; then
  echo "Homebrew ist bereits installiert."
  exit 0
fi
homebrew_installer=)sh" +
         installer + R"sh(
# Only a complete download over HTTPS runs; a cut connection never leaves half a script.
curl --proto '=https' --tlsv1.2 -fsSL -o "$homebrew_installer" ')sh" +
         kHomebrewInstallerUrl + R"sh(' || exit $?
if id -nG 2>/dev/null | tr ' ' '\n' | grep -qx linuxbrew; then
  NONINTERACTIVE=1 /bin/bash "$homebrew_installer"
elif command -v sg >/dev/null 2>&1 && getent group linuxbrew >/dev/null 2>&1; then
  # This process joined the group only just now; sg gives the installer its rights.
  sg linuxbrew -c )sh" +
         underGroup + R"sh(
else
  NONINTERACTIVE=1 /bin/bash "$homebrew_installer"
fi)sh";
}

runtime::Task<int> LinuxInstallStepRunner::runLinuxPrivilegedInstallStep(std::string script, ScriptLineCallback onLine,
                                                                         ScriptStartedCallback onStarted,
                                                                         GCancellable* cancellable) {
  auto elevation = co_await availableElevation();
  if (elevation == Elevation::passwordlessSudo) {
    co_return co_await privileged_->runWithPasswordlessSudo(std::move(script), std::move(onLine), std::move(onStarted),
                                                            cancellable);
  }
  if (elevation == Elevation::pkexec) {
    if (onLine) onLine(kConfirmPasswordMessage);
    // onLine is copied here, unlike in the sudo branch, because the message about a dismissed
    // prompt still needs it after the call.
    int code =
        co_await privileged_->runElevatedShellScript(std::move(script), onLine, std::move(onStarted), cancellable);
    if (code == 127 && onLine) onLine(kPasswordDismissedMessage);
    co_return code;
  }
  if (onLine) onLine(kManualInstallMessage);
  co_return 1;
}

runtime::Task<int> LinuxInstallStepRunner::runLinuxBrewEnsureStep(ScriptLineCallback onLine,
                                                                  ScriptStartedCallback onStarted,
                                                                  GCancellable* cancellable) {
  // Accepts an empty callback, so the stages below can report without checking each time.
  ScriptLineCallback say = [onLine](const std::string& message) {
    if (onLine) onLine(message);
  };

  // 1. Homebrew already there: nothing to do, and no password asked.
  int present = co_await shell_->runShellScript(brewCheckScript("command -v brew >/dev/null 2>&1 && brew --version"),
                                                onLine, onStarted, cancellable);
  // 0 needs both halves of the command: brew was found, and `brew --version` ran.
  if (present == 0) co_return 0;

  // 2.-3. System packages the installer needs.
  say("Prüfe Linuxbrew-Voraussetzungen…");
  int prerequisites = co_await shell_->runShellScript(kPrerequisiteCheckScript, onLine, onStarted, cancellable);
  if (prerequisites != 0) {
    say("Installiere Linuxbrew-Voraussetzungen (apt)…");
    auto elevation = co_await availableElevation();
    int code = 0;
    if (elevation == Elevation::passwordlessSudo) {
      code = co_await privileged_->runWithPasswordlessSudo(kPrerequisiteInstallScript, onLine, onStarted, cancellable);
    } else if (elevation == Elevation::pkexec) {
      say(kConfirmPasswordMessage);
      code = co_await privileged_->runElevatedShellScript(kPrerequisiteInstallScript, onLine, onStarted, cancellable);
      // A dismissed prompt gets its own message and leaves here, so the general failure text below
      // is not added to it.
      if (code == 127) {
        say(kPasswordDismissedMessage);
        co_return 127;
      }
    } else {
      // Once the user has installed these packages by hand, the check in the next run returns 0
      // and this branch is no longer reached.
      say("Linuxbrew-Voraussetzungen benötigen Administratorrechte. Bitte installieren Sie build-essential, procps, "
          "curl, file und git manuell in einem Terminal (sudo apt-get install …).");
      co_return 1;
    }
    if (code != 0) {
      say(withExitCode("Linuxbrew-Voraussetzungen konnten nicht installiert werden", code));
      co_return code;
    }
  }

  // 4.-5. /home/linuxbrew, owned by the linuxbrew group the user joins.
  say("Bereite Linuxbrew-Installationsverzeichnis vor…");
  int directory = 0;
  // Asked again because the earlier answer exists only when packages were missing. With pkexec the
  // user may therefore confirm twice in one run: for the packages and for the directory.
  auto elevation = co_await availableElevation();
  if (elevation == Elevation::passwordlessSudo) {
    // Running the script again does no harm to an earlier setup: group and user are created only
    // when missing, and mkdir -p accepts an existing folder.
    directory = co_await privileged_->runWithPasswordlessSudo(kDirectoryScript, onLine, onStarted, cancellable);
  } else if (elevation == Elevation::pkexec) {
    say(kConfirmPasswordMessage);
    directory = co_await privileged_->runElevatedShellScript(kDirectoryScript, onLine, onStarted, cancellable);
  } else {
    say("Linuxbrew benötigt Administratorrechte, um /home/linuxbrew vorzubereiten.");
    co_return 1;
  }
  if (directory == 127) {
    say(kPasswordDismissedMessage);
    co_return 127;
  }
  if (directory != 0) {
    say(withExitCode("Linuxbrew-Verzeichnis konnte nicht vorbereitet werden", directory));
    co_return directory;
  }

  // 6. The official installer, as the user.
  say("Homebrew (Linuxbrew) wird installiert…");
  int installed = 0;
  {
    // The folder must live until the installer has ended, and the block removes it before the
    // result is judged. Its mode is 0700, which still suits the sg branch: sg changes the group,
    // not the user, so the installer file stays readable.
    PrivateTempFolder download(privileged_->temporaryDirectory(), "kestrix-homebrew-");
    installed = co_await shell_->runShellScript(homebrewInstallerScript(download.path() + "/install.sh"), onLine,
                                                onStarted, cancellable);
  }
  if (installed != 0) {
    say(withExitCode("Homebrew-Installation fehlgeschlagen", installed));
    co_return installed;
  }

  // 7. New shells find brew; a failure here does not undo the install.
  say("Trage Homebrew in Shell-Profile ein…");
  (void)co_await shell_->runShellScript(profileScript(), onLine, onStarted, cancellable);

  // 8. The answer is whether brew now runs.
  co_return co_await shell_->runShellScript(brewCheckScript("brew --version"), onLine, onStarted, cancellable);
}

}  // namespace lumora::tools
