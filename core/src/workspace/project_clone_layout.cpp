/*
 * Turns repository data from the backend into a folder path below the project folder, and turns
 * the clone script's output lines back into status events. The path is built first from the name,
 * access scope, tech stack and GitLab path, and the checked variant then splits it again and
 * throws on the first segment that cannot be a folder name. The output parsers match the German
 * words the script echoes, so wording there and here must change together. Nothing here touches
 * the disk.
 */
#include "workspace/project_clone_layout.h"

#include <algorithm>
#include <map>

#include "runtime/text.h"

namespace lumora::workspace {

using runtime::toLowerAscii;
using runtime::trim;
using tools::InstallProgressStepStatus;

namespace {

std::string lowerTrimmed(const std::optional<std::string>& value) { return toLowerAscii(trim(value.value_or(""))); }

// Empty pieces are kept, because the checks below rely on seeing them: "a//b" gives "a", "", "b",
// and "a/" gives "a", "". An empty path gives one empty piece rather than no pieces, so it is
// refused too.
std::vector<std::string> splitAtSlash(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    parts.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; without
    // the cast, names with umlauts in UTF-8 would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// "ui/kit\web" becomes "ui-kit-web". This only rewrites and never refuses: ".." comes back as it
// is and a blank name comes back empty, so the result still needs requireSafePathSegment.
std::string safePathSegment(std::string_view name) {
  std::string text = trim(name);
  std::replace(text.begin(), text.end(), '\\', '-');
  std::replace(text.begin(), text.end(), '/', '-');
  return text;
}

namespace {

void requireOneSegment(std::string_view segment, std::string_view what) {
  // Trimming serves the blank test alone; a segment with spaces around it passes and keeps them.
  if (trim(segment).empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos ||
      segment.find('\0') != std::string_view::npos || containsControlCharacter(segment)) {
    throw UnsafePathSegmentError(std::string(what) + " ist als Ordnername nicht zulässig.");
  }
}

}  // namespace

void requireSafePathSegment(std::string_view segment, std::string_view what) {
  // Folder names are made from backend data: they must stay one folder below their parent,
  // and must not be hidden. ".git" would make the project folder a repository whose
  // configuration (hooks, fsmonitor) came from the backend; other hidden folders are
  // cloned but never shown.
  requireOneSegment(segment, what);
  // front() needs a non-empty segment, which holds here because requireOneSegment has already
  // thrown for a blank one.
  if (segment.front() == '.') throw UnsafePathSegmentError(std::string(what) + " ist als Ordnername nicht zulässig.");
}

void requireSafeRelativePath(std::string_view relativePath, std::string_view what) {
  for (const auto& segment : splitAtSlash(relativePath)) requireSafePathSegment(segment, what);
}

void requireSafeRemotePath(std::string_view remotePath, std::string_view what) {
  // Only part of a URL, never a folder: GitLab's own names may start with ".".
  for (const auto& segment : splitAtSlash(remotePath)) requireOneSegment(segment, what);
}

// Lenient where splitAtSlash is strict: "acme\packages//npm/" gives "acme", "packages", "npm".
std::vector<std::string> gitlabPathSegments(std::string_view path) {
  std::string text = trim(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> segments;
  for (const auto& piece : splitAtSlash(text)) {
    std::string segment = trim(piece);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments;
}

// Without the component type, one whole segment must equal "packages": "acme/packages/npm/ui"
// counts, "acme/my-packages/ui" does not. Both comparisons are case-sensitive.
bool isPackageRepository(const session::ProjectCloneRepository& repository) {
  if (repository.componentType && trim(*repository.componentType) == "package") return true;
  const auto segments = gitlabPathSegments(repository.gitlabPath.value_or(""));
  return std::find(segments.begin(), segments.end(), "packages") != segments.end();
}

std::string localPackageScope(const session::ProjectCloneRepository& repository) {
  static const std::map<std::string, std::string, std::less<>> kScopes = {
      {"public", "open-source"},        {"open-source", "open-source"},
      {"system", "internal-share"},     {"internal-share", "internal-share"},
      {"organization", "organization"}, {"organisation", "organization"},
      {"project", "project"},
  };
  // The access scope wins over the path, so " System" gives "internal-share" wherever the
  // repository lives. An unknown or missing scope falls through to the first path segment.
  if (auto it = kScopes.find(lowerTrimmed(repository.readAccessScope)); it != kScopes.end()) return it->second;
  const auto segments = gitlabPathSegments(repository.gitlabPath.value_or(""));
  if (segments.empty()) return "project";
  const std::string first = toLowerAscii(segments.front());
  // A prefix is enough here, so "open-source-libs/ui" also lands in "open-source". "organization"
  // is reached through the access scope alone.
  if (first.starts_with("open-source")) return "open-source";
  if (first.starts_with("internal-share")) return "internal-share";
  return "project";
}

std::string localPackageCategory(const session::ProjectCloneRepository& repository) {
  static const std::map<std::string, std::string, std::less<>> kCategories = {
      {"dart-package", "dart-package"},
      {"docker-image", "docker"},
      {"npm", "npm"},
      {"go", "go"},
      {"pypi", "pypi"},
      {"terraform-module", "terraform-modules"},
      {"terraform-provider", "terraform-provider"},
  };
  const std::string techStack = trim(repository.techStack.value_or(""));
  if (!techStack.empty()) {
    if (auto it = kCategories.find(techStack); it != kCategories.end()) return it->second;
    // A tech stack outside the table becomes the folder name itself, with slashes replaced:
    // "rust/crate" gives "rust-crate". The lookup is case-sensitive, so "NPM" stays "NPM".
    return safePathSegment(techStack);
  }
  const auto segments = gitlabPathSegments(repository.gitlabPath.value_or(""));
  auto packages = std::find(segments.begin(), segments.end(), "packages");
  // The segment is used without the table, so "acme/packages/docker-image/x" gives "docker-image",
  // not "docker". When "packages" is the last segment, nothing follows it and the result is
  // "misc".
  if (packages != segments.end() && std::next(packages) != segments.end()) return safePathSegment(*std::next(packages));
  return "misc";
}

std::string localRepositoryRelativePath(const session::ProjectCloneRepository& repository) {
  const std::string safeName = safePathSegment(repository.name);
  // A blank name goes back unchanged so that the checked variant refuses it, instead of a package
  // path being built that ends in a slash.
  if (safeName.empty()) return repository.name;
  if (!isPackageRepository(repository)) return safeName;
  // A package named "ui/kit" with scope "public" and tech stack "npm" gives
  // "packages/open-source/npm/ui-kit".
  return "packages/" + localPackageScope(repository) + "/" + localPackageCategory(repository) + "/" + safeName;
}

std::string checkedLocalRepositoryRelativePath(const session::ProjectCloneRepository& repository) {
  std::string path = localRepositoryRelativePath(repository);
  // The whole path is checked, not just the name, since the category may also be backend text: a
  // tech stack of ".." is refused here.
  requireSafeRelativePath(path, "Der Ablageort des Repositorys \"" + safePathSegment(repository.name) + "\"");
  return path;
}

std::string resolveGitlabGroupPathForClone(std::string_view payloadGroupPath, std::string_view organizationSlug,
                                           std::string_view projectSlug) {
  std::string group = trim(payloadGroupPath);
  if (!group.empty()) return group;
  const std::string organization = trim(organizationSlug);
  const std::string project = trim(projectSlug);
  // Both slugs are needed; with one missing the result is empty rather than a path with a gap in
  // it.
  if (organization.empty() || project.empty()) return {};
  return "orgs-local/" + organization + "/" + project;
}

std::optional<InstallProgressStepStatus> cloneProgressStatusFromLine(std::string_view line) {
  // The order decides: a skipped line stays skipped even if its path contains "fehlgeschlagen",
  // and that word is looked for before the done and running prefixes.
  if (line.starts_with("Übersprungen")) return InstallProgressStepStatus::skipped;
  if (line.find("fehlgeschlagen") != std::string_view::npos) return InstallProgressStepStatus::failed;
  if (line.starts_with("Abgeschlossen")) return InstallProgressStepStatus::done;
  if (line.starts_with("Klonen:") || line.starts_with("Aktualisiere:")) return InstallProgressStepStatus::running;
  return std::nullopt;
}

std::optional<ProjectCloneProgressEvent> parseProjectCloneProgressLine(std::string_view line,
                                                                       const std::vector<std::string>& relativePaths) {
  const std::string text = trim(line);
  if (text.empty()) return std::nullopt;
  const std::string* match = nullptr;
  for (const auto& path : relativePaths) {
    if (path.empty() || text.find(path) == std::string::npos) continue;
    // One path can be part of another: "Abgeschlossen: app-web" mentions both "app" and "app-web",
    // and the longer one is meant. On equal length the first in the list stays.
    if (match == nullptr || path.size() > match->size()) match = &path;
  }
  if (match == nullptr) return std::nullopt;
  auto status = cloneProgressStatusFromLine(text);
  if (!status) return std::nullopt;
  return ProjectCloneProgressEvent{*match, *status};
}

bool isProjectCloneFailureLogLine(std::string_view line) {
  const std::string text = trim(line);
  // Narrower than the status test: the failure words must open the line, so a path containing
  // "fehlgeschlagen" does not count.
  return text.starts_with("Klonen fehlgeschlagen") || text.starts_with("Aktualisieren fehlgeschlagen");
}

}  // namespace lumora::workspace
