#pragma once

#include <memory>

#include "runtime/task.h"

namespace lumora::app {

// Brings the program's window to the front. The window implements it and registers itself,
// so the tray never needs to know the screens.
class MainWindowPresenter {
 public:
  virtual ~MainWindowPresenter() = default;
  // Restores the window when it is minimised or hidden and raises it.
  virtual void present() = 0;
};

// The tray icon. This system shows none: start-up has nothing to do, and the service only
// passes "show the window" on to the registered window.
class TrayIconService {
 public:
  // Completes at once.
  runtime::Task<void> initialize();

  // The current window; held weakly, so a closed window is never called. Replaces the one
  // before; an empty one clears it.
  void setMainWindowPresenter(std::weak_ptr<MainWindowPresenter> presenter);
  // Restores and raises the registered window; nothing without one.
  void showMainWindow();

 private:
  std::weak_ptr<MainWindowPresenter> presenter_;
};

}  // namespace lumora::app
