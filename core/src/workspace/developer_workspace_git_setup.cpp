// The Git set-up session (identity, credentials, hooks, scope, remotes), the automatic
// set-up after a tool check, and the GitLab token check against GitLab's REST API.

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "app/build_settings.h"
#include "runtime/app_logger.h"
#include "runtime/atomic_file.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "session/backend_request_exception.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/git_connection_status.h"
#include "workspace/workspace_git_files.h"

namespace lumora::workspace {

using runtime::Task;
using runtime::trim;
using tools::DeveloperToolInstallState;
using tools::ToolInstallProgress;

namespace {

// "2027-01-31" (the day GitLab lets a token run out, taken as its start in UTC) or a full
// ISO 8601 time.
std::optional<std::chrono::system_clock::time_point> parseExpiry(const runtime::Json& value) {
  // Anything but a string, such as the null of a token without an expiry date, counts as no known
  // expiry.
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get<std::string>());
  // A bare date has exactly 10 characters: "2027-01-31" becomes "2027-01-31T00:00:00Z". Longer
  // text goes to the parser unchanged, and the UTC zone passed along applies only when it names no
  // offset.
  if (text.size() == 10) text += "T00:00:00Z";
  GTimeZone* utc = g_time_zone_new_utc();
  GDateTime* parsed = g_date_time_new_from_iso8601(text.c_str(), utc);
  g_time_zone_unref(utc);
  if (parsed == nullptr) return std::nullopt;
  const auto seconds = g_date_time_to_unix(parsed);
  g_date_time_unref(parsed);
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

// Shows only the largest whole unit and rounds down: 49 hours left give "2 Tage", 47 hours "1
// Tag", and 23 hours 59 minutes "23 Stunden".
std::string remainingValidityLabel(std::chrono::system_clock::time_point expiry,
                                   std::chrono::system_clock::time_point now) {
  const auto left = expiry - now;
  if (left < std::chrono::seconds(0)) return "abgelaufen";
  const auto days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
  if (days >= 1) return std::to_string(days) + (days == 1 ? " Tag" : " Tage");
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(left).count();
  if (hours >= 1) return std::to_string(hours) + (hours == 1 ? " Stunde" : " Stunden");
  // With under an hour left the count is 0 to 59. The lower bound turns 30 seconds, which would
  // count as 0, into "1 Minute".
  const auto minutes = std::clamp<long long>(std::chrono::duration_cast<std::chrono::minutes>(left).count(), 1, 59);
  return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
}

// ---- The set-up session -------------------------------------------------------------------

struct DeveloperWorkspaceService::GitSetupState {
  // Shared by the set-up coroutine, which owns it, and the session's cancel function, which only
  // watches it. The cancelled flag is a plain bool, so both have to run on the same thread.
  explicit GitSetupState(runtime::EventSink<ToolInstallProgress> s) : sink(std::move(s)) {}
  runtime::EventSink<ToolInstallProgress> sink;
  bool cancelled = false;

