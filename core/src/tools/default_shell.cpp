/*
 * Works out a user's shell family and whether its start-up files already mention a PATH entry. The
 * value of SHELL is reduced to a family, family and home directory give the rc paths, and those
 * files are read in order until one holds a marker. Markers are searched as plain text, so `$HOME`
 * in one stands for those characters, not for an expanded path.
 */
#include "tools/default_shell.h"

#include <algorithm>
#include <cctype>

#include "runtime/async_file.h"
#include "runtime/text.h"

namespace lumora::tools {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

AsdfManagedShell detectDefaultShell(std::optional<std::string_view> shellVariable) {
  std::string value = runtime::trim(shellVariable.value_or(""));
  std::replace(value.begin(), value.end(), '\\', '/');
  // Only the last path component is tested, so a directory name cannot decide: "/opt/zsh/bin/fish"
  // becomes "fish". Backslashes are already slashes here, so "C:\Tools\pwsh.exe" becomes
  // "pwsh.exe".
  if (const auto slash = value.rfind('/'); slash != std::string::npos) value.erase(0, slash + 1);
  value = runtime::toLowerAscii(value);
  if (contains(value, "zsh")) return AsdfManagedShell::zsh;
  if (contains(value, "fish")) return AsdfManagedShell::fish;
  if (contains(value, "pwsh") || contains(value, "powershell")) return AsdfManagedShell::powershell;
  // A value ending in a slash is empty by now and counts as bash; "sh" or "dash" match no test and
  // fall through to posix.
  if (value.empty() || contains(value, "bash")) return AsdfManagedShell::bash;
  return AsdfManagedShell::posix;
}

std::vector<std::string> defaultShellRcFiles(AsdfManagedShell shell, std::string_view home) {
  std::string base(home);
  // One trailing slash is dropped to avoid a double one: "/home/x/" gives "/home/x/.zshrc", and
  // "/" gives "/.zshrc".
  if (!base.empty() && base.back() == '/') base.pop_back();
  const auto in = [&base](std::string_view relative) { return base + "/" + std::string(relative); };
  switch (shell) {
    case AsdfManagedShell::bash:
      return {in(".bash_profile"), in(".bashrc")};
    case AsdfManagedShell::zsh:
      return {in(".zshrc")};
    case AsdfManagedShell::fish:
      return {in(".config/fish/config.fish")};
    case AsdfManagedShell::powershell:
      return {in(".config/powershell/profile.ps1")};
    case AsdfManagedShell::posix:
      return {in(".profile")};
  }
  return {};
}

// The PATH set-up scripts test rc files with these same lists: a line they accept as
// configured is one detection accepts, so "Konfigurieren" cannot be offered for ever.
const std::vector<std::string_view>& asdfShimsPathMarkers() {
  static const std::vector<std::string_view> markers{
      "# asdf shims (Corvane Platform)",
      "${ASDF_DATA_DIR:-$HOME/.asdf}/shims",
      ".asdf/shims",
      "$ASDF_DATA_DIR/shims",
      "$HOME/.asdf/shims",
      "${env:HOME}/.asdf/shims",
      // Any default of the form ${...:-<somewhere>/.asdf}/shims, such as ${HOME} spelt with braces.
      ".asdf}/shims",
  };
  return markers;
}

const std::vector<std::string_view>& cvCliPathMarkers() {
  static const std::vector<std::string_view> markers{
      "# cv CLI (Corvane Platform)",
      "# added by Corvane Platform local client",
      "$HOME/.local/bin",
      ".local/bin:",
  };
  return markers;
}

// The arguments are taken by value because they must outlive each suspension. The marker views do
// not own their text, so it has to live until the task ends, as the string literals in the lists
// above do.
runtime::Task<bool> defaultShellPathIsConfigured(std::vector<std::string_view> markers, AsdfManagedShell shell,
                                                 std::string home) {
  for (const auto& file : defaultShellRcFiles(shell, home)) {
    std::optional<std::string> content;
    try {
      std::string path = file;
      content = co_await runtime::readFileIfExists(std::move(path));
    } catch (const std::exception&) {
      continue;  // unreadable counts as absent
    }
    if (!content) continue;
    for (const auto marker : markers) {
      if (contains(*content, marker)) co_return true;
    }
  }
  co_return false;
}

}  // namespace lumora::tools
