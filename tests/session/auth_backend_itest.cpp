// The backend client against the stand-in: response decoding, the organization and project
// state, workspaces, clone repositories, computers, the browser session and media URLs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/loop.h"
#include "session/auth_session_service.h"
#include "session/backend_request_exception.h"
#include "support/fake_platform.h"

using namespace lumora;
using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;
using runtime::runUntilComplete;
using session::AuthSessionService;
using session::BackendRequestException;
using test::PlatformSessionHarness;

namespace {

// The outcome of a task flattened into plain values, so a table can list expected failures. The
// status code is set only for backend errors that carry one.
struct Failure {
  std::string kind;  // "backend", "parse" or "none"
  std::string message;
  std::optional<int> statusCode;
};

// Runs the task to its end, throws its result away and turns an exception into a Failure. The
// first matching handler wins, so the two session errors must stand before std::exception.
template <typename T>
Failure failureOf(runtime::Task<T> task) {
  try {
    runUntilComplete(std::move(task));
  } catch (const BackendRequestException& error) {
    return {"backend", error.message(), error.statusCode()};
  } catch (const session::BackendResponseParseError& error) {
    return {"parse", error.what(), std::nullopt};
  } catch (const std::exception& error) {
    // Catches every other standard exception, so an unexpected kind of error shows up in a
    // comparison instead of ending the test.
    return {"other", error.what(), std::nullopt};
  }
  return {"none", "", std::nullopt};
}

// Sends the body exactly as given, so a test can answer with broken JSON, HTML or nothing at all.
// The content type is JSON unless the caller names another.
HttpServerResponse raw(int status, std::string body, std::string type = "application/json") {
  auto response = HttpServerResponse::text(status, std::move(body), std::move(type));
  return response;
}

// Keeps the service's order, so comparing the result checks the sequence as well as the members.
std::vector<std::string> organizationIds(const AuthSessionService& service) {
  std::vector<std::string> ids;
  for (const auto& organization : service.organizations()) ids.push_back(organization.id);
  return ids;
}

std::vector<std::string> projectIds(const AuthSessionService& service) {
  std::vector<std::string> ids;
  for (const auto& project : service.projects()) ids.push_back(project.id);
  return ids;
}

}  // namespace

