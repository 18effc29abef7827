#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "tools/developer_tool_status.h"

namespace lumora::tools {

// One row of the fixed tool catalogue: what a tool is called, how it is grouped, and the
// texts shown while it is absent. The inspection decides everything that depends on the
// machine.
struct ToolCatalogueRow {
  std::string_view executable;
  std::string_view name;
  DeveloperToolCategory category;
  bool required;
  std::string_view installLabel;
  std::string_view installHint;
  // The asdf plugin the row stands for ("nodejs"); empty for other rows.
  std::string_view asdfPluginName;
};

// Every tool this platform knows, in check order: the order of the progress rows, of the
// stored list and of every list a full check builds.
const std::vector<ToolCatalogueRow>& toolCatalogue();

// The row of a tool key, or null for keys without a row here ("xcode", "pod", ...).
const ToolCatalogueRow* findCatalogueRow(std::string_view executable);

// Finds the tool's current status; it does not throw for a missing tool.
using ToolInspection = std::function<runtime::Task<DeveloperToolStatus>()>;

// One entry of a check: the row's identity plus the routine that inspects it.
struct ToolCheckEntry {
  std::string name;
  std::string executable;
  DeveloperToolCategory category = DeveloperToolCategory::system;
  const ToolCatalogueRow* row = nullptr;
  ToolInspection inspect;
};

// Gives the inspection routine of one row. A fresh factory per check lets the rows of one
// check share work (the asdf plugin rows share one plugin listing).
using ToolInspectionFactory = std::function<ToolInspection(const ToolCatalogueRow& row)>;

// The catalogue as check entries, in catalogue order.
std::vector<ToolCheckEntry> buildToolCheckEntries(const ToolInspectionFactory& inspectionFor);

}  // namespace lumora::tools
