#pragma once

#include "ui/toolbox_entry.h"

/* Registers the native plug-ins on the view, in their fixed order. */
void register_plugins(ToolboxPluginRegistry* registry);
