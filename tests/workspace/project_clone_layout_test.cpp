// Where cloned repositories land, what the clone script's output means, and the GitLab
// remote and browser addresses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "session/auth_models.h"
#include "workspace/git_remote.h"
#include "workspace/project_clone_layout.h"
#include "workspace/workspace_git_files.h"
#include "workspace/workspace_project_gitlab_urls.h"

using namespace lumora;
using session::ProjectCloneRepository;
using tools::InstallProgressStepStatus;
using namespace lumora::workspace;

namespace {

ProjectCloneRepository repository(std::string name, std::optional<std::string> gitlabPath = std::nullopt,
                                  std::optional<std::string> componentType = std::nullopt,
                                  std::optional<std::string> techStack = std::nullopt,
                                  std::optional<std::string> readAccessScope = std::nullopt) {
  ProjectCloneRepository r;
  r.name = std::move(name);
  r.gitlabPath = std::move(gitlabPath);
  r.componentType = std::move(componentType);
  r.techStack = std::move(techStack);
  r.readAccessScope = std::move(readAccessScope);
  return r;
}

const std::string kCanonical = app::canonicalGitlabHost();
const std::string kLegacy = app::legacyGitlabHosts().front();

}  // namespace

TEST(ProjectCloneLayout, RepositoriesLandByScopeCategoryAndSafeName) {
  struct Case {
    const char* name;
    ProjectCloneRepository repository;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain repository", repository("api"), "api"},
      {"slashes become dashes", repository(" web/app "), "web-app"},
      {"backslashes too", repository("web\\app"), "web-app"},
      {"package by type, public, terraform module",
       repository("infra", std::nullopt, "package", "terraform-module", "public"),
       "packages/open-source/terraform-modules/infra"},
      {"package by path, scope and category from the path",
       repository("lib", "internal-share/packages/go/lib", std::nullopt, std::nullopt, std::nullopt),
       "packages/internal-share/go/lib"},
      {"package without category", repository("lib", std::nullopt, "package"), "packages/project/misc/lib"},
      {"scope table is case-blind, tech stack table is not",
       repository("ui", std::nullopt, "package", "NPM", " Organisation "), "packages/organization/NPM/ui"},
      {"unknown tech stack is a safe segment", repository("x", std::nullopt, "package", "a/b"),
       "packages/project/a-b/x"},
      {"docker image", repository("img", std::nullopt, "package", "docker-image", "system"),
       "packages/internal-share/docker/img"},
      {"scope from an open-source path", repository("k", "Open-Source-Kit/packages/pypi/k"),
       "packages/open-source/pypi/k"},
      {"'packages' only as a whole segment", repository("tool", "acme/packages-old/tool"), "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localRepositoryRelativePath(c.repository), c.expected);
    EXPECT_EQ(checkedLocalRepositoryRelativePath(c.repository), c.expected);
  }
}

TEST(ProjectCloneLayout, SegmentsThatCannotBeFolderNamesAreRefused) {
  const std::vector<ProjectCloneRepository> hostile = {
      repository(".."),
      repository("."),
      repository("   "),
      repository("tab\tname"),
      repository("line\nbreak"),
      repository(std::string("nul\0byte", 8)),
      repository("lib", std::nullopt, "package", ".."),
      repository("lib", "acme/packages/../lib"),
      repository("lib", "acme/packages/\x1b[31m/lib"),
      // Hidden folders: ".git" would turn the project folder into a repository.
      repository(".git"),
      repository(".hidden"),
      repository("...x"),
      repository("lib", std::nullopt, "package", ".cache"),
      repository("lib", "acme/packages/.npm/lib"),
  };
  for (const auto& r : hostile) {
    SCOPED_TRACE(r.name + " / " + r.gitlabPath.value_or("") + " / " + r.techStack.value_or(""));
    EXPECT_THROW(checkedLocalRepositoryRelativePath(r), UnsafePathSegmentError);
  }
  for (const char* ok : {"api", "web-app", "v1.2", "x...", "ümlaut"}) {
    EXPECT_NO_THROW(requireSafePathSegment(ok, "Name")) << ok;
  }
  try {
    requireSafePathSegment(".git", "Der Projekt-Slug");
    ADD_FAILURE() << ".git passed";
  } catch (const UnsafePathSegmentError& error) {
    EXPECT_STREQ(error.what(), "Der Projekt-Slug ist als Ordnername nicht zulässig.") << "as for \"..\"";
  }
  EXPECT_THROW(requireSafeRelativePath("a//b", "Pfad"), UnsafePathSegmentError);
  EXPECT_THROW(requireSafeRelativePath("/abs", "Pfad"), UnsafePathSegmentError);
  // A GitLab path only goes into the URL: a leading "." is GitLab's business there.
  EXPECT_NO_THROW(requireSafeRemotePath("acme/.dotfiles", "Der GitLab-Pfad"));
  EXPECT_THROW(requireSafeRemotePath("acme/../etc", "Der GitLab-Pfad"), UnsafePathSegmentError);
}

TEST(ProjectCloneLayout, GroupPathForTheClone) {
  EXPECT_EQ(resolveGitlabGroupPathForClone(" acme/shop ", "org", "proj"), "acme/shop");
  EXPECT_EQ(resolveGitlabGroupPathForClone("", "org", "proj"), "orgs-local/org/proj");
  EXPECT_EQ(resolveGitlabGroupPathForClone("", "org", " "), "");
  EXPECT_EQ(repository("api").gitlabRepositoryPath("acme/shop"), "acme/shop/api");
}

TEST(ProjectCloneOutput, LinesSetTheStepOfTheLongestPathTheyName) {
  const std::vector<std::string> paths = {"api", "api-gateway", "", "packages/project/npm/ui"};
  struct Case {
    std::string line;
    std::optional<ProjectCloneProgressEvent> expected;
  };
  const std::vector<Case> cases = {
      {"Klonen: acme/api-gateway -> api-gateway",
       ProjectCloneProgressEvent{"api-gateway", InstallProgressStepStatus::running}},
      {"  Aktualisiere: api  ", ProjectCloneProgressEvent{"api", InstallProgressStepStatus::running}},
      {"Abgeschlossen: api", ProjectCloneProgressEvent{"api", InstallProgressStepStatus::done}},
      {"Übersprungen (lokale Änderungen): api", ProjectCloneProgressEvent{"api", InstallProgressStepStatus::skipped}},
      {"Klonen fehlgeschlagen: packages/project/npm/ui",
       ProjectCloneProgressEvent{"packages/project/npm/ui", InstallProgressStepStatus::failed}},
      {"Cloning into 'api'...", std::nullopt},
      {"Abgeschlossen: web", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProjectCloneProgressLine(c.line, paths), c.expected) << c.line;
  }
  EXPECT_TRUE(isProjectCloneFailureLogLine(" Aktualisieren fehlgeschlagen: api"));
  EXPECT_TRUE(isProjectCloneFailureLogLine("Klonen fehlgeschlagen: api"));
  EXPECT_FALSE(isProjectCloneFailureLogLine("fatal: Klonen fehlgeschlagen"));
}

TEST(GitRemote, ParsesScpFormAndUrls) {
  struct Case {
    std::string remote;
    std::optional<ParsedGitRemote> expected;
  };
  const std::vector<Case> cases = {
      {"git@host.example:acme/shop/api.git", ParsedGitRemote{"host.example", "acme/shop/api", "ssh", std::nullopt}},
      {" https://oauth2:secret@host.example:8443//acme/api.git/ ",
       ParsedGitRemote{"host.example", "acme/api", "https", 8443}},
      {"ssh://git@host.example:2222/acme/api", ParsedGitRemote{"host.example", "acme/api", "ssh", 2222}},
      {"git@:acme/api.git", std::nullopt},
      {"git@host.example:", std::nullopt},
      {"https://host.example/", std::nullopt},
      {"not a remote", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGitRemote(c.remote), c.expected) << c.remote;
  EXPECT_EQ(stripGitPath(" //a/b.git// "), "a/b");
}

TEST(GitRemote, MigrationMovesLegacyAndSshRemotesOnceAndKeepsAPortedOrigin) {
  struct Case {
    std::string remote;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"git@" + kLegacy + ":acme/shop/api.git", "https://" + kCanonical + "/acme/shop/api.git"},
      {"https://" + kLegacy + ":8443/acme/api.git", "https://" + kCanonical + "/acme/api.git"},
      {"https://oauth2:secret@" + kCanonical + "/acme/api.git", "https://" + kCanonical + "/acme/api.git"},
      {"git@" + kCanonical + ":acme/api.git", "https://" + kCanonical + "/acme/api.git"},
      {"https://" + kCanonical + "/acme/api.git", std::nullopt},
      {"https://" + kCanonical + ":8443/acme/api.git", std::nullopt},
      {"http://" + kCanonical + ":8080/acme/api", "http://" + kCanonical + ":8080/acme/api.git"},
      {"https://github.example/acme/api.git", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migratedGitlabRemoteUrl(c.remote), c.expected) << c.remote;
    // A second run changes nothing.
    if (c.expected) {
      EXPECT_EQ(migratedGitlabRemoteUrl(*c.expected), std::nullopt) << *c.expected;
    }
  }
}

TEST(GitRemote, BrowserAndCloneOriginsKeepSchemeAndPort) {
  EXPECT_EQ(gitlabBrowserUrlFromRemote("git@" + kLegacy + ":acme/api.git"), "https://" + kCanonical + "/acme/api");
  EXPECT_EQ(gitlabBrowserUrlFromRemote("http://127.0.0.1:8929/acme/api.git"), "http://127.0.0.1:8929/acme/api");
  EXPECT_EQ(gitlabBrowserUrlFromRemote("https://[::1]:8443/acme/api.git"), "https://[::1]:8443/acme/api");
  EXPECT_EQ(gitlabBrowserUrlFromRemote("nope"), std::nullopt);

  EXPECT_EQ(gitlabCloneOrigin("https://" + kLegacy + "/"), "https://" + kCanonical);
  EXPECT_EQ(gitlabCloneOrigin(" http://127.0.0.1:8929/ "), "http://127.0.0.1:8929");
  EXPECT_EQ(gitlabCloneOrigin("https://gitlab.example:8443"), "https://gitlab.example:8443");
  EXPECT_EQ(gitlabCloneOrigin(""), std::nullopt);
  EXPECT_EQ(gitlabCloneOrigin("ext://host.example"), std::nullopt);
  EXPECT_EQ(gitlabCloneOrigin("file://host.example/srv"), std::nullopt);
}

TEST(WorkspaceProjectGitlabUrls, AddressesAndCloneRights) {
  WorkspaceProject project;
  project.id = " p-1 ";
  project.gitlabGroupPath = "acme/shop";
  WorkspaceRepository api;
  api.name = "api";
  WorkspaceRepository own = api;
  own.gitlabUrl = " https://elsewhere.example/x ";

  EXPECT_EQ(WorkspaceProjectGitlabUrls::corvanePlatformDashboardUrl(project, "https://app.example//"),
            "https://app.example/projects/p-1");
  EXPECT_EQ(WorkspaceProjectGitlabUrls::corvanePlatformDashboardUrl(project, ""), std::nullopt);
  EXPECT_EQ(WorkspaceProjectGitlabUrls::gitlabOrganizationDashboardUrl(project, "https://" + kLegacy + "/"),
            "https://" + kCanonical + "/acme/shop");
  EXPECT_EQ(WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(project, "https://g.example", api),
            "https://g.example/acme/shop/api");
  EXPECT_EQ(WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(project, "", own), "https://elsewhere.example/x");
  project.gitlabGroupPath = " ";
  EXPECT_EQ(WorkspaceProjectGitlabUrls::gitlabRepositoryBrowserUrl(project, "https://g.example", api), std::nullopt);

  project.id = "p-1";
  session::UserProject member;
  member.id = "p-1";
  member.accessLevel = "developer";
  session::UserProject adminView = member;
  adminView.accessLevel.reset();
  EXPECT_TRUE(canCloneWorkspaceProject(project, {member}));
  EXPECT_FALSE(canCloneWorkspaceProject(project, {adminView, member})) << "the first with the id decides";
  EXPECT_FALSE(canCloneWorkspaceProject(project, {}));
  project.accessLevel = "owner";
  EXPECT_TRUE(canCloneWorkspaceProject(project, {}));
}

// ---- The platform's Git files ----

TEST(WorkspaceGitFiles, ScopeBlockIsReplacedBetweenItsMarkersOrAppended) {
  const std::string block = gitScopeBlock("/home/dev/ws", "/home/dev/.config/lumora/workspace-git.config");
  EXPECT_EQ(block,
            "# BEGIN corvane-platform workspace git scope\n"
            "[includeIf \"gitdir:/home/dev/ws/\"]\n"
            "\tpath = /home/dev/.config/lumora/workspace-git.config\n"
            "# END corvane-platform workspace git scope");
  const std::string B(block);
  const std::string begin(kGitScopeBeginMarker);
  const std::string end(kGitScopeEndMarker);
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing file", "", B + "\n"},
      {"only blanks", " \n\n", B + "\n"},
      {"no markers", "[user]\n\tname = Ada\n", "[user]\n\tname = Ada\n\n" + B + "\n"},
      {"hand-written block", "[a]\n\n\n" + begin + "\nold\n" + end + "\n\n[b]\n", "[a]\n\n" + B + "\n\n[b]\n"},
      {"markers in the wrong order", end + "\n" + begin + "\n", end + "\n" + begin + "\n\n" + B + "\n"},
  };
  for (const auto& c : cases) {
    const std::string once = replaceGitScopeBlock(c.before, block);
    EXPECT_EQ(once, c.after) << c.what;
    EXPECT_EQ(replaceGitScopeBlock(once, block), once) << c.what << ": a second sync changes nothing";
  }

  // Paths are written so that git reads back what was meant, or refused when it cannot.
  EXPECT_NE(gitScopeBlock("/srv/ws \"x\"", "/c/a;b#c.config")
                .find("[includeIf \"gitdir:/srv/ws \\\"x\\\"/\"]\n\tpath = \"/c/a;b#c.config\"\n"),
            std::string::npos);
  EXPECT_THROW(gitScopeBlock("/srv/ws\n[core]", "/c/x.config"), std::invalid_argument);
  EXPECT_EQ(normalizeGitdirPath("/home/dev/ws/../ws2/"), "/home/dev/ws2/");
  EXPECT_EQ(normalizePathForGitConfig("/a//b/./c/"), "/a/b/c");
}

