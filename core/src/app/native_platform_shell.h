#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l10n/app_localizations.h"
#include "runtime/process_runner.h"
#include "runtime/task.h"

namespace lumora::app {

// The desktop's terminal, file manager and folder picker, reached through their commands
// (argv only, never a shell). No GTK: the CLI uses it as the screens do. Nothing here throws;
// every failure is a false or an empty answer.
class NativePlatformShell {
 public:
  explicit NativePlatformShell(std::shared_ptr<runtime::ProcessRunner> processRunner = nullptr);

  // The terminals tried, in order.
  static const std::vector<std::string>& terminalPrograms();
  // Opens a terminal in the folder: each of terminalPrograms() in turn. The first that
  // starts and does not fail within two seconds makes it true.
  runtime::Task<bool> openPathInTerminal(std::string path);
  // Runs xdg-open on the path and waits for it; true when it exits with 0. With
  // `createDirectoryIfMissing` a missing folder is made first, with its parents.
  runtime::Task<bool> openPathInFileManager(std::string path, bool createDirectoryIfMissing = false);
  // Opens the folder that holds a file, a folder itself, or for a path that is gone the
  // folder it was in while that still exists.
  runtime::Task<bool> revealPathInFileManager(std::string path);
  // The folder the user picked in zenity's dialog; nothing when cancelled or unavailable.
  runtime::Task<std::optional<std::string>> pickDirectory(std::string startDirectory, std::string prompt);
  static std::string copyPathLabel(const l10n::AppLocalizations& messages);

 private:
  std::shared_ptr<runtime::ProcessRunner> processRunner_;
};

}  // namespace lumora::app
