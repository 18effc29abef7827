/*
 * Puts the launcher into the user's desktop and runs its GTK application.
 * my_application_configure_bundle_environment comes first: it finds the bundle from the running
 * executable, writes the desktop entry and icons below the home directory and extends
 * XDG_DATA_DIRS. The application object then keeps a copy of the command line, registers, which
 * runs startup for the icon theme, and activates, which builds the window, the view and its
 * plug-ins. Paths are worked out afresh at each step; the saved arguments are the one thing the
 * object itself holds.
 */
#include "my_application.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "my_application_rules.h"
#include "plugin_registrant.h"
#include "ui/toolbox_entry.h"

#define APPLICATION_NAME "Lumora Toolbox"
#define EARLIER_ENTRY_NAME "kestrix.desktop"
#define WINDOW_WIDTH 1280
#define WINDOW_HEIGHT 720

/* `arguments` belongs to the instance: NULL until the command line is handled, then a
   NULL-terminated copy that dispose frees. */
struct _MyApplication {
  GtkApplication parent_instance;
  /* The command line without the program name, for the application library. */
  gchar** arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static const int icon_sizes[] = {32, 48, 64, 128, 256};

/* The path of the running program as the kernel knows it, independent of argv[0] and the working
   directory. NULL when the link cannot be read; the caller frees the result. */
static gchar* my_application_executable_path(void) { return g_file_read_link("/proc/self/exe", NULL); }

static gchar* my_application_bundle_path(void) {
  g_autofree gchar* executable = my_application_executable_path();
  return executable != NULL ? g_path_get_dirname(executable) : NULL;
}

/* For "48x48" this gives share/icons/hicolor/48x48/apps/ plus the application id and ".png" below
   the bundle. Whether the file exists is left to the caller. */
static gchar* my_application_bundle_icon(const gchar* bundle, const gchar* size_text) {
  g_autofree gchar* relative = g_strdup_printf("share/icons/hicolor/%s/apps/" APPLICATION_ID ".png", size_text);
  return g_build_filename(bundle, relative, NULL);
}

/* resources/app_icon.png, else the bundle's 256 icon, else none. */
static gchar* my_application_find_icon(const gchar* bundle) {
  if (bundle == NULL) return NULL;
  g_autofree gchar* resource = g_build_filename(bundle, "resources", "app_icon.png", NULL);
  /* Stealing the pointer hands the string to the caller; otherwise g_autofree would free it on
     return. */
  if (g_file_test(resource, G_FILE_TEST_EXISTS)) return g_steal_pointer(&resource);
  g_autofree gchar* themed = my_application_bundle_icon(bundle, "256x256");
  if (g_file_test(themed, G_FILE_TEST_EXISTS)) return g_steal_pointer(&themed);
  return NULL;
}

/* Through a temporary file and a rename, so a reader never sees half a file. A file that
 * already holds these bytes is left as it is: every start would otherwise write the same
 * entry and icons again, and on a slow disk that holds up the window. Not flushed to disk
 * either, for the same reason; the next start writes them again if they were lost. */
static gboolean my_application_replace_file(const gchar* path, const gchar* contents, gssize length, GError** error) {
  /* A negative length means text that ends at its NUL. Icons hold zero bytes and must come with
     their real length. */
  gsize size = length < 0 ? strlen(contents) : (gsize)length;
  g_autofree gchar* existing = NULL;
  gsize existing_size = 0;
  /* A file that cannot be read counts as different. No GError is taken here, so `error` is still
     unset for the write below. Comparing the sizes first keeps memcmp within both buffers. */
  if (g_file_get_contents(path, &existing, &existing_size, NULL) && existing_size == size &&
      memcmp(existing, contents, size) == 0) {
    return TRUE;
  }
  return g_file_set_contents_full(path, contents, (gssize)size, G_FILE_SET_CONTENTS_CONSISTENT, 0644, error);
}

/* Copies one icon into the user's hicolor theme. A missing source is passed over silently, so a
   bundle need not ship each size. */
static void my_application_copy_icon(const gchar* source, const gchar* size_text) {
  if (source == NULL || !g_file_test(source, G_FILE_TEST_EXISTS)) return;
  g_autofree gchar* directory =
      g_build_filename(g_get_home_dir(), ".local", "share", "icons", "hicolor", size_text, "apps", NULL);
  g_autofree gchar* target = g_build_filename(directory, APPLICATION_ID ".png", NULL);
  g_autoptr(GError) error = NULL;
  g_autofree gchar* contents = NULL;
  gsize length = 0;
  /* The result is not looked at: if the directory is missing, the write below fails and reports
     it. */
  g_mkdir_with_parents(directory, 0755);
  /* The write runs only after a successful read, so `error` is set at most once, as GLib requires. */
  if (!g_file_get_contents(source, &contents, &length, &error) ||
      !my_application_replace_file(target, contents, (gssize)length, &error)) {
    g_warning("Failed to copy icon to %s: %s", target, error != NULL ? error->message : "unknown");
  }
}

extern char** environ;

/* GLib has already collected the child's exit status when this runs, and that status is ignored. */
static void my_application_reap(GPid pid, gint status, gpointer data) {
  (void)status;
  (void)data;
  g_spawn_close_pid(pid);
}

static void my_application_update_desktop_database(const gchar* directory) {
  /* An argument vector, so any path reaches the tool unchanged. Spawned without a fork of
   * this whole process (posix_spawn), in a process group of its own, with the standard
   * streams on /dev/null; the main loop reaps it once it has run. */
  char* argv[] = {(char*)"update-desktop-database", (char*)directory, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  /* Group 0 means a new group named after the child's own pid, so Ctrl+C in the launcher's
     terminal does not reach the tool. */
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  /* Searches PATH for the tool. The error number is the return value, not errno, hence
     g_strerror(failure) below. */
  int failure = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    g_warning("Failed to start update-desktop-database: %s", g_strerror(failure));
    return;
  }
  /* Needs the main loop: a child that ends before the loop runs stays unreaped until then. */
  g_child_watch_add(pid, my_application_reap, NULL);
}

/* Entry first, then icons, then the database. Expects `bundle` and `icon` to be set, which the
   caller has checked. */
static void my_application_integrate_desktop(const gchar* executable, const gchar* bundle, const gchar* icon) {
  g_autofree gchar* entries = g_build_filename(g_get_home_dir(), ".local", "share", "applications", NULL);
  g_autofree gchar* earlier = g_build_filename(entries, EARLIER_ENTRY_NAME, NULL);
  g_autofree gchar* entry_path = g_build_filename(entries, APPLICATION_ID ".desktop", NULL);
  g_autofree gchar* entry = my_application_desktop_entry_text(APPLICATION_NAME, executable, icon);
  g_autoptr(GError) error = NULL;

  g_mkdir_with_parents(entries, 0755);
  /* Clears away the entry under the other name at each start; that there is usually nothing to
     remove is no error. */
  g_remove(earlier);
  /* Without an entry nothing would refer to the icons, so a failure here ends the whole
     integration. */
  if (!my_application_replace_file(entry_path, entry, -1, &error)) {
    g_warning("Failed to write desktop entry: %s", error != NULL ? error->message : "unknown");
    return;
  }

  for (gsize i = 0; i < G_N_ELEMENTS(icon_sizes); ++i) {
    g_autofree gchar* size_text = g_strdup_printf("%dx%d", icon_sizes[i], icon_sizes[i]);
    g_autofree gchar* source = my_application_bundle_icon(bundle, size_text);
    /* Only the 256 size has a substitute, the icon my_application_find_icon chose, which may be
       resources/app_icon.png. Other missing sizes are skipped in the copy. */
    if (icon_sizes[i] == 256 && !g_file_test(source, G_FILE_TEST_EXISTS)) {
      my_application_copy_icon(icon, size_text);
    } else {
      my_application_copy_icon(source, size_text);
    }
  }

  /* Last, because the tool reads the directory and has to find the new entry there. */
  my_application_update_desktop_database(entries);
}

/* Puts the bundle's share directory in front of the search path. With the variable unset and the
   bundle in /opt/app, the result is /opt/app/share:/usr/local/share/:/usr/share/. The two system
   directories have to be spelled out, since they are the default only while the variable is unset
   or empty. */
static void my_application_extend_data_dirs(const gchar* bundle) {
  g_autofree gchar* data = g_build_filename(bundle, "share", NULL);
  if (!g_file_test(data, G_FILE_TEST_IS_DIR)) return;
  const gchar* previous = g_getenv("XDG_DATA_DIRS");
  g_autofree gchar* value = previous != NULL && *previous != '\0'
                                ? g_strconcat(data, ":", previous, NULL)
                                : g_strconcat(data, ":/usr/local/share/:/usr/share/", NULL);
  /* Changes this process's environment, which is not thread-safe, so it belongs before any threads
     start. */
  g_setenv("XDG_DATA_DIRS", value, TRUE);
  g_debug("Data directories: %s", value);
}

void my_application_configure_bundle_environment(void) {
  g_set_application_name(APPLICATION_NAME);
  /* GTK 3 takes the window class and the Wayland app id from the program name; the same id names
     the desktop entry, which lets the desktop match the two. */
  g_set_prgname(APPLICATION_ID);

  g_autofree gchar* executable = my_application_executable_path();
  g_autofree gchar* bundle = executable != NULL ? g_path_get_dirname(executable) : NULL;
  g_autofree gchar* icon = my_application_find_icon(bundle);
  /* An icon is found only when the bundle is known, so `bundle` needs no test of its own here. */
  if (executable == NULL || icon == NULL) {
    g_warning("Skipping desktop integration: executable or icon path missing");
  } else {
    my_application_integrate_desktop(executable, bundle, icon);
  }
  /* Independent of the integration above: a bundle without an icon still gets its data
     directories. */
  if (bundle != NULL) my_application_extend_data_dirs(bundle);
}

/* Returning TRUE tells GApplication that the command line is dealt with, so it does not parse
   options or open files itself; the exit status is then the one set here. */
static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments, int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_clear_pointer(&self->arguments, g_strfreev);
  /* Skips the program name and copies the rest: {"toolbox", "--x", NULL} becomes {"--x", NULL},
     and a bare start gives an empty vector. It must be in place before activation, which passes it
     on. */
  self->arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = NULL;
  /* Registering runs startup before it returns, so the icon theme is ready when activation
     follows. */
  if (!g_application_register(application, NULL, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  /* The toolkit's start-up opens the display; the icon theme needs it. */
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);

  g_autofree gchar* bundle = my_application_bundle_path();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  g_autofree gchar* user_icons = g_build_filename(g_get_home_dir(), ".local", "share", "icons", NULL);
  /* Each prepend goes to the front, so the bundle's icons, added second, are searched before the
     user's. */
  if (g_file_test(user_icons, G_FILE_TEST_IS_DIR)) gtk_icon_theme_prepend_search_path(theme, user_icons);
  if (bundle != NULL) {
    g_autofree gchar* bundle_icons = g_build_filename(bundle, "share", "icons", NULL);
    if (g_file_test(bundle_icons, G_FILE_TEST_IS_DIR)) gtk_icon_theme_prepend_search_path(theme, bundle_icons);
  }

  g_autofree gchar* icon = my_application_find_icon(bundle);
  /* A failure is not reported here; activate then finds no default icons and tries the file again,
     with a warning. */
  if (icon != NULL) gtk_window_set_default_icon_from_file(icon, NULL);
}

/* Builds a new window and view at each activation. The window is shown before the view is created,
   so it is on screen while the view is still being set up. */
static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_title(window, APPLICATION_NAME);

