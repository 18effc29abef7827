#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace lumora::runtime {

// Permission bits for a file written by writeFileAtomically.
struct FileMode {
  mode_t bits = 0600;
  // An existing file keeps its own bits; `bits` then applies only to a new file.
  bool keepExisting = false;

  static FileMode exactly(mode_t bits) { return {bits, false}; }
  static FileMode keepExistingOr(mode_t bitsForNewFile) { return {bitsForNewFile, true}; }
};

// Replaces the file at `path` with `bytes` so that a reader, or a crash at any moment, sees
// either the old or the new content in full: a temp file in the same folder is written,
// synced and renamed over the target, and the folder is synced. When `path` is a symlink
// the file it points to is replaced and the link stays. On failure the temp file is
// removed, the old content stays, and std::system_error names the path.
void writeFileAtomically(const std::string& path, std::string_view bytes, FileMode mode = FileMode::exactly(0600));

// Creates the folder and missing parents (mode 0700) and makes the folder itself 0700.
// Throws std::system_error when it cannot, or when the path is not a folder.
void ensurePrivateDirectory(const std::string& path);

// Whether `fileName` (no folder) is a temp file of writeFileAtomically for `targetName`.
bool isAtomicWriteTempFile(std::string_view fileName, std::string_view targetName);

// Removes temp files that writers killed mid-write left beside `path`, when older than
// `minAge` (younger ones may belong to a write in progress in another process).
// Returns how many it removed; errors are ignored, as the files are only clutter.
std::size_t removeStaleTempFiles(const std::string& path, std::chrono::seconds minAge);

}  // namespace lumora::runtime
