#pragma once

#include <string>
#include <string_view>

#include "tools/install_step.h"

namespace lumora::tools {

// What detection says about the cv CLI, which decides between install, update and
// configure.
enum class CvCliState {
  absent,          // `cv --version` printed nothing
  pathConfigured,  // present, and the default shell puts ~/.local/bin on PATH
  pathMissing,     // present, but the default shell's PATH lacks it
};

struct InstallPlanInputs {
  CvCliState cvCli = CvCliState::absent;
  // The published cv CLI version manifest; needed whenever the plan downloads the CLI.
  std::string cvCliManifestUrl;
};

// Tool keys and asdf plugin names that may reach a script: ^[A-Za-z0-9][A-Za-z0-9._-]*$.
// Keys can come from the user's status cache; anything else is refused.
bool isSafeScriptName(std::string_view name);

// Whether the install plan of `toolKey` downloads the cv CLI (and so needs the manifest URL).
bool installPlanNeedsCvCliManifest(std::string_view toolKey, CvCliState cvCli);

// The install, update or configure plan of a tool key; empty when nothing is defined for it
// or the key is refused. Throws std::invalid_argument when the plan downloads the cv CLI
// and the manifest URL is missing or not http(s).
InstallPlan installationPlanFor(std::string_view toolKey, const InstallPlanInputs& inputs);

// The removal plan of a tool key; empty when nothing is defined or the key (or the plugin
// name inside an "asdf-plugin-" key) is refused.
InstallPlan uninstallationPlanFor(std::string_view toolKey);

// False for "brew", "gitlab-token" and "xcode-clt"; true for the editor extension (removed
// by its own manager); otherwise whether the removal plan has steps.
bool toolSupportsUninstall(std::string_view toolKey);

}  // namespace lumora::tools
