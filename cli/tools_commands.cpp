/*
 * Registers the commands that list the tool catalogue, check tools, and show stored statuses, asdf
 * versions and the workspace Git identity. Each handler is a coroutine that takes its flags,
 * options and key out of Arguments, calls expectEmpty() once nothing more should be left, does its
 * work and returns the exit code. Handlers that need the workspace service obtain it inside the
 * call over a new PreferenceStore. Results go to printJson with --json, otherwise mostly to
 * printTable, which aligns the columns. The registrars at the end tie the handlers to their
 * command names when they are constructed.
 */
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli_app.h"
#include "l10n/app_localizations.h"
#include "l10n/local_client_messages.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "tools/developer_tool_status.h"
#include "tools/local_date_time.h"
#include "tools/tool_catalogue.h"
#include "workspace/developer_workspace_service.h"
#include "workspace/developer_workspace_service_factory.h"

namespace lumora::cli {

namespace {

// Width on a terminal: characters, not bytes, so "Geräte" lines up.
size_t displayWidth(const std::string& text) {
  // Counts code points, so "Geräte" gives 6 although it takes 7 bytes in UTF-8.
  return static_cast<size_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
}

// Works in two passes: first the widest cell of each column over the header and all rows, then the
// output padded to those widths. There is one width per header cell, so a row must not have more
// cells than the header; a shorter row is fine and just ends early.
void printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& row) {
    // The second bound keeps a cell beyond the header's columns from writing past the end of
    // widths.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto print = [&widths](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The last cell gets no padding, so lines have no trailing spaces. In a column 8 wide, "git"
      // is followed by 8 - 3 + 2 = 7 spaces. The unsigned subtraction cannot wrap, because measure
      // has already seen this very cell.
      if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(header);
  std::vector<std::string> rule;
  // The dashes are printed as an ordinary row, which gives them the same two-space gaps as the
  // text above and below.
  for (size_t width : widths) rule.emplace_back(width, '-');
  print(rule);
  for (const auto& row : rows) print(row);
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Needs no service: both forms of output come straight from toolCatalogue(), in its own order. It
// awaits nothing, yet is a coroutine so that it has the handler type the registrar takes.
runtime::Task<int> catalogueCommand(Arguments args) {
  bool json = args.takeFlag("--json");
  args.expectEmpty();
  const auto& catalogue = tools::toolCatalogue();
  if (json) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : catalogue) {
      nlohmann::ordered_json entry;
      entry["executable"] = std::string(row.executable);
      entry["name"] = std::string(row.name);
      entry["category"] = std::string(tools::toString(row.category));
      entry["required"] = row.required;
      entry["installLabel"] = std::string(row.installLabel);
      entry["installHint"] = std::string(row.installHint);
      // Left out rather than set to null when there is no plugin, so a reader of the JSON must
      // test whether the key exists.
      if (!row.asdfPluginName.empty()) entry["asdfPluginName"] = std::string(row.asdfPluginName);
      rows.push_back(std::move(entry));
    }
    printJson(rows);
    co_return 0;
  }
  std::vector<std::vector<std::string>> rows;
  int number = 0;
  for (const auto& row : catalogue) {
    // The counter is raised before use, so numbering starts at 1.
    rows.push_back({std::to_string(++number), std::string(row.executable), std::string(row.name),
                    std::string(tools::toString(row.category)), yesNo(row.required), std::string(row.installLabel)});
  }
  printTable({"#", "Key", "Name", "Category", "Required", "Install label"}, rows);
  co_return 0;
}

