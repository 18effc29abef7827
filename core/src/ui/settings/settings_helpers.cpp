/*
 * Produces plain values for the settings screens: avatar initials, the sentence about the
 * interface language, and a German plain-text support report. The report takes two steps:
 * buildDiagnosticsReport() turns its inputs into one string without touching the disk, and
 * writeDiagnosticsReport() stores a string under a free file name. Masking belongs to the first
 * step, so text handed straight to the writer is passed on as it is.
 */
#include "ui/settings/settings_helpers.h"

#include <glib.h>

#include <cctype>
#include <filesystem>

#include "app/locale.h"
#include "runtime/atomic_file.h"
#include "tools/local_date_time.h"
#include "tools/support_debug_service.h"

namespace lumora::ui::settings {

namespace {

// Compares ranges instead of asking the C locale. Bytes of a multi-byte UTF-8 character match no
// range and so separate words: "Jörg" splits into "J" and "rg" and gives the initials "JR".
bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string upper(std::string text) {
  // The detour through unsigned char is needed because std::toupper is undefined for negative
  // values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string_view levelName(runtime::LogLevel level) { return level == runtime::LogLevel::severe ? "ERROR" : "INFO"; }

std::string mask(const std::string& value) { return runtime::redactSecrets(value); }

// The cache is a long JSON document whose statuses get their own section.
constexpr std::string_view kToolStatusCacheKey = "platform_tool_status_cache";

}  // namespace

std::string initialsOf(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name) {
    if (isAsciiAlphanumeric(c)) {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      // A moved-from string has unspecified content, so it is emptied before the next word is
      // collected.
      part.clear();
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  if (parts.empty()) return "CV";
  // substr() stops at the end of the word, so the single letter "x" gives "X" and "anna" gives
  // "AN".
  if (parts.size() == 1) return upper(parts[0].substr(0, 2));
  return upper(std::string{parts[0][0], parts[1][0]});
}

std::string initialsFromUser(const std::optional<session::AuthenticatedUser>& user) {
  if (!user) return "U";
  return initialsOf(user->name);
}

std::string languageDescription(const std::vector<std::string>& preferredLocales) {
  for (const auto& locale : preferredLocales) {
    // A locale without a catalogue is skipped and the next one tried. The sentence is written in
    // the language found but quotes the locale as the system spelled it.
    auto language = l10n::languageFromCode(app::canonicalLanguageCode(locale));
    if (!language) continue;
    const auto& messages = l10n::AppLocalizations::of(*language);
    return messages.localSettingsLanguageFromSystem(messages.localSettingsLanguageName(), locale);
  }
  const auto& fallback = l10n::AppLocalizations::of(l10n::Language::de);
  // An empty list still needs a locale to quote, and "C" fills that place.
  const std::string locale = preferredLocales.empty() ? std::string("C") : preferredLocales.front();
  return fallback.localSettingsLanguageFallback(fallback.localSettingsLanguageName(), locale);
}

bool isSecretPreferenceKey(std::string_view key) {
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words match anywhere in the lower-cased key, so "GitLab_Token_Expiry" counts as secret
  // because of "token". Keys that pass this list still go through the logger's own rule for
  // parameter names.
  for (std::string_view word : {"token", "secret", "password", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return runtime::isSecretParameterName(key);
}

std::string buildDiagnosticsReport(const DiagnosticsInputs& inputs) {
  std::string report;
  auto line = [&report](const std::string& text) {
    report += text;
    report += '\n';
  };
  auto heading = [&line](const std::string& title) {
    line("");
    line(title);
    line(std::string(50, '-'));
  };
  line("Lumora – Toolbox Support-Report");
  line(std::string(50, '='));
  line("Erstellt am: " + tools::formatLocalIsoDateTime(inputs.createdAt));
  line("App-Version: " + inputs.versionLabel);
  line("Build: " + inputs.buildNumber);
  line("Betriebssystem: linux");
  line("OS-Version: " + inputs.operatingSystem);
  line("Locale: " + inputs.locale);
  line("Sprache: " + inputs.language);
  line(std::string("Angemeldet: ") + (inputs.signedIn ? "ja" : "nein"));
  line("Organisation: " + mask(inputs.selectedOrganization));
  line("Workspace-Ordner: " + mask(inputs.workspaceRoot));
  line("Standard-Tool: " + inputs.defaultTool);

  heading("Einstellungen:");
  for (const auto& [key, value] : inputs.preferences) {
    if (key == kToolStatusCacheKey) {
      line(key + " = (siehe Tools)");
    } else if (isSecretPreferenceKey(key)) {
      line(key + " = [redacted]");
    } else {
      line(key + " = " + mask(value));
    }
  }

  heading("Tools:");
  // No stored check and a stored but empty list differ: the first prints the note, the second
  // leaves the section with its heading alone.
  if (!inputs.tools) {
    line("(noch keine Prüfung gespeichert)");
  } else {
    for (const auto& tool : *inputs.tools) {
      std::string text = tool.executable + ": " + (tool.installed ? "installiert" : "fehlt");
      if (!tool.versionLabel.empty()) text += " – " + tool.versionLabel;
      if (tool.needsAttention) text += " (braucht Aufmerksamkeit)";
      if (tool.executablePath) text += " [" + *tool.executablePath + "]";
      // The line is masked after it is put together, so the version text and the path are covered
      // as well.
      line(mask(text));
    }
  }

  heading("Protokoll (letzte " + std::to_string(inputs.log.size()) + " Einträge):");
  for (const auto& record : inputs.log) {
    line("[" + tools::formatLocalIsoDateTime(record.time) + "] [" + std::string(levelName(record.level)) + "] " +
         mask(record.message));
  }
  return report;
}

std::string writeDiagnosticsReport(const std::string& directory, const std::string& report,
                                   std::chrono::system_clock::time_point createdAt) {
  runtime::ensurePrivateDirectory(directory);
  const std::string stem = directory + "/diagnostics-" + tools::SupportDebugService::fileTimeStamp(createdAt);
  std::string path = stem + ".txt";
  // Counting starts at 2 because the plain name is the first: a third report with the same time
  // stamp ends in "-3.txt". When the path cannot be examined, exists() throws filesystem_error,
  // which is a std::system_error like the header promises.
  for (int number = 2; std::filesystem::exists(path); ++number) path = stem + "-" + std::to_string(number) + ".txt";
  // 0600 lets only the owner read and write the report.
  runtime::writeFileAtomically(path, report, runtime::FileMode::exactly(0600));
  return path;
}

}  // namespace lumora::ui::settings
