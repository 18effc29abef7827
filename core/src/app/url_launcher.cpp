/*
 * Checks a link, hands it to the desktop through GIO and turns the outcome into true, false or a
 * cancellation exception.
 */
#include "app/url_launcher.h"

#include "runtime/app_logger.h"
#include "runtime/cancellable.h"
#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"

namespace lumora::app {

using runtime::AppLogger;

runtime::Task<bool> DesktopUrlLauncher::launchUrl(std::string url, GCancellable* cancellable) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    AppLogger::info("[UrlLauncher] Not an absolute URI; nothing opened");
    co_return false;
  }
  runtime::throwIfCancelled(cancellable);
  // Capturing by reference works because url and cancellable live in the coroutine frame across
  // the suspension.
  auto result = co_await runtime::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, cancellable, callback, data);
  });
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result.get(), &error)) co_return true;
  // Cancellation is the one launch error passed on as an exception; others become false.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) runtime::throwGError(error);
  runtime::GErrorPtr owned(error);
  AppLogger::info(std::string("[UrlLauncher] No handler opened the link: ") + (owned ? owned->message : "unknown"));
  co_return false;
}

}  // namespace lumora::app
