/*
 * Finds the repository folders below a project folder and derives the project's health from what
 * was found. A recursive coroutine lists each folder, records matching paths in one shared vector
 * and descends only through package locations. The public function then sorts the vector by path
 * relative to the project. Relative paths thus serve twice: to recognise package locations and to
 * order the result.
 */
#include "workspace/workspace_repository_discovery.h"

#include <glib.h>

#include <algorithm>

#include "runtime/async_file.h"

namespace lumora::workspace {

namespace {

std::string slashes(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string lastSegment(std::string_view path) {
  const std::string text = slashes(path);
  const auto slash = text.find_last_of('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Compares whole segments: "a/packages/b" matches, "my-packages" does not. For the last segment
// the end is npos, and substr clamps the oversized length to the rest of the text.
bool hasPackagesSegment(std::string_view relativePath) {
  std::size_t start = 0;
  for (;;) {
    const auto end = relativePath.find('/', start);
    if (relativePath.substr(start, end - start) == "packages") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The strings are taken by value so that the coroutine frame owns them while it is suspended. The
// vector is only pointed to and must outlive the whole walk.
runtime::Task<void> visit(std::string root, std::string directory, std::vector<std::string>* found) {
  auto entries = co_await runtime::listDirectory(directory);
  for (const auto& entry : entries) {
    if (entry.type != G_FILE_TYPE_DIRECTORY) continue;
    const std::string name = lastSegment(entry.name);
    if (name.empty() || name.starts_with('.')) continue;
    const std::string path = directory + "/" + entry.name;
    if (name == "local-configuration") {
      found->push_back(path);
      continue;
    }
    // Judged below the project folder only: a workspace root inside some "packages"
    // folder must not turn every project folder into a package location.
    if (!hasPackagesSegment(workspaceRelativePath(root, path))) {
      found->push_back(path);
      continue;
    }
    // Only package locations get here. Without a Git folder, "packages" is entered;
    // "packages/core" with one is recorded and not searched, and "packages/group/lib" is reached
    // through "group" in the same way.
    if (hasGitDirectory(path)) {
      found->push_back(path);
      continue;
    }
    std::string nestedRoot = root;
    std::string nested = path;
    co_await visit(std::move(nestedRoot), std::move(nested), found);
  }
}

}  // namespace

std::string workspaceRelativePath(std::string_view base, std::string_view path) {
  std::string prefix = slashes(base);
  const std::string text = slashes(path);
  // The closing slash stops a mere name prefix from matching: with base "/work/app", the path
  // "/work/app2/x" is not below it and yields "x".
  if (!prefix.ends_with('/')) prefix += '/';
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return lastSegment(text);
}

runtime::Task<std::vector<std::string>> findWorkspaceRepositoryDirectories(std::string projectDirectory) {
  std::vector<std::string> found;
  // Kept apart because projectDirectory is moved into the walk, while the sort afterwards still
  // needs the root.
  const std::string root = projectDirectory;
  std::string visitRoot = root;
  co_await visit(std::move(visitRoot), std::move(projectDirectory), &found);
  std::sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
    return workspaceRelativePath(root, a) < workspaceRelativePath(root, b);
  });
  co_return found;
}

bool hasGitDirectory(const std::string& directory) {
  return g_file_test((directory + "/.git").c_str(), G_FILE_TEST_IS_DIR);
}

WorkspaceHealth workspaceHealthOf(bool directoryExists, const std::vector<WorkspaceRepository>& repositories) {
  if (!directoryExists) return WorkspaceHealth::needsClone;
  // Must come before the all_of check, which is true for an empty list and would report a project
  // without repositories as ready.
  if (repositories.empty()) return WorkspaceHealth::needsBootstrap;
  const bool allGit = std::all_of(repositories.begin(), repositories.end(),
                                  [](const WorkspaceRepository& repository) { return repository.isGitRepository; });
  return allGit ? WorkspaceHealth::ready : WorkspaceHealth::needsBootstrap;
}

}  // namespace lumora::workspace