TEST(WorkspaceGitFiles, StoredTokenIsFoundByHostAndPort) {
  const std::string store =
      "https://oauth2:other@elsewhere.example\n"
      "\n"
      "https://oauth2:@gitlab.example\n"                  // no password: skipped
      "https://oauth2:on%2Dport@gitlab.example%3a8443\n"  // as git's store writes a port
      "https://oauth2:gl%3Apat%40x@gitlab.example\n";
  EXPECT_EQ(findStoredGitToken(store, "https://gitlab.example/"), "gl:pat@x");
  EXPECT_EQ(findStoredGitToken(store, "https://gitlab.example:8443"), "on-port");
  EXPECT_EQ(findStoredGitToken(store, "https://GITLAB.example:443"), "gl:pat@x");
  EXPECT_EQ(findStoredGitToken(store, "https://unknown.example"), std::nullopt);
  EXPECT_EQ(findStoredGitToken(store, ""), std::nullopt);
  EXPECT_THROW(findStoredGitToken("not a url\n", "https://gitlab.example"), std::runtime_error);

  EXPECT_EQ(credentialApproveInput("http://127.0.0.1:8080/", "t0k"),
            "protocol=http\nhost=127.0.0.1:8080\nusername=oauth2\npassword=t0k\n\n");
  EXPECT_EQ(credentialApproveInput("https://gitlab.example", "t"),
            "protocol=https\nhost=gitlab.example\nusername=oauth2\npassword=t\n\n");
  EXPECT_THROW(credentialApproveInput("https://gitlab.example", "t\nhost=evil.example"), std::invalid_argument);
  EXPECT_THROW(credentialApproveInput("not an origin", "t"), std::invalid_argument);
  EXPECT_EQ(credentialUsernameKey(" https://gitlab.example:8443/ "), "credential.https://gitlab.example:8443.username");
}
