/*
 * Fetches a registrar by name for each of three native plug-ins and passes it to that plug-in's
 * own register function, one after another.
 */
#include "plugin_registrant.h"

void register_plugins(ToolboxPluginRegistry* registry) {
  toolbox_deep_link_plugin_register_with_registrar(
      toolbox_plugin_registry_get_registrar_for_plugin(registry, "DeepLinkPlugin"));
  toolbox_error_tracking_plugin_register_with_registrar(
      toolbox_plugin_registry_get_registrar_for_plugin(registry, "ErrorTrackingPlugin"));
  toolbox_url_launcher_plugin_register_with_registrar(
      toolbox_plugin_registry_get_registrar_for_plugin(registry, "UrlLauncherPlugin"));
}
