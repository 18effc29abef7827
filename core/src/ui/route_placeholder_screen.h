#pragma once

#include <gtkmm/box.h>

#include <string>

namespace lumora::ui {

// Stands in for a route's screen until that screen is built: the brand, the screen's name
// and the kind of content it will hold.
class RoutePlaceholderScreen : public Gtk::Box {
 public:
  enum class Kind { startup, auth, home, settings };

  // `accessibilityId` names the screen (e.g. "StartupScreen").
  RoutePlaceholderScreen(Kind kind, const std::string& title, const std::string& accessibilityId);
};

}  // namespace lumora::ui
