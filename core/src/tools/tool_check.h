#pragma once

#include <string>
#include <vector>

#include "tools/developer_tool_status.h"

namespace lumora::tools {

enum class ToolCheckItemStatus { pending, checking, installed, missing, updateAvailable };

std::string_view toString(ToolCheckItemStatus status);

// One row of a running check.
struct ToolCheckItem {
  std::string name;
  std::string executable;
  ToolCheckItemStatus status = ToolCheckItemStatus::pending;
  // Set once the row is finished.
  std::optional<DeveloperToolStatus> tool;

  bool operator==(const ToolCheckItem&) const = default;
};

// A snapshot of every row, in catalogue order; `done` on the last event of a check.
struct ToolCheckProgress {
  std::vector<ToolCheckItem> items;
  bool done = false;

  std::vector<DeveloperToolStatus> completedTools() const;
};

// The name and e-mail Git commits are made with.
struct GitIdentity {
  std::string name;
  std::string email;

  bool isConfigured() const;
  bool operator==(const GitIdentity&) const = default;
};

}  // namespace lumora::tools
