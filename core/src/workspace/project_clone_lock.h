#pragma once

#include <optional>
#include <string>

#include "runtime/unique_fd.h"

namespace lumora::workspace {

// An exclusive advisory lock (flock) that one clone run holds on its project while it
// writes there, so two runs (the window's and the agent's, or two command lines) never
// remove each other's half-done download. The lock file stays; only the lock goes.
class ProjectCloneLock {
 public:
  // The lock on `lockFile` (made with its folder, private), or nothing when another open
  // file holds it. Throws std::system_error when the file cannot be made or locked.
  static std::optional<ProjectCloneLock> tryAcquire(const std::string& lockFile);

  ProjectCloneLock(ProjectCloneLock&&) noexcept = default;
  ProjectCloneLock& operator=(ProjectCloneLock&&) noexcept = default;

 private:
  explicit ProjectCloneLock(runtime::UniqueFd file) : file_(std::move(file)) {}
  runtime::UniqueFd file_;
};

}  // namespace lumora::workspace