TEST(AuthBackend, DecodesErrorsByTheirMessageOrStatus) {
  struct Case {
    const char* name;
    HttpServerResponse response;
    Failure expected;
  };
  // A text message is used as it is, and from a list the first entry counts, written out as JSON
  // if it is an object. Everything else that parses falls back to a sentence with the status. A
  // body that is not JSON gives a parse error, whose status appears only in the text. A successful
  // answer of the wrong shape is a backend error without a status.
  const std::vector<Case> cases = {
      {"message as text", raw(409, R"({"message":"Projekt gesperrt"})"), {"backend", "Projekt gesperrt", 409}},
      {"message as list", raw(400, R"({"message":["erste","zweite"]})"), {"backend", "erste", 400}},
      {"message list of objects", raw(400, R"({"message":[{"field":"x"}]})"), {"backend", R"({"field":"x"})", 400}},
      {"empty message list", raw(422, R"({"message":[]})"), {"backend", "Backend request failed with status 422.", 422}},
      {"message of another type", raw(500, R"({"message":5})"), {"backend", "Backend request failed with status 500.", 500}},
      {"no message", raw(403, R"({"error":"Forbidden"})"), {"backend", "Backend request failed with status 403.", 403}},
      {"array body", raw(400, R"(["x"])"), {"backend", "Backend request failed with status 400.", 400}},
      {"empty body", raw(404, ""), {"backend", "Backend request failed with status 404.", 404}},
      {"HTML from a proxy", raw(502, "<html><body>Bad Gateway</body></html>", "text/html"),
       {"parse", "Backend response with status 502 is not valid JSON.", std::nullopt}},
      {"HTML with status 200", raw(200, "<html></html>", "text/html"),
       {"parse", "Backend response with status 200 is not valid JSON.", std::nullopt}},
      {"list where an object belongs", raw(200, "[]"), {"backend", "Unexpected backend response.", std::nullopt}},
      {"no content where an object belongs", HttpServerResponse::empty(204),
       {"backend", "Unexpected backend response.", std::nullopt}},
  };
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // The route is registered once and reads this pointer on every request. It must point at a case
  // before the first fetch, because the handler dereferences it without a check.
  const HttpServerResponse* current = nullptr;
  h.platform.overrideRoute("GET", "/my/local-app/projects/{id}/clone-repositories",
                           [&](const HttpServerRequest&) { return std::optional(*current); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c.response;
    auto failure = failureOf(h.service->fetchProjectCloneRepositories("p-1"));
    EXPECT_EQ(failure.kind, c.expected.kind);
    EXPECT_EQ(failure.message, c.expected.message);
    EXPECT_EQ(failure.statusCode, c.expected.statusCode);
  }
}

TEST(AuthBackend, ListEndpointsRequireAList) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // The handler captures this by reference, so assigning a new value changes the next answer
  // without registering the route again.
  HttpServerResponse current = HttpServerResponse::empty(204);
  h.platform.overrideRoute("GET", "/my/organizations", [&](const HttpServerRequest&) { return std::optional(current); });

  auto failure = failureOf(h.service->refreshOrganizations());
  EXPECT_EQ(failure.message, "Unexpected backend response.");
  current = raw(200, R"({"items":[]})");
  EXPECT_EQ(failureOf(h.service->refreshOrganizations()).message, "Unexpected backend response.");
  // An entry that is no organization fails the read.
  current = raw(200, R"([{"id":"o","name":"n","slug":"s"}])");
  // Here the exception type itself is checked, as failureOf would report it only as "other".
  EXPECT_THROW(runUntilComplete(h.service->refreshOrganizations()), runtime::JsonReadError);
  // A failed refresh changes nothing.
  EXPECT_EQ(organizationIds(*h.service), (std::vector<std::string>{"org-1", "org-2"}));
}

TEST(AuthBackend, SessionRefreshLoadsUserOrganizationsAndTheSelectedProjects) {
  PlatformSessionHarness h;
  // Signing in with a stored session already loads the user, the organizations and the projects of
  // the first organization, which many tests below rely on as their starting point.
  h.signInWithStoredSession();
  ASSERT_TRUE(h.service->isSignedIn());
  EXPECT_EQ(h.service->user()->email, "ada@example.org");
  EXPECT_EQ(h.service->user()->avatarUrl, "/media/avatars/ada.png");
  EXPECT_EQ(organizationIds(*h.service), (std::vector<std::string>{"org-1", "org-2"}));
  EXPECT_EQ(h.service->selectedOrganization()->slug, "acme");
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-1", "p-2"}));
  EXPECT_FALSE(h.service->isLoading());

  // The selected organization vanished on the server: the first one is selected.
  runUntilComplete(h.service->selectOrganization("org-2"));
  // Index 1 is org-2, the organization just selected. Only the server's data changes here; the
  // service finds out with the next refresh.
  h.platform.account.organizations.erase(h.platform.account.organizations.begin() + 1);
  runUntilComplete(h.service->refreshSession());
  EXPECT_EQ(h.service->selectedOrganizationId(), "org-1");
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-1", "p-2"}));

  // No organizations left: no selection, no projects.
  h.platform.account.organizations.clear();
  runUntilComplete(h.service->refreshSession());
  EXPECT_EQ(h.service->selectedOrganizationId(), std::nullopt);
  EXPECT_TRUE(h.service->projects().empty());
  // Having no organization is a valid signed-in state and must not sign the user out.
  EXPECT_TRUE(h.service->isSignedIn());
}

