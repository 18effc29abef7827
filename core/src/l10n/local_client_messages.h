#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/app_localizations.h"
#include "tools/developer_tool_status.h"

namespace lumora::l10n {

// Services describe tools in German; these map a status's texts to the catalogue's language
// when it is shown, and pick the texts of this platform's shell actions.
class LocalClientMessages {
 public:
  LocalClientMessages() = delete;

  // The state beside a tool's name. German state texts become messages; a tool's own version
  // output is shown as it is.
  static std::string localizedToolVersionLabel(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status);
  // The primary action: Install, Configure, Start, Update or Reinstall.
  static std::string localizedToolInstallLabel(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status);
  // The primary action starts the tool rather than installing it.
  static bool toolIsStartAction(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status);
  static std::string localizedToolInfoText(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status);
  static std::string localizedToolInstallHint(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status);

  static std::string openInTerminalLabel(const AppLocalizations& l10n);
  static std::string openInFileManagerLabel(const AppLocalizations& l10n);
  // Names the terminals that were tried and how to get one.
  static std::string openInTerminalFailureMessage(const AppLocalizations& l10n, const std::vector<std::string>& tried);
  // The project could not be opened in the tool: it may be missing, and where to get it.
  static std::string launchToolFailureMessage(const AppLocalizations& l10n, const std::string& toolLabel);
  static std::string openInFileManagerFailureMessage(const AppLocalizations& l10n);
  static std::string workspaceRootOpenFailureMessage(const AppLocalizations& l10n);

  // "Expired" below zero, else whole days, hours or (at least one) minutes left.
  static std::string tokenValidityLabel(const AppLocalizations& l10n, std::chrono::milliseconds remaining);
  // Every role the platform sends is translated; an unknown one reads as words ("team_lead"
  // becomes "Team lead").
  static std::string roleLabel(const AppLocalizations& l10n, std::string_view role);
  // A progress line the services write in German, in the window's language where it is one
  // of theirs ("code: Suche Editor-CLI...", "Klonen: a -> b", "Aktualisiere: a"); any other
  // line (a program's own output) as it is.
  static std::string localizedProgressLine(const AppLocalizations& l10n, std::string_view line);
  // Role, a middle dot and the project count: "Admin · 3 projects".
  static std::string organizationProjectLine(const AppLocalizations& l10n, std::string_view role, long long projectCount);
};

}  // namespace lumora::l10n
