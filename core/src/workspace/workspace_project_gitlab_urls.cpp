/*
 * Builds browser addresses from a project's fields and a web origin, and decides whether a project
 * may be cloned. Each address starts from an origin stripped of trailing slashes, so that joining
 * with "/" never doubles the separator, and the path parts are trimmed before they are tested for
 * being empty. The GitLab addresses also pass the origin through the platform's canonical form
 * first.
 */
#include "workspace/workspace_project_gitlab_urls.h"

#include <algorithm>

#include "app/platform_links.h"
#include "runtime/text.h"

namespace lumora::workspace {

using runtime::trim;

namespace {

// Removes every trailing slash, so "a//" becomes "a" and "/" becomes empty, which the callers'
// empty checks then turn into no address.
std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> WorkspaceProjectGitlabUrls::corvanePlatformDashboardUrl(const WorkspaceProject& project,
                                                                                   std::string_view frontendUrl) {
  const std::string origin = withoutTrailingSlashes(trim(frontendUrl));
  const std::string id = trim(project.id);
  if (origin.empty() || id.empty()) return std::nullopt;
  return origin + "/projects/" + id;
}

std::optional<std::string> WorkspaceProjectGitlabUrls::gitlabOrganizationDashboardUrl(const WorkspaceProject& project,
                                                                                      std::string_view webOrigin) {
  const std::string origin = withoutTrailingSlashes(app::canonicalizeGitlabWebOrigin(webOrigin));
  const std::string group = trim(project.gitlabGroupPath);
  if (origin.empty() || group.empty()) return std::nullopt;
  return origin + "/" + group;
}

std::optional<std::string> WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(
    const WorkspaceProject& project, std::string_view webOrigin, const WorkspaceRepository& repository) {
  // The repository's own address wins before origin and group are looked at, so it works even when
  // those are empty. A blank one counts as missing and falls through to the composed address.
  if (repository.gitlabUrl) {
    std::string own = trim(*repository.gitlabUrl);
    if (!own.empty()) return own;
  }
  const std::string origin = withoutTrailingSlashes(app::canonicalizeGitlabWebOrigin(webOrigin));
  const std::string group = trim(project.gitlabGroupPath);
  const std::string name = trim(repository.name);
  if (origin.empty() || group.empty() || name.empty()) return std::nullopt;
  return origin + "/" + group + "/" + name;
}

bool canCloneWorkspaceProject(const WorkspaceProject& project, const std::vector<session::UserProject>& userProjects) {
  // An entry with the same id in the user's list decides alone, even when it has no access level;
  // the project's own level counts only when the list lacks the id.
  auto match = std::find_if(userProjects.begin(), userProjects.end(),
                            [&](const session::UserProject& candidate) { return candidate.id == project.id; });
  if (match != userProjects.end()) return match->accessLevel.has_value();
  return project.accessLevel.has_value();
}

}  // namespace lumora::workspace
