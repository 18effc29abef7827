// Helpers the session-backed commands share: finding a project, following a watchable
// session, and Ctrl+C.

#include <glib-unix.h>

#include <csignal>
#include <iostream>

#include "cli_session.h"
#include "runtime/text.h"

namespace lumora::cli {

namespace {

gboolean cancelSession(gpointer data) {
  auto* session = static_cast<tools::ToolInstallSession*>(data);
  if (session->requestCancel) session->requestCancel();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::optional<session::UserProject> findSelectedOrganizationProject(const session::AuthSessionService& session,
                                                                    std::string_view key) {
  const std::string wanted = runtime::trim(key);
  for (const auto& project : session.projects()) {
    if (project.id == wanted || project.slug == wanted) return project;
  }
  std::cerr << "No project \"" << wanted << "\" in the selected organization.\n";
  return std::nullopt;
}

runtime::SourceHandle cancelOnInterrupt(tools::ToolInstallSession& session) {
  return runtime::SourceHandle(g_unix_signal_add(SIGINT, &cancelSession, &session));
}

std::optional<remote::RemoteDevelopmentNetworkAccess> takeNetworkAccessOption(Arguments& args) {
  auto name = args.takeOption("--network");
  if (!name) return std::nullopt;
  auto access = remote::networkAccessFromName(*name);
  if (!access) throw UsageError("--network takes localhost, allInterfaces or cloud");
  return access;
}

const char* stepMark(tools::InstallProgressStepStatus status) {
  switch (status) {
    case tools::InstallProgressStepStatus::pending:
      return "[ ]";
    case tools::InstallProgressStepStatus::running:
      return "[>]";
    case tools::InstallProgressStepStatus::done:
      return "[x]";
    case tools::InstallProgressStepStatus::failed:
      return "[!]";
    case tools::InstallProgressStepStatus::skipped:
      return "[-]";
  }
  return "[ ]";
}

}  // namespace lumora::cli
