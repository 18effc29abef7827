/*
 * Turns a tool key into the ordered steps that install, update, configure or remove that tool. A
 * key must first pass a strict character check, then it is matched against fixed strings; one that
 * matches nothing gives an empty plan. The scripts are short fixed commands from here or come from
 * the builders in install_plan_steps. Order within a plan matters: Homebrew comes before asdf,
 * asdf before its plugins, and plugins before the runtimes that use them. Nothing is run here and
 * no state is kept between calls.
 */
#include "tools/install_plan.h"

#include <optional>
#include <stdexcept>

#include "tools/install_plan_steps.h"

namespace lumora::tools {

namespace {

constexpr std::string_view kAsdfPluginPrefix = "asdf-plugin-";

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

struct PluginRow {
  std::string_view key;
  std::string_view label;
  std::string_view plugin;
  // Empty: `asdf plugin add` gets the name alone and asdf looks up the source itself.
  std::optional<std::string_view> repository;
};

// Keys must start with kAsdfPluginPrefix, or installationPlanFor would not reach the row.
// androidPlan relies on the java row being here.
constexpr PluginRow kPluginRows[] = {
    {"asdf-plugin-nodejs", "Node.js Plugin installieren", "nodejs", "https://github.com/asdf-vm/asdf-nodejs.git"},
    {"asdf-plugin-flutter", "Flutter Plugin installieren", "flutter", "https://github.com/oae/asdf-flutter.git"},
    {"asdf-plugin-java", "Java Plugin installieren", "java", "https://github.com/halcyon/asdf-java.git"},
    {"asdf-plugin-hugo", "Hugo Plugin installieren", "hugo", std::nullopt},
    {"asdf-plugin-python", "Python Plugin installieren", "python", "https://github.com/asdf-community/asdf-python.git"},
    {"asdf-plugin-php", "PHP Plugin installieren", "php", "https://github.com/asdf-community/asdf-php.git"},
    {"asdf-plugin-ruby", "Ruby Plugin installieren", "ruby", "https://github.com/asdf-vm/asdf-ruby.git"},
};

// Expects a key that is in the table: installationPlanFor looks before it asks, and androidPlan
// passes a literal. A miss is a programming error, so it throws instead of giving an empty plan.
const PluginRow& pluginRow(std::string_view key) {
  for (const auto& row : kPluginRows) {
    if (row.key == key) return row;
  }
  throw std::logic_error("no asdf plugin row for " + std::string(key));
}

InstallStep pluginStep(std::string_view key) {
  const auto& row = pluginRow(key);
  return asdfPluginStep(std::string(row.label), row.plugin, row.repository);
}

// One Homebrew step with a fixed command.
InstallPlan brewPlan(std::string label, std::string script) {
  return {homebrewEnsureStep(), InstallStep{std::move(label), std::move(script), false, false}};
}

InstallStep plainStep(std::string label, std::string script) {
  return InstallStep{std::move(label), std::move(script), false, false};
}

// Called only where the plan downloads, so configuring the PATH works without a URL. Only
// emptiness is tested here; cvCliInstallStep rejects a wrong scheme.
const std::string& requireManifestUrl(const InstallPlanInputs& inputs) {
  if (inputs.cvCliManifestUrl.empty()) throw std::invalid_argument("the cv CLI manifest URL is required");
  return inputs.cvCliManifestUrl;
}

// Updating and installing run the same download and differ only in the label. With pathMissing the
// program is already there, so the shell step stands alone.
InstallPlan cvCliPlan(const InstallPlanInputs& inputs) {
  switch (inputs.cvCli) {
    case CvCliState::pathConfigured:
      return {cvCliInstallStep("cv CLI aktualisieren", requireManifestUrl(inputs)), cvCliShellStep()};
    case CvCliState::pathMissing:
      return {cvCliShellStep()};
    case CvCliState::absent:
      break;
  }
  return {cvCliInstallStep("cv CLI installieren", requireManifestUrl(inputs)), cvCliShellStep()};
}

InstallPlan androidPlan() {
  return {homebrewEnsureStep(), asdfEnsureStep(), pluginStep("asdf-plugin-java"), javaForAndroidStep(),
          androidSdkStep()};
}

// npm comes from the Node version of the third step, which in turn needs the nodejs plugin added
// by the second.
InstallPlan aiTerminalPlan(std::string label, std::string_view package) {
  return {homebrewEnsureStep(), asdfAndPluginsStep(), nodeRuntimeStep(),
          npmGlobalInstallStep(std::move(label), package)};
}

}  // namespace

// The first character is held to letters and digits, so a name cannot begin with "-" and be read
// as an option. "temurin-17.0" passes; "", "-rf" and "a b" are refused.
bool isSafeScriptName(std::string_view name) {
  if (name.empty() || !isAsciiAlphanumeric(name.front())) return false;
  for (char c : name) {
    if (!isAsciiAlphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Must mirror cvCliPlan: true for exactly the states in which that function asks for the manifest
// URL.
bool installPlanNeedsCvCliManifest(std::string_view toolKey, CvCliState cvCli) {
  return toolKey == "cv" && cvCli != CvCliState::pathMissing;
}

InstallPlan installationPlanFor(std::string_view key, const InstallPlanInputs& inputs) {
  if (!isSafeScriptName(key)) return {};
  if (key == "cv") return cvCliPlan(inputs);
  if (key == "android-sdk") return androidPlan();
  if (key == "brew") return {homebrewEnsureStep()};
  if (key == "git") return brewPlan("Git installieren", "brew install git");
  if (key == "asdf")
    return {homebrewEnsureStep(), plainStep("asdf über Brew installieren", "brew install asdf"), asdfShellStep()};
  if (key == "code-server") return {codeServerInstallStep()};
  if (key.starts_with(kAsdfPluginPrefix)) {
    // Looked up before pluginStep because pluginRow throws on a miss: "asdf-plugin-rust" passes
    // the character check but must give an empty plan, not an exception.
    for (const auto& row : kPluginRows) {
      if (row.key == key) return {homebrewEnsureStep(), asdfEnsureStep(), pluginStep(key)};
    }
    return {};
  }
  if (key == "docker") return brewPlan("Docker installieren", "brew install docker docker-compose");
  if (key == "cursor") return brewPlan("Cursor installieren", "brew install --cask cursor || brew install cursor");
  if (key == "antigravity") {
    return brewPlan("Antigravity installieren", "brew install --cask antigravity-ide || brew install antigravity-ide");
  }
  if (key == "code") {
    return brewPlan("VS Code installieren", "brew install --cask visual-studio-code || brew install vscode");
  }
  if (key == "chrome") return {chromeInstallStep()};
  if (key == "idea") return {intellijInstallStep()};
  if (key == "claude") return aiTerminalPlan("Claude Code CLI installieren", "@anthropic-ai/claude-code");
  if (key == "codex") return aiTerminalPlan("Codex CLI installieren", "@openai/codex");
  return {};
}

// Scripts ending in `|| true` exit with 0 even when the tool was not installed, so their status
// does not tell whether something was removed.
InstallPlan uninstallationPlanFor(std::string_view key) {
  if (!isSafeScriptName(key)) return {};
  if (key.starts_with(kAsdfPluginPrefix)) {
    // The plugin need not be in kPluginRows. Its name is checked again on its own because the
    // prefix hid its first character: "asdf-plugin--x" passes as a key, but "-x" is refused, and
    // so is the empty name from "asdf-plugin-".
    std::string_view plugin = key.substr(kAsdfPluginPrefix.size());
    if (!isSafeScriptName(plugin)) return {};
    return {asdfPluginRemoveStep(plugin)};
  }
  if (key == "git") return {plainStep("Git deinstallieren", "brew uninstall git || true")};
  if (key == "asdf") return {plainStep("asdf deinstallieren", "brew uninstall asdf || true")};
  if (key == "cv") {
    return {cvCliRemoveStep()};
  }
  if (key == "docker") return {plainStep("Docker deinstallieren", "brew uninstall docker docker-compose || true")};
  if (key == "cursor") {
    return {plainStep("Cursor deinstallieren", "brew uninstall --cask cursor || brew uninstall cursor || true")};
  }
  if (key == "chrome") {
    return {plainStep("Google Chrome deinstallieren",
                      "brew uninstall --cask google-chrome || brew uninstall google-chrome || true")};
  }
  if (key == "antigravity") {
    return {plainStep("Antigravity deinstallieren",
                      "brew uninstall --cask antigravity-ide || brew uninstall antigravity-ide || true")};
  }
  if (key == "code") {
    return {plainStep("VS Code deinstallieren",
                      "brew uninstall --cask visual-studio-code || brew uninstall vscode || true")};
  }
  if (key == "idea") {
    return {plainStep("IntelliJ IDEA Ultimate Edition deinstallieren", "snap remove intellij-idea-ultimate || true")};
  }
  if (key == "claude") return {npmGlobalUninstallStep("Claude Code CLI entfernen", "@anthropic-ai/claude-code")};
  if (key == "codex") return {npmGlobalUninstallStep("Codex CLI entfernen", "@openai/codex")};
  // This key and "codex-desktop" can be removed but have no install plan.
  if (key == "claude-desktop") {
    return {plainStep("Claude Desktop deinstallieren", "brew uninstall --cask claude || true")};
  }
  if (key == "codex-desktop") {
    return {plainStep("Codex Desktop deinstallieren", "brew uninstall --cask codex-app || true")};
  }
  if (key == "code-server") {
    // The `*` stands outside the quotes so that the shell expands it and folders with a version
    // suffix go too.
    return {plainStep("Code-Server entfernen",
                      R"sh(rm -rf "$HOME/.local/bin/code-server" "$HOME/.local/lib/code-server"* 2>/dev/null || true
echo "Code-Server entfernt.")sh")};
  }
  if (key == "android-sdk") {
    return {plainStep("Android Studio deinstallieren", "brew uninstall --cask android-studio || true")};
  }
  return {};
}

// The extension key is answered by hand because uninstallationPlanFor has no steps for it. Other
// keys follow the plan itself, so a new removal branch shows up here without a change.
bool toolSupportsUninstall(std::string_view key) {
  if (key == "brew" || key == "gitlab-token" || key == "xcode-clt") return false;
  if (key == "corvane-platform-extension") return true;
  return !uninstallationPlanFor(key).empty();
}

}  // namespace lumora::tools
