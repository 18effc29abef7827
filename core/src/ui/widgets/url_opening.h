#pragma once

#include <memory>
#include <string>

#include "runtime/task.h"

namespace lumora::app {
class UrlLauncher;
}

namespace lumora::ui {

// The process's URL launcher: the registered one (the launcher's plug-in, a test's), else
// the desktop's default handler.
std::shared_ptr<app::UrlLauncher> processUrlLauncher();

// Opens `url` in the browser; when that fails and the screen that asked (`alive`) is still
// there, shows `failedNotice` as a notice.
runtime::Task<void> openUrlOrNotify(std::shared_ptr<app::UrlLauncher> launcher, std::string url,
                                    std::string failedNotice, std::weak_ptr<bool> alive);

}  // namespace lumora::ui
