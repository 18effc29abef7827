#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "session/auth_models.h"
#include "tools/tool_install_session.h"

namespace lumora::workspace {

// A path segment from the backend that cannot safely become a folder name.
class UnsafePathSegmentError : public std::runtime_error {
 public:
  explicit UnsafePathSegmentError(const std::string& what) : std::runtime_error(what) {}
};

// Whether the text holds a control character (NUL, tab, line breaks, escape, DEL, ...).
bool containsControlCharacter(std::string_view text);

// The trimmed name with every "\" and "/" turned into "-", so it stays one folder.
std::string safePathSegment(std::string_view name);

// Throws UnsafePathSegmentError unless `segment` can be a folder name as it stands: not
// blank, no leading "." (so neither "." nor ".." nor ".git"), no "/", no NUL or other
// control character. `what` names the value in the message ("Repository-Name").
void requireSafePathSegment(std::string_view segment, std::string_view what);

// Throws UnsafePathSegmentError unless the relative path is one or more safe segments.
void requireSafeRelativePath(std::string_view relativePath, std::string_view what);

// The same for a repository's path on GitLab, which only goes into its URL: its segments
// may start with "." but are never "." or "..".
void requireSafeRemotePath(std::string_view remotePath, std::string_view what);

// The trimmed GitLab path with "\" as "/", split at "/", segments trimmed, empty ones dropped.
std::vector<std::string> gitlabPathSegments(std::string_view path);

// "open-source", "internal-share", "organization" or "project".
std::string localPackageScope(const session::ProjectCloneRepository& repository);
// From the tech stack table, else the GitLab path segment after "packages", else "misc".
std::string localPackageCategory(const session::ProjectCloneRepository& repository);
bool isPackageRepository(const session::ProjectCloneRepository& repository);

// Where the repository lands below the project folder: its safe name, or for a package
// "packages/<scope>/<category>/<safe name>". Names that sanitise to nothing come back raw.
std::string localRepositoryRelativePath(const session::ProjectCloneRepository& repository);
// The same, refused with UnsafePathSegmentError when any segment is not a safe folder name.
std::string checkedLocalRepositoryRelativePath(const session::ProjectCloneRepository& repository);

// The payload's group path, else "orgs-local/<organization>/<project>", else empty.
std::string resolveGitlabGroupPathForClone(std::string_view payloadGroupPath, std::string_view organizationSlug,
                                           std::string_view projectSlug);

// ---- The clone script's output ----

struct ProjectCloneProgressEvent {
  std::string relativePath;
  tools::InstallProgressStepStatus status;

  bool operator==(const ProjectCloneProgressEvent&) const = default;
};

std::optional<tools::InstallProgressStepStatus> cloneProgressStatusFromLine(std::string_view line);
// The longest relative path the line mentions, with the status the line implies.
std::optional<ProjectCloneProgressEvent> parseProjectCloneProgressLine(std::string_view line,
                                                                       const std::vector<std::string>& relativePaths);
bool isProjectCloneFailureLogLine(std::string_view line);

}  // namespace lumora::workspace
