// Git for the platform: the set-up session and the GitLab token (which is never printed).

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_app.h"
#include "cli_session.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"
#include "session/backend_request_exception.h"
#include "tools/tool_install_session.h"
#include "workspace/developer_workspace_service.h"

namespace lumora::cli {

namespace {

using nlohmann::ordered_json;
using tools::DeveloperToolInstallState;

// The switch has no default branch, so a state outside the four cases falls through to the last
// return and is reported as "failure". These words go into the JSON output as "state" and
// "result", so changing one changes what scripts read.
const char* stateName(DeveloperToolInstallState state) {
  switch (state) {
    case DeveloperToolInstallState::running:
      return "running";
    case DeveloperToolInstallState::success:
      return "success";
    case DeveloperToolInstallState::failure:
      return "failure";
    case DeveloperToolInstallState::cancelled:
      return "cancelled";
  }
  return "failure";
}

// Converts to whole seconds in UTC before formatting, so fractions of a second are lost. An absent
// time stays absent, which the JSON output turns into null and the text output into no line. GLib
// hands over ownership of both the text and the date, so the text is copied before the two are
// released.
std::optional<std::string> isoTime(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return std::nullopt;
  GDateTime* date = g_date_time_new_from_unix_utc(std::chrono::system_clock::to_time_t(*time));
  gchar* text = g_date_time_format_iso8601(date);
  std::string out = text;
  g_free(text);
  g_date_time_unref(date);
  return out;
}

ordered_json optionalJson(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

runtime::Task<int> gitSetupCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto session = co_await signedInSession();
  if (!session) co_return 1;
  const auto& user = session->user();
  // A missing user and a blank field both end up as an empty string here, so the one check below
  // covers them.
  const std::string email = runtime::trim(user ? user->email : "");
  const std::string name = runtime::trim(user ? user->name : "");
  if (email.empty() || name.empty()) {
    std::cerr << "The platform account has no name or e-mail to commit under.\n";
    co_return 1;
  }
  // A copy of the shared pointer is moved into the workspace service, so this coroutine keeps its
  // own hold on the session.
  auto forWorkspace = session;
  auto service = co_await openWorkspace(std::move(forWorkspace));
  auto setup = service->configureGitIdentitySession(email, email, name);
  std::optional<DeveloperToolInstallState> terminal;
  auto steps = ordered_json::array();
  // Held until the coroutine ends, because the exit code for a cancelled run is read from it after
  // the event loop.
  auto stop = cancelOnInterrupt(setup);
  // Reads until the stream itself ends, not just until a terminal state arrives. If several
  // terminal events came, the last one would decide the result.
  while (auto event = co_await setup.progress.next()) {
    if (json) {
      steps.push_back({{"message", event->message}, {"state", stateName(event->state)}});
    } else {
      std::cout << event->message << std::endl;
    }
    if (tools::isTerminal(event->state)) terminal = event->state;
  }
  // Awaited before the result is reported, so the command does not return and drop the service
  // while this is still pending.
  co_await service->sessionWorkFinished();
  if (json) {
    // The events are collected and printed once, so standard output holds a single JSON document.
    // A stream that ended without a terminal event counts as "failure".
    printJson({{"result", terminal ? stateName(*terminal) : "failure"}, {"events", std::move(steps)}});
  }
  // An empty optional equals no state, so a run without a terminal event passes both comparisons
  // and exits with 1. After Ctrl+C the cancelled branch gives 128 + 2 = 130.
  if (terminal == DeveloperToolInstallState::success) co_return 0;
  if (terminal == DeveloperToolInstallState::cancelled) co_return stop->exitCode();
  co_return 1;
}

runtime::Task<int> gitlabTokenCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  const std::string action = args.takePositional().value_or("status");
  args.expectEmpty();
  if (action != "status" && action != "ensure") throw UsageError("gitlab-token takes status or ensure");
  auto session = co_await signedInSession();
  if (!session) co_return 1;
  auto forWorkspace = session;
  auto service = co_await openWorkspace(std::move(forWorkspace));

  std::optional<std::string> token;
  std::optional<std::string> problem;
  // A failure here does not end the command. The handlers only keep the text, since co_await is
  // not allowed inside a catch block, and the connection check runs after them either way.
  try {
    if (action == "ensure") {
      token = co_await service->resolveGitAccessTokenForOperations();
    } else {
      token = co_await service->loadLocalGitAccessToken();
    }
  } catch (const session::BackendRequestException& error) {
    problem = error.message();
  } catch (const std::exception& error) {
    problem = error.what();
  }
  // Having no token is passed on as an empty string, so the check still produces a status to
  // print.
  std::string checked = token.value_or("");
  auto status = co_await service->inspectGitlabCliConnection(std::move(checked));
  if (json) {
    printJson({{"webOrigin", service->gitlabPublicConfig().webOrigin},
               {"hasToken", status.hasToken},
               {"isValid", status.isValid},
               {"isUsable", status.isUsable},
               {"message", status.message},
               {"expiresAt", optionalJson(isoTime(status.expiresAt))},
               {"error", optionalJson(problem)}});
  } else {
    if (problem) std::cerr << problem.value() << "\n";
    std::cout << status.message << "\n";
    if (auto expires = isoTime(status.expiresAt)) std::cout << "Expires: " << *expires << "\n";
  }
  // The exit code follows the usability of the connection alone; a recorded problem is shown but
  // does not change it.
  co_return status.isUsable ? 0 : 1;
}

// The handler has internal linkage and is named only here, so constructing this object during
// static initialization is what makes the command reachable.
const CommandRegistrar gitSetupRegistrar({"git-setup", "[--json]",
                                          "Set up Git for the workspace with the platform identity and GitLab token "
                                          "(Ctrl+C, SIGTERM or SIGHUP cancels: exit 128 + signal)",
                                          gitSetupCommand});
const CommandRegistrar gitlabTokenRegistrar({"gitlab-token", "[status|ensure] [--json]",
                                             "Check the GitLab token stored here, or get one from the platform first "
                                             "(the token itself is never shown)",
                                             gitlabTokenCommand});

}  // namespace

}  // namespace lumora::cli
