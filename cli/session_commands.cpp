/*
 * Implements signing in and out, the listings of the user, organizations and projects, and the
 * parsing of platform links. It also defines the two helpers through which other commands get a
 * session: openSession builds the service and settles its backend, and signedInSession restores a
 * stored sign-in on top of that or returns null. Listing commands start from signedInSession and
 * exit with 1 on null. Login and logout use openSession directly, and link parsing needs no
 * session at all.
 */
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/url_launcher.h"
#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "cli_session.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "session/auth_session_service.h"
#include "session/platform_deep_link_service.h"
#include "session/xdg_open_url_launcher.h"

namespace lumora::cli {

namespace {

using session::AuthSessionService;

// Absent values become null instead of dropping the key, so the JSON objects keep the same shape
// for each user or project.
nlohmann::ordered_json optionalJson(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Shows the sign-in address and hands it to xdg-open. Without a desktop the address on the
// terminal is the way in, so the sign-in keeps waiting even when nothing could be opened.
class SignInUrlLauncher final : public app::UrlLauncher {
 public:
  runtime::Task<bool> launchUrl(std::string url, GCancellable* cancellable) override;

 private:
  session::XdgOpenUrlLauncher desktop_{std::make_shared<runtime::ProcessRunner>()};
};

// Reports success to the sign-in whatever the desktop launcher returns; its result only decides
// whether the hint to open the address by hand is printed.
runtime::Task<bool> SignInUrlLauncher::launchUrl(std::string url, GCancellable* cancellable) {
  // Flushed before the launcher is awaited, since buffered output could otherwise stay hidden
  // while the user is expected to act on the address.
  std::cout << "Open this address in a browser on this computer to sign in:\n" << url << "\n" << std::flush;
  const bool opened = co_await desktop_.launchUrl(url, cancellable);
  if (!opened) std::cerr << "Could not start xdg-open; open the address above yourself.\n";
  std::cout << "Waiting for the browser to come back..." << std::endl;
  co_return true;
}

// Media URLs as a browser can load them.
nlohmann::ordered_json mediaUrl(AuthSessionService& service, const std::optional<std::string>& url) {
  // Only a present address is resolved by the service. An absent one becomes null, so a missing
  // picture is not turned into some backend address.
  return url ? nlohmann::ordered_json(service.resolveBackendMediaUrl(url)) : nlohmann::ordered_json(nullptr);
}

// Whether the organization is selected is decided by the caller, so the selection is read once for
// the whole list and not again for each row.
nlohmann::ordered_json organizationJson(AuthSessionService& service, const session::UserOrganization& organization,
                                        bool selected) {
  return {{"id", organization.id},
          {"name", organization.name},
          {"slug", organization.slug},
          {"role", organization.role},
          {"projectCount", organization.projectCount},
          {"logoUrl", mediaUrl(service, organization.logoUrl)},
          {"selected", selected}};
}

runtime::Task<int> loginCommand(Arguments args) {
  args.expectEmpty();
  // No stored session is restored first, so login starts a new sign-in even when someone is
  // already signed in. The launcher given here is the one that shows the address on the terminal.
  auto service = co_await openSession(std::make_shared<SignInUrlLauncher>());
  const bool signedIn = co_await service->startSignIn();
  if (!signedIn) {
    // The service's own message is preferred; the fixed text covers a failed sign-in that left
    // none.
    std::cerr << service->errorMessage().value_or("Sign-in failed.") << "\n";
    co_return 1;
  }
  std::cout << "Signed in as " << service->user()->name << " <" << service->user()->email << ">\n";
  co_return 0;
}

runtime::Task<int> logoutCommand(Arguments args) {
  const bool localOnly = args.takeFlag("--local");
  args.expectEmpty();
  // Neither restores the session nor asks whether anyone is signed in, so logging out twice takes
  // the same path and reports the same result.
  auto service =
      co_await openSession(std::make_shared<session::XdgOpenUrlLauncher>(std::make_shared<runtime::ProcessRunner>()));
  // The flag is inverted: --local passes false, and a plain logout passes true to end the browser
  // session as well.
  co_await service->logout(!localOnly);
  std::cout << "Signed out.\n";
  co_return 0;
}

runtime::Task<int> whoamiCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto service = co_await signedInSession();
  if (!service) co_return 1;
  // Dereferenced on the strength of signedInSession, which returns a session only when isSignedIn
  // is true.
  const auto& user = *service->user();
  auto organization = service->selectedOrganization();
  if (json) {
    printJson({{"name", user.name},
               {"email", user.email},
               {"avatarUrl", mediaUrl(*service, user.avatarUrl)},
               {"backendUrl", service->backendUrl()},
               {"selectedOrganizationId", optionalJson(service->selectedOrganizationId())}});
  } else {
    std::cout << user.name << " <" << user.email << ">\n"
              << "Backend: " << service->backendUrl() << "\n";
    // Having no selected organization is allowed, and the line is then left out. The JSON form
    // gives only the organization's id, or null.
    if (organization) std::cout << "Organization: " << organization->name << " (" << organization->slug << ")\n";
  }
  co_return 0;
}

runtime::Task<int> orgsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto service = co_await signedInSession();
  if (!service) co_return 1;
  // May be empty. An empty optional equals no id, so no organization is then marked as selected.
  const auto selected = service->selectedOrganizationId();
  if (json) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& organization : service->organizations()) {
      list.push_back(organizationJson(*service, organization, organization.id == selected));
    }
    // An array even when there are no organizations, so readers always get a list. The text form
    // prints nothing in that case.
    printJson(list);
  } else {
    for (const auto& organization : service->organizations()) {
      std::cout << (organization.id == selected ? "* " : "  ") << organization.slug << "  " << organization.name
                << "  (" << organization.role << ", " << organization.projectCount << " projects)  " << organization.id
                << "\n";
    }
  }
  co_return 0;
}

