#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <memory>

#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "ui/settings/settings_content.h"

namespace lumora::ui {

// The stand-alone settings screen of the "/settings" route: a title bar and the settings
// content. Signing out here ends the session and leaves the whole route stack for "/".
class SettingsScreen : public Gtk::Box {
 public:
  SettingsScreen();
  explicit SettingsScreen(SettingsContent::Services services);
  SettingsScreen(const SettingsScreen&) = delete;
  SettingsScreen& operator=(const SettingsScreen&) = delete;
  ~SettingsScreen() override;

  SettingsContent& content() { return *content_; }
  void signOut();

 private:
  static runtime::Task<void> runSignOut(std::shared_ptr<session::AuthSessionService> session);

  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button back_;
  Gtk::Label title_;
  SettingsContent* content_ = nullptr;
  std::shared_ptr<session::AuthSessionService> session_;
  bool signingOut_ = false;
  // The sign-out outlives the screen it leaves (the navigation drops it).
  static runtime::TaskScope& signOuts();
};

// The route's screen, on the screen background.
Gtk::Widget* buildSettingsScreen();

}  // namespace lumora::ui
