#include "ui/widgets/url_opening.h"

#include <utility>

#include "app/service_registry.h"
#include "app/url_launcher.h"
#include "runtime/app_logger.h"
#include "ui/bottom_notification.h"

namespace lumora::ui {

std::shared_ptr<app::UrlLauncher> processUrlLauncher() {
  auto& registry = app::di();
  if (registry.isRegistered<app::UrlLauncher>()) return registry.shared<app::UrlLauncher>();
  return std::make_shared<app::DesktopUrlLauncher>();
}

runtime::Task<void> openUrlOrNotify(std::shared_ptr<app::UrlLauncher> launcher, std::string url,
                                    std::string failedNotice, std::weak_ptr<bool> alive) {
  bool opened = false;
  try {
    opened = co_await launcher->launchUrl(std::move(url));
  } catch (...) {
    runtime::AppLogger::info("[Browser] Page not opened: " + runtime::describeException(std::current_exception()));
  }
  if (!opened && !alive.expired()) showPlatformNotice(std::move(failedNotice));
}

}  // namespace lumora::ui
