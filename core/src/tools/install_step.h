#pragma once

#include <string>
#include <vector>

namespace lumora::tools {

// One step of an install, update, configure or removal plan.
struct InstallStep {
  // German step name: shown as "Starte: <label>" and named in failure messages.
  std::string label;
  // The bash script the step runs.
  std::string script;
  // The Homebrew ensure step: run by the Linuxbrew routine instead of `script`.
  bool ensuresLinuxbrew = false;
  // The script must run as root.
  bool privileged = false;

  bool operator==(const InstallStep&) const = default;
};

// An ordered plan; empty means nothing is defined for the tool.
using InstallPlan = std::vector<InstallStep>;

}  // namespace lumora::tools
