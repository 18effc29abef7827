/*
 * Passes each show request to the registered window, locking it first so it stays alive while
 * present() runs.
 */
#include "app/tray_icon_service.h"

#include <utility>

namespace lumora::app {

runtime::Task<void> TrayIconService::initialize() { co_return; }

void TrayIconService::setMainWindowPresenter(std::weak_ptr<MainWindowPresenter> presenter) {
  presenter_ = std::move(presenter);
}

void TrayIconService::showMainWindow() {
  if (auto presenter = presenter_.lock()) presenter->present();
}

}  // namespace lumora::app
