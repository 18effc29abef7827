#include "ui/app_routes.h"

#include "ui/route_placeholder_screen.h"
#include "ui/main_window/main_scaffold.h"
#include "ui/screen_background.h"
#include "ui/settings/settings_screen.h"
#include "ui/startup/auth_screen.h"
#include "ui/startup/startup_screen.h"

namespace lumora::ui {

namespace {

RouteBuilder placeholder(RoutePlaceholderScreen::Kind kind, std::string title, std::string id) {
  return [kind, title = std::move(title), id = std::move(id)]() -> Gtk::Widget* {
    auto* screen = Gtk::make_managed<RoutePlaceholderScreen>(kind, title, id);
    return Gtk::make_managed<ScreenBackground>(*screen);
  };
}

}  // namespace

std::map<std::string, RouteBuilder> AppRoutes::builders() {
  return {
      {kStartup, buildStartupScreen},
      {kAuth, buildAuthScreen},
      {kHome, buildMainScaffold},
      {kSettings, buildSettingsScreen},
  };
}

std::map<std::string, RouteBuilder> AppRoutes::placeholderBuilders() {
  using Kind = RoutePlaceholderScreen::Kind;
  return {
      {kStartup, placeholder(Kind::startup, "Starting", "StartupScreen")},
      {kAuth, placeholder(Kind::auth, "Sign in to the Corvane Platform", "AuthScreen")},
      {kHome, placeholder(Kind::home, "Projects", "MainScaffold")},
      {kSettings, placeholder(Kind::settings, "Settings", "SettingsScreen")},
  };
}

}  // namespace lumora::ui
