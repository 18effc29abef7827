/*
 * Writes the text of the launcher's desktop entry and decides on the window's title bar. The
 * entry's text passes through two layers of escaping, first for the Exec argument and then for the
 * file format. Strings come back newly allocated for the caller to free, and the text passed in
 * must not be NULL, except for the window manager's name.
 */
#include "my_application_rules.h"

#include <string.h>

/* g_strcmp0 accepts NULL, so an unknown window manager on X11 means no header bar. */
gboolean my_application_use_header_bar(gboolean on_x11, const gchar* window_manager_name) {
  if (!on_x11) return TRUE;
  return g_strcmp0(window_manager_name, "GNOME Shell") == 0;
}

/* Turns /opt/a$b/50% into "/opt/a\$b/50%%", quotes included. */
gchar* my_application_quote_exec_argument(const gchar* argument) {
  GString* quoted = g_string_new("\"");
  for (const gchar* c = argument; *c != '\0'; ++c) {
    if (*c == '"' || *c == '`' || *c == '$' || *c == '\\') {
      g_string_append_c(quoted, '\\');
      g_string_append_c(quoted, *c);
    } else if (*c == '%') {
      /* A lone '%' would start a field code. */
      g_string_append(quoted, "%%");
    } else {
      g_string_append_c(quoted, *c);
    }
  }
  g_string_append_c(quoted, '"');
  return g_string_free(quoted, FALSE);
}

gchar* my_application_escape_entry_value(const gchar* value) {
  GString* escaped = g_string_new(NULL);
  for (const gchar* c = value; *c != '\0'; ++c) {
    switch (*c) {
      case '\\':
        g_string_append(escaped, "\\\\");
        break;
      case '\n':
        g_string_append(escaped, "\\n");
        break;
      case '\r':
        g_string_append(escaped, "\\r");
        break;
      case '\t':
        g_string_append(escaped, "\\t");
        break;
      case ' ':
        /* Readers drop blanks after the '=', so a leading one must be written as \s; later blanks
           are kept as they are. */
        g_string_append(escaped, c == value ? "\\s" : " ");
        break;
      default:
        g_string_append_c(escaped, *c);
        break;
    }
  }
  return g_string_free(escaped, FALSE);
}

gchar* my_application_desktop_entry_text(const gchar* application_name, const gchar* executable_path,
                                         const gchar* icon_path) {
  /* The argument's own quoting comes first; the string escape of the file format then
   * applies to the whole value, as readers undo them in the opposite order. */
  g_autofree gchar* quoted = my_application_quote_exec_argument(executable_path);
  /* Added after the quoting: inside it the '%' would be doubled and the launcher would get a
     literal %u in place of the URL. */
  g_autofree gchar* exec_value = g_strconcat(quoted, " %u", NULL);
  /* A '$' in the path, already "\$" from the quoting, is written to the file as "\\$". */
  g_autofree gchar* exec = my_application_escape_entry_value(exec_value);
  g_autofree gchar* icon = my_application_escape_entry_value(icon_path);
  g_autofree gchar* name = my_application_escape_entry_value(application_name);
  return g_strconcat("[Desktop Entry]\n", "Version=1.0\n", "Type=Application\n", "Name=", name, "\n",
                     "GenericName=Corvane Platform\n", "Comment=Quistra Kestrix\n", "Exec=", exec, "\n", "Icon=", icon,
                     "\n", "Terminal=false\n", "Categories=Utility;\n",
                     "MimeType=x-scheme-handler/lumora;x-scheme-handler/corvane-platform;\n", "StartupNotify=true\n",
                     NULL);
}
