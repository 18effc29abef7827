#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::tools {

// Opening lines of every script that uses asdf: the asdf and Homebrew paths and the
// `_cv_with_asdf_install_lock` helper, which serialises `asdf install` runs of concurrent
// scripts. Ends with an empty line.
const std::string& asdfScriptPrelude();

// Ends a script early when asdf is still not a command after the prelude.
inline constexpr std::string_view kAsdfGuardLine = "command -v asdf >/dev/null 2>&1 || exit 1";

// The fallback asdf run: prelude, guard, then `asdf` with every argument single-quoted.
std::string asdfFallbackScript(const std::vector<std::string>& arguments);

}  // namespace lumora::tools