TEST(AuthBackend, RefreshOrganizationsKeepsTheSelectionAcrossReorderAndFallsBackToTheFirst) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  runUntilComplete(h.service->selectOrganization("org-2"));
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-9"}));

  // Reordered, selection still there: kept, and its projects are not reloaded.
  std::swap(h.platform.account.organizations[0], h.platform.account.organizations[1]);
  // Taken after the selection, which has already loaded these projects once. An unchanged count
  // afterwards proves that the refresh did not fetch them again.
  const int projectLoads = h.platform.count("GET", "/my/organizations/org-2/projects");
  int notifications = 0;
  h.service->signalChanged().connect([&] { ++notifications; });
  runUntilComplete(h.service->refreshOrganizations());
  EXPECT_EQ(organizationIds(*h.service), (std::vector<std::string>{"org-2", "org-1"}));
  EXPECT_EQ(h.service->selectedOrganizationId(), "org-2");
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-9"}));
  EXPECT_EQ(h.platform.count("GET", "/my/organizations/org-2/projects"), projectLoads);
  // The whole refresh raises the signal once, not once per changed entry.
  EXPECT_EQ(notifications, 1);

  // The selected one removed: the first is selected and its projects loaded.
  h.platform.account.organizations.erase(h.platform.account.organizations.begin());
  runUntilComplete(h.service->refreshOrganizations());
  EXPECT_EQ(h.service->selectedOrganizationId(), "org-1");
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-1", "p-2"}));

  // All gone: selection and projects cleared.
  h.platform.account.organizations.clear();
  runUntilComplete(h.service->refreshOrganizations());
  EXPECT_EQ(h.service->selectedOrganizationId(), std::nullopt);
  EXPECT_TRUE(h.service->projects().empty());
}