// Shows the result of an earlier check without starting a new one. With nothing stored, stdout
// stays empty even with --json; the message goes to stderr and the exit code is 1.
runtime::Task<int> cacheCommand(Arguments args) {
  bool json = args.takeFlag("--json");
  args.expectEmpty();
  workspace::DeveloperWorkspaceService service(std::make_shared<runtime::PreferenceStore>(),
                                               std::make_shared<runtime::ProcessRunner>());
  auto statuses = co_await service.loadPersistedToolStatuses();
  if (!statuses) {
    std::cerr << "kestrix-cli tools cache: no stored tool statuses for this version and platform\n";
    co_return 1;
  }
  // A missing time does not fail the command: it becomes null in the JSON and "unknown" in the
  // text.
  auto savedAt = service.savedAt();
  if (json) {
    nlohmann::ordered_json out;
    out["savedAt"] =
        savedAt ? nlohmann::ordered_json(tools::formatLocalIsoDateTime(*savedAt)) : nlohmann::ordered_json(nullptr);
    out["tools"] = nlohmann::ordered_json::array();
    for (const auto& status : *statuses) out["tools"].push_back(tools::toJson(status));
    printJson(out);
    co_return 0;
  }
  std::cout << "Saved at: " << (savedAt ? tools::formatLocalIsoDateTime(*savedAt) : std::string("unknown")) << "\n\n";
  // People read states and labels in their own language; --json keeps the stored values.
  const auto& l10n = l10n::AppLocalizations::of(l10n::systemLanguage());
  std::vector<std::vector<std::string>> rows;
  for (const auto& status : *statuses) {
    // The update test comes first, because a tool that is installed and has an update would
    // otherwise show only as installed.
    std::string state = status.hasUpdateAvailable() ? l10n.localToolCheckStatusUpdateAvailable()
                        : status.installed          ? l10n.localToolCheckStatusInstalled()
                                                    : l10n.localToolCheckStatusMissing();
    rows.push_back({status.executable, status.name, std::string(tools::toString(status.category)), state,
                    l10n::LocalClientMessages::localizedToolVersionLabel(l10n, status)});
  }
  printTable({"Key", "Name", "Category", "State", "Version"}, rows);
  co_return 0;
}

// Label for a finished status, with the same precedence as in cacheCommand: update, then
// installed, then missing.
std::string stateLabel(const l10n::AppLocalizations& l10n, const tools::DeveloperToolStatus& status) {
  return status.hasUpdateAvailable() ? l10n.localToolCheckStatusUpdateAvailable()
         : status.installed          ? l10n.localToolCheckStatusInstalled()
                                     : l10n.localToolCheckStatusMissing();
}

// Label for a row of a check still under way, which can also be pending or checking. The switch
// has no default, so compilers with switch warnings on can point out an enumerator added later.
std::string rowStateLabel(const l10n::AppLocalizations& l10n, tools::ToolCheckItemStatus status) {
  switch (status) {
    case tools::ToolCheckItemStatus::pending:
      return l10n.localToolCheckStatusPending();
    case tools::ToolCheckItemStatus::checking:
      return l10n.localToolCheckStatusChecking();
    case tools::ToolCheckItemStatus::installed:
      return l10n.localToolCheckStatusInstalled();
    case tools::ToolCheckItemStatus::missing:
      return l10n.localToolCheckStatusMissing();
    case tools::ToolCheckItemStatus::updateAvailable:
      return l10n.localToolCheckStatusUpdateAvailable();
  }
  // Reached only by a value outside the enumerators above; the row then gets an empty label.
  return {};
}

// Shared by checkCommand and refreshCommand. The JSON is a bare array, even for the single tool of
// a refresh, whereas cacheCommand wraps its list in an object next to the time.
void printStatuses(const std::vector<tools::DeveloperToolStatus>& statuses, bool json) {
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& status : statuses) out.push_back(tools::toJson(status));
    printJson(out);
    return;
  }
  const auto& l10n = l10n::AppLocalizations::of(l10n::systemLanguage());
  std::vector<std::vector<std::string>> rows;
  for (const auto& status : statuses) {
    std::string state = stateLabel(l10n, status);
    // Added to the cell itself, before the table is measured, so the column widens to fit the
    // mark.
    if (status.needsAttention) state += " (!)";
    rows.push_back({status.executable, status.name, state,
                    l10n::LocalClientMessages::localizedToolVersionLabel(l10n, status),
                    status.executablePath.value_or("")});
  }
  printTable({"Key", "Name", "State", "Version", "Path"}, rows);
}

// Takes both options out of args, so it has to run before expectEmpty(). Without either option
// there is no expectation at all; with only one, the other field is an empty string:
// --expected-name X alone gives {"X", ""}.
std::optional<tools::GitIdentity> expectedIdentityFrom(Arguments& args) {
  auto name = args.takeOption("--expected-name");
  auto email = args.takeOption("--expected-email");
  if (!name && !email) return std::nullopt;
  return tools::GitIdentity{name.value_or(""), email.value_or("")};
}

