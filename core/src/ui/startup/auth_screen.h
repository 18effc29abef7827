#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <memory>

#include <sigc++/sigc++.h>

#include "runtime/task_scope.h"

namespace lumora::session {
class AuthSessionService;
}

namespace lumora::ui {

// The sign-in screen: brand, welcome, the session's error and the sign-in button. Built
// anew on every session change; once signed in it moves on to the main window, as soon as
// its route is the one on top.
class AuthScreen : public Gtk::Box {
 public:
  AuthScreen();
  explicit AuthScreen(std::shared_ptr<session::AuthSessionService> session);
  ~AuthScreen() override;

 private:
  void rebuild();
  void moveOnWhenSignedIn();
  void startSignIn();

  std::shared_ptr<session::AuthSessionService> session_;
  Gtk::Box* content_ = nullptr;
  sigc::connection sessionChanged_;
  sigc::connection routeChanged_;
  sigc::connection afterFrame_;
  sigc::connection rebuildPending_;
  runtime::TaskScope scope_;
};

// The "/" route's screen on the shell background.
Gtk::Widget* buildAuthScreen();

}  // namespace lumora::ui
