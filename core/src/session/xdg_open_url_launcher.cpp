/*
 * Opens a URL by starting xdg-open as a detached process with the URL as its single argument. A
 * missing program or a failed start is logged and answered with false instead of an exception.
 */
#include "session/xdg_open_url_launcher.h"

#include <glib.h>

#include <exception>

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/glib_ptr.h"

namespace lumora::session {

XdgOpenUrlLauncher::XdgOpenUrlLauncher(std::shared_ptr<runtime::ProcessRunner> processes)
    : processes_(std::move(processes)) {}

runtime::Task<bool> XdgOpenUrlLauncher::launchUrl(std::string url, GCancellable* cancellable) {
  // Cancellation counts only up to here; a started xdg-open is left alone.
  runtime::throwIfCancelled(cancellable);
  runtime::GCharPtr program(g_find_program_in_path("xdg-open"));
  if (!program) {
    runtime::AppLogger::info("[UrlLauncher] xdg-open is not on PATH");
    co_return false;
  }
  try {
    runtime::ProcessCommand command;
    command.argv = {program.get(), std::move(url)};
    processes_->startDetached(std::move(command));
  } catch (const std::exception&) {
    // The URL may carry a credential, so only the failure is logged.
    runtime::AppLogger::error("[UrlLauncher] xdg-open could not be started", std::current_exception());
    co_return false;
  }
  co_return true;
}

}  // namespace lumora::session