  void emit(std::string message, DeveloperToolInstallState state = DeveloperToolInstallState::running) {
    // Once the stream is closed, late messages are dropped here, so the steps need not check
    // before each progress line.
    if (sink.closed()) return;
    ToolInstallProgress event{std::move(message), state, {}, std::nullopt};
    // A terminal state ends the stream with this event, so it has to be the last one a path
    // through the set-up emits.
    if (tools::isTerminal(state)) {
      sink.finish(std::move(event));
    } else {
      sink.emit(std::move(event));
    }
  }
};

// Returns at once with a stream of progress events while the set-up runs on in sessionWork_. The
// cancel function does not interrupt a running git: it sets a flag that runGitSetup reads between
// steps.
tools::ToolInstallSession DeveloperWorkspaceService::configureGitIdentitySession(std::string email,
                                                                                 std::string accountLabel,
                                                                                 std::string name) {
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>([] {
    return ToolInstallProgress{"Git-Konfiguration fehlgeschlagen.", DeveloperToolInstallState::failure};
  });
  auto state = std::make_shared<GitSetupState>(std::move(sink));
  // The cancel function lives in the session the caller holds. A strong pointer there would keep
  // the sink alive after the set-up has ended; with the weak one, a late cancel finds nothing and
  // does nothing.
  std::weak_ptr<GitSetupState> weak = state;
  auto cancel = [weak] {
    auto alive = weak.lock();
    // A second cancel, or one after the end, must not emit another final event.
    if (!alive || alive->cancelled || alive->sink.closed()) return;
    alive->cancelled = true;
    alive->emit("Konfiguration abgebrochen.", DeveloperToolInstallState::cancelled);
  };
  tools::ToolInstallSession session{std::move(stream), cancel};
  // The strings are moved into the coroutine's own parameters, since it can outlive this call. The
  // session is built beforehand because the state is given away here.
  sessionWork_.spawn(runGitSetup(std::move(state), std::move(email), std::move(accountLabel), std::move(name)));
  return session;
}

// Runs the steps in a fixed order: private config, credential, scope block, remotes, and last the
// old global entries. Each step can be repeated, so a cancelled or failed run is simply started
// again; what it had written by then stays.
Task<void> DeveloperWorkspaceService::runGitSetup(std::shared_ptr<GitSetupState> state, std::string email,
                                                  std::string accountLabel, std::string name) {
  try {
    std::string gitName = "git";
    auto resolved = co_await resolveExecutable(std::move(gitName));
    if (!resolved) {
      state->emit("Git wurde nicht gefunden.", DeveloperToolInstallState::failure);
      co_return;
    }
    const std::string git = *resolved;
    const std::string configPath = workspaceGitConfigPath();
    // Every git below reads ~/.gitconfig too: a broken one fails the set-up before it starts.
    {
      std::string gitPath = git;
      co_await requireReadableGlobalGitConfig(std::move(gitPath));
    }
    // An empty host does not end the set-up here. It becomes a failure only once there is a token
    // that needs an origin to be stored under.
    auto gitlab = co_await ensureGitlabPublicConfigLoaded();
    const std::string origin = gitlab.webOrigin;
    const std::string host = webOriginHost(origin);

    // A cancel stops before the next step; the step under way runs to its end.
    state->emit("Erstelle Konfigurationsverzeichnis…");
    runtime::ensurePrivateDirectory(platformConfigDirectory());
    if (state->cancelled) co_return;

    state->emit("Setze user.name=" + name);
    co_await gitConfigSet(git, configPath, "user.name", name);
    if (state->cancelled) co_return;

    state->emit("Setze user.email=" + email);
    co_await gitConfigSet(git, configPath, "user.email", email);
    if (state->cancelled) co_return;

    state->emit("Setze credential.helper für Workspace…");
    // Kept for the credential step further down, so the configured helper and the one that
    // receives the token are the same text.
    const std::string helper = credentialStoreHelper();
    {
      std::string gitPath = git;
      std::string file = configPath;
      std::string helperText = helper;
      co_await setWorkspaceCredentialHelpers(std::move(gitPath), std::move(file), std::move(helperText));
    }
    if (state->cancelled) co_return;

    state->emit(host.empty() ? "Setze pull.rebase=false…" : "Setze pull.rebase=false für " + host + "…");
    co_await gitConfigSet(git, configPath, "pull.rebase", "false");
    if (state->cancelled) co_return;

    state->emit("Richte Git Pre-Commit Hook ein…");
    {
      std::string file = configPath;
      std::string gitPath = git;
      co_await configurePlatformGitHooks(std::move(file), std::move(gitPath));
    }
    if (state->cancelled) co_return;

    state->emit("GitLab Token wird vorbereitet…");
    std::string token;
    // Carries the message out of the catch block, so the failure is emitted in one place, where a
    // cancel that came in during the request can still suppress it.
    std::optional<std::string> backendFailure;
    try {
      auto result = co_await ensureNativeAppGitToken();
      token = trim(result.token.value_or(""));
      if (!token.empty()) {
        state->emit("GitLab PAT " + result.patName + " (" + result.action + ") bereitgestellt.");
      }
    } catch (const session::BackendRequestException& error) {
      backendFailure = error.message();
    }
    if (backendFailure) {
      if (!state->cancelled) state->emit(*backendFailure, DeveloperToolInstallState::failure);
      co_return;
    }
    // The backend answered without a token, so one stored earlier on this machine is used.
    // resolveGitAccessTokenForOperations works the other way round and prefers the local one.
    if (token.empty()) {
      auto local = co_await loadLocalGitAccessToken();
      token = trim(local.value_or(""));
    }
    if (state->cancelled) co_return;

    // Having no token is no failure: the credential steps are skipped, and name, email, hooks and
    // scope still take effect.
    if (!token.empty()) {
      if (host.empty()) {
        state->emit("GitLab Web-Origin konnte nicht gelesen werden.", DeveloperToolInstallState::failure);
        co_return;
      }
      const std::string usernameKey = credentialUsernameKey(origin);
      // The label serves only the progress line; a blank account label is replaced by the host
      // name.
      const std::string label = trim(accountLabel).empty() ? host : trim(accountLabel);
      state->emit("Setze " + usernameKey + "=oauth2 für " + label);
      co_await gitConfigSet(git, configPath, usernameKey, "oauth2");
      if (const auto legacy = legacyGitlabWebOrigin(); !legacy.empty()) {
        std::string legacyKey = credentialUsernameKey(legacy);
        // Both origins can lead to the same key. Without this test the user name written just
        // above would be removed again.
        if (legacyKey != usernameKey) {
          std::string gitPath = git;
          std::string file = configPath;
          co_await unsetGitConfigValue(std::move(gitPath), std::move(file), std::move(legacyKey));
        }
      }
      state->emit("Speichere GitLab-Zugangsdaten…");
      std::string helperText = helper;
      std::string gitPath = git;
      std::string webOrigin = origin;
      std::string secret = token;
      // The helper is passed explicitly because the scope block in ~/.gitconfig is only brought up
      // to date in a later step, so git may not know the workspace's helper yet.
      co_await storeGitCredential(std::move(helperText), std::move(gitPath), std::move(webOrigin), std::move(secret));
    } else {
      state->emit("Kein Git-Token lokal verfügbar – Credentials werden übersprungen.");
    }
    if (state->cancelled) co_return;

    state->emit("Aktualisiere Workspace-Scope in ~/.gitconfig…");
    co_await syncWorkspaceGitScope();
    if (state->cancelled) co_return;

    const std::string canonical = app::canonicalGitlabHost();
    state->emit("Stelle Git-Remotes auf " + canonical + " um…");
    {
      std::weak_ptr<GitSetupState> weak = state;
      // The callback holds the state weakly, so a copy kept beyond this step neither prolongs the
      // state's life nor writes to one that is gone.
      std::function<void(const std::string&)> report = [weak](const std::string& line) {
        if (auto alive = weak.lock()) alive->emit(line);
      };
      std::string gitPath = git;
      const int changed = co_await migrateWorkspaceGitlabRemotes(std::move(gitPath), std::move(report));
      // With nothing to change no count is shown; one changed remote reads "1 Remote", two read "2
      // Remotes".
      if (changed > 0) {
        state->emit(std::to_string(changed) + " Remote" + (changed == 1 ? "" : "s") + " auf " + canonical +
                    " umgestellt.");
      }
    }
    if (state->cancelled) co_return;

    state->emit("Entferne alte globale Plattform-Git-Einstellungen…");
    {
      std::string gitPath = git;
      std::string webOrigin = origin;
      // Old global entries go only after their replacements in the workspace config are active. A
      // cancel or failure before this point leaves the old credential set-up in place.
      co_await removeLegacyGlobalGitIdentity(std::move(gitPath), std::move(webOrigin));
    }
    if (state->cancelled) co_return;
    // The only place that reports success, so autoConfigureGitIfNeeded can take that state as
    // proof that each step was reached.
    state->emit("Git-Konfiguration abgeschlossen.", DeveloperToolInstallState::success);
  } catch (const ProcessError& error) {
    // After a cancel the final event has already been sent, so an error from the step still under
    // way is dropped.
    if (!state->cancelled) state->emit(error.what(), DeveloperToolInstallState::failure);
  } catch (...) {
    if (!state->cancelled) {
      state->emit(runtime::describeException(std::current_exception()), DeveloperToolInstallState::failure);
    }
  }
}

Task<void> DeveloperWorkspaceService::removeLegacyGlobalGitIdentity(std::string git, std::string webOrigin) {
  // Earlier versions wrote the platform's store helper into the global configuration; its
  // exact value names our own store file, which proves who wrote it. The identity carries
  // no such proof: a global user.name or user.email equal to the platform account's is what
  // most developers set themselves, so it always stays.
  const std::vector<std::string> ourHelpers = {
      credentialStoreHelper(), "store --file " + normalizePathForGitConfig(gitCredentialStorePath())};
  std::vector<std::string> reading{"config", "--global", "--get-all", "credential.helper"};
  std::string readGit = git;
  std::optional<std::string> noInput;
  auto current = co_await runGit(std::move(readGit), std::move(reading), std::move(noInput));
  // git also exits with an error when the key is not set; either way there is nothing to remove.
  if (!current.succeeded()) co_return;
  const auto values = runtime::splitLines(current.stdoutText);
  // --unset-all below removes the whole list, so one foreign helper among the values is enough to
  // leave it all alone.
  const bool onlyOurs = !values.empty() && std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    return std::find(ourHelpers.begin(), ourHelpers.end(), value) != ourHelpers.end();
  });
  if (!onlyOurs) co_return;
  std::vector<std::string> keys{"credential.helper"};
  // The user name for the platform's GitLab came with that helper.
  std::string origin = trim(webOrigin);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (!origin.empty()) {
    const std::string usernameKey = credentialUsernameKey(origin);
    std::vector<std::string> readingUser{"config", "--global", "--get-all", usernameKey};
    std::string userGit = git;
    std::optional<std::string> noUserInput;
    auto user = co_await runGit(std::move(userGit), std::move(readingUser), std::move(noUserInput));
    // Exactly one value "oauth2" has to be there. Another name or a second value prints other
    // text, and the user's entry stays.
    if (user.succeeded() && user.stdoutText == "oauth2\n") keys.push_back(usernameKey);
  }
  for (const auto& key : keys) {
    std::vector<std::string> unsetting{"config", "--global", "--unset-all", key};
    std::string unsetGit = git;
    std::optional<std::string> noUnsetInput;
    co_await runGit(std::move(unsetGit), std::move(unsetting), std::move(noUnsetInput));
  }
}

