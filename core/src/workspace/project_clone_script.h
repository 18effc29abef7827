#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::workspace {

// One line of the clone script's repository list.
struct CloneScriptRepository {
  // The repository's path on the GitLab server, without ".git".
  std::string gitlabPath;
  // Where it lands below the project folder (already checked as safe folder names).
  std::string localPath;
  std::string name;
};

// The bash script that clones missing repositories of a project into `projectDirectory` and
// fast-forwards existing checkouts on "main", skipping those with changes to tracked files.
// Clone URLs are `cloneOrigin` + "/" + path + ".git".
//
// The GitLab token is not part of the script: it is read from the environment variable
// TOKEN by a credential helper given to each networked git command on its command line
// (as the text "$TOKEN", never its value), so it appears in no argv, no remote URL and no
// repository configuration. The user's own credential helpers are switched off for these
// commands, so none of them stores it.
//
// Values that could change what a line does are refused with std::invalid_argument: list
// fields holding a tab, line break or other control character, and an empty origin or
// project folder.
std::string buildCloneScript(std::string_view cloneOrigin, std::string_view projectDirectory,
                             const std::vector<CloneScriptRepository>& repositories);

// The hidden sibling folder the script clones `localPath` into before moving it in place:
// "<parent>/.<name>.partial-clone" below `projectDirectory`.
std::string cloneStagingPath(std::string_view projectDirectory, std::string_view localPath);

}  // namespace lumora::workspace
