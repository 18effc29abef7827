/*
 * Translates the German texts that describe developer tools and progress into the interface
 * language, and words failure, role and token labels. The German text itself is the key: fixed
 * texts are looked up in tables of catalogue methods, variable ones are recognised by prefix,
 * suffix or fragment. A version label, info text, hint or progress line that matches nothing comes
 * back unchanged, while an unknown install label becomes the plain install text. No state is kept
 * between calls, so a result depends only on the catalogue and the arguments.
 */
#include "l10n/local_client_messages.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace lumora::l10n {

namespace {

using Text = std::string (AppLocalizations::*)() const;

// A missing key reads the same as an empty value, so callers need no separate check.
std::string metadataValue(const tools::DeveloperToolStatus& status, const char* key) {
  auto it = status.metadata.find(key);
  return it == status.metadata.end() ? std::string() : it->second;
}

// Only the exact text "true" counts; "True", "1" and a missing key are all false.
bool metadataFlag(const tools::DeveloperToolStatus& status, const char* key) { return metadataValue(status, key) == "true"; }

std::string pluginName(const tools::DeveloperToolStatus& status) {
  return metadataValue(status, tools::kMetadataPluginName);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The German state texts the inspections write, and what each one reads as.
constexpr std::array<std::pair<std::string_view, Text>, 18> kStateTexts = {{
    {"Nicht installiert", &AppLocalizations::localToolStatusNotInstalled},
    {"asdf fehlt", &AppLocalizations::localToolStatusAsdfMissing},
    {"Shell-PATH fehlt", &AppLocalizations::localToolStatusAsdfShellPathMissing},
    {"Homebrew fehlt", &AppLocalizations::localToolStatusHomebrewMissing},
    {"Git Bash fehlt", &AppLocalizations::localToolStatusGitBashMissing},
    {"Name und E-Mail fehlen", &AppLocalizations::localToolStatusIdentityMissing},
    {"Plugin installiert", &AppLocalizations::localToolStatusPluginInstalled},
    {"Plugin fehlt", &AppLocalizations::localToolStatusPluginMissing},
    {"Nicht gefunden", &AppLocalizations::localToolStatusNotFound},
    {"SDK unvollständig", &AppLocalizations::localToolStatusSdkIncomplete},
    {"Docker Desktop nicht gestartet", &AppLocalizations::localToolStatusDockerDesktopNotRunning},
    {"Nur Docker-CLI installiert", &AppLocalizations::localToolStatusDockerCliOnly},
    {"In allen Editoren installiert", &AppLocalizations::localToolStatusExtensionAllEditors},
    {"Keine Editoren gefunden", &AppLocalizations::localToolStatusExtensionNoEditors},
    {"Versionen verwalten", &AppLocalizations::localToolStatusManageVersions},
    {"Version installiert, nicht aktiv", &AppLocalizations::localToolStatusVersionInstalledInactive},
    {"1 Version installiert", &AppLocalizations::localToolStatusOneVersionInstalled},
    {"Installiert", &AppLocalizations::localToolStatusInstalled},
}};

// Keyed by the plugin name from the metadata. The array size must equal the number of rows: a
// spare slot would hold an empty key and a null method pointer, and a status without a plugin name
// would match it.
constexpr std::array<std::pair<std::string_view, Text>, 7> kPluginHints = {{
    {"nodejs", &AppLocalizations::localToolHintPluginNodejs},
    {"flutter", &AppLocalizations::localToolHintPluginFlutter},
    {"java", &AppLocalizations::localToolHintPluginJava},
    {"hugo", &AppLocalizations::localToolHintPluginHugo},
    {"python", &AppLocalizations::localToolHintPluginPython},
    {"php", &AppLocalizations::localToolHintPluginPhp},
    {"ruby", &AppLocalizations::localToolHintPluginRuby},
}};

// Keyed by the executable of the status, compared exactly. The size must match the rows here as
// well.
constexpr std::array<std::pair<std::string_view, Text>, 22> kToolHints = {{
    {"git", &AppLocalizations::localToolHintGit},
    {"brew", &AppLocalizations::localToolHintBrew},
    {"asdf", &AppLocalizations::localToolHintAsdf},
    {"docker", &AppLocalizations::localToolHintDocker},
    {"claude", &AppLocalizations::localToolHintClaude},
    {"claude-desktop", &AppLocalizations::localToolHintClaudeDesktop},
    {"codex", &AppLocalizations::localToolHintCodex},
    {"codex-desktop", &AppLocalizations::localToolHintCodexDesktop},
    {"cursor", &AppLocalizations::localToolHintCursor},
    {"antigravity", &AppLocalizations::localToolHintAntigravity},
    {"code", &AppLocalizations::localToolHintVscode},
    {"idea", &AppLocalizations::localToolHintIdea},
    {"fvm", &AppLocalizations::localToolHintFvm},
    {"nvm", &AppLocalizations::localToolHintNvm},
    {"hvm", &AppLocalizations::localToolHintHvm},
    {"pvm", &AppLocalizations::localToolHintPvm},
    {"android-sdk", &AppLocalizations::localToolHintAndroidSdk},
    {"xcode-clt", &AppLocalizations::localToolHintXcodeClt},
    {"xcode", &AppLocalizations::localToolHintXcode},
    {"pod", &AppLocalizations::localToolHintCocoapods},
    {"corvane-platform-extension", &AppLocalizations::localToolHintCorvanePlatformExtension},
    {"cv", &AppLocalizations::localToolHintCvCli},
}};

// Linear search for an exact key. The result points into the table, so it stays valid for as long
// as the table does; null means no row matched.
template <size_t N>
const Text* find(const std::array<std::pair<std::string_view, Text>, N>& table, std::string_view key) {
  for (const auto& [candidate, text] : table) {
    if (candidate == key) return &text;
  }
  return nullptr;
}

// "3 Versionen installiert" -> 3; nothing for any other label (or a count too large to hold).
std::optional<long long> versionCount(std::string_view label) {
  constexpr std::string_view kSuffix = " Versionen installiert";
  if (!label.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = label.substr(0, label.size() - kSuffix.size());
  // from_chars would accept a leading minus sign, so everything but plain digits is turned away
  // first, and so is a label with nothing before the suffix.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long count = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

// The German prefix is replaced, the rest (an editor count, a version) stays.
std::optional<std::string> replacePrefix(std::string_view label, std::string_view germanPrefix, const std::string& localized) {
  // The bracket is part of the match but not of what is replaced: "Teilweise installiert (2)"
  // keeps " (2)" behind the localized text, while the bare prefix without a bracket gives nullopt.
  std::string opening = std::string(germanPrefix) + " (";
  if (!label.starts_with(opening)) return std::nullopt;
  return localized + std::string(label.substr(germanPrefix.size()));
}

// Goes through GLib because lowering single bytes would miss umlauts in UTF-8. g_utf8_strdown
// returns a new buffer, which must be freed once it is copied.
std::string lowerCase(const std::string& text) {
  char* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(lowered);
  g_free(lowered);
  return result;
}

}  // namespace

// Tries the sources in order: update flags in the metadata, the table of fixed states, then labels
// that carry a count or a bracket. The flags win over whatever versionLabel says. A label that no
// step knows, such as a bare version number, is returned as it is.
std::string LocalClientMessages::localizedToolVersionLabel(const AppLocalizations& l10n,
                                                           const tools::DeveloperToolStatus& status) {
  if (metadataFlag(status, tools::kMetadataExtensionUpdate)) {
    return l10n.localToolStatusExtensionUpdateAvailable(metadataValue(status, tools::kMetadataExtensionLocalVersion),
                                                        metadataValue(status, tools::kMetadataExtensionRemoteVersion));
  }
  if (metadataFlag(status, tools::kMetadataCvUpdate)) {
    return l10n.localToolStatusCvUpdateAvailable(metadataValue(status, tools::kMetadataCvLocalVersion),
                                                 metadataValue(status, tools::kMetadataCvRemoteVersion));
  }
  const std::string& label = status.versionLabel;
  // text points at a method pointer inside the table: one star reads the row, the other applies
  // the method to l10n.
  if (const Text* text = find(kStateTexts, label)) return (l10n.**text)();
  if (auto count = versionCount(label)) {
    // "1 Version installiert" was already matched by the table; the singular here covers the
    // plural wording with a one, as in "1 Versionen installiert".
    return *count == 1 ? l10n.localToolStatusOneVersionInstalled() : l10n.localToolStatusNVersionsInstalled(*count);
  }
  if (auto partial = replacePrefix(label, "Teilweise installiert", l10n.localToolStatusExtensionPartialPrefix())) {
    return *partial;
  }
  // The extension appends its version to the all-editors text; without this it would stay German.
  if (auto all = replacePrefix(label, "In allen Editoren installiert", l10n.localToolStatusExtensionAllEditors())) {
    return *all;
  }
  return label;
}

// Picks the action text. Git, docker, the extension and cv are decided by their key together with
// state, flags or one exact label; the remaining tools are decided by the German wording of
// installLabel.
std::string LocalClientMessages::localizedToolInstallLabel(const AppLocalizations& l10n,
                                                           const tools::DeveloperToolStatus& status) {
  const std::string& key = status.executable;
  if (key == "git") return status.installed ? l10n.localActionConfigure() : l10n.localToolStatusInstall();
  if (key == "docker") {
    return status.installLabel == "Docker Desktop starten" ? l10n.localActionStart() : l10n.localToolStatusInstall();
  }
  if (key == "corvane-platform-extension") {
    // The update flag is tested before installed; the other way round, an installed extension with
    // an update would be offered as a reinstall.
    if (metadataFlag(status, tools::kMetadataExtensionUpdate)) return l10n.localActionUpdate();
    return status.installed ? l10n.localToolReinstallCorvanePlatformExtension() : l10n.localToolStatusInstall();
  }
  if (key == "cv") {
    return metadataFlag(status, tools::kMetadataCvUpdate) ? l10n.localActionUpdate() : l10n.localToolStatusInstall();
  }
  std::string label = lowerCase(status.installLabel);
  // The space in front keeps the match to a whole word: "docker starten" is a start action,
  // "neustarten" is not.
  if (label == "starten" || label.ends_with(" starten")) return l10n.localActionStart();
  // Matched anywhere in the label, after start and before configure, so a label that contains this
  // word and ends in " konfigurieren" reads as an update.
  if (contains(label, "aktualisieren")) return l10n.localActionUpdate();
  if (label == "konfigurieren" || label.ends_with(" konfigurieren")) return l10n.localActionConfigure();
  return l10n.localToolStatusInstall();
}

// Compares the translated texts, so it follows the rules of localizedToolInstallLabel without
// repeating them. This relies on the catalogue wording start differently from the other actions;
// if two texts were equal, both actions would count as start.
bool LocalClientMessages::toolIsStartAction(const AppLocalizations& l10n, const tools::DeveloperToolStatus& status) {
  return localizedToolInstallLabel(l10n, status) == l10n.localActionStart();
}

// A missing prerequisite named in versionLabel comes first and overrides the info text. Otherwise
// blank info falls back to the install hint, known git and plugin texts are recognised by
// fragments, and text that nothing recognises is shown untranslated.
std::string LocalClientMessages::localizedToolInfoText(const AppLocalizations& l10n,
                                                       const tools::DeveloperToolStatus& status) {
  const std::string& label = status.versionLabel;
  std::string plugin = pluginName(status);
  if (label == "asdf fehlt") {
    if (plugin.empty()) return l10n.localToolInfoRequiresAsdf(status.name);
    // The text says "plugin" itself; a row named "Node.js Plugin" would read "Plugin-Plugin".
    std::string name = status.name;
    // The size check keeps a name that consists only of the suffix from becoming empty. "Node.js
    // Plugin" has 14 bytes and loses 7, which leaves "Node.js".
    for (std::string_view suffix : {" Plugin", " plugin"}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    return l10n.localToolInfoRequiresAsdfPlugin(name);
  }
  if (label == "Shell-PATH fehlt") {
    return status.executable == "cv" ? l10n.localToolInfoCvCliShellPath() : l10n.localToolInfoAsdfShellPath();
  }
  if (label == "Homebrew fehlt") return l10n.localToolInfoRequiresHomebrew(status.name);

  // The null test must stay first because the right side dereferences infoText. An empty text
  // counts as blank too, since all_of is true for an empty range.
  bool blank = !status.infoText ||
               std::all_of(status.infoText->begin(), status.infoText->end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
  if (blank) return localizedToolInstallHint(l10n, status);
  const std::string& info = *status.infoText;
  if (status.executable == "git") {
    // The order decides when several fragments occur: a text naming "Git for Windows" gets the
    // Windows message even if it also says "Git muss installiert". A git text with none of them
    // goes on to the general checks below.
    if (contains(info, "Git for Windows")) return l10n.localToolInfoGitWindowsMissing();
    if (contains(info, "Git muss installiert")) return l10n.localToolInfoGitMissing();
    if (contains(info, "Git Bash sind installiert")) return l10n.localToolInfoGitReadyWindows();
    if (contains(info, "Konfigurieren")) return l10n.localToolInfoGitReady();
  }
  if (!plugin.empty() && contains(info, "asdf Plugin")) return l10n.localToolInfoPlugin(plugin);
  // Most inspections repeat the hint as info text; it reads best in the hint's translation.
  if (info == status.installHint) return localizedToolInstallHint(l10n, status);
  return info;
}

// The plugin name is asked first, so a plugin's own hint wins over one for its executable. When
// neither table has a row, the hint stored in the status is shown as it is.
std::string LocalClientMessages::localizedToolInstallHint(const AppLocalizations& l10n,
                                                          const tools::DeveloperToolStatus& status) {
  if (const Text* text = find(kPluginHints, pluginName(status))) return (l10n.**text)();
  if (const Text* text = find(kToolHints, status.executable)) return (l10n.**text)();
  return status.installHint;
}

std::string LocalClientMessages::openInTerminalLabel(const AppLocalizations& l10n) {
  return l10n.localShellOpenInTerminalLinux();
}

std::string LocalClientMessages::openInFileManagerLabel(const AppLocalizations& l10n) {
  return l10n.localShellOpenInFileManager();
}

// Lists the programs in the order they were tried; with none, the general message is used, so the
// text never ends in an empty list.
std::string LocalClientMessages::openInTerminalFailureMessage(const AppLocalizations& l10n,
                                                             const std::vector<std::string>& tried) {
  if (tried.empty()) return l10n.localShellOpenTerminalFailedLinux();
  std::string names;
  // The separator goes in front of each name but the first: "a" and "b" become "a, b".
  for (const auto& program : tried) names += (names.empty() ? "" : ", ") + program;
  return l10n.localShellOpenTerminalFailedTried(names);
}

std::string LocalClientMessages::launchToolFailureMessage(const AppLocalizations& l10n, const std::string& toolLabel) {
  return l10n.localLaunchToolOpenFailed(toolLabel);
}

std::string LocalClientMessages::openInFileManagerFailureMessage(const AppLocalizations& l10n) {
  return l10n.localShellOpenFolderFailedGeneric();
}

std::string LocalClientMessages::workspaceRootOpenFailureMessage(const AppLocalizations& l10n) {
  return l10n.localShellOpenWorkspaceFailedGeneric();
}

// Uses the largest unit that fits and rounds down: 47 hours read as 1 day, 23 hours 59 minutes as
// 23 hours. Exactly zero is not yet expired and reads as 1 minute.
std::string LocalClientMessages::tokenValidityLabel(const AppLocalizations& l10n, std::chrono::milliseconds remaining) {
  using std::chrono::duration_cast;
  // Must come before the casts: duration_cast truncates toward zero, so a token expired by 1 ms
  // would otherwise count as 0 minutes and be shown as 1 minute remaining.
  if (remaining < std::chrono::milliseconds::zero()) return l10n.localTokenExpired();
  auto days = duration_cast<std::chrono::days>(remaining).count();
  if (days >= 1) return l10n.localTokenRemainingDays(days);
  if (remaining < std::chrono::hours(1)) {
    // The explicit long long gives std::max two arguments of one type, whatever integer type
    // count() returns.
    long long minutes = duration_cast<std::chrono::minutes>(remaining).count();
    return l10n.localTokenRemainingMinutes(std::max(1LL, minutes));
  }
  return l10n.localTokenRemainingHours(duration_cast<std::chrono::hours>(remaining).count());
}

// Four roles have catalogue texts. Another role is only made readable, not translated:
// "project_lead" becomes "Project lead", and an empty role stays empty.
std::string LocalClientMessages::roleLabel(const AppLocalizations& l10n, std::string_view role) {
  if (role == "admin") return l10n.platformRoleAdmin();
  if (role == "developer") return l10n.platformRoleDeveloper();
  if (role == "owner") return l10n.platformRoleOwner();
  if (role == "member") return l10n.platformRoleMember();
  std::string words;
  for (char c : role) words += (c == '_' || c == '-') ? ' ' : c;
  // Only an ASCII letter is raised, so the first byte of a multi-byte character is left intact.
  if (!words.empty() && words[0] >= 'a' && words[0] <= 'z') words[0] = static_cast<char>(words[0] - 'a' + 'A');
  return words;
}

// Recognises three German line shapes and hands their variable parts to the catalogue; another
// line is returned unchanged.
std::string LocalClientMessages::localizedProgressLine(const AppLocalizations& l10n, std::string_view line) {
  static constexpr std::string_view kEditorSearch = ": Suche Editor-CLI...";
  static constexpr std::string_view kCloning = "Klonen: ";
  static constexpr std::string_view kArrow = " -> ";
  static constexpr std::string_view kUpdating = "Aktualisiere: ";
  // Strictly longer, so there is text left to pass on: "Cursor: Suche Editor-CLI..." yields
  // "Cursor", while the bare suffix is not matched.
  if (line.size() > kEditorSearch.size() && line.ends_with(kEditorSearch)) {
    return l10n.localProgressEditorCliSearch(std::string(line.substr(0, line.size() - kEditorSearch.size())));
  }
  if (line.starts_with(kCloning)) {
    const auto rest = line.substr(kCloning.size());
    // The first arrow splits the line: "Klonen: a -> b" gives "a" and "b", and a further arrow
    // stays in the second part. Without an arrow the line falls through and is returned as it is.
    const auto arrow = rest.find(kArrow);
    if (arrow != std::string_view::npos) {
      return l10n.localProgressCloning(std::string(rest.substr(0, arrow)),
                                       std::string(rest.substr(arrow + kArrow.size())));
    }
  }
  if (line.starts_with(kUpdating)) return l10n.localProgressUpdating(std::string(line.substr(kUpdating.size())));
  return std::string(line);
}

std::string LocalClientMessages::organizationProjectLine(const AppLocalizations& l10n, std::string_view role,
                                                         long long projectCount) {
  // Using roleLabel means a role without a catalogue text still opens the line as readable words.
  return roleLabel(l10n, role) + " · " + l10n.localOrgProjectCount(projectCount);
}

}  // namespace lumora::l10n