  g_autofree gchar* bundle = my_application_bundle_path();
  g_autofree gchar* icon = my_application_find_icon(bundle);
  GList* default_icons = gtk_window_get_default_icon_list();
  if (default_icons != NULL) {
    /* The same file, already decoded at start-up. */
    gtk_window_set_icon_list(window, default_icons);
    /* Only the list is the caller's to free; the pictures in it belong to GTK. */
    g_list_free(default_icons);
  } else if (icon != NULL) {
    g_autoptr(GError) error = NULL;
    if (!gtk_window_set_icon_from_file(window, icon, &error)) {
      g_warning("Failed to set window icon: %s", error->message);
    }
  }

  gboolean on_x11 = FALSE;
  const gchar* window_manager = NULL;
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  /* Support for X11 at build time does not mean this display is X11, so the screen's type is
     checked at run time. Elsewhere the name stays NULL. */
  if (GDK_IS_X11_SCREEN(screen)) {
    on_x11 = TRUE;
    window_manager = gdk_x11_screen_get_window_manager_name(screen);
  }
#endif
  if (my_application_use_header_bar(on_x11, window_manager)) {
    GtkHeaderBar* header_bar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header_bar));
    gtk_header_bar_set_title(header_bar, APPLICATION_NAME);
    gtk_header_bar_set_show_close_button(header_bar, TRUE);
    /* A title bar of its own has to be set before the window is realized, hence before the show
       below. */
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  }

  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_widget_show(GTK_WIDGET(window));

  ToolboxProject* project = toolbox_project_new();
  toolbox_project_set_entrypoint_arguments(project, self->arguments);
  GtkWidget* view = toolbox_view_new(project);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  /* The registry comes from the view, so the plug-ins can be registered only once the view exists. */
  register_plugins(toolbox_view_get_plugin_registry(view));
  /* Focus can be given only inside a window, so this follows gtk_container_add. */
  gtk_widget_grab_focus(view);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  /* GObject may call dispose more than once; clearing the pointer makes a second call harmless. */
  g_clear_pointer(&self->arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

/* GObject zero-fills new instances, so `arguments` is already NULL. */
static void my_application_init(MyApplication* self) { (void)self; }

/* With the non-unique flag, registering does not hand over to an instance that is already running. */
MyApplication* my_application_new(void) {
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", APPLICATION_ID, "flags",
                                     G_APPLICATION_NON_UNIQUE, NULL));
}
