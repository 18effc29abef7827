/*
 * Mirrors the entries of a project's configuration checkout as symlinks in the project folder. It
 * removes an outdated link, collects all names, sorts them, and only then makes the links, so a
 * listing that breaks off creates none. A missing or empty checkout counts as success.
 */
#include "workspace/project_config_links.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "runtime/text.h"

namespace lumora::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigurationFolder = "local-configuration";

bool isLink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// Counts a link whose target is gone, which following it would report as missing.
bool existsWithoutFollowing(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

int linkLocalConfigurationEntries(const std::function<void(const std::string&)>& onLine,
                                  const std::string& projectDirectory) {
  auto report = [&](const std::string& line) {
    if (onLine) onLine(line);
  };
  const fs::path project(projectDirectory);
  const fs::path configuration = project / kConfigurationFolder;
  std::error_code error;
  if (!fs::exists(configuration, error)) {
    report("local-configuration nicht gefunden – Links werden übersprungen.");
    return 0;
  }

  for (const char* obsolete : {"scripts"}) {
    const fs::path link = project / obsolete;
    // A real "scripts" folder is left alone.
    if (!isLink(link)) continue;
    if (fs::remove(link, error)) {
      report(std::string("Entfernt: veralteter Link ") + obsolete);
    } else {
      report(std::string("Veralteter Link ") + obsolete + " konnte nicht entfernt werden: " + error.message());
    }
  }

  std::vector<std::string> names;
  for (fs::directory_iterator it(configuration, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // "scripts" is skipped so that the link removed above is not made again.
    if (name.empty() || name == ".git" || name == "scripts") continue;
    names.push_back(name);
  }
  if (error) {
    report("Link fehlgeschlagen für local-configuration: " + error.message());
    return 1;
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return runtime::toLowerAscii(a) < runtime::toLowerAscii(b);
  });
  if (names.empty()) {
    report("Keine Einträge in local-configuration gefunden.");
    return 0;
  }

  int result = 0;
  for (const auto& name : names) {
    const fs::path link = project / name;
    if (existsWithoutFollowing(link) && !isLink(link)) {
      report("Abbruch: " + link.string() + " existiert bereits und ist kein Link.");
      // Links already made for earlier names stay in place.
      return 1;
    }
    // Relative to the link's own folder, so the links survive moving the whole project.
    const std::string target = std::string(kConfigurationFolder) + "/" + name;
    std::error_code linkError;
    // An old link is removed even when it is right, since create_symlink fails on an existing
    // path.
    if (isLink(link)) fs::remove(link, linkError);
    if (!linkError) fs::create_symlink(target, link, linkError);
    if (linkError) {
      report("Link fehlgeschlagen für " + name + ": " + linkError.message());
      result = 1;
      continue;
    }
    report("OK " + name + " -> " + target);
  }
  return result;
}

}  // namespace lumora::workspace