// Live rows on a terminal: the rows are drawn once and redrawn in place on every event.
class ProgressRows {
 public:
  explicit ProgressRows(bool terminal) : terminal_(terminal) {}

  // Expects the whole list of rows in each event, not just the changed one: the terminal form
  // redraws all of them, and the piped form picks out those it has not printed yet.
  void show(const tools::ToolCheckProgress& progress) {
    const auto& l10n = l10n::AppLocalizations::of(l10n::systemLanguage());
    if (!terminal_) {
      // Piped output gets one line per finished row.
      for (const auto& item : progress.items) {
        // A row counts as finished once it carries a tool. Remembering its key keeps a later event
        // that lists the row again from printing it twice.
        if (!item.tool || printed_.count(item.executable)) continue;
        printed_.insert(item.executable);
        std::cout << rowStateLabel(l10n, item.status) << "  " << item.name << "  "
                  << l10n::LocalClientMessages::localizedToolVersionLabel(l10n, *item.tool) << "\n";
      }
      std::cout.flush();
      return;
    }
    // Moves the cursor back to the first row: after 12 rows the sequence is ESC[12A. The first
    // call must skip this, since many terminals read a count of 0 as 1. It relies on nothing else
    // being printed between two calls and on each row taking one screen line.
    if (drawn_ > 0) std::cout << "\x1b[" << drawn_ << "A";
    size_t nameWidth = 0;
    for (const auto& item : progress.items) nameWidth = std::max(nameWidth, displayWidth(item.name));
    for (const auto& item : progress.items) {
      std::string line = "  " + item.name + std::string(nameWidth - displayWidth(item.name) + 2, ' ') +
                         rowStateLabel(l10n, item.status);
      if (item.tool) line += "  " + l10n::LocalClientMessages::localizedToolVersionLabel(l10n, *item.tool);
      // Erases the whole line before writing, so a shorter text leaves no remains of the longer
      // one it replaces.
      std::cout << "\r\x1b[2K" << line << "\n";
    }
    drawn_ = progress.items.size();
    std::cout.flush();
  }

 private:
  bool terminal_;
  // Rows drawn by the last call, 0 before the first; used only on a terminal.
  size_t drawn_ = 0;
  // Executables already reported; used only for piped output.
  std::set<std::string> printed_;
};

// Without --progress a single call does the check and the table follows. With --progress the rows
// appear as events arrive and no table is printed at the end. Both flags together run the same
// stream silently and print the final list as JSON.
runtime::Task<int> checkCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  const bool progress = args.takeFlag("--progress");
  auto expected = expectedIdentityFrom(args);
  args.expectEmpty();
  auto service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  std::vector<tools::DeveloperToolStatus> statuses;
  if (progress) {
    ProgressRows rows(isatty(STDOUT_FILENO) != 0 && !json);
    auto stream = service->inspectToolsWithProgress(expected);
    bool done = false;
    while (auto event = co_await stream.next()) {
      // With --json only the final list is printed, so stdout stays machine-readable.
      if (!json) rows.show(*event);
      // The event marked done brings the complete list. The loop still runs on until the stream
      // itself ends.
      if (event->done) {
        done = true;
        statuses = event->completedTools();
      }
    }
    // A stream that closes without a done event has left statuses empty, so this must end as a
    // failure and not as an empty list.
    if (!done) {
      std::cerr << "kestrix-cli tools: the check ended early (the statuses could not be saved)\n";
      co_return 1;
    }
    if (!json) {
      std::cout << "\n";
      co_return 0;
    }
  } else {
    // The check starts from an empty snapshot, and only the tools of the returned one are used.
    workspace::DeveloperWorkspaceSnapshot empty;
    auto snapshot = co_await service->refreshToolStatuses(std::move(empty), std::move(expected));
    statuses = std::move(snapshot.tools);
  }
  printStatuses(statuses, json);
  co_return 0;
}

