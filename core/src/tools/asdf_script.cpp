/*
 * Builds the shell text for running asdf: a shared prelude, then a guard line, then the quoted
 * command.
 */
#include "tools/asdf_script.h"

#include "tools/shell_script_runner.h"

namespace lumora::tools {

const std::string& asdfScriptPrelude() {
  // An ASDF_DATA_DIR already in the environment wins over the default in the home folder.
  static const std::string prelude = R"sh(export ASDF_DATA_DIR="${ASDF_DATA_DIR:-$HOME/.asdf}"
export PATH="$ASDF_DATA_DIR/bin:$ASDF_DATA_DIR/shims:/usr/local/bin:/usr/bin:$PATH"
if ! command -v asdf >/dev/null 2>&1 && [ -x /usr/local/bin/asdf ]; then
  export PATH="/usr/local/bin:$PATH"
fi
eval "$(/home/linuxbrew/.linuxbrew/bin/brew shellenv 2>/dev/null || $HOME/.linuxbrew/bin/brew shellenv 2>/dev/null)"

_cv_with_asdf_install_lock() {
  local lock_dir="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-platform"
  mkdir -p "$lock_dir"
  if command -v flock >/dev/null 2>&1; then
    flock "$lock_dir/asdf-install.lock" "$@"
  else
    "$@"
  fi
}

)sh";
  return prelude;
}

std::string asdfFallbackScript(const std::vector<std::string>& arguments) {
  std::string script = asdfScriptPrelude();
  // The guard line has no newline of its own, so the next piece brings one. Arguments {"install",
  // "nodejs"} end the script with: asdf 'install' 'nodejs'.
  script += kAsdfGuardLine;
  script += "\nasdf";
  for (const auto& argument : arguments) {
    script += ' ';
    script += shellQuote(argument);
  }
  script += '\n';
  return script;
}

}  // namespace lumora::tools
