/*
 * Wraps GIO's asynchronous file calls as coroutines. Each one starts a GIO operation through
 * gioAsync, is suspended until the result arrives, and then passes that result to the matching
 * finish function, which yields the value or a GError.
 */
#include "runtime/async_file.h"

#include <gio/gio.h>

#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"

namespace lumora::runtime {

// The path is taken by value, so it lives in the coroutine frame and the caller's string may go
// away while this is suspended.
Task<std::optional<std::string>> readFileIfExists(std::string path) {
  auto file = adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await gioAsync(
      [&](GAsyncReadyCallback cb, gpointer data) { g_file_load_contents_async(file.get(), nullptr, cb, data); });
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
  // Owned before the copy, so the buffer is freed even if building the string throws. The explicit
  // length keeps NUL bytes inside the content.
  GCharPtr owned(contents);
  co_return std::string(contents, length);
}

// A missing file is an error here, unlike in readFileIfExists.
Task<void> deleteFile(std::string path) {
  auto file = adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, nullptr, cb, data);
  });
  GError* error = nullptr;
  if (!g_file_delete_finish(file.get(), result.get(), &error)) throwGError(error);
}

Task<std::vector<DirectoryEntry>> listDirectory(std::string path) {
  constexpr int kBatch = 64;
  auto folder = adoptRef(g_file_new_for_path(path.c_str()));
  auto opened = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    // Only the name and type are requested; code that reads another attribute must add it here.
    // The name is the raw on-disk one and need not be UTF-8.
    g_file_enumerate_children_async(folder.get(), G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                    G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, G_PRIORITY_DEFAULT, nullptr, cb, data);
  });
  GError* error = nullptr;
  GObjectPtr<GFileEnumerator> enumerator(g_file_enumerate_children_finish(folder.get(), opened.get(), &error));
  if (!enumerator) throwGError(error);

  std::vector<DirectoryEntry> entries;
  for (;;) {
    auto batch = co_await gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
      g_file_enumerator_next_files_async(enumerator.get(), kBatch, G_PRIORITY_DEFAULT, nullptr, cb, data);
    });
    GList* infos = g_file_enumerator_next_files_finish(enumerator.get(), batch.get(), &error);
    // A null list means either failure or the end, so the error has to be checked first. 150
    // entries could arrive as 64, 64 and 22, followed by a null list.
    if (error != nullptr) throwGError(error);
    if (infos == nullptr) break;
    for (GList* item = infos; item != nullptr; item = item->next) {
      auto* info = G_FILE_INFO(item->data);
      entries.push_back({g_file_info_get_name(info), g_file_info_get_file_type(info)});
    }
    // Frees the list and its infos; the names were already copied into `entries`.
    g_list_free_full(infos, g_object_unref);
  }
  co_return entries;
}

}  // namespace lumora::runtime