// Checks one tool and prints its new status. A missing key is a usage error; a key that is not in
// the catalogue ends with exit 1 before any service is created.
runtime::Task<int> refreshCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto expected = expectedIdentityFrom(args);
  auto key = args.takePositional();
  if (!key) throw UsageError("missing tool key");
  args.expectEmpty();
  if (!tools::findCatalogueRow(*key)) {
    std::cerr << "kestrix-cli tools refresh: unknown tool key \"" << *key << "\" (see kestrix-cli tools catalogue)\n";
    co_return 1;
  }
  auto service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  workspace::DeveloperWorkspaceSnapshot snapshot;
  // Starts from the stored list, so that the refresh works on a snapshot holding the other tools
  // too. With nothing stored the snapshot begins empty.
  if (auto stored = co_await service->loadPersistedToolStatuses()) snapshot.tools = std::move(*stored);
  // A copy, because key is needed again for the lookup after this string has been moved away.
  std::string toolKey = *key;
  snapshot = co_await service->refreshSingleToolStatus(std::move(snapshot), std::move(toolKey), std::move(expected));
  const auto* status = snapshot.toolByExecutable(*key);
  // The returned snapshot may lack the tool; the command then fails without printing anything.
  if (!status) co_return 1;
  printStatuses({*status}, json);
  co_return 0;
}

// Having no versions is a valid answer with exit 0: the JSON form prints an empty array, the text
// form a localized note.
runtime::Task<int> versionsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto plugin = args.takePositional();
  if (!plugin) throw UsageError("missing asdf plugin name");
  args.expectEmpty();
  auto service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  std::string pluginName = *plugin;
  auto versions = co_await service->loadAsdfPluginVersions(std::move(pluginName));
  if (json) {
    printJson(nlohmann::ordered_json(versions));
    co_return 0;
  }
  const auto& l10n = l10n::AppLocalizations::of(l10n::systemLanguage());
  if (versions.empty()) std::cout << l10n.localToolVersionsNoneInstalled() << "\n";
  for (const auto& version : versions) std::cout << version << "\n";
  co_return 0;
}

// Prints the same fields whether or not the identity is complete and reports the difference
// through the exit code, so a script using --json still gets an object, with "configured" set to
// false, when the result is 1.
runtime::Task<int> gitIdentityCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  args.expectEmpty();
  auto service = workspace::makeDeveloperWorkspaceService(std::make_shared<runtime::PreferenceStore>());
  auto identity = co_await service->loadGitIdentity();
  const std::string file = service->workspaceGitConfigPath();
  if (json) {
    nlohmann::ordered_json out;
    out["name"] = identity.name;
    out["email"] = identity.email;
    out["configured"] = identity.isConfigured();
    out["file"] = file;
    printJson(out);
  } else {
    std::cout << "File:  " << file << "\n";
    std::cout << "Name:  " << identity.name << "\n";
    std::cout << "Email: " << identity.email << "\n";
    if (!identity.isConfigured()) std::cout << "Name and e-mail are not both set.\n";
  }
  co_return identity.isConfigured() ? 0 : 1;
}

// The registrars are not used by name anywhere below; constructing them is what counts. Each holds
// the command words, the argument summary, the help text and the handler, so a changed option must
// be changed in the summary as well.
const CommandRegistrar checkRegistrar({"tools", "[--json] [--progress] [--expected-name NAME --expected-email EMAIL]",
                                       "Check every developer tool on this machine, save and print the statuses",
                                       checkCommand});
const CommandRegistrar refreshRegistrar({"tools refresh", "KEY [--json]",
                                         "Check one tool again and update the stored statuses", refreshCommand});
const CommandRegistrar versionsRegistrar({"tools versions", "PLUGIN [--json]",
                                          "List the versions asdf has installed for a plugin", versionsCommand});
const CommandRegistrar gitIdentityRegistrar({"git-identity", "[--json]",
                                             "Print the workspace Git identity (exit 1: not configured)",
                                             gitIdentityCommand});
const CommandRegistrar catalogueRegistrar({"tools catalogue", "[--json]",
                                           "Print the developer tool catalogue in check order", catalogueCommand});
const CommandRegistrar cacheRegistrar({"tools cache", "[--json]",
                                       "Print the stored tool statuses and when they were saved (exit 1: none)",
                                       cacheCommand});

}  // namespace

}  // namespace lumora::cli
