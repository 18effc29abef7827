// The workspace tree: its root and the snapshot of the selected organization's projects.

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "cli_session.h"
#include "l10n/app_localizations.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/text.h"
#include "session/backend_request_exception.h"
#include "tools/corvane_platform_extension_service.h"
#include "workspace/developer_workspace_service_factory.h"
#include "workspace/gitlab_public_config.h"
#include "workspace/workspace_snapshot.h"

namespace lumora::cli {

namespace {

using nlohmann::ordered_json;
using workspace::DeveloperWorkspaceService;

// Builds a fresh context for each call and parses no launch arguments into it, unlike the app's
// start-up, so the answer rests on what load finds by itself. The context is a local because it
// has to survive the suspension.
runtime::Task<bool> runsInHostedWorkspace() {
  app::WorkspaceContextService context;
  const auto launch = co_await context.load();
  co_return launch.isWorkspace();
}

}  // namespace

// The service as the app builds it, with the session's backend for the per-project calls.
runtime::Task<std::shared_ptr<workspace::DeveloperWorkspaceService>> openWorkspace(
    std::shared_ptr<session::AuthSessionService> session) {
  // Both lambdas capture the shared pointer by value, so whoever keeps the inner one also keeps
  // the session alive after the calling command has let go of its own copy.
  auto service = workspace::makeDeveloperWorkspaceService(
      std::make_shared<runtime::PreferenceStore>(), [session](workspace::DeveloperWorkspaceService::Options& options) {
        // Set before the early return, so a service opened without a session still learns whether
        // it runs in a hosted workspace.
        options.isWorkspaceMode = runsInHostedWorkspace;
        // A null session is allowed: workspaceRootCommand passes one, and the service is then left
        // without its backend link.
        if (!session) return;
        workspace::connectWorkspaceToSession(options, [session]() -> session::AuthSessionService& { return *session; });
      });
  // Initialisation comes before the defaults, the same order the app's start-up follows; callers
  // receive the service with both done.
  co_await service->initialize();
  co_await service->ensureWorkspaceDefaults();
  co_return service;
}

namespace {

// These strings appear in the JSON as well as in the text output, so renaming one changes what
// scripts read. The switch has no default, which lets the compiler warn about a new enumerator;
// the last return catches values outside the enum.
const char* healthName(workspace::WorkspaceHealth health) {
  switch (health) {
    case workspace::WorkspaceHealth::ready:
      return "ready";
    case workspace::WorkspaceHealth::needsClone:
      return "needsClone";
    case workspace::WorkspaceHealth::needsBootstrap:
      return "needsBootstrap";
  }
  return "needsBootstrap";
}

// Built like healthName, with the same warning on new enumerators; a value outside the enum falls
// back to "notOpened".
const char* recencyName(workspace::ProjectRecencyGroup group) {
  switch (group) {
    case workspace::ProjectRecencyGroup::today:
      return "today";
    case workspace::ProjectRecencyGroup::last7Days:
      return "last7Days";
    case workspace::ProjectRecencyGroup::last30Days:
      return "last30Days";
    case workspace::ProjectRecencyGroup::older:
      return "older";
    case workspace::ProjectRecencyGroup::notOpened:
      return "notOpened";
  }
  return "notOpened";
}

// An absent value becomes JSON null, so the key stays in the object and readers need not test for
// it.
ordered_json optionalJson(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json projectJson(const workspace::WorkspaceProject& project) {
  // Created explicitly as an array, so a project without repositories gives [] where a
  // default-constructed value would give null.
  auto repositories = ordered_json::array();
  for (const auto& repository : project.repositories) {
    // Each inner pair starts with a string, so nlohmann reads the list as an object rather than a
    // nested array.
    repositories.push_back({{"name", repository.name},
                            {"path", repository.path},
                            {"relativePath", repository.relativePath},
                            {"isGitRepository", repository.isGitRepository},
                            {"gitlabUrl", optionalJson(repository.gitlabUrl)}});
  }
  auto components = ordered_json::array();
  for (const auto& component : project.components) {
    components.push_back({{"name", component.name},
                          {"componentType", optionalJson(component.componentType)},
                          {"techStack", optionalJson(component.techStack)}});
  }
  // Recency is worked out from lastOpenedAt at this moment, so the same project can land in
  // another group on a later run. The ordered type keeps the keys in the order written here.
  return {{"id", project.id},
          {"name", project.name},
          {"slug", project.slug},
          {"path", project.path},
          {"health", healthName(project.health)},
          {"recency", recencyName(workspace::projectRecencyGroup(project.lastOpenedAt))},
          {"gitlabGroupPath", project.gitlabGroupPath},
          {"repositories", std::move(repositories)},
          {"components", std::move(components)}};
}

runtime::Task<int> workspaceRootCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto path = args.takePositional();
  args.expectEmpty();
  // Setting or showing the root needs no sign-in. The null pointer is a named local, as are other
  // arguments of awaited calls here: g++ 12 destroys non-trivial temporaries of a co_await
  // expression twice.
  std::shared_ptr<session::AuthSessionService> noSession;
  auto service = co_await openWorkspace(std::move(noSession));
  if (path) {
    std::string root = *path;
    co_await service->setWorkspaceRoot(std::move(root));
  }
  if (json) {
    // Prints what the service now holds, not the argument, so the output shows the result of
    // setting the path.
    printJson({{"workspaceRoot", service->workspaceRoot()}});
  } else {
    std::cout << service->workspaceRoot() << "\n";
  }
  co_return 0;
}

runtime::Task<int> snapshotCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto session = co_await signedInSession();
  if (!session) co_return 1;
  // A second pointer to move from, because session is still read below for the organization and
  // its projects.
  auto forWorkspace = session;
  auto service = co_await openWorkspace(std::move(forWorkspace));
  auto organization = session->selectedOrganization();
  auto projects = session->projects();
  // Left empty, so no name and e-mail are supplied for comparison with git's; the app's start-up
  // passes the signed-in user's.
  std::optional<tools::GitIdentity> expectedIdentity;
  // Nothing here shows tool statuses: reusing an empty list spares the full tool check a
  // hosted workspace would otherwise run.
  std::optional<workspace::DeveloperWorkspaceSnapshot> reuseTools = workspace::DeveloperWorkspaceSnapshot{};
  auto snapshot = co_await service->loadSnapshot(std::move(organization), std::move(projects),
                                                 std::move(expectedIdentity), std::move(reuseTools));
  if (json) {
    // Hides the outer projects, which was moved into loadSnapshot and must not be read again.
    auto projects = ordered_json::array();
    for (const auto& project : snapshot.projects) projects.push_back(projectJson(project));
    printJson({{"workspaceRoot", snapshot.workspaceRoot}, {"projects", std::move(projects)}});
    co_return 0;
  }
  std::cout << "Workspace: " << snapshot.workspaceRoot << "\n";
  for (const auto& project : snapshot.projects) {
    std::cout << "\n"
              << project.slug << "  " << project.name << "  [" << healthName(project.health) << ", "
              << recencyName(workspace::projectRecencyGroup(project.lastOpenedAt)) << "]\n  " << project.path << "\n";
    for (const auto& repository : project.repositories) {
      // A folder without a Git checkout is still listed, with a note, so the list shows what
      // remains to be cloned.
      std::cout << "  - " << repository.displayLabel() << (repository.isGitRepository ? "" : "  (no Git checkout)");
      if (repository.gitlabUrl) std::cout << "  " << *repository.gitlabUrl;
      std::cout << "\n";
    }
  }
  co_return 0;
}

runtime::Task<int> cloneCommand(Arguments args) {
  auto wanted = args.takePositional();
  args.expectEmpty();
  // Whitespace alone counts as missing. The test comes before the sign-in, so a usage mistake is
  // reported without needing a session.
  if (!wanted || runtime::trim(*wanted).empty()) throw UsageError("clone needs a project id or slug");
  auto session = co_await signedInSession();
  if (!session) co_return 1;
  auto found = findSelectedOrganizationProject(*session, *wanted);
  if (!found) co_return 1;
  auto forWorkspace = session;
  auto service = co_await openWorkspace(std::move(forWorkspace));

  // Filled by hand from the session's project record, without loading a snapshot; path, health and
  // repositories keep their defaults.
  workspace::WorkspaceProject project;
  project.id = found->id;
  project.name = found->name;
  project.slug = found->slug;
  project.description = found->description;
  project.accessLevel = found->accessLevel;
  project.gitlabGroupPath = found->gitlabGroupPath;
  // With no organization selected, the slug keeps its default value.
  if (auto organization = session->selectedOrganization()) project.organizationSlug = runtime::trim(organization->slug);

  // Without a token the session itself says so, in the user's language.
  std::string token;
  // A failed token lookup is reported but does not end the command: token stays empty and the
  // clone is still started.
  try {
    auto resolved = co_await service->resolveGitAccessTokenForOperations();
    token = resolved.value_or("");
  } catch (const std::exception& error) {
    std::cerr << "GitLab token: " << error.what() << "\n";
  }

  const auto& messages = l10n::AppLocalizations::of(l10n::systemLanguage());
  auto clone = service->cloneProjectGroup(std::move(project), std::move(token), messages);
  std::optional<tools::DeveloperToolInstallState> terminal;
  std::vector<tools::InstallProgressStep> shown;
  // Kept until the end: a second signal while the run winds down must not end the program
  // before its git processes are gone.
  auto stop = cancelOnInterrupt(clone);
  // Reads until the stream closes, even after a terminal state has been seen, so lines that follow
  // it are still printed.
  while (auto event = co_await clone.progress.next()) {
    // The checklist rows that changed since the last event, then the event's line.
    for (const auto& step : event->steps) {
      // Rows are matched by id and printed when new or when their status differs. If the first
      // event has rows a and b, both print; if the next changes only b, only b prints. A new label
      // alone prints nothing.
      auto before = std::find_if(shown.begin(), shown.end(), [&](const auto& row) { return row.id == step.id; });
      if (before == shown.end() || before->status != step.status) {
        std::cout << stepMark(step.status) << " " << step.label << "\n";
      }
    }
    // Replaces the whole list, so a row that disappears and later returns counts as new and prints
    // again.
    shown = event->steps;
    // The flush makes each line, and the rows before it, visible at once when the output goes to a
    // pipe or file.
    std::cout << event->message << std::endl;
    if (tools::isTerminal(event->state)) terminal = event->state;
  }
  // A cancelled run ends its stream at once; its git processes are gone only after this.
  co_await service->sessionWorkFinished();
  // A stream that ended without a terminal state leaves the optional empty; it equals neither
  // value, and the command returns 1.
  if (terminal == tools::DeveloperToolInstallState::success) co_return 0;
  // Follows the rule in the help text, 128 plus the signal number: Ctrl+C is SIGINT, number 2, and
  // gives 130; SIGTERM, number 15, gives 143.
  if (terminal == tools::DeveloperToolInstallState::cancelled) co_return stop->exitCode();
  co_return 1;
}

// The help text promises the cancel signals and exit codes that cloneCommand delivers through
// stop, so the two have to change together.
const CommandRegistrar cloneRegistrar(
    {"clone", "PROJECT", "Clone or update a project's repositories (id or slug; Ctrl+C, SIGTERM or SIGHUP cancels: exit 128 + signal)",
     cloneCommand});
// The brackets mark PATH as optional, matching the command: without it the stored root is only
// shown.
const CommandRegistrar workspaceRootRegistrar({"workspace-root", "[PATH] [--json]",
                                               "Show the workspace folder, or set it (the default clears it)",
                                               workspaceRootCommand});
const CommandRegistrar snapshotRegistrar({"snapshot", "[--json]",
                                          "The selected organization's projects on this computer", snapshotCommand});

}  // namespace

}  // namespace lumora::cli
