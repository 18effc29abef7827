#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::workspace {

// `path` relative to `base` ("\" read as "/"): the rest after base and "/", or the last
// segment of `path` when it is not below `base`.
std::string workspaceRelativePath(std::string_view base, std::string_view path);

// The repository folders of a project folder, sorted by relative path (code units):
// - names starting with "." are skipped;
// - "local-configuration" is one repository and not searched;
// - a folder named "packages", or below one (relative to the project folder), is a package
//   location: a Git checkout there is a repository, anything else is searched further;
// - every other folder is a repository as it is, Git or not, and not searched.
// Symbolic links are not followed: they are the links the clone run makes to the
// project's local configuration, not repositories. A folder that cannot be listed throws.
runtime::Task<std::vector<std::string>> findWorkspaceRepositoryDirectories(std::string projectDirectory);

// Whether the folder holds a ".git" folder (a ".git" file does not count).
bool hasGitDirectory(const std::string& directory);

// needsClone without a project folder; ready when at least one repository was found and
// every one is a Git checkout; needsBootstrap otherwise.
WorkspaceHealth workspaceHealthOf(bool directoryExists, const std::vector<WorkspaceRepository>& repositories);

}  // namespace lumora::workspace
