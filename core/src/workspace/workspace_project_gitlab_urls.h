#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/auth_models.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::workspace {

// Browser addresses of a project; nothing when a part they need is empty.
struct WorkspaceProjectGitlabUrls {
  // The project's page in the platform's web application.
  static std::optional<std::string> corvanePlatformDashboardUrl(const WorkspaceProject& project,
                                                                std::string_view frontendUrl);
  // The project's group in GitLab.
  static std::optional<std::string> gitlabOrganizationDashboardUrl(const WorkspaceProject& project,
                                                                   std::string_view webOrigin);
  // A repository in GitLab: its own GitLab URL, else below the project's group.
  static std::optional<std::string> gitlabRepositoryBrowserUrl(const WorkspaceProject& project,
                                                               std::string_view webOrigin,
                                                               const WorkspaceRepository& repository);
};

// Whether the user may clone the project: only project members have an access level; an
// organization administrator who sees every project has none.
bool canCloneWorkspaceProject(const WorkspaceProject& project, const std::vector<session::UserProject>& userProjects);

}  // namespace lumora::workspace
