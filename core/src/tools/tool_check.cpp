/*
 * Gives check states their text names, collects the finished results of a running check and
 * decides whether a Git identity is complete.
 */
#include "tools/tool_check.h"

#include "runtime/text.h"

namespace lumora::tools {

std::string_view toString(ToolCheckItemStatus status) {
  switch (status) {
    case ToolCheckItemStatus::pending:
      return "pending";
    case ToolCheckItemStatus::checking:
      return "checking";
    case ToolCheckItemStatus::installed:
      return "installed";
    case ToolCheckItemStatus::missing:
      return "missing";
    case ToolCheckItemStatus::updateAvailable:
      return "updateAvailable";
  }
  return "pending";
}

std::vector<DeveloperToolStatus> ToolCheckProgress::completedTools() const {
  std::vector<DeveloperToolStatus> tools;
  for (const auto& item : items) {
    // Rows without a result yet are skipped, so a snapshot taken mid-check yields a shorter list,
    // still in row order.
    if (item.tool) tools.push_back(*item.tool);
  }
  return tools;
}

bool GitIdentity::isConfigured() const { return !runtime::trim(name).empty() && !runtime::trim(email).empty(); }

}  // namespace lumora::tools
