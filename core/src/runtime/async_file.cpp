#include "runtime/async_file.h"

#include <gio/gio.h>

#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"

namespace lumora::runtime {

Task<std::optional<std::string>> readFileIfExists(std::string path) {
  auto file = adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_load_contents_async(file.get(), nullptr, cb, data);
  });
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, &error)) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      g_error_free(error);
      co_return std::nullopt;
    }
    throwGError(error);
  }
  GCharPtr owned(contents);
  co_return std::string(contents, length);
}

Task<void> deleteFile(std::string path) {
  auto file = adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, nullptr, cb, data);
  });
  GError* error = nullptr;
  if (!g_file_delete_finish(file.get(), result.get(), &error)) throwGError(error);
}

}  // namespace lumora::runtime
