#include <glib.h>

#include <algorithm>
#include <iostream>
#include <memory>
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

namespace lumora::cli {

namespace {

// Width on a terminal: characters, not bytes, so "Geräte" lines up.
size_t displayWidth(const std::string& text) {
  return static_cast<size_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
}

void printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&widths](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto print = [&widths](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    std::cout << line << "\n";
  };
  print(header);
  std::vector<std::string> rule;
  for (size_t width : widths) rule.emplace_back(width, '-');
  print(rule);
  for (const auto& row : rows) print(row);
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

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
      if (!row.asdfPluginName.empty()) entry["asdfPluginName"] = std::string(row.asdfPluginName);
      rows.push_back(std::move(entry));
    }
    printJson(rows);
    co_return 0;
  }
  std::vector<std::vector<std::string>> rows;
  int number = 0;
  for (const auto& row : catalogue) {
    rows.push_back({std::to_string(++number), std::string(row.executable), std::string(row.name),
                    std::string(tools::toString(row.category)), yesNo(row.required), std::string(row.installLabel)});
  }
  printTable({"#", "Key", "Name", "Category", "Required", "Install label"}, rows);
  co_return 0;
}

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
    std::string state = status.hasUpdateAvailable() ? l10n.localToolCheckStatusUpdateAvailable()
                        : status.installed          ? l10n.localToolCheckStatusInstalled()
                                                    : l10n.localToolCheckStatusMissing();
    rows.push_back({status.executable, status.name, std::string(tools::toString(status.category)), state,
                    l10n::LocalClientMessages::localizedToolVersionLabel(l10n, status)});
  }
  printTable({"Key", "Name", "Category", "State", "Version"}, rows);
  co_return 0;
}

const CommandRegistrar catalogueRegistrar({"tools catalogue", "[--json]",
                                           "Print the developer tool catalogue in check order", catalogueCommand});
const CommandRegistrar cacheRegistrar({"tools cache", "[--json]",
                                       "Print the stored tool statuses and when they were saved (exit 1: none)",
                                       cacheCommand});

}  // namespace

}  // namespace lumora::cli
