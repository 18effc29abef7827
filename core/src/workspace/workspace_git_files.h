#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::workspace {

// A git (or other helper) run that failed: what ran, what it said, how it ended.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(std::string executable, std::vector<std::string> arguments, const std::string& message, int exitCode)
      : std::runtime_error(message),
        executable_(std::move(executable)),
        arguments_(std::move(arguments)),
        exitCode_(exitCode) {}

  const std::string& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  int exitCode() const { return exitCode_; }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  int exitCode_;
};

inline constexpr std::string_view kGitScopeBeginMarker = "# BEGIN corvane-platform workspace git scope";
inline constexpr std::string_view kGitScopeEndMarker = "# END corvane-platform workspace git scope";

// Absolute, lexically normal, "/" separated; no trailing "/" except for the root.
std::string normalizePathForGitConfig(std::string_view path);
// The same, ending in "/", as git's gitdir: conditions need to match everything below.
std::string normalizeGitdirPath(std::string_view path);

// normalizeGitdirPath with the symlinks of its existing part resolved.
std::string resolvedGitdirPath(std::string_view path);
// `directory` as a gitdir: pattern that matches it literally ("[", "*", "?", "\" escaped).
std::string gitdirPattern(std::string_view directory);

// The lines that include `configFile` for every repository below `workspaceRoot`: one
// condition for the resolved root, and one for the root as given when a symlink makes
// them differ.
// Quotes and backslashes are escaped as git's config syntax wants them, and a value that
// holds a comment character is quoted; a path with a line break cannot be written into the
// file at all and throws std::invalid_argument.
std::string gitScopeBlock(std::string_view workspaceRoot, std::string_view configFile);
// `text` (a global git config) with the block between the markers replaced, or the block
// appended after an empty line when the markers are missing or out of order.
std::string replaceGitScopeBlock(std::string_view text, std::string_view block);

// The pre-commit hook: the platform CLI's checks, or a clear refusal without the CLI.
std::string_view preCommitHookScript();

// "store --file PATH": git hands helper values to a shell, so a path with anything beyond
// letters, digits and "/._-+" is single-quoted.
std::string credentialStoreHelperValue(std::string_view storePath);

// The host of a web origin ("" when it has none), and the origin the platform's GitLab had
// under its former host name ("" when there was none).
std::string webOriginHost(std::string_view webOrigin);
std::string legacyGitlabWebOrigin();

// "credential.<origin>.username" for the trimmed origin without trailing "/".
std::string credentialUsernameKey(std::string_view webOrigin);

// The token git's "store" helper keeps for `webOrigin` in `storeText` (one URL per line):
// the password of the first line on the same host and port. Lines without a password are
// skipped; a line that is no URL throws std::runtime_error.
std::optional<std::string> findStoredGitToken(std::string_view storeText, std::string_view webOrigin);

// What `git credential approve` reads for `webOrigin` and `token`. Values holding a line
// break would add fields of their own and throw std::invalid_argument.
std::string credentialApproveInput(std::string_view webOrigin, std::string_view token);

}  // namespace lumora::workspace