// Runs the whole set-up and waits for its end. Whenever it does not apply or does not succeed, the
// statuses come back unchanged; the outcome is not reported in any other way.
Task<std::vector<tools::DeveloperToolStatus>> DeveloperWorkspaceService::autoConfigureGitIfNeeded(
    std::string email, std::string accountLabel, std::string name, std::vector<tools::DeveloperToolStatus> statuses) {
  auto git = std::find_if(statuses.begin(), statuses.end(),
                          [](const tools::DeveloperToolStatus& status) { return status.executable == "git"; });
  // needsAttention keeps this from running again after each tool check once git is set up.
  if (git == statuses.end() || !git->installed || !git->needsAttention) co_return statuses;
  if (trim(name).empty() || trim(email).empty()) co_return statuses;
  auto session = configureGitIdentitySession(email, std::move(accountLabel), name);
  std::optional<DeveloperToolInstallState> last;
  while (auto event = co_await session.progress.next()) {
    // Remembers the last state because the stream can also end without a success event. If it
    // yields no event at all, last stays empty and the comparison below treats that as no success.
    last = event->state;
    if (event->state == DeveloperToolInstallState::failure || event->state == DeveloperToolInstallState::cancelled) {
      break;
    }
  }
  if (last != DeveloperToolInstallState::success) co_return statuses;
  std::string gitKey = "git";
  std::optional<tools::GitIdentity> identity = tools::GitIdentity{trim(name), trim(email)};
  // Git is inspected again, with the expected identity, rather than being marked as fine because
  // the set-up said so.
  auto inspected = co_await inspectSingleTool(std::move(gitKey), std::move(identity));
  if (!inspected) co_return statuses;
  co_return co_await replaceToolStatusAndPersist(std::move(statuses), std::move(*inspected));
}

