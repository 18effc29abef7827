#pragma once

#include "ui/toolbox_entry.h"

G_BEGIN_DECLS

/* Registers the native plug-ins on the view, in their fixed order. */
void register_plugins(ToolboxPluginRegistry* registry);

G_END_DECLS
