/*
 * Runs desktop programs through a ProcessRunner to open a terminal, show a path in the file
 * manager or ask for a folder. Paths are trimmed first, and a blank path to open or reveal ends
 * the call before a process starts. Revealing works out the folder and hands it to
 * openPathInFileManager. The terminal is launched detached, while xdg-open and zenity are awaited
 * for their exit code. Exceptions from launching become a log line and a negative answer.
 */
#include "app/native_platform_shell.h"

#include <glib.h>

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::app {

namespace {

bool isDirectory(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }
bool exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

std::string parentOf(const std::string& path) {
  // GLib allocates the result, so it is held in a GCharPtr and copied out. A name without a slash
  // gives ".".
  runtime::GCharPtr parent(g_path_get_dirname(path.c_str()));
  return parent.get();
}

}  // namespace

NativePlatformShell::NativePlatformShell(std::shared_ptr<runtime::ProcessRunner> processRunner)
    : processRunner_(processRunner ? std::move(processRunner) : std::make_shared<runtime::ProcessRunner>()) {}

const std::vector<std::string>& NativePlatformShell::terminalPrograms() {
  static const std::vector<std::string> programs{"x-terminal-emulator", "gnome-terminal", "konsole"};
  return programs;
}

runtime::Task<bool> NativePlatformShell::openPathInTerminal(std::string path) {
  const std::string folder = runtime::trim(path);
  if (folder.empty()) co_return false;
  // The rows are tied to the order of terminalPrograms() by index, because the options differ: the
  // third program takes its folder as a separate argument. Reordering that list means reordering
  // these rows.
  const std::vector<std::vector<std::string>> terminals{
      {terminalPrograms()[0], "--working-directory=" + folder},
      {terminalPrograms()[1], "--working-directory=" + folder},
      {terminalPrograms()[2], "--workdir", folder},
  };
  for (const auto& argv : terminals) {
    runtime::ProcessCommand command;
    command.argv = argv;
    command.workingDirectory = folder;
    // The try sits inside the loop so that a program that cannot be started only moves the search
    // on to the next one.
    try {
      auto launch = co_await processRunner_->launchDetached(std::move(command), runtime::kDesktopLaunchSettleTime);
      if (launch.succeeded()) co_return true;
      runtime::AppLogger::info("[NativeShell] " + argv.front() + " ended at once without a terminal");
    } catch (const std::exception& error) {
      runtime::AppLogger::info("[NativeShell] " + argv.front() + " could not be started: " + error.what());
    }
  }
  co_return false;
}

runtime::Task<bool> NativePlatformShell::openPathInFileManager(std::string path, bool createDirectoryIfMissing) {
  const std::string target = runtime::trim(path);
  if (target.empty()) co_return false;
  try {
    // A failure to create the folder throws and ends in the catch below, so xdg-open is not run on
    // a missing folder.
    if (createDirectoryIfMissing && !isDirectory(target)) std::filesystem::create_directories(target);
    runtime::ProcessRequest request;
    request.command.argv = {"xdg-open", target};
    // Only the exit code is used here.
    request.collectOutput = false;
    auto result = co_await processRunner_->run(std::move(request), nullptr);
    co_return result.exitCode == 0;
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[NativeShell] The file manager could not be opened: ") + error.what());
    co_return false;
  }
}

runtime::Task<bool> NativePlatformShell::revealPathInFileManager(std::string path) {
  const std::string target = runtime::trim(path);
  if (target.empty()) co_return false;
  std::string folder;
  if (isDirectory(target)) {
    folder = target;
  } else if (exists(target) || isDirectory(parentOf(target))) {
    // A file shows in its folder; so does one that is gone, while the folder is there.
    folder = parentOf(target);
  } else {
    co_return false;
  }
  // The create flag stays at its default of false, so revealing a path does not create folders.
  co_return co_await openPathInFileManager(std::move(folder));
}

runtime::Task<std::optional<std::string>> NativePlatformShell::pickDirectory(std::string startDirectory,
                                                                             std::string prompt) {
  runtime::ProcessRequest request;
  // The prompt is part of one argv element, so spaces and quotes in it need no escaping.
  request.command.argv = {"zenity", "--file-selection", "--directory", "--title=" + prompt};
  const std::string start = runtime::trim(startDirectory);
  // The trailing slash makes the dialog open inside the folder instead of selecting it in its
  // parent: "/home/x" is passed as "/home/x/".
  if (!start.empty()) request.command.argv.push_back("--filename=" + start + "/");
  try {
    auto result = co_await processRunner_->run(std::move(request), nullptr);
    // 1 is the user's cancel; anything else non-zero is a failed dialog. Neither picked a folder.
    if (result.exitCode != 0) co_return std::nullopt;
    // zenity ends the path with a newline, which must not become part of it.
    std::string picked = runtime::trim(result.stdoutText);
    if (picked.empty()) co_return std::nullopt;
    co_return picked;
  } catch (const std::exception& error) {
    runtime::AppLogger::info(std::string("[NativeShell] No folder dialog: ") + error.what());
    co_return std::nullopt;
  }
}

std::string NativePlatformShell::copyPathLabel(const l10n::AppLocalizations& messages) {
  return messages.localShellCopyPath();
}

}  // namespace lumora::app
