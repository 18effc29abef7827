/*
 * Turns the remote-development state that the section reads from its services into plain answers:
 * which view to show, what a card's button does, which tools are lacking and how figures and links
 * read on screen. The functions keep no state, so results follow from the arguments, except that
 * the connected-since time also depends on the clock and the local time zone. The access-key
 * functions work on raw URL text and share one search, so reading a key and masking it agree on
 * where the value lies. The two tool lists start from a workspace snapshot and are corrected by
 * whether a code-server executable was really found.
 */
#include "ui/remote_dev/remote_development_rules.h"

#include <glibmm/datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/project_tool_requirements.h"

namespace lumora::ui::remote_dev {

namespace {

using remote::RemoteDevelopmentNetworkAccess;
using State = remote::RemoteDevelopmentTunnelConnectionState;

// Shared by the three health formatters, so a missing figure looks the same in each row.
constexpr const char* kUnknown = "—";
constexpr const char* kCodeServerKey = "code-server";
constexpr const char* kExtensionKey = "corvane-platform-extension";

// Where the "key" parameter's value starts and ends in `url`; nothing without one.
std::optional<std::pair<std::size_t, std::size_t>> keyValueRange(std::string_view url) {
  // Walks the fields between '?' and '#', so a "key=" in the path or the fragment is not taken. In
  // "/p?a=1&key=ab" the query starts at 3, the second field at 7, and the result is {11, 13}. The
  // first match wins, and the name must start the field: "monkey=x" does not count. An empty value
  // gives a range whose two ends are equal.
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  const auto fragment = url.find('#', query);
  const auto end = fragment == std::string_view::npos ? url.size() : fragment;
  std::size_t at = query + 1;
  while (at < end) {
    auto next = url.find('&', at);
    if (next == std::string_view::npos || next > end) next = end;
    const auto field = url.substr(at, next - at);
    if (field.substr(0, 4) == "key=") return std::make_pair(at + 4, next);
    at = next + 1;
  }
  return std::nullopt;
}

}  // namespace

int projectGridColumns(int width) {
  if (width >= 1000) return 3;
  if (width >= 640) return 2;
  return 1;
}

// With the agent running, only a switch-on in progress hides the control card; a switch-off in
// progress leaves it up. Without a running agent the answer is false whatever the other two say.
bool shownAsEnabled(bool serverRunning, bool busy, bool pendingEnable) {
  return serverRunning && (!busy || !pendingEnable);
}

bool networkAccessChangeable(bool shownEnabled, bool anyRunning) { return !shownEnabled && !anyRunning; }

bool anyCodeServerRunning(const std::vector<remote::CodeServerInstance>& instances) {
  return std::any_of(instances.begin(), instances.end(), [](const auto& instance) { return instance.running(); });
}

bool tunnelUsable(RemoteDevelopmentNetworkAccess access, State state) {
  return access != RemoteDevelopmentNetworkAccess::cloud || state == State::connected;
}

// Any state but connected and reconnecting reads as connecting, including a disconnected tunnel.
// Off the cloud the tunnel state is ignored.
ControlStatus controlStatus(RemoteDevelopmentNetworkAccess access, State state) {
  if (access != RemoteDevelopmentNetworkAccess::cloud || state == State::connected) return ControlStatus::active;
  if (state == State::reconnecting) return ControlStatus::reconnecting;
  return ControlStatus::connecting;
}

// Running is tested first, so a project that still counts as needing a clone can be stopped while
// its code-server runs.
ProjectAction projectAction(bool needsClone, bool running) {
  if (running) return ProjectAction::stop;
  return needsClone ? ProjectAction::clone : ProjectAction::start;
}

std::vector<tools::DeveloperToolStatus> missingPrerequisites(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                             bool codeServerFound) {
  std::vector<tools::DeveloperToolStatus> missing;
  if (!codeServerFound) {
    // Works on a copy, because the snapshot may list code-server as installed although no
    // executable was found. The entry then has to read as missing, with a label in place of a
    // blank version.
    if (const auto* known = snapshot.toolByExecutable(kCodeServerKey)) {
      auto status = *known;
      status.installed = false;
      if (status.versionLabel.find_first_not_of(" \t\n") == std::string::npos) status.versionLabel = "Nicht installiert";
      missing.push_back(std::move(status));
    } else {
      missing.push_back(tools::ProjectToolRequirements::codeServerPlaceholder());
    }
  }
  // A tool unknown to the snapshot counts as missing just like one reported as not installed; the
  // placeholder supplies the entry to show.
  const auto* extension = snapshot.toolByExecutable(kExtensionKey);
  if (extension == nullptr) {
    missing.push_back(tools::ProjectToolRequirements::extensionPlaceholder());
  } else if (!extension->installed) {
    missing.push_back(*extension);
  }
  return missing;
}

std::vector<tools::DeveloperToolStatus> missingProjectTools(const workspace::DeveloperWorkspaceSnapshot& snapshot,
                                                            const workspace::WorkspaceProject& project,
                                                            bool codeServerFound) {
  auto missing = tools::ProjectToolRequirements::missingRemoteDevelopmentToolsForProject(snapshot, project);
  if (codeServerFound) {
    // A found executable overrules the snapshot, which may still list code-server as missing.
    std::erase_if(missing, [](const auto& status) { return status.executable == kCodeServerKey; });
  }
  return missing;
}

std::optional<std::string> accessKeyOf(std::string_view url) {
  const auto range = keyValueRange(url);
  // A present but empty "key=" counts as no key, so callers do not append an empty one.
  if (!range || range->first == range->second) return std::nullopt;
  return std::string(url.substr(range->first, range->second - range->first));
}

// The key goes in as it stands, without encoding; accessKeyOf returns it undecoded, so it can move
// from one URL to another unchanged. "/p?a=1#top" with key "x" becomes "/p?a=1&key=x#top".
std::string withAccessKey(std::string_view url, std::string_view key) {
  const auto fragment = url.find('#');
  const auto base = url.substr(0, fragment);
  std::string result(base);
  result += base.find('?') == std::string_view::npos ? "?" : "&";
  result += "key=";
  result += key;
  if (fragment != std::string_view::npos) result += url.substr(fragment);
  return result;
}

std::string maskAccessKey(std::string_view url) {
  const auto range = keyValueRange(url);
  if (!range) return std::string(url);
  // The mask has a fixed length, so it does not give away how long the key is.
  return std::string(url.substr(0, range->first)) + "••••••" + std::string(url.substr(range->second));
}

std::string formatConnectedSince(const std::optional<std::chrono::system_clock::time_point>& since) {
  if (!since) return kUnknown;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count();
  auto local = Glib::DateTime::create_now_local(static_cast<gint64>(seconds));
  const auto today = Glib::DateTime::create_now_local();
  // The day of the year alone repeats every year, hence the year is compared too. A time from
  // today drops the date.
  const bool sameDay = local.get_year() == today.get_year() && local.get_day_of_year() == today.get_day_of_year();
  return local.format(sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::string formatRoundTrip(const std::optional<std::chrono::microseconds>& roundTrip) {
  if (!roundTrip) return kUnknown;
  char text[32];
  const double milliseconds = static_cast<double>(roundTrip->count()) / 1000.0;
  // Short times keep one decimal, longer ones are rounded: 2500 microseconds give "2.5 ms", 12600
  // give "13 ms".
  if (milliseconds < 10) {
    std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
  } else {
    std::snprintf(text, sizeof text, "%.0f ms", std::round(milliseconds));
  }
  return text;
}

std::string formatCloseReason(const std::string& reason) {
  // Blank text counts as no reason; otherwise only the outer whitespace goes. After this test the
  // search from the end must find a character too.
  const auto first = reason.find_first_not_of(" \t\n");
  if (first == std::string::npos) return kUnknown;
  return reason.substr(first, reason.find_last_not_of(" \t\n") - first + 1);
}

}  // namespace lumora::ui::remote_dev
