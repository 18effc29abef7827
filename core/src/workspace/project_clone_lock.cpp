/*
 * Takes a project's lock without waiting: the folder is made first, then the file is opened, then
 * flock is tried on it.
 */
#include "workspace/project_clone_lock.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace lumora::workspace {

std::optional<ProjectCloneLock> ProjectCloneLock::tryAcquire(const std::string& lockFile) {
  const std::string folder = std::filesystem::path(lockFile).parent_path().string();
  // An existing folder counts as success; 0700 applies to newly made ones.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + folder);
  }
  // Close-on-exec: git and the script must not keep the lock after the run let it go.
  runtime::UniqueFd file(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) throw std::system_error(errno, std::generic_category(), "Cannot open " + lockFile);
  // Only a call interrupted by a signal is tried again; a lock held elsewhere is an ordinary
  // result, not an error.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot lock " + lockFile);
  }
  return ProjectCloneLock(std::move(file));
}

}  // namespace lumora::workspace
