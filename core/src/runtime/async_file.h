#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace lumora::runtime {

// The whole content of a file, read without blocking the loop; nullopt when there is no such
// file. Other failures (a folder, no permission) throw GioError.
Task<std::optional<std::string>> readFileIfExists(std::string path);

// Deletes a file without blocking the loop; throws GioError when that fails.
Task<void> deleteFile(std::string path);

struct DirectoryEntry {
  std::string name;
  // What the entry itself is: a symbolic link is G_FILE_TYPE_SYMBOLIC_LINK, not followed.
  GFileType type = G_FILE_TYPE_UNKNOWN;
};

// The entries of a folder (not recursive, in no particular order) without blocking the
// loop. A folder that cannot be listed (missing, no permission) throws GioError.
Task<std::vector<DirectoryEntry>> listDirectory(std::string path);

}  // namespace lumora::runtime
