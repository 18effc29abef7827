#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace lumora::tools {

// A folder only we can enter (0700, random name under `parent`), for files another
// process, possibly root, runs or reads. Nobody else can plant or swap anything inside it.
// Removed with its files when the object goes, in every outcome.
class PrivateTempFolder {
 public:
  // `prefix` starts the folder's name. Throws std::system_error when it cannot be made.
  PrivateTempFolder(const std::string& parent, std::string_view prefix);
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& path() const { return path_; }

  // Creates a new file inside with exactly `mode`; returns its path.
  std::string createFile(std::string_view name, std::string_view content, mode_t mode);

 private:
  std::string path_;
};

// Writes a file that must not exist yet, never through a symbolic link or into an existing
// file, and gives it exactly `mode`. Throws std::system_error (EEXIST for anything already
// at the path, a dangling link included); a half-written file is removed.
void writeNewFileExclusively(const std::string& path, std::string_view content, mode_t mode);

}  // namespace lumora::tools
