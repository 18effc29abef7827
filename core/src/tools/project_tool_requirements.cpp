/*
 * Turns a project's components into an ordered, repeat-free list of tool keys and matches those
 * keys against a workspace snapshot to find what is installed or missing. Each component is first
 * reduced to a tech stack, the stack is mapped to keys, and OrderedKeys merges the results. The
 * status queries build on that key list, look each key up in the snapshot and return copies sorted
 * by name. A separate free function answers which keys to inspect again after an install. Nothing
 * is kept between calls, so the result depends on the arguments alone.
 */
#include "tools/project_tool_requirements.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace lumora::tools {

namespace {

// Marks a key as an asdf plugin; relatedExecutablesForInstall tests it to tell plugin keys from
// "asdf" itself, which lacks the trailing part.
constexpr std::string_view kPluginPrefix = "asdf-plugin-";

// Text of nothing but blanks comes back empty, so callers can treat "  " the same as an absent
// value.
std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A list that keeps its first-insertion order and never holds a key twice.
class OrderedKeys {
 public:
  void add(std::string_view key) {
    // A linear search is enough for these short lists and, unlike a set, leaves the order of
    // insertion untouched.
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.emplace_back(key);
  }
  void addAll(const std::vector<std::string>& keys) {
    for (const auto& key : keys) add(key);
  }
  // Moves the list out, so the object should not be read afterwards; callers use this as their
  // last step.
  std::vector<std::string> take() { return std::move(keys_); }

 private:
  std::vector<std::string> keys_;
};

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// Compares bytes, so capitals sort before small letters ("Zsh" before "asdf"). Statuses with equal
// names stay in key order.
void sortByName(std::vector<DeveloperToolStatus>& statuses) {
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const DeveloperToolStatus& a, const DeveloperToolStatus& b) { return a.name < b.name; });
}

}  // namespace

// The component's own stack wins whenever it holds more than blanks, even if the mapping does not
// know it. Otherwise the type decides, and a missing or unknown type ends at "flutter", so the
// result is never empty.
std::string ProjectToolRequirements::resolveTechStack(const ProjectComponentDescriptor& component) {
  auto stack = trimmed(component.techStack.value_or(""));
  if (!stack.empty()) return stack;
  auto type = trimmed(component.componentType.value_or(""));
  if (type == "app") return "flutter";
  if (type == "homepage") return "hugo";
  if (type == "backend") return "nestjs";
  if (type == "package") return "dart-package";
  return "flutter";
}

// The stack is compared exactly, including case, and the type matters only for a stack that no
// earlier line lists. For example "nestjs" with type "backend" gives just the nodejs plugin, while
// an unlisted "django" with "backend" gives the nodejs plugin and docker.
std::vector<std::string> ProjectToolRequirements::unixStackExecutables(std::string_view techStack,
                                                                       std::string_view componentType) {
  if (techStack == "flutter") return {"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"};
  if (isOneOf(techStack, {"react-native-expo", "nextjs", "astro", "nestjs", "npm"})) return {"asdf-plugin-nodejs"};
  if (isOneOf(techStack, {"native-ios", "native-macos"})) return {"xcode"};
  if (techStack == "native-android") return {"asdf-plugin-java"};
  // An empty list means the stack adds nothing to the minimum setup; it must return here, or the
  // fallback at the end would add the nodejs plugin.
  if (isOneOf(techStack, {"native-windows", "go"})) return {};
  if (techStack == "hugo") return {"asdf-plugin-hugo"};
  if (isOneOf(techStack, {"fastapi", "pypi"})) return {"asdf-plugin-python"};
  if (techStack == "laravel") return {"asdf-plugin-php"};
  if (techStack == "dart-package") return {"asdf-plugin-flutter"};
  if (techStack == "docker-image") return {"docker"};
  if (componentType == "backend") return {"asdf-plugin-nodejs", "docker"};
  if (componentType == "homepage") return {"asdf-plugin-hugo"};
  return {"asdf-plugin-nodejs"};
}

