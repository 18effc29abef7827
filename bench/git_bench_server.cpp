// The platform stand-in and, for clones, a real Git server over HTTPS, for bench/clone and
// bench/snapshot: kestrix-cli signed in to the stand-in in a temporary HOME, as in a hosted
// workspace, with the repositories or checkouts the benchmark needs.
//
// Usage: git_bench_server clone REPOSITORIES KIB_PER_REPOSITORY
//        git_bench_server snapshot PROJECTS REPOSITORIES_PER_PROJECT
//
// Prints shell "export" lines, then "# ready", and serves until stdin closes or SIGTERM.

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/workspace_context_service.h"
#include "runtime/atomic_file.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "session/auth_session_service.h"
#include "support/fake_platform.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using runtime::Json;

namespace {

constexpr const char* kOrganization = "org-1";
constexpr const char* kOrganizationSlug = "acme";
// Never contacted: the snapshot only reads the remotes of the checkouts.
constexpr const char* kSnapshotGitOrigin = "https://gitlab.bench.invalid";

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void exportLine(const std::string& name, const std::string& value) {
  std::cout << "export " << name << "=" << shellQuoted(value) << "\n";
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Source-like text: random letters compress about as well as code does.
std::map<std::string, std::string> sourceFiles(std::size_t totalBytes, std::mt19937& random) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n(){};=";
  constexpr std::size_t kFileBytes = 12 * 1024;
  std::map<std::string, std::string> files{{"README.md", "Benchmark repository\n"}};
  for (std::size_t done = 0, index = 0; done < totalBytes; done += kFileBytes, ++index) {
    std::string text(kFileBytes, ' ');
    for (char& c : text) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
    files["src/file-" + std::to_string(index) + ".txt"] = std::move(text);
  }
  return files;
}

// A signed-in session where kestrix-cli looks for it without a Secret Service: in the
// private preference file of this HOME.
void storeSession(test::FakePlatform& platform) {
  using Service = session::AuthSessionService;
  auto preferences = std::make_shared<runtime::PreferenceStore>(runtime::PreferenceStore::defaultDirectory());
  runtime::PreferenceSecretStore secrets(preferences);
  const auto tokens = platform.issueOidcTokens();
  runtime::runUntilComplete(secrets.write(Service::kAccessTokenKey, tokens.accessToken));
  runtime::runUntilComplete(secrets.write(Service::kIdTokenKey, tokens.idToken));
  runtime::runUntilComplete(secrets.write(Service::kRefreshTokenKey, tokens.refreshToken));
  preferences->setString(Service::kSessionTypeKey, "oidc");
}

// The launch context makes this a hosted workspace: projects live in HOME/workspace/<slug>.
void writeLaunchContext(const test::FakePlatform& platform) {
  const std::string directory = app::WorkspaceContextService::configurationDirectory();
  runtime::ensurePrivateDirectory(directory);
  test::writeFile(directory + app::WorkspaceContextService::kContextFileName,
                  Json{{"backendUrl", platform.baseUrl()}}.dump());
}

Json repositoryEntry(const std::string& groupPath, const std::string& name) {
  return Json{{"name", name}, {"source", "project"}, {"gitlabPath", groupPath + "/" + name}};
}

Json clonePayload(const std::string& projectId, const std::string& groupPath, const std::vector<std::string>& names) {
  Json repositories = Json::array();
  for (const auto& name : names) repositories.push_back(repositoryEntry(groupPath, name));
  return Json{{"organizationId", kOrganization},
              {"projectId", projectId},
              {"gitlabGroupPath", groupPath},
              {"repositories", std::move(repositories)}};
}

// The seeded project "shop" with `count` repositories on the Git server.
void setUpClone(test::FakePlatform& platform, test::GitHttpsServer& git, int count, std::size_t bytes) {
  const std::string groupPath = std::string(kOrganizationSlug) + "/shop";
  std::mt19937 random(42);
  std::vector<std::string> names;
  std::string urls;
  for (int i = 1; i <= count; ++i) {
    names.push_back("service-" + twoDigits(i));
    git.createRepository(groupPath + "/" + names.back(), sourceFiles(bytes, random));
    urls += (urls.empty() ? "" : " ") + git.repositoryUrl(groupPath + "/" + names.back());
  }
  platform.account.cloneRepositories["p-1"] = clonePayload("p-1", groupPath, names);
  // The cv CLI as the first clone on a real machine leaves it: later clones only ask for
  // its version. (Without it every round would time a failed download instead.)
  const std::string bin = std::string(g_get_home_dir()) + "/.local/bin";
  std::filesystem::create_directories(bin);
  test::writeFile(bin + "/cv", "#!/bin/sh\necho 'cv 1.0.0'\n");
  std::filesystem::permissions(bin + "/cv", std::filesystem::perms::owner_all);
  exportLine("BENCH_PROJECT", "shop");
  exportLine("BENCH_PROJECT_DIR", std::string(g_get_home_dir()) + "/workspace/shop");
  exportLine("BENCH_REPOSITORY_URLS", urls);
  exportLine("BENCH_GIT_TOKEN", git.token());
  exportLine("BENCH_GIT_ERROR_LOG", git.errorLogPath());
}

// `projects` projects of the selected organization, each checked out with `perProject`
// repositories whose origin points at the platform's GitLab.
void setUpSnapshot(test::FakePlatform& platform, int projects, int perProject) {
  const std::string workspace = std::string(g_get_home_dir()) + "/workspace";
  // One empty repository made by git, copied: what "git init" leaves, without 500 runs of it.
  const std::string model = std::string(g_get_home_dir()) + "/model";
  runtime::ProcessRequest init;
  init.command.argv = {"git", "-c", "init.defaultBranch=main", "init", "--quiet", "--template=", model};
  auto initialized = runtime::runUntilComplete(runtime::runProcess(std::move(init)));
  if (!initialized.succeeded()) throw std::runtime_error("git init failed: " + initialized.stderrText);

  auto& list = platform.account.projects[kOrganization];
  list.clear();
  for (int p = 1; p <= projects; ++p) {
    const std::string id = "bench-" + twoDigits(p);
    const std::string slug = "project-" + twoDigits(p);
    const std::string groupPath = std::string(kOrganizationSlug) + "/" + slug;
    list.push_back(Json{{"id", id},
                        {"name", "Project " + twoDigits(p)},
                        {"slug", slug},
                        {"gitlabGroupPath", groupPath},
                        {"createdAt", "2024-01-" + twoDigits(1 + p % 28) + "T10:00:00Z"}});
    std::vector<std::string> names;
    for (int r = 1; r <= perProject; ++r) {
      names.push_back("service-" + twoDigits(r));
      const std::string checkout = workspace + "/" + slug + "/" + names.back();
      std::filesystem::create_directories(checkout);
      std::filesystem::copy(model + "/.git", checkout + "/.git", std::filesystem::copy_options::recursive);
      std::ofstream(checkout + "/.git/config", std::ios::app)
          << "[remote \"origin\"]\n\turl = " << kSnapshotGitOrigin << "/" << groupPath << "/" << names.back()
          << ".git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
    }
    platform.account.cloneRepositories[id] = clonePayload(id, groupPath, names);
  }
  exportLine("BENCH_WORKSPACE", workspace);
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean stdinReadable(gint fd, GIOCondition /*condition*/, gpointer loop) {
  char buffer[256];
  if (::read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
  return quit(loop);
}

int run(const std::vector<std::string>& args) {
  const std::string mode = args.size() == 3 ? args[0] : "";
  if (mode != "clone" && mode != "snapshot") {
    std::cerr << "usage: git_bench_server clone REPOSITORIES KIB_PER_REPOSITORY\n"
                 "       git_bench_server snapshot PROJECTS REPOSITORIES_PER_PROJECT\n";
    return 2;
  }
  const int first = std::stoi(args[1]);
  const int second = std::stoi(args[2]);

  // Before anything asks GLib for the user's folders, which it then keeps.
  test::TempHome home;
  test::FakePlatform platform;
  platform.seedDefaultAccount();
  std::unique_ptr<test::GitHttpsServer> git;
  exportLine("HOME", home.path());
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) exportLine(name, g_getenv(name));
  // No Secret Service: kestrix-cli keeps its tokens in the preference file of this HOME.
  exportLine("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus-here");
  exportLine("BENCH_BACKEND_URL", platform.baseUrl());
  if (mode == "clone") {
    git = std::make_unique<test::GitHttpsServer>("glpat-bench-0123456789");
    platform.gitlab.webOrigin = git->origin();
    platform.gitlab.apiBaseUrl = git->origin() + "/api/v4";
    platform.gitlab.token = git->token();
    exportLine("GIT_SSL_CAINFO", git->caFile());
    exportLine("BENCH_GIT_ORIGIN", git->origin());
    setUpClone(platform, *git, first, static_cast<std::size_t>(second) * 1024);
  } else {
    platform.gitlab.webOrigin = kSnapshotGitOrigin;
    platform.gitlab.apiBaseUrl = std::string(kSnapshotGitOrigin) + "/api/v4";
    setUpSnapshot(platform, first, second);
  }
  storeSession(platform);
  writeLaunchContext(platform);
  std::cout << "# ready" << std::endl;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdinReadable, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "git_bench_server: " << error.what() << "\n";
    return 1;
  }
}
