// Moving the workspace's checkouts to the current GitLab host.

#include <glib.h>

#include <set>

#include "runtime/async_file.h"
#include "runtime/text.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/git_remote.h"
#include "workspace/workspace_repository_discovery.h"

namespace lumora::workspace {

using runtime::Task;

namespace {

// Every checkout below `directory`: a folder with a ".git" folder is one and is not
// searched further. Hidden folders, dependency and build output are skipped; links are not
// followed, so a link cannot lead the walk in circles.
Task<void> collectCheckouts(std::string directory, std::vector<std::string>* found) {
  static const std::set<std::string, std::less<>> kSkipped = {"node_modules", "build", "Pods"};
  if (hasGitDirectory(directory)) {
    found->push_back(directory);
    co_return;
  }
  std::vector<runtime::DirectoryEntry> entries;
  try {
    std::string listed = directory;
    entries = co_await runtime::listDirectory(std::move(listed));
  } catch (const std::exception&) {
    co_return;  // an unreadable folder holds no checkout we could change
  }
  for (const auto& entry : entries) {
    if (entry.type != G_FILE_TYPE_DIRECTORY) continue;
    if (entry.name.empty() || entry.name.starts_with('.') || kSkipped.count(entry.name) > 0) continue;
    std::string child = directory + "/" + entry.name;
    co_await collectCheckouts(std::move(child), found);
  }
}

}  // namespace

Task<int> DeveloperWorkspaceService::migrateWorkspaceGitlabRemotes(std::string git,
                                                                   std::function<void(const std::string&)> onLine) {
  const std::string root = workspaceRoot();
  if (!g_file_test(root.c_str(), G_FILE_TEST_IS_DIR)) co_return 0;
  std::vector<std::string> checkouts;
  std::string start = root;
  co_await collectCheckouts(std::move(start), &checkouts);

  int changed = 0;
  for (const auto& checkout : checkouts) {
    std::vector<std::string> read = {git, "-C", checkout, "remote", "get-url", "origin"};
    auto remote = co_await probeOutput(std::move(read));
    if (!remote || runtime::trim(*remote).empty()) continue;
    auto migrated = migratedGitlabRemoteUrl(*remote);
    if (!migrated) continue;
    const std::string label = workspaceRelativePath(root, checkout);
    std::vector<std::string> write = {git, "-C", checkout, "remote", "set-url", "--", "origin", *migrated};
    auto result = co_await runProbe(std::move(write));
    if (result && result->succeeded()) {
      ++changed;
      if (onLine) onLine("Remote umgestellt: " + label);
    } else if (onLine) {
      onLine("Remote konnte nicht umgestellt werden: " + label);
    }
  }
  co_return changed;
}

}  // namespace lumora::workspace
