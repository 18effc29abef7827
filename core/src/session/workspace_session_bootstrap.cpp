/*
 * Runs the start-up sign-in as one fixed sequence. The backend address comes first, then the
 * one-time token, then a stored session if nobody is signed in yet, and last the organization.
 * Nothing is caught here, so an exception in one step skips the steps after it.
 */
#include "session/workspace_session_bootstrap.h"

#include <gio/gio.h>

#include <optional>

#include "app/build_settings.h"
#include "app/workspace_context_service.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/async_file.h"
#include "session/auth_session_service.h"

namespace lumora::session {


std::string workspaceBootstrapDeviceId() {
  const char* user = g_getenv("USER");
  if (user == nullptr) user = g_getenv("USERNAME");
  if (user == nullptr) user = "user";
  return std::string(g_get_host_name()) + "-" + user + "-local-client";
}

runtime::Task<void> bootstrapWorkspaceSession(std::shared_ptr<AuthSessionService> auth,
                                              std::shared_ptr<app::WorkspaceContextService> contextService) {
  // Must come before the exchange and the restore, which both talk to the configured backend.
  co_await auth->configureWorkspaceBackendUrl(contextService);
  const auto context = co_await contextService->load();

  const std::string tokenPath = app::trim(context.bootstrapTokenPath.value_or(""));
  if (!tokenPath.empty()) {
    auto content = co_await runtime::readFileIfExists(tokenPath);
    const std::string token = app::trim(content.value_or(""));
    if (!token.empty()) {
      const bool exchanged = co_await auth->restoreWorkspaceBootstrapSession(token, workspaceBootstrapDeviceId());
      // The token is good for one exchange only; a failed one may be retried later.
      if (exchanged) co_await runtime::deleteFile(tokenPath);
    }
  }

  // Covers a missing or empty token file as well as an exchange that returned false.
  if (!auth->isSignedIn()) co_await auth->restoreSession();

  // Without a session there is no account whose organizations could be searched.
  if (auth->isSignedIn()) {
    const std::string workspaceId = app::trim(context.workspacePlatformId.value_or(""));
    if (!workspaceId.empty()) co_await auth->selectOrganizationForWorkspacePlatformId(workspaceId);
  }
}

}  // namespace lumora::session
