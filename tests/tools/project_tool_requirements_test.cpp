/*
 * Checks the rules that turn a project's components into tool keys, and those keys into lists of
 * tools to show or install. ExecutablesForProject fixes the keys and their order. The next tests
 * match such keys against the statuses of a workspace snapshot, where the results come back sorted
 * by name. The last test covers the other direction, namely which tools belong together with one
 * that is about to be installed. Everything is computed from values built in the test, without
 * processes or files.
 */
#include "tools/project_tool_requirements.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace lumora::tools;
using lumora::workspace::DeveloperWorkspaceSnapshot;
using lumora::workspace::WorkspaceProject;

namespace {

using Keys = std::vector<std::string>;

// Type and stack are optional because the rules have to cope with both an absent value and an
// empty string. The table below expects the same result for either.
ProjectComponentDescriptor component(const std::string& name, std::optional<std::string> type,
                                     std::optional<std::string> stack) {
  return {name, std::move(type), std::move(stack)};
}

// Only the components matter for the expected results, so id, name and slug are fixed.
WorkspaceProject project(std::vector<ProjectComponentDescriptor> components) {
  WorkspaceProject p;
  p.id = "p1";
  p.name = "Demo";
  p.slug = "demo";
  p.components = std::move(components);
  return p;
}

// The key goes into the executable field, which is what the rules match on, while the name decides
// the sorting. Metadata is empty unless a test needs an update marker.
DeveloperToolStatus status(const std::string& key, const std::string& name, bool installed,
                           std::map<std::string, std::string> metadata = {}) {
  DeveloperToolStatus s;
  s.executable = key;
  s.name = name;
  s.installed = installed;
  s.metadata = std::move(metadata);
  return s;
}

// Keeps the order of the input, so a comparison with its result also checks the sorting.
Keys names(const std::vector<DeveloperToolStatus>& statuses) {
  Keys out;
  for (const auto& s : statuses) out.push_back(s.name);
  return out;
}

TEST(ProjectToolRequirements, ExecutablesForProject) {
  // These four keys lead every expected list, even that of a project without components.
  const Keys base{"git", "cv", "brew", "asdf"};
  // Copies the base before appending, so one row cannot change the expectation of the next.
  auto with = [&base](Keys more) {
    Keys all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<ProjectComponentDescriptor> components;
    // Adds chrome and the extension after the project's own keys, and then the Android SDK if
    // there is an app component.
    bool recommended;
    Keys expected;
  };
  // A known stack decides alone: a backend with "nextjs" needs only the Node.js plugin. An unknown
  // stack falls back to the type, so a backend with "rust" gets Node.js and docker. A missing
  // stack is first replaced by a default for the type, so a backend without one counts as nestjs
  // and gets no docker. Blanks around both values are ignored. Keys from several components are
  // merged, each at the place where it was first seen: hugo comes after java because the flutter
  // app had already brought Node.js and java.
  const Case cases[] = {
      {"no components", {}, false, with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"})},
      {"no components, recommended (never the Android SDK)",
       {},
       true,
       with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java", "chrome", "corvane-platform-extension"})},
      {"app without a stack is flutter",
       {component("app", "app", "")},
       false,
       with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"})},
      {"app brings the Android SDK when recommended",
       {component("app", "app", std::nullopt)},
       true,
       with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java", "chrome", "corvane-platform-extension",
             "android-sdk"})},
      {"app type with blanks still counts",
       {component("app", " app ", "nextjs")},
       true,
       with({"asdf-plugin-nodejs", "chrome", "corvane-platform-extension", "android-sdk"})},
      {"stack row wins over type row", {component("api", "backend", "nextjs")}, false, with({"asdf-plugin-nodejs"})},
      {"unknown stack of a backend",
       {component("api", "backend", "rust")},
       false,
       with({"asdf-plugin-nodejs", "docker"})},
      {"backend without stack is nestjs", {component("api", "backend", "")}, false, with({"asdf-plugin-nodejs"})},
      {"unknown stack of a homepage", {component("web", "homepage", "jekyll")}, false, with({"asdf-plugin-hugo"})},
      {"homepage without stack is hugo",
       {component("web", "homepage", std::nullopt)},
       false,
       with({"asdf-plugin-hugo"})},
      {"package without stack is a dart package",
       {component("lib", "package", "")},
       false,
       with({"asdf-plugin-flutter"})},
      {"unknown type without stack is flutter",
       {component("x", std::nullopt, std::nullopt)},
       false,
       with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java"})},
      {"unknown stack and type", {component("x", "tool", "cobol")}, false, with({"asdf-plugin-nodejs"})},
      {"stack is trimmed", {component("api", "backend", " laravel ")}, false, with({"asdf-plugin-php"})},
      {"python stacks",
       {component("a", "backend", "fastapi"), component("b", "package", "pypi")},
       false,
       with({"asdf-plugin-python"})},
      {"native stacks",
       {component("ios", "app", "native-ios"), component("droid", "app", "native-android"),
        component("win", "app", "native-windows"), component("cli", "package", "go")},
       false,
       with({"xcode", "asdf-plugin-java"})},
      {"docker image", {component("img", "backend", "docker-image")}, false, with({"docker"})},
      {"keys of several components once each, in first-seen order",
       {component("app", "app", "flutter"), component("api", "backend", "nestjs"), component("web", "homepage", "hugo"),
        component("img", "backend", "docker-image")},
       false,
       with({"asdf-plugin-flutter", "asdf-plugin-nodejs", "asdf-plugin-java", "asdf-plugin-hugo", "docker"})},
  };
  for (const auto& c : cases) {
    // The name of the row is printed on failure, since the lists alone would not tell which rule
    // broke.
    EXPECT_EQ(ProjectToolRequirements::executablesForProject(project(c.components), c.recommended), c.expected)
        << c.what;
  }
}

TEST(ProjectToolRequirements, ToolsForProjectUsesOnlyKnownStatusesSortedByName) {
  DeveloperWorkspaceSnapshot snapshot;
  // Installed and missing tools are mixed on purpose: Git and the Lumora CLI both come back, so
  // toolsForProject does not filter by the installed flag.
  snapshot.tools = {status("git", "Git", true),
                    status("cv", "Lumora CLI", false),
                    status("brew", "Homebrew", true),
                    status("asdf", "asdf", true),
                    status("chrome", "Google Chrome", false),
                    status("asdf-plugin-nodejs", "Node.js Plugin", false)};
  // The project asks for six keys, the four basic ones, "xcode" and the Node.js plugin. Five of
  // them have a status, and a key without one is left out instead of being filled in.
  auto ios = project({component("ios", "app", "native-ios"), component("api", "backend", "nestjs")});
  // "xcode" has no status and chrome is only recommended; code-unit order puts "asdf" last.
  EXPECT_EQ(names(ProjectToolRequirements::toolsForProject(snapshot, ios)),
            (Keys{"Git", "Homebrew", "Lumora CLI", "Node.js Plugin", "asdf"}));
}

TEST(ProjectToolRequirements, AnUpdateIsNotMissing) {
  DeveloperWorkspaceSnapshot snapshot;
  // The cv entry is not marked as installed, but "cv_update" says that an older one exists, so it
  // must not be reported. The asdf entry has the same flag without that marker and is reported.
  snapshot.tools = {status("git", "Git", false), status("cv", "Lumora CLI", false, {{"cv_update", "true"}}),
                    status("brew", "Homebrew", true), status("asdf", "asdf", false)};
  // A Go backend adds no key of its own, which limits the question to the four basic tools.
  auto api = project({component("api", "backend", "go")});
  EXPECT_EQ(names(ProjectToolRequirements::missingToolsForProject(snapshot, api)), (Keys{"Git", "asdf"}));
}

TEST(ProjectToolRequirements, RemoteDevelopment) {
  auto api = project({component("api", "backend", "go")});
  // For remote work the two extra keys come before the basic ones. The lists of missing tools
  // below are again sorted by name.
  EXPECT_EQ(ProjectToolRequirements::remoteDevelopmentExecutablesForProject(api),
            (Keys{"code-server", "corvane-platform-extension", "git", "cv", "brew", "asdf"}));

  // Neither code-server nor the extension has a status here. Unlike toolsForProject, which drops
  // such keys, the remote list must supply placeholders for both, or tools that were never checked
  // would go unnoticed.
  DeveloperWorkspaceSnapshot unchecked;
  unchecked.tools = {status("git", "Git", true), status("cv", "Lumora CLI", true), status("brew", "Homebrew", false),
                     status("asdf", "asdf", true)};
  auto missing = ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(unchecked, api);
  // A fatal assertion, because the checks below use indexes 0 and 2. Index 1 is Homebrew, whose
  // status is known and says not installed.
  ASSERT_EQ(names(missing), (Keys{"Code-Server", "Homebrew", "Lumora Extension"}));
  EXPECT_EQ(missing[0], ProjectToolRequirements::codeServerPlaceholder());
  EXPECT_EQ(missing[0].versionLabel, "Nicht geprüft");
  EXPECT_EQ(missing[2].executable, "corvane-platform-extension");
  EXPECT_EQ(missing[2].installHint,
            "VS-Code-Extension für Projekt-Workflows in VS Code, Cursor, Antigravity und Code-Server");
  EXPECT_EQ(missing[2].category, DeveloperToolCategory::ide);
  EXPECT_TRUE(missing[2].installEnabled);

  // Starts from a copy and adds the two statuses that were absent, so any difference in the result
  // comes from them. The extension again has only an update pending and is not missing, which
  // leaves Homebrew.
  DeveloperWorkspaceSnapshot checked = unchecked;
  checked.tools.push_back(status("code-server", "Code-Server", true));
  checked.tools.push_back(
      status("corvane-platform-extension", "Lumora Extension", false, {{"extension_update", "true"}}));
  EXPECT_EQ(names(ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(checked, api)), (Keys{"Homebrew"}));
}

TEST(RelatedExecutablesForInstall, Table) {
  // The Ruby plugin is listed twice to show that it is taken over once. The tools that are not
  // plugins must not be pulled in by asdf.
  const Keys current{"git", "brew", "asdf", "asdf-plugin-ruby", "cv", "asdf-plugin-nodejs", "asdf-plugin-ruby", "code"};
  struct Case {
    const char* installed;
    Keys expected;
  };
  // Most keys bring brew in front of themselves. The exceptions are brew itself, the extension,
  // code-server, cv and gitlab-token. Installing asdf also takes along the plugins from the
  // current list, in that list's order, so Ruby comes before Node.js. The editors and code-server
  // are followed by the extension. The requested key is part of the result even if the current
  // list lacks it, as with asdf-plugin-java.
  const Case cases[] = {
      {"brew", {"brew"}},
      {"asdf", {"brew", "asdf", "asdf-plugin-ruby", "asdf-plugin-nodejs"}},
      {"corvane-platform-extension", {"corvane-platform-extension"}},
      {"asdf-plugin-java", {"brew", "asdf", "asdf-plugin-java"}},
      {"code", {"brew", "code", "corvane-platform-extension"}},
      {"cursor", {"brew", "cursor", "corvane-platform-extension"}},
      {"antigravity", {"brew", "antigravity", "corvane-platform-extension"}},
      {"code-server", {"code-server", "corvane-platform-extension"}},
      {"git", {"brew", "git"}},
      {"docker", {"brew", "docker"}},
      {"chrome", {"brew", "chrome"}},
      {"idea", {"brew", "idea"}},
      {"claude", {"brew", "claude"}},
      {"claude-desktop", {"brew", "claude-desktop"}},
      {"codex", {"brew", "codex"}},
      {"codex-desktop", {"brew", "codex-desktop"}},
      {"pod", {"brew", "pod"}},
      {"android-sdk", {"brew", "android-sdk"}},
      {"xcode", {"brew", "xcode"}},
      {"cv", {"cv"}},
      {"gitlab-token", {"gitlab-token"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relatedExecutablesForInstall(c.installed, current), c.expected) << c.installed;
  }
  // Without a current list there are no plugins to take along, but brew and asdf itself remain.
  EXPECT_EQ(relatedExecutablesForInstall("asdf", {}), (Keys{"brew", "asdf"}));
}

}  // namespace
