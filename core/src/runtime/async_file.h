#pragma once

#include <optional>
#include <string>

#include "runtime/task.h"

namespace lumora::runtime {

// The whole content of a file, read without blocking the loop; nullopt when there is no such
// file. Other failures (a folder, no permission) throw GioError.
Task<std::optional<std::string>> readFileIfExists(std::string path);

// Deletes a file without blocking the loop; throws GioError when that fails.
Task<void> deleteFile(std::string path);

}  // namespace lumora::runtime
