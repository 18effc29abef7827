#pragma once

#include <gtkmm/box.h>

#include <memory>
#include <string>

#include "runtime/task_scope.h"
#include "ui/startup/startup_sequence.h"

namespace lumora::ui {

class LocalClientLaunchBody;

// The first screen: brand, spinner and the start-up's status line while the start-up runs
// (started once, when the screen is made); it ends with the start-up's route change.
class StartupScreen : public Gtk::Box {
 public:
  // The process's services from the registry.
  StartupScreen();
  explicit StartupScreen(StartupServices services);
  ~StartupScreen() override;

  std::string statusText() const;

 private:
  class View;

  LocalClientLaunchBody* body_ = nullptr;
  std::shared_ptr<View> view_;
  runtime::TaskScope scope_;
};

// The "/startup" route's screen on the shell background.
Gtk::Widget* buildStartupScreen();

}  // namespace lumora::ui
