#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "l10n/app_localizations.h"
#include "runtime/app_logger.h"
#include "runtime/task.h"
#include "session/auth_models.h"
#include "tools/developer_tool_status.h"

// Rules of the settings screen that need no widgets.
namespace lumora::ui::settings {

// The avatar's letters for a name: "CV" when it holds no letter or digit, the first two
// characters of a single word, else the first letters of the first two words; upper case.
std::string initialsOf(std::string_view name);
// For the signed-in user ("U" without one). The name decides even when it is empty.
std::string initialsFromUser(const std::optional<session::AuthenticatedUser>& user);

// The language the screens are shown in and how it was chosen: from the first system
// locale whose language has a catalogue, or German by default when none has one.
std::string languageDescription(const std::vector<std::string>& preferredLocales);

// What a support report of the whole app holds. Values are taken as they are; the report
// masks what must not leave the computer.
struct DiagnosticsInputs {
  std::chrono::system_clock::time_point createdAt;
  std::string versionLabel;
  std::string buildNumber;
  std::string operatingSystem;
  std::string locale;
  std::string language;
  bool signedIn = false;
  std::string selectedOrganization;
  std::string workspaceRoot;
  std::string defaultTool;
  // The preference store's keys and values, in file order.
  std::vector<std::pair<std::string, std::string>> preferences;
  // The stored tool statuses; nothing when no check is on record.
  std::optional<std::vector<tools::DeveloperToolStatus>> tools;
  std::vector<runtime::LogRecord> log;
};

// Whether a preference holds a credential (its value never appears in a report).
bool isSecretPreferenceKey(std::string_view key);
// The plain-text report. Credentials are replaced by "[redacted]", every other value passes
// through the same masking as log records.
std::string buildDiagnosticsReport(const DiagnosticsInputs& inputs);
// Writes the report into `directory` (made private when missing) as a new private file
// "diagnostics-<local time>.txt", numbered when that name is taken; returns its path.
// Throws std::system_error when it cannot be written.
std::string writeDiagnosticsReport(const std::string& directory, const std::string& report,
                                   std::chrono::system_clock::time_point createdAt);

}  // namespace lumora::ui::settings
