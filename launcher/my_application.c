#include "my_application.h"

#include <glib/gstdio.h>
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

struct _MyApplication {
  GtkApplication parent_instance;
  /* The command line without the program name, for the application library. */
  gchar** arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static const int icon_sizes[] = {32, 48, 64, 128, 256};

static gchar* my_application_executable_path(void) { return g_file_read_link("/proc/self/exe", NULL); }

static gchar* my_application_bundle_path(void) {
  g_autofree gchar* executable = my_application_executable_path();
  return executable != NULL ? g_path_get_dirname(executable) : NULL;
}

static gchar* my_application_bundle_icon(const gchar* bundle, const gchar* size_text) {
  g_autofree gchar* relative = g_strdup_printf("share/icons/hicolor/%s/apps/" APPLICATION_ID ".png", size_text);
  return g_build_filename(bundle, relative, NULL);
}

/* resources/app_icon.png, else the bundle's 256 icon, else none. */
static gchar* my_application_find_icon(const gchar* bundle) {
  if (bundle == NULL) return NULL;
  g_autofree gchar* resource = g_build_filename(bundle, "resources", "app_icon.png", NULL);
  if (g_file_test(resource, G_FILE_TEST_EXISTS)) return g_steal_pointer(&resource);
  g_autofree gchar* themed = my_application_bundle_icon(bundle, "256x256");
  if (g_file_test(themed, G_FILE_TEST_EXISTS)) return g_steal_pointer(&themed);
  return NULL;
}

static void my_application_copy_icon(const gchar* source, const gchar* size_text) {
  if (source == NULL || !g_file_test(source, G_FILE_TEST_EXISTS)) return;
  g_autofree gchar* directory =
      g_build_filename(g_get_home_dir(), ".local", "share", "icons", "hicolor", size_text, "apps", NULL);
  g_autofree gchar* target = g_build_filename(directory, APPLICATION_ID ".png", NULL);
  g_autoptr(GError) error = NULL;
  g_autofree gchar* contents = NULL;
  gsize length = 0;
  g_mkdir_with_parents(directory, 0755);
  /* Written through a temporary file and renamed, so a reader never sees half an icon. */
  if (!g_file_get_contents(source, &contents, &length, &error) ||
      !g_file_set_contents(target, contents, (gssize)length, &error)) {
    g_warning("Failed to copy icon to %s: %s", target, error != NULL ? error->message : "unknown");
  }
}

static void my_application_child_setup(gpointer data) {
  (void)data;
  setpgid(0, 0);
}

static void my_application_update_desktop_database(const gchar* directory) {
  /* An argument vector, so any path reaches the tool unchanged; GLib reaps the child. */
  gchar* argv[] = {(gchar*)"update-desktop-database", (gchar*)directory, NULL};
  g_autoptr(GError) error = NULL;
  if (!g_spawn_async(NULL, argv, NULL,
                     G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                         G_SPAWN_STDERR_TO_DEV_NULL,
                     my_application_child_setup, NULL, NULL, &error)) {
    g_warning("Failed to start update-desktop-database: %s", error != NULL ? error->message : "unknown");
  }
}

static void my_application_integrate_desktop(const gchar* executable, const gchar* bundle, const gchar* icon) {
  g_autofree gchar* entries = g_build_filename(g_get_home_dir(), ".local", "share", "applications", NULL);
  g_autofree gchar* earlier = g_build_filename(entries, EARLIER_ENTRY_NAME, NULL);
  g_autofree gchar* entry_path = g_build_filename(entries, APPLICATION_ID ".desktop", NULL);
  g_autofree gchar* entry = my_application_desktop_entry_text(APPLICATION_NAME, executable, icon);
  g_autoptr(GError) error = NULL;

  g_mkdir_with_parents(entries, 0755);
  g_remove(earlier);
  if (!g_file_set_contents(entry_path, entry, -1, &error)) {
    g_warning("Failed to write desktop entry: %s", error != NULL ? error->message : "unknown");
    return;
  }

  for (gsize i = 0; i < G_N_ELEMENTS(icon_sizes); ++i) {
    g_autofree gchar* size_text = g_strdup_printf("%dx%d", icon_sizes[i], icon_sizes[i]);
    g_autofree gchar* source = my_application_bundle_icon(bundle, size_text);
    if (icon_sizes[i] == 256 && !g_file_test(source, G_FILE_TEST_EXISTS)) {
      my_application_copy_icon(icon, size_text);
    } else {
      my_application_copy_icon(source, size_text);
    }
  }

  my_application_update_desktop_database(entries);
}

static void my_application_extend_data_dirs(const gchar* bundle) {
  g_autofree gchar* data = g_build_filename(bundle, "share", NULL);
  if (!g_file_test(data, G_FILE_TEST_IS_DIR)) return;
  const gchar* previous = g_getenv("XDG_DATA_DIRS");
  g_autofree gchar* value = previous != NULL && *previous != '\0'
                                ? g_strconcat(data, ":", previous, NULL)
                                : g_strconcat(data, ":/usr/local/share/:/usr/share/", NULL);
  g_setenv("XDG_DATA_DIRS", value, TRUE);
  g_debug("Data directories: %s", value);
}

void my_application_configure_bundle_environment(void) {
  g_set_application_name(APPLICATION_NAME);
  g_set_prgname(APPLICATION_ID);

  g_autofree gchar* executable = my_application_executable_path();
  g_autofree gchar* bundle = executable != NULL ? g_path_get_dirname(executable) : NULL;
  g_autofree gchar* icon = my_application_find_icon(bundle);
  if (executable == NULL || icon == NULL) {
    g_warning("Skipping desktop integration: executable or icon path missing");
  } else {
    my_application_integrate_desktop(executable, bundle, icon);
  }
  if (bundle != NULL) my_application_extend_data_dirs(bundle);
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_clear_pointer(&self->arguments, g_strfreev);
  self->arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = NULL;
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
  if (g_file_test(user_icons, G_FILE_TEST_IS_DIR)) gtk_icon_theme_prepend_search_path(theme, user_icons);
  if (bundle != NULL) {
    g_autofree gchar* bundle_icons = g_build_filename(bundle, "share", "icons", NULL);
    if (g_file_test(bundle_icons, G_FILE_TEST_IS_DIR)) gtk_icon_theme_prepend_search_path(theme, bundle_icons);
  }

  g_autofree gchar* icon = my_application_find_icon(bundle);
  if (icon != NULL) gtk_window_set_default_icon_from_file(icon, NULL);
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  gtk_window_set_title(window, APPLICATION_NAME);

  g_autofree gchar* bundle = my_application_bundle_path();
  g_autofree gchar* icon = my_application_find_icon(bundle);
  if (icon != NULL) {
    g_autoptr(GError) error = NULL;
    if (!gtk_window_set_icon_from_file(window, icon, &error)) {
      g_warning("Failed to set window icon: %s", error->message);
    }
  }

  gboolean on_x11 = FALSE;
  const gchar* window_manager = NULL;
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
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
    gtk_window_set_titlebar(window, GTK_WIDGET(header_bar));
  }

  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_widget_show(GTK_WIDGET(window));

  ToolboxProject* project = toolbox_project_new();
  toolbox_project_set_entrypoint_arguments(project, self->arguments);
  GtkWidget* view = toolbox_view_new(project);
  gtk_widget_show(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  register_plugins(toolbox_view_get_plugin_registry(view));
  gtk_widget_grab_focus(view);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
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

static void my_application_init(MyApplication* self) { (void)self; }

MyApplication* my_application_new(void) {
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", APPLICATION_ID, "flags",
                                     G_APPLICATION_NON_UNIQUE, NULL));
}
