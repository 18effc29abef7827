#pragma once

#include <map>
#include <string>

#include "ui/app_navigator.h"

namespace lumora::ui {

// The named routes of the window.
struct AppRoutes {
  static constexpr const char* kStartup = "/startup";  // first screen
  static constexpr const char* kAuth = "/";            // sign-in
  static constexpr const char* kHome = "/home";        // main window
  static constexpr const char* kSettings = "/settings";

  // Each route's screen, wrapped in the screen background.
  static std::map<std::string, RouteBuilder> builders();
  // The same routes with still screens that run nothing and need no services (for tests of
  // the shell itself).
  static std::map<std::string, RouteBuilder> placeholderBuilders();
};

}  // namespace lumora::ui
