/*
 * Holds the fixed table of developer tools and turns it into the list a tool check works through.
 * The table is built once and only handed out by const reference, so the lookup and the check
 * entries can point straight into it instead of copying rows. Building entries walks the table
 * from front to back and asks the caller's factory for one inspection routine per row; nothing
 * here looks at the machine itself. Row order is therefore also check order, and moving a row
 * moves it in the results.
 */
#include "tools/tool_catalogue.h"

namespace lumora::tools {

namespace {

using C = DeveloperToolCategory;

}  // namespace

// The function-local static is built on the first call and then stays unchanged until the program
// ends, so references and row pointers taken from it stay valid. The string_view fields refer to
// string literals, which live as long. Fields are filled by position: swapping two neighbouring
// texts, such as label and hint, still compiles but shows the wrong text.
const std::vector<ToolCatalogueRow>& toolCatalogue() {
  // Rows 1-12 are the Unix tools, 13-23 the ones shared with other desktops, the Android
  // SDK comes last.
  static const std::vector<ToolCatalogueRow> rows{
      {"git", "Git", C::system, true, "Git installieren",
       "Versionsverwaltung, Klonen und Installationen (Git Bash unter Windows inklusive)", ""},
      {"brew", "Homebrew", C::system, true, "Homebrew installieren",
       "Installiert und aktualisiert lokale Entwickler-Tools", ""},
      {"asdf", "asdf", C::system, true, "asdf installieren", "Verwaltet Tool-Versionen pro Projekt", ""},
      {"cv", "Lumora CLI", C::system, true, "cv CLI installieren",
       "Startet lokale Dev-Server (cv run-local), listet Geräte und validiert Commits", ""},
      {"asdf-plugin-nodejs", "Node.js Plugin", C::asdfPlugin, false, "Node.js Plugin installieren",
       "Wird für Backend-Services, Build-Tools und KI-CLIs benötigt", "nodejs"},
      {"asdf-plugin-flutter", "Flutter Plugin", C::asdfPlugin, false, "Flutter Plugin installieren",
       "Wird für die Entwicklung von Web-, Desktop- und App-Clients benötigt", "flutter"},
      {"asdf-plugin-java", "Java Plugin", C::asdfPlugin, false, "Java Plugin installieren",
       "Wird für JVM-Tools, Android-Builds und IntelliJ-Projekte benötigt", "java"},
      {"asdf-plugin-hugo", "Hugo Plugin", C::asdfPlugin, false, "Hugo Plugin installieren",
       "Wird für Homepages, Dokumentation und statische Websites benötigt", "hugo"},
      {"asdf-plugin-python", "Python Plugin", C::asdfPlugin, false, "Python Plugin installieren",
       "Wird für FastAPI-Backends und Python-Tools benötigt", "python"},
      {"asdf-plugin-php", "PHP Plugin", C::asdfPlugin, false, "PHP Plugin installieren",
       "Wird für Laravel-Backends benötigt", "php"},
      {"asdf-plugin-ruby", "Ruby Plugin", C::asdfPlugin, false, "Ruby Plugin installieren",
       "Wird für Ruby-, Rails- und Jekyll-Projekte benötigt", "ruby"},
      {"docker", "Docker", C::system, false, "Docker installieren", "Startet lokale Container und Projekt-Services",
       ""},
      {"chrome", "Google Chrome", C::system, false, "Google Chrome installieren",
       "Browser für Flutter-Web, Expo-Web und lokale Web-Entwicklung", ""},
      {"claude", "Claude Code CLI", C::aiTerminal, false, "Claude Code CLI installieren",
       "KI-Agent für Terminal-Workflows und Code-Aufgaben", ""},
      {"codex", "Codex CLI", C::aiTerminal, false, "Codex CLI installieren",
       "KI-Agent für Code- und Automatisierungsaufgaben im Terminal", ""},
      {"claude-desktop", "Claude Code Desktop", C::aiApp, false, "Claude Code Desktop installieren",
       "Claude-Desktop-App mit grafischer Code-Oberfläche (macOS und Windows)", ""},
      {"codex-desktop", "ChatGPT Desktop", C::aiApp, false, "ChatGPT Desktop installieren",
       "OpenAI-ChatGPT-Desktop-App mit Codex für parallele Agenten und Worktrees", ""},
      {"cursor", "Cursor", C::aiApp, false, "Cursor installieren", "Editor mit integrierten KI-Entwicklungsfunktionen",
       ""},
      {"antigravity", "Antigravity", C::aiApp, false, "Antigravity installieren",
       "Google Antigravity IDE mit integrierten KI-Agenten", ""},
      {"code", "VS Code", C::ide, false, "VS Code installieren", "Editor für Web-, Backend- und Script-Projekte", ""},
      {"code-server", "Code-Server", C::ide, false, "Code-Server installieren",
       "Startet VS Code im Browser für die lokale Remote-Entwicklung pro Projekt", ""},
      {"idea", "IntelliJ IDEA Ultimate Edition", C::ide, false, "IntelliJ IDEA Ultimate Edition installieren",
       "IDE für JVM-, Backend- und komplexe Projektstrukturen", ""},
      {"corvane-platform-extension", "Lumora Extension", C::ide, false, "Extension installieren",
       "VS-Code-Extension für VS Code, Cursor, Antigravity und Code-Server (Projekt-Workflows, Services starten)", ""},
      {"android-sdk", "Android SDK", C::mobile, false, "Android SDK installieren",
       "Android SDK, Emulator und Build-Tools für Flutter- und Expo-Apps", ""},
  };
  return rows;
}

const ToolCatalogueRow* findCatalogueRow(std::string_view executable) {
  for (const auto& row : toolCatalogue()) {
    // Keys are compared whole and case-sensitively, which keeps "code" and "code-server" apart.
    // The Node.js plugin is found as "asdf-plugin-nodejs"; its plugin name "nodejs" matches no
    // row.
    if (row.executable == executable) return &row;
  }
  return nullptr;
}

// The factory is called once per row, in table order, while the list is built; the routines it
// returns are only stored here, not run.
std::vector<ToolCheckEntry> buildToolCheckEntries(const ToolInspectionFactory& inspectionFor) {
  std::vector<ToolCheckEntry> entries;
  entries.reserve(toolCatalogue().size());
  for (const auto& row : toolCatalogue()) {
    // Name and key are copied into owned strings, while the row pointer refers to the shared
    // table. Without a factory the entry gets an empty inspection, so a caller must test it before
    // calling it.
    entries.push_back(ToolCheckEntry{std::string(row.name), std::string(row.executable), row.category, &row,
                                     inspectionFor ? inspectionFor(row) : ToolInspection{}});
  }
  return entries;
}

}  // namespace lumora::tools
