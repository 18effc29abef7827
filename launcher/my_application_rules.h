/* Decisions of the launcher that depend on nothing but their inputs, kept apart so they
 * can be checked on their own. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* A header bar on Wayland and under GNOME Shell; under any other X11 window manager the
 * window keeps that manager's own title bar. */
gboolean my_application_use_header_bar(gboolean on_x11, const gchar* window_manager_name);

/* One argument of an Exec line: in double quotes, with the characters the desktop-entry
 * format reserves escaped inside them and '%' doubled. */
gchar* my_application_quote_exec_argument(const gchar* argument);

/* A value of type string in a desktop entry: backslash, line breaks, tabs and a leading
 * blank escaped. */
gchar* my_application_escape_entry_value(const gchar* value);

/* The whole desktop entry for the program at `executable_path` with its icon. */
gchar* my_application_desktop_entry_text(const gchar* application_name, const gchar* executable_path,
                                         const gchar* icon_path);

G_END_DECLS
