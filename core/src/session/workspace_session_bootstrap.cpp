#include "session/workspace_session_bootstrap.h"

#include <gio/gio.h>

#include <optional>

#include "app/build_settings.h"
#include "app/workspace_context_service.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"
#include "session/auth_session_service.h"

namespace lumora::session {

namespace {

// The file's content, or nothing when there is no such file.
runtime::Task<std::optional<std::string>> readFileIfPresent(std::string path) {
  auto file = runtime::adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await runtime::gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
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
    runtime::throwGError(error);
  }
  runtime::GCharPtr owned(contents);
  co_return std::string(contents, length);
}

runtime::Task<void> deleteFile(std::string path) {
  auto file = runtime::adoptRef(g_file_new_for_path(path.c_str()));
  auto result = co_await runtime::gioAsync([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, nullptr, cb, data);
  });
  GError* error = nullptr;
  if (!g_file_delete_finish(file.get(), result.get(), &error)) runtime::throwGError(error);
}

}  // namespace

std::string workspaceBootstrapDeviceId() {
  const char* user = g_getenv("USER");
  if (user == nullptr) user = g_getenv("USERNAME");
  if (user == nullptr) user = "user";
  return std::string(g_get_host_name()) + "-" + user + "-local-client";
}

runtime::Task<void> bootstrapWorkspaceSession(std::shared_ptr<AuthSessionService> auth,
                                              std::shared_ptr<app::WorkspaceContextService> contextService) {
  co_await auth->configureWorkspaceBackendUrl(contextService);
  const auto context = co_await contextService->load();

  const std::string tokenPath = app::trim(context.bootstrapTokenPath.value_or(""));
  if (!tokenPath.empty()) {
    auto content = co_await readFileIfPresent(tokenPath);
    const std::string token = app::trim(content.value_or(""));
    if (!token.empty()) {
      const bool exchanged = co_await auth->restoreWorkspaceBootstrapSession(token, workspaceBootstrapDeviceId());
      // The token is good for one exchange only; a failed one may be retried later.
      if (exchanged) co_await deleteFile(tokenPath);
    }
  }

  if (!auth->isSignedIn()) co_await auth->restoreSession();

  if (auth->isSignedIn()) {
    const std::string workspaceId = app::trim(context.workspacePlatformId.value_or(""));
    if (!workspaceId.empty()) co_await auth->selectOrganizationForWorkspacePlatformId(workspaceId);
  }
}

}  // namespace lumora::session
