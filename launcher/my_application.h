#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

/* Desktop integration (entry, icons, desktop database) and the data search path. Runs at
 * every start, before the application object exists; failures are warnings only. */
void my_application_configure_bundle_environment(void);

/* The GTK application: every start is its own instance. */
MyApplication* my_application_new(void);
