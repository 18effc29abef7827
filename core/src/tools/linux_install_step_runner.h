#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "runtime/task.h"
#include "tools/linux_privileged_shell_service.h"
#include "tools/shell_script_runner.h"

namespace lumora::tools {

// The two install steps that need more than a plain script: a step that must run as root,
// and making sure Homebrew on Linux exists (root once for /home/linuxbrew, then the
// installer as the user). Both report their own progress through the line callback and
// return an exit code: 1 when no way to root exists, 127 when the password prompt was
// dismissed.
class LinuxInstallStepRunner {
 public:
  static constexpr const char* kHomebrewInstallerUrl =
      "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";

  static constexpr const char* kConfirmPasswordMessage =
      "Bitte bestätigen Sie das Administratorpasswort im Systemdialog.";
  static constexpr const char* kPasswordDismissedMessage =
      "Installation abgebrochen (Administratorpasswort nicht bestätigt).";
  static constexpr const char* kManualInstallMessage =
      "Diese Installation benötigt Administratorrechte. Bitte installieren Sie snapd und intellij-idea-ultimate "
      "manuell.";

  LinuxInstallStepRunner(std::shared_ptr<ShellScriptRunner> shell,
                         std::shared_ptr<LinuxPrivilegedShellService> privileged);

  // Passwordless sudo when there is, else pkexec after asking the user to confirm, else a
  // refusal with exit code 1.
  runtime::Task<int> runLinuxPrivilegedInstallStep(std::string script, ScriptLineCallback onLine,
                                                   ScriptStartedCallback onStarted,
                                                   GCancellable* cancellable = nullptr);

  // Ends at once with 0 when Homebrew is there. Otherwise: system packages (apt, as root),
  // /home/linuxbrew (as root), the official installer (as the user), the shell profiles,
  // and a final `brew --version`. A failed stage ends the routine with its exit code.
  runtime::Task<int> runLinuxBrewEnsureStep(ScriptLineCallback onLine, ScriptStartedCallback onStarted,
                                            GCancellable* cancellable = nullptr);

  // The installer stage's script; the installer is downloaded to `installerPath`.
  static std::string homebrewInstallerScript(const std::string& installerPath);

 private:
  enum class Elevation { passwordlessSudo, pkexec, none };
  runtime::Task<Elevation> availableElevation();

  std::shared_ptr<ShellScriptRunner> shell_;
  std::shared_ptr<LinuxPrivilegedShellService> privileged_;
};

}  // namespace lumora::tools