runtime::Task<int> projectsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  const auto organizationId = args.takeOption("--org");
  args.expectEmpty();
  auto service = co_await signedInSession();
  if (!service) co_return 1;
  if (organizationId) {
    bool known = false;
    // The id is checked against the organizations already loaded, before anything is selected, so
    // an unknown one leaves the selection as it was. Only ids match here; a slug given to --org is
    // refused.
    for (const auto& organization : service->organizations()) known = known || organization.id == *organizationId;
    if (!known) {
      std::cerr << "No organization with the id " << *organizationId << ". See \"kestrix-cli orgs\".\n";
      co_return 1;
    }
    // Must finish before projects() is read below, because that list is taken from the service
    // after the selection and not requested by organization.
    co_await service->selectOrganization(*organizationId);
  }
  if (json) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& project : service->projects()) {
      list.push_back({{"id", project.id},
                      {"name", project.name},
                      {"slug", project.slug},
                      {"description", project.description},
                      {"gitlabGroupPath", project.gitlabGroupPath},
                      {"accessLevel", optionalJson(project.accessLevel)},
                      {"iconUrl", mediaUrl(*service, project.iconUrl)}});
    }
    printJson(list);
  } else {
    for (const auto& project : service->projects()) {
      std::cout << project.slug << "  " << project.name << "  " << project.id << "\n";
    }
  }
  co_return 0;
}

runtime::Task<int> deepLinkCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto uri = args.takePositional();
  // Tested before expectEmpty, so a call without a link gets this message first, even if unknown
  // arguments are left over.
  if (!uri) throw UsageError("A link is required.");
  args.expectEmpty();
  // Works on the text alone, without opening a session or the project. An unreadable link gives an
  // empty result and exit code 1, while a missing one is a usage error.
  auto request = session::PlatformDeepLinkService::parsePlatformOpenProjectDeepLink(*uri);
  if (!request) {
    std::cerr << "Not an open-project link.\n";
    co_return 1;
  }
  if (json) {
    printJson({{"projectId", request->projectId}, {"organizationSlug", optionalJson(request->organizationSlug)}});
  } else {
    std::cout << "Open project " << request->projectId;
    // The organization is optional in a link. The text form leaves this part out, and the JSON
    // form writes null.
    if (request->organizationSlug) std::cout << " in organization " << *request->organizationSlug;
    std::cout << "\n";
  }
  co_return 0;
}

// The empty second field is the usage text, as login takes no arguments and loginCommand rejects
// any that are given.
const CommandRegistrar loginRegistrar({"login", "", "Sign in through the browser", loginCommand});
const CommandRegistrar logoutRegistrar({"logout", "[--local]", "Sign out (--local: without ending the browser session)",
                                        logoutCommand});
const CommandRegistrar whoamiRegistrar({"whoami", "[--json]", "Show the signed-in user", whoamiCommand});
const CommandRegistrar orgsRegistrar({"orgs", "[--json]", "List your organizations (* marks the selected one)",
                                      orgsCommand});
const CommandRegistrar projectsRegistrar({"projects", "[--org ID] [--json]",
                                          "List the projects of an organization (default: the first)",
                                          projectsCommand});
// Constructed with the other registrars during static initialization. They may not rely on objects
// from other source files being ready, as the order between files is not fixed.
const CommandRegistrar deepLinkRegistrar({"deep-link", "URI [--json]", "Parse a platform link to open a project",
                                          deepLinkCommand});

}  // namespace

// The same stores and backend as the app, so a sign-in in one is seen by the other.
runtime::Task<std::shared_ptr<AuthSessionService>> openSession(std::shared_ptr<app::UrlLauncher> urlLauncher) {
  // The same store instance goes to the session service and to the secret store, so both see one
  // set of preferences.
  auto preferences = std::make_shared<runtime::PreferenceStore>();
  auto service = std::make_shared<AuthSessionService>(std::make_shared<runtime::HttpClient>(), preferences,
                                                      runtime::makeSecretStore(preferences), std::move(urlLauncher),
                                                      AuthSessionService::Options{});
  auto context = std::make_shared<app::WorkspaceContextService>();
  const auto launch = co_await context->load();
  // Only a launch inside a workspace changes the backend address. It is awaited before the service
  // is returned, so callers restore or start a sign-in with the address already settled.
  if (launch.isWorkspace()) co_await service->configureWorkspaceBackendUrl(context);
  co_return service;
}

// A restored session, or nothing (with a note on stderr) when no one is signed in.
runtime::Task<std::shared_ptr<AuthSessionService>> signedInSession() {
  auto service =
      co_await openSession(std::make_shared<session::XdgOpenUrlLauncher>(std::make_shared<runtime::ProcessRunner>()));
  // openSession does not restore anything by itself, so the check below has to come after this
  // call to take a stored sign-in into account.
  co_await service->restoreSession();
  if (!service->isSignedIn()) {
    std::cerr << "Not signed in. Run \"kestrix-cli login\" first.\n";
    // The note has been printed by now, so callers only test for null and exit with 1, without a
    // message of their own.
    co_return nullptr;
  }
  co_return service;
}

}  // namespace lumora::cli
