#pragma once

#include <gtkmm/stack.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

namespace lumora::ui {

// Builds the screen of a route; the navigator owns (manages) the returned widget.
using RouteBuilder = std::function<Gtk::Widget*()>;

// The route stack of the window. Each route shows a fresh screen; a new screen fades in
// over the old one (no sliding), and screens that leave are dropped once the fade is over.
class AppNavigator : public Gtk::Stack {
 public:
  static constexpr unsigned kFadeMilliseconds = 250;

  AppNavigator(std::map<std::string, RouteBuilder> routes, const std::string& initialRoute);

  // Puts the route's screen on top. Throws std::invalid_argument for an unknown route.
  void pushNamed(const std::string& route);
  // Replaces the top screen with the route's screen.
  void pushReplacementNamed(const std::string& route);
  // Drops the top screen; false (and nothing happens) when it is the only one.
  bool pop();
  bool canPop() const { return entries_.size() > 1; }

  const std::string& currentRoute() const { return entries_.back().route; }
  std::vector<std::string> routeStack() const;
  Gtk::Widget* currentScreen() const { return entries_.back().screen; }

  // After the top route changed, with the new route.
  sigc::signal<void(std::string)>& signalRouteChanged() { return signalRouteChanged_; }

 private:
  struct Entry {
    std::string route;
    Gtk::Widget* screen;
  };

  Entry build(const std::string& route);
  void showTop();
  void dropLeavingWhenSettled();

  std::map<std::string, RouteBuilder> routes_;
  std::vector<Entry> entries_;
  std::vector<Gtk::Widget*> leaving_;
  unsigned serial_ = 0;
  sigc::signal<void(std::string)> signalRouteChanged_;
};

}  // namespace lumora::ui