// Example: an "app" and a "backend" without stacks resolve to flutter and nestjs. The keys become
// git, cv, brew, asdf and the flutter, nodejs and java plugins; the backend's nodejs plugin is
// already there and adds nothing.
std::vector<std::string> ProjectToolRequirements::executablesForProject(const workspace::WorkspaceProject& project,
                                                                        bool includeRecommended) {
  OrderedKeys keys;
  for (auto key : {"git", "cv", "brew", "asdf"}) keys.add(key);
  // A project without components is treated as a single Flutter app for its plugins, but it does
  // not get "android-sdk" even with recommendations, since that needs a real "app" component.
  if (project.components.empty()) {
    keys.addAll(unixStackExecutables("flutter", "app"));
    if (includeRecommended) {
      keys.add("chrome");
      keys.add("corvane-platform-extension");
    }
    return keys.take();
  }
  bool hasApp = false;
  for (const auto& component : project.components) {
    auto type = trimmed(component.componentType.value_or(""));
    if (type == "app") hasApp = true;
    // The raw type goes along with the resolved stack because the fallbacks for unlisted stacks
    // still depend on it.
    keys.addAll(unixStackExecutables(resolveTechStack(component), type));
  }
  if (includeRecommended) {
    keys.add("chrome");
    keys.add("corvane-platform-extension");
    if (hasApp) keys.add("android-sdk");
  }
  return keys.take();
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::toolsForProject(
    const workspace::DeveloperWorkspaceSnapshot& snapshot, const workspace::WorkspaceProject& project) {
  std::vector<DeveloperToolStatus> statuses;
  for (const auto& key : executablesForProject(project, false)) {
    // A null result means the snapshot has no status for the key, and the key is dropped. Found
    // statuses are copied, so the result does not point into the snapshot.
    if (const auto* status = snapshot.toolByExecutable(key)) statuses.push_back(*status);
  }
  sortByName(statuses);
  return statuses;
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::missingToolsForProject(
    const workspace::DeveloperWorkspaceSnapshot& snapshot, const workspace::WorkspaceProject& project) {
  auto statuses = toolsForProject(snapshot, project);
  // A tool with a pending update is present, merely old, so it does not count as missing even if
  // its installed flag is false.
  std::erase_if(statuses, [](const DeveloperToolStatus& s) { return s.installed || s.hasUpdateAvailable(); });
  return statuses;
}

std::vector<std::string> ProjectToolRequirements::remoteDevelopmentExecutablesForProject(
    const workspace::WorkspaceProject& project) {
  OrderedKeys keys;
  keys.add("code-server");
  keys.add("corvane-platform-extension");
  // Recommended keys are left out here; the extension is already in the list by its own line
  // above, and "chrome" does not block remote development.
  keys.addAll(executablesForProject(project, false));
  return keys.take();
}

std::vector<DeveloperToolStatus> ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(
    const workspace::DeveloperWorkspaceSnapshot& snapshot, const workspace::WorkspaceProject& project) {
  std::vector<DeveloperToolStatus> missing;
  for (const auto& key : remoteDevelopmentExecutablesForProject(project)) {
    // The same test as in missingToolsForProject applies when a status exists. Without one, just
    // the two keys below are reported through placeholders; other unknown keys are skipped.
    if (const auto* status = snapshot.toolByExecutable(key)) {
      if (!status->installed && !status->hasUpdateAvailable()) missing.push_back(*status);
    } else if (key == "code-server") {
      missing.push_back(codeServerPlaceholder());
    } else if (key == "corvane-platform-extension") {
      missing.push_back(extensionPlaceholder());
    }
  }
  sortByName(missing);
  return missing;
}

// Its executable must stay equal to the key used in the remote development list, and installed
// stays false so that the entry reads as missing.
DeveloperToolStatus ProjectToolRequirements::codeServerPlaceholder() {
  DeveloperToolStatus status;
  status.name = "Code-Server";
  status.executable = "code-server";
  status.category = DeveloperToolCategory::ide;
  status.installLabel = "Code-Server installieren";
  status.installed = false;
  status.versionLabel = "Nicht geprüft";
  status.installHint = "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt";
  status.required = false;
  status.installEnabled = true;
  return status;
}

DeveloperToolStatus ProjectToolRequirements::extensionPlaceholder() {
  DeveloperToolStatus status;
  status.name = "Lumora Extension";
  status.executable = "corvane-platform-extension";
  status.category = DeveloperToolCategory::ide;
  status.installLabel = "Extension installieren";
  status.installed = false;
  status.versionLabel = "Nicht geprüft";
  status.installHint = "VS-Code-Extension für Projekt-Workflows in VS Code, Cursor, Antigravity und Code-Server";
  status.required = false;
  status.installEnabled = true;
  return status;
}

// Keys come out prerequisites first. Example: "asdf" with current keys git, asdf-plugin-java, code
// gives brew, asdf, asdf-plugin-java, because plugins depend on asdf while the other tools do not.
std::vector<std::string> relatedExecutablesForInstall(std::string_view installedKey,
                                                      const std::vector<std::string>& currentKeys) {
  OrderedKeys keys;
  if (installedKey == "brew") {
    keys.add("brew");
  } else if (installedKey == "asdf") {
    keys.add("brew");
    keys.add("asdf");
    for (const auto& key : currentKeys) {
      if (key.starts_with(kPluginPrefix)) keys.add(key);
    }
  } else if (installedKey == "corvane-platform-extension") {
    keys.add(installedKey);
  } else if (installedKey.starts_with(kPluginPrefix)) {
    keys.add("brew");
    keys.add("asdf");
    keys.add(installedKey);
  } else if (isOneOf(installedKey, {"code", "cursor", "antigravity"})) {
    // An editor install can change what is known about the extension, which lives inside the
    // editors, so its key is inspected as well.
    keys.add("brew");
    keys.add(installedKey);
    keys.add("corvane-platform-extension");
  } else if (installedKey == "code-server") {
    keys.add("code-server");
    keys.add("corvane-platform-extension");
  } else if (isOneOf(installedKey, {"git", "docker", "chrome", "idea", "claude", "claude-desktop", "codex",
                                    "codex-desktop", "pod", "android-sdk", "xcode"})) {
    keys.add("brew");
    keys.add(installedKey);
  } else {
    // An unknown key is still inspected, but by itself, with no assumption that Homebrew was
    // involved.
    keys.add(installedKey);
  }
  return keys.take();
}

}  // namespace lumora::tools
