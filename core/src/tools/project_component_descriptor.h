#pragma once

#include <optional>
#include <string>

namespace lumora::tools {

// One component repository of a project as the backend lists it ("app", "backend", ...);
// the tools a project needs follow from these.
struct ProjectComponentDescriptor {
  std::string name;
  std::optional<std::string> componentType;
  std::optional<std::string> techStack;

  bool operator==(const ProjectComponentDescriptor&) const = default;
};

}  // namespace lumora::tools