TEST(AuthBackend, RefreshProjectsReportsOnlyChangesTheScreenShows) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // Counts from here on, so the signals raised during sign-in are not included.
  int notifications = 0;
  h.service->signalChanged().connect([&] { ++notifications; });

  // Only the icon changed: no change reported, but the new list is kept.
  h.platform.account.projects["org-1"][0]["iconUrl"] = "/media/p-1-v2.png";
  // The return value tells whether something the screen shows has changed, and the signal follows
  // it: false here, with no notification.
  EXPECT_FALSE(runUntilComplete(h.service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(h.service->projects()[0].iconUrl, "/media/p-1-v2.png");

  h.platform.account.projects["org-1"][0]["name"] = "Shop 2";
  EXPECT_TRUE(runUntilComplete(h.service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(h.service->projects()[0].name, "Shop 2");

  // Failures become the screen's message and count as a change.
  h.platform.account.projects.erase("org-1");
  EXPECT_TRUE(runUntilComplete(h.service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(h.service->errorMessage(), "Organisation nicht gefunden");
  // An HTML page cannot be read as a backend answer, so the user sees the general connection
  // message with the backend's address instead of a parse error.
  h.platform.overrideRoute("GET", "/my/organizations/{id}/projects", [](const HttpServerRequest&) {
    return std::optional(raw(502, "<html>Bad Gateway</html>", "text/html"));
  });
  EXPECT_TRUE(runUntilComplete(h.service->refreshProjectsForSelectedOrganization()));
  EXPECT_EQ(h.service->errorMessage(),
            "Die Verbindung zum Backend unter " + h.platform.baseUrl() + " konnte nicht hergestellt werden.");
  // Both failures left the last good list in place.
  EXPECT_EQ(h.service->projects()[0].name, "Shop 2");
}

TEST(AuthBackend, SelectOrganization) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // Selecting the organization that is already selected must return without any request.
  const auto requestsBefore = h.platform.requests.size();
  runUntilComplete(h.service->selectOrganization("org-1"));
  EXPECT_EQ(h.platform.requests.size(), requestsBefore);

  // A failing load keeps the new selection and the old projects, and passes the error on.
  h.platform.account.organizations.push_back(Json{{"id", "org-3"}, {"name", "N"}, {"slug", "n"}, {"role", "member"}});
  auto failure = failureOf(h.service->selectOrganization("org-3"));
  EXPECT_EQ(failure.message, "Organisation nicht gefunden");
  EXPECT_EQ(failure.statusCode, 404);
  EXPECT_EQ(h.service->selectedOrganizationId(), "org-3");
  EXPECT_EQ(projectIds(*h.service), (std::vector<std::string>{"p-1", "p-2"}));
  EXPECT_EQ(h.service->selectedOrganization(), std::nullopt);  // not in the loaded list yet

  // Ids are trimmed before the lookup, and a blank id finds nothing. The lookup covers only the
  // loaded list: p-9 belongs to org-2 and is not found, although the backend knows it.
  EXPECT_EQ(h.service->projectById(" p-2 ")->name, "Billing");
  EXPECT_EQ(h.service->projectById("  "), std::nullopt);
  EXPECT_EQ(h.service->projectById("p-9"), std::nullopt);
}

TEST(AuthBackend, SelectsTheOrganizationOfAWorkspace) {
  struct Case {
    const char* workspaceId;
    bool selected;
  };
  // Only ws-1, with or without spaces around it, leads to org-2. Every other id returns false and
  // must leave the selection on org-1.
  const std::vector<Case> cases = {{"ws-1", true}, {" ws-1 ", true}, {"ws-2", false}, {"ws-404", false}, {"  ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspaceId);
    // A new harness for each case, since a successful case changes the selection and would distort
    // the next one.
    PlatformSessionHarness h;
    h.signInWithStoredSession();
    EXPECT_EQ(runUntilComplete(h.service->selectOrganizationForWorkspacePlatformId(c.workspaceId)), c.selected);
    EXPECT_EQ(h.service->selectedOrganizationId(), c.selected ? "org-2" : "org-1");
    // The first project shows that the project list followed the selection: p-9 for org-2, p-1 for
    // org-1.
    EXPECT_EQ(projectIds(*h.service).front(), c.selected ? "p-9" : "p-1");
  }
  // Signed out, or the backend failing: false, never an error.
  PlatformSessionHarness signedOut;
  // The account exists on the server but nobody signs in, so the call has to give up before it
  // sends a request.
  signedOut.platform.seedDefaultAccount();
  EXPECT_FALSE(runUntilComplete(signedOut.service->selectOrganizationForWorkspacePlatformId("ws-1")));
  EXPECT_TRUE(signedOut.platform.requests.empty());
  PlatformSessionHarness failing;
  failing.signInWithStoredSession();
  failing.platform.overrideRoute("GET", "/my/workspaces",
                                 [](const HttpServerRequest&) { return std::optional(raw(500, "{}")); });
  EXPECT_FALSE(runUntilComplete(failing.service->selectOrganizationForWorkspacePlatformId("ws-1")));
}

TEST(AuthBackend, CloneRepositoriesAndIdsInPaths) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // The spaces around the id are removed before it goes into the path.
  auto payload = runUntilComplete(h.service->fetchProjectCloneRepositories(" p-1 "));
  EXPECT_EQ(payload.gitlabGroupPath, "acme/shop");
  ASSERT_EQ(payload.repositories.size(), 2u);
  EXPECT_EQ(payload.repositories[0].name, "web");
  // The first repository's path is built from the project's group, "acme/shop" plus "web". The
  // second, a component, resolves to "shared/payments" and ignores the group passed in.
  EXPECT_EQ(payload.repositories[0].gitlabRepositoryPath(payload.gitlabGroupPath), "acme/shop/web");
  EXPECT_EQ(payload.repositories[1].gitlabRepositoryPath(payload.gitlabGroupPath), "shared/payments");
  EXPECT_TRUE(payload.repositories[1].isComponent());

  const auto before = h.platform.requests.size();
  // A blank id is refused locally with its own message, which the unchanged request count
  // confirms.
  auto failure = failureOf(h.service->fetchProjectCloneRepositories("   "));
  EXPECT_EQ(failure.message, "Projekt-ID fehlt.");
  EXPECT_EQ(h.platform.requests.size(), before);

  // An id from a link stays one path segment: it cannot climb out of its place or add a query.
  const int meBefore = h.platform.count("GET", "/auth/me");
  for (const char* id : {"../../auth/me", "..", ".", "p-1?x=1", "p-1#x"}) {
    SCOPED_TRACE(id);
    const auto sent = h.platform.requests.size();
    failure = failureOf(h.service->fetchProjectCloneRepositories(id));
    EXPECT_NE(failure.kind, "none");
    // Looks only at requests sent for this id, and there may be none if the client refuses it
    // beforehand. A bare "?" would start the query, so finding the id whole in the path with an
    // empty query shows that it arrived as part of the segment.
    for (auto i = sent; i < h.platform.requests.size(); ++i) {
      EXPECT_EQ(h.platform.requests[i].path, std::string("/my/local-app/projects/") + id + "/clone-repositories");
      EXPECT_TRUE(h.platform.requests[i].query.empty());
    }
  }
  EXPECT_EQ(h.platform.count("GET", "/auth/me"), meBefore);
  // For ".." the failure is neither a backend answer nor a parse error but another standard
  // exception.
  EXPECT_EQ(failureOf(h.service->fetchProjectCloneRepositories("..")).kind, "other");
}

TEST(AuthBackend, ComputerRegistrationAndUpdate) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  // The blank display name is left out of the request altogether, not sent as an empty string, and
  // the version is trimmed. The organization is recorded apart from the body.
  auto registration =
      runUntilComplete(h.service->registerDeveloperComputer("dev-1-local-client", "  ", "org-1", " 1.4.2-17 "));
  EXPECT_EQ(h.platform.computers.registrations.back(),
            (Json{{"deviceId", "dev-1-local-client"}, {"kestrixVersion", "1.4.2-17"}, {"operatingSystem", "linux"}}));
  EXPECT_EQ(h.platform.computers.registrationOrganizations.back(), "org-1");
  EXPECT_TRUE(registration["agentToken"].is_string());
  // The id assigned by the backend is needed for the update below.
  const std::string computerId = registration["computer"]["id"].get<std::string>();

  // The opposite case: the display name is trimmed and sent, while the empty version is left out.
  runUntilComplete(h.service->registerDeveloperComputer("dev-1-local-client", " Ada's laptop ", "org-1", ""));
  EXPECT_EQ(h.platform.computers.registrations.back(),
            (Json{{"deviceId", "dev-1-local-client"}, {"displayName", "Ada's laptop"}, {"operatingSystem", "linux"}}));

  runUntilComplete(h.service->updateDeveloperComputer(computerId, true));
  // The lookup throws if the update never reached this computer, so a missing entry fails the test
  // as well.
  EXPECT_TRUE(h.platform.computers.remoteDevEnabled.at(computerId));
  auto failure = failureOf(h.service->updateDeveloperComputer("computer-404", false));
  EXPECT_EQ(failure.message, "Computer nicht gefunden");
  EXPECT_EQ(failure.statusCode, 404);
}

TEST(AuthBackend, RemoteDevelopmentBrowserSession) {
  PlatformSessionHarness h;
  h.signInWithStoredSession();
  auto url = runUntilComplete(h.service->establishRemoteDevelopmentBrowserSession("https://app.example/remote"));
  // Only the start is compared, as the ticket at the end is issued by the backend.
  EXPECT_TRUE(url.starts_with(h.platform.baseUrl() + "/auth/remote-development/establish?ticket="));
  EXPECT_EQ(h.platform.remoteDevelopment.returnUrls.back(), "https://app.example/remote");

  // The backend still answers but leaves out the URL, which must end in an error and not in an
  // empty result.
  h.platform.remoteDevelopment.sendEstablishUrl = false;
  EXPECT_EQ(failureOf(h.service->establishRemoteDevelopmentBrowserSession("https://app.example/remote")).message,
            "Remote-Entwicklungs-Session konnte nicht erstellt werden.");
}

TEST(AuthBackend, ResolvesMediaUrlsAgainstTheBackend) {
  // With and without a trailing slash, so that joining yields exactly one slash in both cases.
  for (const char* backend : {"https://api.example", "https://api.example/"}) {
    SCOPED_TRACE(backend);
    // The collaborators are null because these calls are given only the configured backend URL to
    // work from.
    AuthSessionService service(nullptr, nullptr, nullptr, nullptr,
                               AuthSessionService::Options{.compiledBackendUrl = std::string(backend)});
    // No value and a blank value both mean no image and give an empty string, not the bare backend
    // address.
    EXPECT_EQ(service.resolveBackendMediaUrl(std::nullopt), "");
    EXPECT_EQ(service.resolveBackendMediaUrl("   "), "");
    EXPECT_EQ(service.resolveBackendMediaUrl("media/a.png"), "https://api.example/media/a.png");
    EXPECT_EQ(service.resolveBackendMediaUrl(" /media/a.png "), "https://api.example/media/a.png");
    // A value that already has a scheme is returned unchanged, whether https, http or file; only
    // the others are joined to the backend URL.
    EXPECT_EQ(service.resolveBackendMediaUrl("https://cdn.example/a.png"), "https://cdn.example/a.png");
    EXPECT_EQ(service.resolveBackendMediaUrl("http://cdn.example/a.png"), "http://cdn.example/a.png");
    EXPECT_EQ(service.resolveBackendMediaUrl("file:///tmp/a.png"), "file:///tmp/a.png");
  }
}

TEST(AuthBackend, NativeAppGitTokenAnswersAndRefusals) {
  PlatformSessionHarness h;
  // Has to run before the sign-in below, while the service has no session.
  EXPECT_EQ(failureOf(h.service->ensureNativeAppGitToken("dev-box", false)).message, "Nicht angemeldet.");
  h.signInWithStoredSession();

  // The flag says whether the computer already holds a token. Without one the backend hands out
  // its token and reports "rotated".
  auto handedOut = runUntilComplete(h.service->ensureNativeAppGitToken("dev-box", false));
  EXPECT_EQ(handedOut.token, h.platform.gitlab.token);
  EXPECT_EQ(handedOut.action, "rotated");
  EXPECT_EQ(h.platform.gitlab.ensureRequests.back(), (Json{{"hostname", "dev-box"}, {"hasLocalToken", false}}));
  // With a local token nothing is handed out, so the token is empty. The caller must then keep
  // using the one it has.
  auto kept = runUntilComplete(h.service->ensureNativeAppGitToken("dev-box", true));
  EXPECT_EQ(kept.token, std::nullopt);
  EXPECT_EQ(kept.action, "unchanged") << "an answer without an action";

  // Unlike the clone repositories above, this call reports an HTML answer as a backend error and
  // keeps its status, 502. A message of blanks counts as none and is replaced by a sentence with
  // the status. A list sent with status 200 gives an error without a status.
  struct Case {
    const char* name;
    HttpServerResponse response;
    std::string message;
    std::optional<int> statusCode;
  } cases[] = {
      {"backend message", raw(409, R"({"message":"GitLab ist gerade nicht erreichbar"})"),
       "GitLab ist gerade nicht erreichbar", 409},
      {"blank message", raw(500, R"({"message":"  "})"), "GitLab Token konnte nicht vorbereitet werden (HTTP 500).", 500},
      {"HTML from a proxy", raw(502, "<html>Bad Gateway</html>", "text/html"),
       "GitLab Token konnte nicht vorbereitet werden (HTTP 502).", 502},
      {"list where an object belongs", raw(200, "[]"), "Unerwartete Backend-Antwort.", std::nullopt},
  };
  // Set anew for each case before the request, as the route's handler reads through it.
  const HttpServerResponse* current = nullptr;
  h.platform.overrideRoute("POST", "/my/gitlab-tokens/ensure-native-app",
                           [&](const HttpServerRequest&) { return std::optional(*current); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c.response;
    auto failure = failureOf(h.service->ensureNativeAppGitToken("dev-box", false));
    EXPECT_EQ(failure.kind, "backend");
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.statusCode, c.statusCode);
  }
}
