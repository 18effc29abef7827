/*
 * Checks the C functions that decide on a header bar and build a desktop entry, without starting
 * the application or a display. Inputs and expected texts sit in tables, and each string a
 * function returns passes through take, which frees it. One test goes beyond comparing text:
 * execArgumentsOf parses a whole entry back with GLib and must arrive at the original path, so
 * that quoting and escaping are tested together.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include "my_application_rules.h"
}

namespace {

// Takes over a GLib-allocated string and frees it once copied. Null becomes an empty string, so a
// null result shows as a failed comparison and not as a crash.
std::string take(gchar* text) {
  std::string value = text != nullptr ? text : "";
  g_free(text);
  return value;
}

TEST(LauncherRulesTest, HeaderBarOnWaylandAndUnderGnomeShellOnly) {
  struct Case {
    gboolean onX11;
    const char* windowManager;
    gboolean expected;
  };
  // On X11 the name has to match exactly: a trailing blank or lower case already gives FALSE.
  const Case cases[] = {
      {FALSE, nullptr, TRUE},        {FALSE, "Openbox", TRUE},     {TRUE, "GNOME Shell", TRUE},
      {TRUE, "Openbox", FALSE},      {TRUE, "unknown", FALSE},     {TRUE, nullptr, FALSE},
      {TRUE, "GNOME Shell ", FALSE}, {TRUE, "gnome shell", FALSE}, {TRUE, "Mutter (Muffin)", FALSE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(my_application_use_header_bar(c.onX11, c.windowManager), c.expected)
        << "x11=" << c.onX11 << " wm=" << (c.windowManager ? c.windowManager : "(none)");
  }
}

TEST(LauncherRulesTest, ExecArgumentIsQuotedAndEscaped) {
  // These are the Exec quoting rules alone, so a backslash is doubled just once; the key file's
  // own escaping is not part of this function's result.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/kestrix/kestrix", R"("/opt/kestrix/kestrix")"},
      {"/home/a b/kestrix", R"("/home/a b/kestrix")"},
      {R"(/x/"q"/k)", R"("/x/\"q\"/k")"},
      {"/x/$HOME/`id`/k", R"("/x/\$HOME/\`id\`/k")"},
      {R"(/x/back\slash)", R"("/x/back\\slash")"},
      {"/x/100%/k", R"("/x/100%%/k")"},
      {"/x/it's/k", R"("/x/it's/k")"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(take(my_application_quote_exec_argument(path)), expected) << path;
  }
}

// Reads an entry the way the desktop does: the key file's string escapes first, then the
// Exec quoting, then the field codes within each argument.
std::vector<std::string> execArgumentsOf(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  int argc = 0;
  gchar** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  g_free(exec);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument != "%u") {
      // Searching on from at + 1 steps over the percent sign just written, so four in a row become
      // two and not one.
      for (auto at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1)) {
        argument.replace(at, 2, "%");
      }
    }
    arguments.push_back(argument);
  }
  g_strfreev(argv);
  return arguments;
}

TEST(LauncherRulesTest, AnyExecutablePathSurvivesTheEntryUnchanged) {
  // The third path holds a backslash followed by the letter n, the fourth a real line break; a
  // layer that confused the two would change the argument.
  const char* paths[] = {
      "/opt/kestrix/kestrix",
      "/home/a b/it's \"here\"/kestrix",
      "/x/$HOME `id` 50% \\n \\ end/kestrix",
      "/x/tab\there/new\nline/kestrix",
      "/x/ümlaut/kestrix",
  };
  for (const char* path : paths) {
    std::string entry = take(my_application_desktop_entry_text("Lumora Toolbox", path, "/icons/a b.png"));
    EXPECT_EQ(execArgumentsOf(entry), (std::vector<std::string>{path, "%u"})) << entry;
  }
}

TEST(LauncherRulesTest, EntryTextHasEveryLineInOrder) {
  std::string entry = take(my_application_desktop_entry_text("Lumora Toolbox", "/opt/kestrix/kestrix",
                                                             "/opt/kestrix/resources/app_icon.png"));
  EXPECT_EQ(entry,
            "[Desktop Entry]\n"
            "Version=1.0\n"
            "Type=Application\n"
            "Name=Lumora Toolbox\n"
            "GenericName=Corvane Platform\n"
            "Comment=Quistra Kestrix\n"
            "Exec=\"/opt/kestrix/kestrix\" %u\n"
            "Icon=/opt/kestrix/resources/app_icon.png\n"
            "Terminal=false\n"
            "Categories=Utility;\n"
            "MimeType=x-scheme-handler/lumora;x-scheme-handler/corvane-platform;\n"
            "StartupNotify=true\n");
}

TEST(LauncherRulesTest, StringValuesEscapeBackslashBreaksAndLeadingBlank) {
  // Only a leading blank becomes \s, because a key file parser drops blanks after the equals sign.
  const std::pair<const char*, const char*> cases[] = {
      {"/plain/path.png", "/plain/path.png"},
      {R"(/a\b.png)", R"(/a\\b.png)"},
      {"/a\nb\tc\rd", R"(/a\nb\tc\rd)"},
      {" lead", R"(\slead)"},
      {"mid dle", "mid dle"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(take(my_application_escape_entry_value(value)), expected) << value;
  }
}

}  // namespace
