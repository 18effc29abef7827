/* The library's entry for the native launcher. Plain C, so the launcher stays a small
 * GTK C program: it creates a project with its arguments, a view for it, puts the view
 * into its window and registers its plug-ins on the view. Everything else happens here. */
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

typedef struct _ToolboxProject ToolboxProject;
typedef struct _ToolboxPluginRegistry ToolboxPluginRegistry;
typedef struct _ToolboxPluginRegistrar ToolboxPluginRegistrar;

/* A project holds what the application starts with: its arguments. */
ToolboxProject* toolbox_project_new(void);
/* Copies the NULL-terminated argument list (without the program name). */
void toolbox_project_set_entrypoint_arguments(ToolboxProject* project, char** arguments);
void toolbox_project_free(ToolboxProject* project);

/* Creates the view for the project and takes the project over. The view is a floating
 * GtkWidget for the window to hold. The application starts from the main loop once the
 * caller has returned, so plug-ins registered right after this call are in place for it. */
GtkWidget* toolbox_view_new(ToolboxProject* project);

/* The view's plug-in registry and, per plug-in name, its registrar (owned by the view). */
ToolboxPluginRegistry* toolbox_view_get_plugin_registry(GtkWidget* view);
ToolboxPluginRegistrar* toolbox_plugin_registry_get_registrar_for_plugin(ToolboxPluginRegistry* registry,
                                                                         const gchar* name);

/* The native plug-ins. The deep-link source hands the application the platform link the
 * process was started with; the error-tracking hook needs no native work; the URL launcher
 * opens links with the desktop's handlers. */
void toolbox_deep_link_plugin_register_with_registrar(ToolboxPluginRegistrar* registrar);
void toolbox_error_tracking_plugin_register_with_registrar(ToolboxPluginRegistrar* registrar);
void toolbox_url_launcher_plugin_register_with_registrar(ToolboxPluginRegistrar* registrar);

G_END_DECLS
