#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"

namespace lumora::tools {

// The user's login shell family, which decides the rc files a PATH line belongs in.
enum class AsdfManagedShell { bash, zsh, fish, powershell, posix };

// From the value of SHELL (nullopt when unset): unset or bash-like → bash.
AsdfManagedShell detectDefaultShell(std::optional<std::string_view> shellVariable);

// The rc files of a shell family, absolute, in the order they are checked.
std::vector<std::string> defaultShellRcFiles(AsdfManagedShell shell, std::string_view home);

// Lines that show a rc file already puts the asdf shims on PATH.
const std::vector<std::string_view>& asdfShimsPathMarkers();
// Lines that show a rc file already puts ~/.local/bin (the cv CLI) on PATH.
const std::vector<std::string_view>& cvCliPathMarkers();

// True when one of the shell's rc files exists and holds one of the markers. Unreadable
// files count as absent.
runtime::Task<bool> defaultShellPathIsConfigured(std::vector<std::string_view> markers, AsdfManagedShell shell,
                                                 std::string home);

}  // namespace lumora::tools
