#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tools {

// What ensureConfigured did with one editor's user settings file.
struct EditorTrustSettingsChange {
  enum class Outcome {
    created,    // the file was missing and now holds the trust members
    updated,    // members were set; every other member was kept
    unchanged,  // everything was already in place; the file was not written
    invalid,    // not a JSON object (comments, say): left exactly as it was
    failed,     // reading or writing failed; logged
  };

  std::string editor;  // "code", "cursor" or "antigravity"
  std::string path;
  Outcome outcome = Outcome::unchanged;
  // The members that were set, in the order they are required.
  std::vector<std::string> changedMembers;
};

std::string_view toString(EditorTrustSettingsChange::Outcome outcome);

// Turns off the editors' workspace-trust prompts, so projects open without asking, and
// knows the launch arguments that do the same for one start.
class EditorTrustSettingsService {
 public:
  // `home` empty: HOME at each call; no editor is configured without one.
  explicit EditorTrustSettingsService(std::string home = {});

  // Writes the three trust members into the user settings of VS Code, Cursor and
  // Antigravity. A file is rewritten only when a member differs, atomically, keeping its
  // other members, its mode and, for a symbolic link, the link. A file that is not a
  // JSON object is never touched. A failure for one editor is logged and the next goes on.
  std::vector<EditorTrustSettingsChange> ensureConfigured() const;

  // Put before the project path when an editor is started.
  static std::vector<std::string> launchArgumentsFor(std::string_view editorKey);
  // HOME + "/.config/<Code|Cursor|Antigravity>/User/settings.json"; nothing for other keys.
  static std::optional<std::string> settingsPathFor(std::string_view editorKey, const std::string& home);

 private:
  std::string home_;
};

}  // namespace lumora::tools
