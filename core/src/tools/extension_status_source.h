#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace lumora::tools {

// What one editor says about the platform's extension.
struct EditorExtensionStatus {
  // "code", "cursor", "antigravity" or "code-server".
  std::string editor;
  // The editor's command-line program was found.
  bool available = false;
  // The extension is present in it.
  bool installed = false;
  // Only when available.
  std::optional<std::string> cliPath;

  bool operator==(const EditorExtensionStatus&) const = default;
};

// The questions tool detection asks about the editor extension. The extension manager
// answers them; without one, no editor is found.
class ExtensionStatusSource {
 public:
  virtual ~ExtensionStatusSource() = default;
  // Moves an extension left in code-server's own folder into the shared one.
  virtual runtime::Task<void> migrateLegacyCodeServerExtensionIfNeeded() = 0;
  // One status per editor, in the editor list's order.
  virtual runtime::Task<std::vector<EditorExtensionStatus>> inspectEditorExtensionStatuses() = 0;
  // The highest installed version over all editors.
  virtual runtime::Task<std::optional<std::string>> getHighestInstalledExtensionVersion() = 0;
  // A source for the three questions of one tool check, which may answer them from the same
  // editor runs; null: ask this one.
  virtual std::shared_ptr<ExtensionStatusSource> forOneInspection() { return nullptr; }
  // Begins, without waiting, the slowest reads the questions will need, so a check that
  // reaches the extension row late finds them under way. Nothing by default.
  virtual void startReading() {}
};

}  // namespace lumora::tools
