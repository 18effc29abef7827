/*
 * Checks the client texts in the user's language, above all the conversion of German tool states,
 * labels and hints into that language. A tool status carries German strings plus metadata;
 * status() builds such a row, a test adds the fields it needs, and LocalClientMessages turns it
 * into the text to show. Most tables expect English, so a German text that slipped through
 * untranslated is noticed. Text that is not recognised must come back unchanged. Further tests
 * cover token validity, roles, shell actions and progress lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "l10n/local_client_messages.h"

using namespace lumora;
using namespace std::chrono_literals;
using l10n::AppLocalizations;
using l10n::Language;
using l10n::LocalClientMessages;
using tools::DeveloperToolStatus;

namespace {

const AppLocalizations& en() { return AppLocalizations::of(Language::en); }
const AppLocalizations& de() { return AppLocalizations::of(Language::de); }

// Uses the key as both the name and the executable. The name is copied first because the next
// statement moves the key away. Fields not set here, such as installLabel or infoText, keep their
// defaults until a test fills them.
DeveloperToolStatus status(std::string key, std::string versionLabel, std::map<std::string, std::string> metadata = {}) {
  DeveloperToolStatus s;
  s.name = key;
  s.executable = std::move(key);
  s.versionLabel = std::move(versionLabel);
  s.metadata = std::move(metadata);
  return s;
}

}  // namespace

// Matching has to cover the whole label, because a tool's real version output shares this field
// with the state texts.
TEST(LocalizedToolVersionLabel, GermanStateTextsAndVersionOutput) {
  struct Case {
    const char* label;
    const char* english;
  };
  // The count picks the plural form, not the German word: "1 Versionen installiert" becomes "1
  // version installed". The 20-digit count is larger than a 64-bit integer can hold, and such a
  // label is expected back unchanged instead of with a wrong number. "x3 Versionen installiert"
  // and lower-case "installiert" show that neither a prefix nor a different case is accepted.
  for (const Case& c : {
           Case{"Nicht installiert", "Not installed"},
           Case{"asdf fehlt", "Requires asdf"},
           Case{"Shell-PATH fehlt", "Shell PATH missing"},
           Case{"Homebrew fehlt", "Requires Homebrew"},
           Case{"Git Bash fehlt", "Git Bash missing"},
           Case{"Name und E-Mail fehlen", "Name and email missing"},
           Case{"Plugin installiert", "Plugin installed"},
           Case{"Plugin fehlt", "Plugin missing"},
           Case{"Nicht gefunden", "Not found"},
           Case{"SDK unvollständig", "SDK incomplete"},
           Case{"Docker Desktop nicht gestartet", "Docker Desktop not running"},
           Case{"Nur Docker-CLI installiert", "Docker CLI only"},
           Case{"In allen Editoren installiert", "Installed in all editors"},
           Case{"Keine Editoren gefunden", "No editors found"},
           Case{"Versionen verwalten", "Manage versions"},
           Case{"Version installiert, nicht aktiv", "Version installed, not active"},
           Case{"1 Version installiert", "1 version installed"},
           Case{"Installiert", "Installed"},
           Case{"3 Versionen installiert", "3 versions installed"},
           Case{"1 Versionen installiert", "1 version installed"},
           Case{"Teilweise installiert (2/3)", "Partially installed (2/3)"},
           Case{"In allen Editoren installiert (v1.4.0)", "Installed in all editors (v1.4.0)"},
           // A tool's own output stays as it is, also when it only looks like a state text.
           Case{"git version 2.43.0", "git version 2.43.0"},
           Case{"Docker version 27.1.1, build 6312585", "Docker version 27.1.1, build 6312585"},
           Case{"installiert", "installiert"},
           Case{"x3 Versionen installiert", "x3 Versionen installiert"},
           Case{"99999999999999999999 Versionen installiert", "99999999999999999999 Versionen installiert"},
           Case{"Teilweise installiert", "Teilweise installiert"},
           Case{"", ""},
       }) {
    EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(en(), status("tool", c.label)), c.english) << c.label;
  }
  // Polish has several plural forms, and 5 takes "wersji", so this row fails if only singular and
  // plural are told apart.
  EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(AppLocalizations::of(Language::pl),
                                                           status("asdf-plugin-nodejs", "5 Versionen installiert")),
            "5 wersji zainstalowanych");
  // With German as the target the label comes out as it went in, numbers included.
  EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(de(), status("x", "Teilweise installiert (1/2)")),
            "Teilweise installiert (1/2)");
}

TEST(LocalizedToolVersionLabel, PublishedUpdatesComeFromTheMetadata) {
  // Here the label and the metadata name the same versions. The cv case below tells the two
  // sources apart.
  auto extension = status("corvane-platform-extension", "Update verfügbar (1.0.0 → 1.1.0)",
                          {{"extension_update", "true"}, {"extension_local_version", "1.0.0"}, {"extension_remote_version", "1.1.0"}});
  EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(en(), extension), "Update available (1.0.0 → 1.1.0)");
  // The label holds no version, so 2.4.1-7 in the result can come only from the metadata. There is
  // no remote version in the map, and its place after the arrow stays empty.
  auto cv = status("cv", "Update verfügbar", {{"cv_update", "true"}, {"cv_local_version", "2.4.1-7"}});
  EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(en(), cv), "Update available (2.4.1-7 → )");
  // The flag is compared by value: a key that is present but says "false" leaves the tool's own
  // version text in place.
  EXPECT_EQ(LocalClientMessages::localizedToolVersionLabel(en(), status("cv", "cv 2.4.1", {{"cv_update", "false"}})), "cv 2.4.1");
}

TEST(LocalizedToolInstallLabel, ByToolKeyThenByTheGermanLabel) {
  struct Case {
    const char* key;
    const char* installLabel;
    bool installed;
    std::map<std::string, std::string> metadata;
    const char* english;
  };
  // For the extension an update flag leads to "Update", otherwise the installed flag decides
  // between "Reinstall" and "Install". The key limits the choice: "Konfigurieren" gives
  // "Configure" for git and asdf but "Install" for cv. For other tools the German label decides,
  // without regard to case. "starten" must stand as a word of its own, so "Neustarten" falls back
  // to "Install". "aktualisieren" also counts in the middle, whereas "Konfigurieren lassen" does
  // not count as configuring.
  for (const Case& c : {
           Case{"git", "Konfigurieren", true, {}, "Configure"},
           Case{"git", "Git installieren", false, {}, "Install"},
           Case{"docker", "Docker Desktop starten", false, {}, "Start"},
           Case{"docker", "Docker installieren", false, {}, "Install"},
           Case{"corvane-platform-extension", "Extension aktualisieren", false, {{"extension_update", "true"}}, "Update"},
           Case{"corvane-platform-extension", "Extension installieren", true, {}, "Reinstall"},
           Case{"corvane-platform-extension", "Extension installieren", false, {}, "Install"},
           Case{"cv", "cv CLI aktualisieren", false, {{"cv_update", "true"}}, "Update"},
           Case{"cv", "Konfigurieren", true, {}, "Install"},
           Case{"asdf", "Konfigurieren", true, {}, "Configure"},
           Case{"code-server", "Code-Server STARTEN", false, {}, "Start"},
           Case{"tool", "starten", false, {}, "Start"},
           Case{"tool", "Neustarten", false, {}, "Install"},
           Case{"tool", "Plugins aktualisieren jetzt", false, {}, "Update"},
           Case{"tool", "Neu konfigurieren", false, {}, "Configure"},
           Case{"tool", "Konfigurieren lassen", false, {}, "Install"},
           Case{"chrome", "Google Chrome installieren", false, {}, "Install"},
       }) {
    auto s = status(c.key, "", c.metadata);
    s.installLabel = c.installLabel;
    s.installed = c.installed;
    EXPECT_EQ(LocalClientMessages::localizedToolInstallLabel(en(), s), c.english) << c.key << " " << c.installLabel;
    // The start check must agree with the label in every row, so its expected value is derived
    // from the same column. The std::string makes this a comparison of text; two char pointers
    // would be compared by address.
    EXPECT_EQ(LocalClientMessages::toolIsStartAction(en(), s), std::string(c.english) == "Start");
  }
  auto docker = status("docker", "Docker Desktop nicht gestartet");
  docker.installLabel = "Docker Desktop starten";
  // In Italian the label is "Avvia", so a start check that looked for the English word in the
  // translated label would fail here.
  EXPECT_TRUE(LocalClientMessages::toolIsStartAction(AppLocalizations::of(Language::it), docker));
  EXPECT_EQ(LocalClientMessages::localizedToolInstallLabel(AppLocalizations::of(Language::it), docker), "Avvia");
}

TEST(LocalizedToolInfoText, StateFirstThenTheGermanInfoText) {
  struct Case {
    const char* key;
    const char* label;
    std::optional<std::string> info;
    const char* hint;
    std::map<std::string, std::string> metadata;
    const char* english;
  };
  // Shared by two rows that differ only in the metadata: with a plugin name the sentence is
  // translated, without one there is nothing to insert and the German text stays.
  const char* pluginInfo = "Dieses asdf Plugin wird benötigt, um Tool-Versionen für nodejs zu installieren und zu verwalten.";
  // Rows with the info text "x" show that a missing prerequisite in the label outranks the info
  // text, since "x" never appears in the result. A missing or blank info text leads on to the
  // install hint: git gets its text by key, while an unknown tool shows its own hint unchanged. An
  // empty pluginName counts as no plugin, so the sentence says "tool" and not "the tool plugin".
  // In the docker row the info text equals the hint and is translated like it.
  for (const Case& c : {
           Case{"asdf-plugin-nodejs", "asdf fehlt", "x", "", {{"pluginName", "nodejs"}},
                "Install asdf first. Then the asdf-plugin-nodejs plugin can be set up."},
           Case{"tool", "asdf fehlt", "x", "", {{"pluginName", ""}}, "Install asdf first. Then tool can be set up."},
           Case{"cv", "Shell-PATH fehlt", "x", "", {},
                "The cv CLI is installed, but its directory is missing from the PATH configuration of the default shell "
                "(bash/zsh). Lumora adds the entry."},
           Case{"asdf", "Shell-PATH fehlt", "x", "", {},
                "asdf is installed, but the shims path is missing from the default shell (bash/zsh). Lumora adds the "
                "PATH line from the asdf Getting Started guide to the shell configuration."},
           Case{"brew-thing", "Homebrew fehlt", "x", "", {}, "Install Homebrew first. Then brew-thing can be set up."},
           Case{"git", "Nicht installiert", std::nullopt, "", {}, "Version control, cloning and installations (including Git Bash on Windows)"},
           Case{"other", "1.0", "  ", "Eigener Hinweis", {}, "Eigener Hinweis"},
           Case{"git", "Nicht installiert", "Git muss installiert sein, bevor Projekte geklont oder konfiguriert werden können.", "",
                {}, "Git must be installed before projects can be cloned or configured."},
           Case{"git", "Ada <ada@example.com>", "Über „Konfigurieren“ kannst du Name und E-Mail für Commits setzen.", "", {},
                "Use Configure to set your name and email for commits."},
           Case{"git", "x", "Git for Windows fehlt", "", {},
                "Git for Windows must be installed before projects can be cloned or configured. It includes Git Bash."},
           Case{"asdf-plugin-nodejs", "Plugin fehlt", pluginInfo, "", {{"pluginName", "nodejs"}},
                "This asdf plugin is required to install and manage tool versions for nodejs."},
           Case{"asdf-plugin-nodejs", "Plugin fehlt", pluginInfo, "", {}, pluginInfo},
           Case{"docker", "Nicht gefunden", "Startet lokale Container und Projekt-Services",
                "Startet lokale Container und Projekt-Services", {}, "Runs local containers and project services"},
           Case{"android-sdk", "SDK unvollständig", "Eine eigene Erklärung.", "", {}, "Eine eigene Erklärung."},
       }) {
    auto s = status(c.key, c.label, c.metadata);
    // Stays an optional, so the nullopt row and the row with blanks reach the method as different
    // inputs.
    s.infoText = c.info;
    s.installHint = c.hint;
    EXPECT_EQ(LocalClientMessages::localizedToolInfoText(en(), s), c.english) << c.key << " / " << c.label;
  }
}

TEST(LocalizedToolInstallHint, ByPluginThenByKeyElseUnchanged) {
  struct Case {
    const char* key;
    const char* plugin;
    const char* english;
  };
  // The elixir row has a plugin name and chrome has a key, but neither has a translation, so both
  // return the hint set below. That German hint also shows that the other rows do not translate
  // the hint itself but look up the text by plugin or key.
  for (const Case& c : {
           Case{"asdf-plugin-nodejs", "nodejs", "Required for backend services, build tools and AI CLIs"},
           Case{"asdf-plugin-ruby", "ruby", "Required for Ruby, Rails and Jekyll projects"},
           Case{"cv", "", "Starts local dev servers (cv run-local), lists devices, and validates commits"},
           Case{"code", "", "Editor for web, backend and script projects"},
           Case{"pod", "", "Dependency manager for iOS and macOS projects"},
           Case{"xcode-clt", "", "Apple's compilers and command line tools for macOS"},
           Case{"asdf-plugin-elixir", "elixir", "Deutscher Hinweis"},
           Case{"chrome", "", "Deutscher Hinweis"},
       }) {
    // A row without a plugin gets an empty map rather than an empty pluginName. Both branches
    // spell out the map type because the conditional operator needs a common type and a braced
    // list has none.
    auto s = status(c.key, "", *c.plugin ? std::map<std::string, std::string>{{"pluginName", c.plugin}}
                                          : std::map<std::string, std::string>{});
    s.installHint = "Deutscher Hinweis";
    EXPECT_EQ(LocalClientMessages::localizedToolInstallHint(en(), s), c.english) << c.key;
  }
}

TEST(LocalClientMessages, ShellActionsOnLinux) {
  EXPECT_EQ(LocalClientMessages::openInTerminalLabel(en()), "Open in terminal");
  EXPECT_EQ(LocalClientMessages::openInFileManagerLabel(en()), "Open in file manager");
  // With an empty list there is nothing to name, so the short text is used instead of one with
  // empty brackets.
  EXPECT_EQ(LocalClientMessages::openInTerminalFailureMessage(en(), {}), "Terminal could not be opened");
  // A failure names what was tried and how to get a terminal.
  EXPECT_EQ(LocalClientMessages::openInTerminalFailureMessage(en(), {"x-terminal-emulator", "gnome-terminal"}),
            "No terminal could be opened (tried: x-terminal-emulator, gnome-terminal). Install one, for example with "
            "\u201csudo apt install gnome-terminal\u201d.");
  EXPECT_EQ(LocalClientMessages::launchToolFailureMessage(en(), "Cursor"),
            "Cursor could not be opened. If it is not installed, install it under Devtools or choose another default "
            "tool in the settings.");
  EXPECT_EQ(LocalClientMessages::openInFileManagerFailureMessage(en()), "Folder could not be opened");
  EXPECT_EQ(LocalClientMessages::workspaceRootOpenFailureMessage(en()), "Workspace root could not be opened");
  // One German label, to show that the language argument is honoured and English is not built in.
  EXPECT_EQ(LocalClientMessages::openInTerminalLabel(de()), "Im Terminal öffnen");
}

TEST(TokenValidityLabel, WholeDaysHoursOrAtLeastOneMinute) {
  struct Case {
    // Milliseconds are the finest unit used in the table, so rows written in seconds, hours or
    // days convert to them implicitly and without loss.
    std::chrono::milliseconds remaining;
    const char* english;
  };
  // The largest unit that fits is chosen and the rest is cut off, not rounded: 119 s gives 1
  // minute, 25 h gives 1 day. Below one minute the result is raised to 1, so 0 ms still reads "1
  // minute left". Expiry begins only with a negative value, already at -1 ms.
  for (const Case& c : {
           Case{-1ms, "Expired"},
           Case{-3h, "Expired"},
           Case{0ms, "1 minute left"},
           Case{59s, "1 minute left"},
           Case{119s, "1 minute left"},
           Case{59min + 59s, "59 minutes left"},
           Case{1h, "1 hour left"},
           Case{23h + 59min, "23 hours left"},
           Case{24h, "1 day left"},
           Case{25h, "1 day left"},
           Case{48h, "2 days left"},
           Case{std::chrono::days(400), "400 days left"},
       }) {
    EXPECT_EQ(LocalClientMessages::tokenValidityLabel(en(), c.remaining), c.english) << c.remaining.count();
  }
  // 22 takes the Polish form for few, as 2 does, and the verb changes along with the noun.
  EXPECT_EQ(LocalClientMessages::tokenValidityLabel(AppLocalizations::of(Language::pl), 22 * std::chrono::days(1)),
            "Pozostały 22 dni");
}

TEST(LocalClientMessages, RolesAndOrganizationLine) {
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "admin"), "Admin");
  EXPECT_EQ(LocalClientMessages::roleLabel(de(), "developer"), "Entwickler");
  // Names that are already capitalised come back as they are.
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "Owner"), "Owner");
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "Admin"), "Admin");
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(en(), "admin", 1), "Admin · 1 project");
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(en(), "developer", 4), "Developer · 4 projects");
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(AppLocalizations::of(Language::pl), "developer", 5),
            "Programista · 5 projektów");
  // The two parts are independent: the unknown role is merely capitalised, while the count 3 still
  // selects the Polish form for few, "projekty", where 5 above gives "projektów".
  EXPECT_EQ(LocalClientMessages::organizationProjectLine(AppLocalizations::of(Language::pl), "guest", 3), "Guest · 3 projekty");
  // Every role the platform sends has a label; an unknown one still reads as words.
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "owner"), "Owner");
  EXPECT_EQ(LocalClientMessages::roleLabel(de(), "owner"), "Inhaber");
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "member"), "Member");
  EXPECT_EQ(LocalClientMessages::roleLabel(de(), "member"), "Mitglied");
  // An unknown role has its underscore replaced by a blank and its first letter raised.
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), "team_lead"), "Team lead");
  // An empty role has no first letter to raise and must give an empty label.
  EXPECT_EQ(LocalClientMessages::roleLabel(en(), ""), "");
}

TEST(LocalClientMessages, ServiceProgressLinesInTheWindowsLanguage) {
  struct Case {
    const char* line;
    const char* english;
  };
  // A known German prefix is not enough for a clone line: without "->" it cannot be split into
  // source and target, so "Klonen: ohne Pfeil" passes through unchanged. Git's own English output
  // passes through as well.
  for (const Case& c : {
           Case{"code-server: Suche Editor-CLI...", "code-server: looking for the editor's command-line program\u2026"},
           Case{"Klonen: acme/shop/api -> shop/api", "Cloning: acme/shop/api \u2192 shop/api"},
           Case{"Aktualisiere: shop/web", "Updating: shop/web"},
           Case{"Klonen: ohne Pfeil", "Klonen: ohne Pfeil"},
           Case{"Cloning into 'api'...", "Cloning into 'api'..."},  // git's own output
       }) {
    EXPECT_EQ(LocalClientMessages::localizedProgressLine(en(), c.line), c.english) << c.line;
  }
  // German is not a plain pass-through here, because the ASCII arrow is still replaced by the
  // typographic one.
  EXPECT_EQ(LocalClientMessages::localizedProgressLine(de(), "Klonen: a -> b"), "Klonen: a \u2192 b");
}

// The sentence brings its own word "plugin", so that word at the end of the name has to go, or the
// text would read "the Node.js Plugin plugin". German also joins the shortened name to the word
// with a hyphen.
TEST(LocalClientMessages, APluginRowNamedPluginIsNotNamedTwice) {
  auto s = status("asdf-plugin-nodejs", "asdf fehlt", {{"pluginName", "nodejs"}});
  // Replaces the name that status() copied from the key. The key itself remains in executable.
  s.name = "Node.js Plugin";
  EXPECT_EQ(LocalClientMessages::localizedToolInfoText(en(), s), "Install asdf first. Then the Node.js plugin can be set up.");
  EXPECT_EQ(LocalClientMessages::localizedToolInfoText(de(), s),
            "Installiere zuerst asdf. Danach kann das Node.js-Plugin eingerichtet werden.");
}
