#pragma once

#include <gtkmm/dialog.h>

#include <memory>

#include "runtime/task.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"

namespace Gtk {
class Widget;
}

namespace lumora::ui {

// Presents a version-check result: both versions, what can be done, and for an installable
// update the install with live progress. Closing it cancels a running install.
class VersionCheckResultDialog;

// Opens the dialog over the window of `anchor` (modal) and completes when it has closed.
runtime::Task<void> showVersionCheckResultDialog(Gtk::Widget& anchor, updates::AppVersionCheckResult result);

}  // namespace lumora::ui