// ---- Token checks ---------------------------------------------------------------------------

Task<GitConnectionStatus> DeveloperWorkspaceService::inspectGitToken(std::string token,
                                                                     std::string missingTokenMessage) {
  auto gitlab = co_await ensureGitlabPublicConfigLoaded();
  GitConnectionStatus status;
  // Filled in before the token is looked at, so even the answer for a missing token names the
  // GitLab origin.
  status.webOrigin = gitlab.webOrigin;
  const std::string secret = trim(token);
  if (secret.empty()) {
    status.message =
        missingTokenMessage.empty() ? "Auf diesem Rechner ist noch kein Git Token hinterlegt." : missingTokenMessage;
    co_return status;
  }
  status.hasToken = true;
  try {
    // Created on the first check and kept for later ones.
    if (!http_) http_ = std::make_shared<runtime::HttpClient>();
    std::string api = trim(gitlab.apiBaseUrl);
    while (!api.empty() && api.back() == '/') api.pop_back();
    // Asks for the token's own record first, as that carries the expiry date. The base address has
    // lost its trailing slashes, so the path is joined with exactly one.
    auto self = runtime::HttpRequest::get(api + "/personal_access_tokens/self").withHeader("PRIVATE-TOKEN", secret);
    auto answer = co_await http_->send(std::move(self));
    if (answer.status == 200) {
      status.isValid = true;
      auto parsed = runtime::tryParse(answer.body);
      std::optional<std::chrono::system_clock::time_point> expiry;
      // Each test guards the next: an unreadable body or one without the field only costs the
      // expiry date. The 200 has already shown that the token works.
      if (parsed && parsed->is_object() && parsed->contains("expires_at"))
        expiry = parseExpiry((*parsed)["expires_at"]);
      if (expiry) {
        status.expiresAt = *expiry;
        const auto now = std::chrono::system_clock::now();
        // GitLab's answer outweighs the date: a token it still accepts stays valid even if the
        // date has passed, and only the message points out the difference.
        status.message = *expiry < now
                             ? "Der GitLab Token ist laut GitLab noch gültig, sein Ablaufdatum ist aber "
                               "überschritten."
                             : "Der GitLab Token ist noch " + remainingValidityLabel(*expiry, now) + " gültig.";
      } else {
        status.message = "Der GitLab Token ist gültig.";
      }
      co_return status;
    }
    // Any other status leads to a second question, because a token can be good for the account
    // even though its own record was not delivered. Only if this fails too is it called invalid.
    auto user = runtime::HttpRequest::get(api + "/user").withHeader("PRIVATE-TOKEN", secret);
    auto userAnswer = co_await http_->send(std::move(user));
    if (userAnswer.status == 200) {
      status.isValid = true;
      status.message = "Der GitLab Token ist gültig. Ein Ablaufdatum wurde nicht übermittelt.";
      co_return status;
    }
    status.message = "Der GitLab Token aus deinem Account ist ungültig oder abgelaufen.";
  } catch (const std::exception& error) {
    // The exception can come after isValid was set, for instance while the expiry is read, so it
    // is taken back. hasToken stays true: the token exists, it just could not be checked.
    status.isValid = false;
    status.message = std::string("GitLab konnte nicht geprüft werden: ") + error.what();
  }
  co_return status;
}

// Derives its answer entirely from inspectGitToken. Only the success text is its own; for a
// missing, rejected or unchecked token the message is passed through.
Task<GitlabCliConnectionStatus> DeveloperWorkspaceService::inspectGitlabCliConnection(std::string token) {
  std::string missing = "Auf diesem Rechner ist noch kein GitLab Token hinterlegt.";
  auto checked = co_await inspectGitToken(std::move(token), std::move(missing));
  GitlabCliConnectionStatus status;
  status.hasToken = checked.hasToken;
  status.isValid = checked.hasToken && checked.isValid;
  status.isUsable = status.isValid;
  status.message = status.isValid
                       ? "Der GitLab Token ist gültig und kann für Git sowie den Projekt-Clone verwendet werden."
                       : checked.message;
  if (checked.hasToken) status.expiresAt = checked.expiresAt;
  co_return status;
}

}  // namespace lumora::workspace
