// The workspace tree and the snapshot of the selected organization's projects.

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"
#include "runtime/when_all.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/git_remote.h"
#include "workspace/project_clone_layout.h"
#include "workspace/workspace_repository_discovery.h"

namespace lumora::workspace {

using runtime::AppLogger;
using runtime::Task;
using runtime::trim;

namespace {

// Deleters for the GLib reference-counted types. unique_ptr does not call them for a null pointer,
// so a failed parse needs no special handling.
struct DateTimeUnref {
  void operator()(GDateTime* time) const noexcept { g_date_time_unref(time); }
};
struct TimeZoneUnref {
  void operator()(GTimeZone* zone) const noexcept { g_time_zone_unref(zone); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;
using TimeZonePtr = std::unique_ptr<GTimeZone, TimeZoneUnref>;

// Without HOME the current folder stands in, so the paths built from it become relative ones.
std::string home() {
  const char* value = g_getenv("HOME");
  return value != nullptr ? value : ".";
}

DateTime fromMicroseconds(std::int64_t microseconds) {
  return DateTime(std::chrono::duration_cast<DateTime::duration>(std::chrono::microseconds(microseconds)));
}

// "2026-12-15T10:33:00.123456", local time without an offset, as it is stored.
std::string localIsoNow() {
  DateTimePtr now(g_date_time_new_now_local());
  runtime::GCharPtr text(g_date_time_format(now.get(), "%Y-%m-%dT%H:%M:%S.%f"));
  return text.get();
}

// The zone given to GLib counts only when the text has no offset, which is the form localIsoNow()
// writes. Such a time is read in the zone of the moment, so it shifts if the machine's time zone
// changes. Unreadable text gives nothing.
std::optional<DateTime> parseLocalIso(const std::string& text) {
  TimeZonePtr local(g_time_zone_new_local());
  DateTimePtr parsed(g_date_time_new_from_iso8601(trim(text).c_str(), local.get()));
  if (!parsed) return std::nullopt;
  // Whole seconds and the fraction are joined in 64-bit microseconds: 5 s and 250000 µs become
  // 5250000.
  return fromMicroseconds(g_date_time_to_unix(parsed.get()) * 1000000 + g_date_time_get_microsecond(parsed.get()));
}

DateTime createdAtOf(const session::UserProject& project) {
  return fromMicroseconds(project.createdAt.microsecondsSinceEpoch);
}

}  // namespace

std::string DeveloperWorkspaceService::suggestedWorkspaceRoot() { return home() + "/Documents/Lumora"; }

std::string DeveloperWorkspaceService::workspaceModeSuggestedRoot() { return home() + "/workspace"; }

// An override wins in both modes; without one the default depends on the mode, so workspaceMode_
// must be set before the result is relied on.
std::string DeveloperWorkspaceService::workspaceRoot() const {
  if (workspaceRootOverride_) return *workspaceRootOverride_;
  return workspaceMode_ ? workspaceModeSuggestedRoot() : suggestedWorkspaceRoot();
}

// Turns what the user typed into the form that is stored and compared. Blank input comes back
// empty, which setWorkspaceRoot() takes as "use the default". Only "~" and "~/..." are expanded,
// "~/work" becoming home() plus "/work"; "~name" is treated as a relative folder name.
std::string DeveloperWorkspaceService::absoluteWorkspaceRoot(std::string_view root) {
  std::string text = trim(root);
  if (text.empty()) return text;
  // A shell would expand "~"; stored as typed it would name a folder called "~".
  if (text == "~" || text.starts_with("~/")) text = home() + text.substr(1);
  std::filesystem::path path(text);
  // A relative root means the current folder, which is another one at the next start.
  if (path.is_relative()) {
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    if (error) throw std::invalid_argument("Der Workspace-Ordner muss als absoluter Pfad angegeben werden.");
    path = current / path;
  }
  // Normalizing works on the text alone: the folder need not exist and symbolic links are not
  // resolved. "/a/b/../c/" becomes "/a/c/" and the loop below cuts it to "/a/c", while a plain "/"
  // is kept. Without this, two spellings of one folder would not compare equal.
  std::string normal = path.lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

Task<bool> DeveloperWorkspaceService::setWorkspaceRoot(std::string root) {
  const std::string text = absoluteWorkspaceRoot(root);
  // The desktop default is not stored but expressed by the missing key, so workspaceRoot() falls
  // back to its own default. Any other folder is kept in memory and in the preferences together,
  // so both name the same root.
  if (text.empty() || text == suggestedWorkspaceRoot()) {
    workspaceRootOverride_.reset();
    preferences_->remove(kWorkspaceRootKey);
  } else {
    workspaceRootOverride_ = text;
    preferences_->setString(kWorkspaceRootKey, text);
  }
  // The scope block in ~/.gitconfig names the root.
  co_await configureGitHooksLogged();
  co_return true;
}

// Logs a failure instead of passing it on: the root has already been changed when
// setWorkspaceRoot() gets here, and that change should stand even if Git cannot be configured.
Task<void> DeveloperWorkspaceService::configureGitHooksLogged() {
  try {
    co_await ensureWorkspaceGitHooksConfigured();
  } catch (const std::exception& error) {
    AppLogger::error(std::string("[Workspace] Git hooks and scope could not be configured: ") + error.what());
  }
}

// The check is an optional callback; without it the app counts as not hosted.
Task<bool> DeveloperWorkspaceService::isWorkspaceModeNow() {
  if (!isWorkspaceMode_) co_return false;
  co_return co_await isWorkspaceMode_();
}

// Settles the mode and, in workspace mode, the root. On the desktop it ends after recording the
// mode and leaves the override as it was. In workspace mode a stored root is taken over; otherwise
// the suggested one is stored and its folder created.
Task<void> DeveloperWorkspaceService::ensureWorkspaceDefaults() {
  const bool hosted = co_await isWorkspaceModeNow();
  workspaceMode_ = hosted;
  if (!hosted) co_return;
  // A value of blanks counts as not stored, so it cannot become the root.
  const std::string stored = trim(preferences_->getString(kWorkspaceRootKey).value_or(""));
  if (!stored.empty()) {
    workspaceRootOverride_ = stored;
  } else {
    const std::string root = workspaceModeSuggestedRoot();
    workspaceRootOverride_ = root;
    preferences_->setString(kWorkspaceRootKey, root);
    std::error_code error;
    // The error_code form does not throw for a file system error. The root stays set and stored
    // even if the folder could not be created; the failure is only logged.
    std::filesystem::create_directories(root, error);
    if (error) AppLogger::error("[Workspace] Cannot create the workspace folder " + root + ": " + error.message());
  }
  // initialize() wrote the scope block before the mode was known, for the desktop's root.
  if (g_file_test(workspaceGitConfigPath().c_str(), G_FILE_TEST_EXISTS)) co_await configureGitHooksLogged();
}

// Workspace mode has no organization level. With the slugs "acme" and "shop" the folder is
// <root>/shop there and <root>/acme/shop otherwise. The organization slug is therefore checked
// only where it becomes part of the path.
std::string DeveloperWorkspaceService::projectDirectory(std::string_view organizationSlug,
                                                        std::string_view projectSlug) const {
  // Slugs come from the backend and become folder names below the root.
  requireSafePathSegment(projectSlug, "Der Projekt-Slug");
  if (workspaceMode_) return workspaceRoot() + "/" + std::string(projectSlug);
  requireSafePathSegment(organizationSlug, "Der Organisations-Slug");
  return workspaceRoot() + "/" + std::string(organizationSlug) + "/" + std::string(projectSlug);
}

// Projects that were never opened, or whose stored time cannot be read, are absent from the map;
// callers must treat a missing entry as "no time known".
std::map<std::string, DateTime> DeveloperWorkspaceService::loadProjectLastOpenedMap(
    const std::vector<std::string>& projectIds) const {
  std::map<std::string, DateTime> opened;
  for (const auto& id : projectIds) {
    auto stored = preferences_->getString(kProjectLastOpenedKeyPrefix + id);
    if (!stored) continue;
    if (auto time = parseLocalIso(*stored)) opened[id] = *time;
  }
  return opened;
}

// Written with localIsoNow() so that parseLocalIso() can read it back in
// loadProjectLastOpenedMap().
void DeveloperWorkspaceService::markProjectOpened(const std::string& projectId) {
  preferences_->setString(kProjectLastOpenedKeyPrefix + projectId, localIsoNow());
}

// Answers at once, without waiting for a fetch: until the loader has a result this is the built-in
// configuration. Await ensureGitlabPublicConfigLoaded() first where the backend's values matter.
GitlabPublicConfig DeveloperWorkspaceService::gitlabPublicConfig() const {
  return gitlabConfig_ ? gitlabConfig_->current() : GitlabPublicConfig::fromEnv();
}

Task<GitlabPublicConfig> DeveloperWorkspaceService::ensureGitlabPublicConfigLoaded() {
  if (!gitlabConfig_) co_return GitlabPublicConfig::fromEnv();
  co_return co_await gitlabConfig_->ensureLoaded();
}

// Collects the tool check and one task per project in `work`, runs them together and then
// assembles the snapshot. Each task writes through a pointer into a local of this coroutine, so
// nothing may read `tools` or `built` before whenAll() has returned.
Task<DeveloperWorkspaceSnapshot> DeveloperWorkspaceService::loadSnapshot(
    std::optional<session::UserOrganization> organization, std::vector<session::UserProject> projects,
    std::optional<tools::GitIdentity> expectedGitIdentity, std::optional<DeveloperWorkspaceSnapshot> reuseToolsFrom) {
  // The result is not needed here; the wait makes gitlabPublicConfig() answer with the loaded
  // configuration from now on.
  co_await ensureGitlabPublicConfigLoaded();
  const std::string root = workspaceRoot();

  // A first check of the tools takes seconds (every program is asked for its version); the
  // projects are read meanwhile instead of after it.
  std::vector<tools::DeveloperToolStatus> tools;
  std::vector<Task<void>> work;
  // Tool results have three sources, tried in order: those of an earlier snapshot, the persisted
  // ones, and a new inspection. In workspace mode the persisted ones are not consulted.
  if (reuseToolsFrom) {
    tools = reuseToolsFrom->tools;
  } else {
    std::optional<std::vector<tools::DeveloperToolStatus>> persisted;
    const bool hosted = co_await isWorkspaceModeNow();
    if (!hosted) persisted = co_await loadPersistedToolStatuses();
    if (persisted) {
      tools = std::move(*persisted);
    } else {
      // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
      // into the coroutine frame, whereas captures would stay in the temporary closure, which is
      // destroyed at the end of this statement.
      work.push_back([](DeveloperWorkspaceService* self, std::optional<tools::GitIdentity> identity,
                        std::vector<tools::DeveloperToolStatus>* out) -> Task<void> {
        *out = co_await self->inspectTools(std::move(identity));
      }(this, std::move(expectedGitIdentity), &tools));
    }
  }

  std::vector<std::string> ids;
  for (const auto& project : projects) ids.push_back(project.id);
  const auto lastOpened = loadProjectLastOpenedMap(ids);
  // Without an organization, or with a blank slug, no project is built and the snapshot has an
  // empty project list.
  const std::string organizationSlug = organization ? trim(organization->slug) : std::string();
  std::vector<std::optional<WorkspaceProject>> built;
  if (!organizationSlug.empty()) {
    std::string gitName = "git";
    // Looked up once for all projects. If git is not found, the projects are still built, but
    // their repositories get no browser address.
    auto git = co_await resolveExecutable(std::move(gitName));
    // Sized before the first task is made: the tasks keep pointers to the elements, and growing
    // the vector later would move them.
    built.resize(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) {
      auto opened = lastOpened.find(projects[i].id);
      std::optional<DateTime> openedAt;
      if (opened != lastOpened.end()) openedAt = opened->second;
      work.push_back([](DeveloperWorkspaceService* self, session::UserProject project, std::string slug,
                        std::optional<DateTime> openedAt, std::optional<std::string> git,
                        std::optional<WorkspaceProject>* out) -> Task<void> {
        *out = co_await self->buildProject(std::move(project), std::move(slug), std::move(openedAt), std::move(git));
      }(this, projects[i], organizationSlug, openedAt, git, &built[i]));
    }
  }
  co_await runtime::whenAll(std::move(work));

  std::vector<WorkspaceProject> result;
  // Each slot has been filled by its task at this point, in the order of `projects`; the display
  // order comes from the sort that follows.
  for (auto& project : built) result.push_back(std::move(*project));
  sortWorkspaceProjects(result);
  co_return DeveloperWorkspaceSnapshot{root, std::move(tools), std::move(result)};
}

// Joins the backend's record with what is found on disk. Trouble with the folder is confined to
// this project, so one bad project does not fail the tasks that loadSnapshot() runs beside it.
Task<WorkspaceProject> DeveloperWorkspaceService::buildProject(session::UserProject project,
                                                               std::string organizationSlug,
                                                               std::optional<DateTime> lastOpened,
                                                               std::optional<std::string> git) {
  WorkspaceProject built;
  built.id = project.id;
  built.name = project.name;
  built.slug = project.slug;
  built.organizationSlug = organizationSlug;
  built.description = trim(project.description);
  built.accessLevel = project.accessLevel;
  built.createdAt = createdAtOf(project);
  built.lastOpenedAt = lastOpened;
  built.gitlabGroupPath = project.gitlabGroupPath;

  // loadProjectComponents() handles its own failures, so awaiting this further down does not need
  // the try block.
  auto components = loadProjectComponents(project.id);
  // Carries the failure out of the handler, so that both outcomes continue to the components
  // below.
  std::exception_ptr folderFailure;
  bool exists = false;
  try {
    // Assigned inside the try because a slug that is refused throws; the path then stays empty.
    built.path = projectDirectory(organizationSlug, project.slug);
    exists = g_file_test(built.path.c_str(), G_FILE_TEST_IS_DIR);
    if (exists) {
      std::string folder = built.path;
      auto found = co_await findWorkspaceRepositoryDirectories(std::move(folder));
      // One slot per folder, sized up front because the tasks point into it. Results keep the
      // order of `found`, whichever inspection ends first.
      std::vector<std::optional<WorkspaceRepository>> inspected(found.size());
      std::vector<Task<void>> inspections;
      for (std::size_t i = 0; i < found.size(); ++i) {
        inspections.push_back([](DeveloperWorkspaceService* self, std::string base, std::string path,
                                 std::optional<std::string> git,
                                 std::optional<WorkspaceRepository>* out) -> Task<void> {
          *out = co_await self->inspectRepository(std::move(base), std::move(path), std::move(git));
        }(this, built.path, found[i], git, &inspected[i]));
      }
      co_await runtime::whenAll(std::move(inspections));
      for (auto& repository : inspected) built.repositories.push_back(std::move(*repository));
    }
  } catch (...) {
    folderFailure = std::current_exception();
  }
  if (folderFailure) {
    // One unreadable folder or unusable slug concerns that project only.
    AppLogger::error("[Workspace] The folder of project " + project.slug + " could not be read", folderFailure);
    // The failure may have come after some repositories were added; a partial list would look like
    // the whole project.
    built.repositories.clear();
    built.health = WorkspaceHealth::needsBootstrap;
  } else {
    // Reached without a failure, also when the folder does not exist; `exists` tells that case
    // apart from a folder with no repositories.
    built.health = workspaceHealthOf(exists, built.repositories);
  }
  built.components = co_await std::move(components);
  co_return built;
}

// Describes one folder. A folder without a Git directory is still returned, just without a remote
// address, and so is a checkout when git itself is missing.
Task<WorkspaceRepository> DeveloperWorkspaceService::inspectRepository(std::string projectDirectory, std::string path,
                                                                       std::optional<std::string> git) {
  WorkspaceRepository repository;
  // The relative path and the name are taken from `path` before it is moved into the result. For
  // "/w/shop/api" below "/w/shop" the name is "api".
  repository.relativePath = workspaceRelativePath(projectDirectory, path);
  const auto slash = path.find_last_of('/');
  repository.name = slash == std::string::npos ? path : path.substr(slash + 1);
  repository.path = std::move(path);
  repository.isGitRepository = hasGitDirectory(repository.path);
  if (repository.isGitRepository && git) {
    // Held until the end of this block, so the git process runs while the slot is taken. The slots
    // belong to the service, so all projects being inspected draw on the same ones.
    auto slot = co_await snapshotGitSlots_->acquire();
    std::vector<std::string> argv = {*git, "-C", repository.path, "remote", "get-url", "origin"};
    auto output = co_await probeOutput(std::move(argv));
    // No output, as when there is no "origin", leaves the address unset; so does a remote that
    // cannot be parsed.
    if (output) repository.gitlabUrl = gitlabBrowserUrlFromRemote(*output);
  }
  co_return repository;
}

// Asks the backend through the optional callback; without one the list is empty. A failure also
// gives an empty list, which callers cannot tell from a project without components.
Task<std::vector<tools::ProjectComponentDescriptor>> DeveloperWorkspaceService::loadProjectComponents(
    std::string projectId) {
  std::vector<tools::ProjectComponentDescriptor> components;
  if (!cloneRepositories_) co_return components;
  try {
    auto payload = co_await cloneRepositories_(std::move(projectId));
    for (const auto& repository : payload.repositories) {
      // Records that are not components, and components with a blank name, are left out.
      if (!repository.isComponent() || trim(repository.name).empty()) continue;
      components.push_back({repository.name, repository.componentType, repository.techStack});
    }
  } catch (...) {
    // Components only decorate the project; without them it is still shown.
    components.clear();
  }
  co_return components;
}

}  // namespace lumora::workspace
