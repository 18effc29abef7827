#include "ui/app_navigator.h"

#include <glibmm/main.h>

#include <stdexcept>

#include "ui/global_keys.h"

namespace lumora::ui {

GlobalKey<AppNavigator> rootNavigatorKey;

AppNavigator::AppNavigator(std::map<std::string, RouteBuilder> routes, const std::string& initialRoute)
    : routes_(std::move(routes)) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  set_transition_duration(kFadeMilliseconds);
  set_hexpand(true);
  set_vexpand(true);
  property_transition_running().signal_changed().connect([this] { dropLeavingWhenSettled(); });
  entries_.push_back(build(initialRoute));
  showTop();
}

std::vector<std::string> AppNavigator::routeStack() const {
  std::vector<std::string> stack;
  for (const auto& entry : entries_) stack.push_back(entry.route);
  return stack;
}

AppNavigator::Entry AppNavigator::build(const std::string& route) {
  auto builder = routes_.find(route);
  if (builder == routes_.end()) throw std::invalid_argument("Unknown route: " + route);
  Gtk::Widget* screen = builder->second();
  screen->show();
  add(*screen, route + "#" + std::to_string(++serial_));
  return {route, screen};
}

void AppNavigator::pushNamed(const std::string& route) {
  entries_.push_back(build(route));
  showTop();
}

void AppNavigator::pushReplacementNamed(const std::string& route) {
  Entry next = build(route);
  leaving_.push_back(entries_.back().screen);
  entries_.back() = next;
  showTop();
}

bool AppNavigator::pop() {
  if (!canPop()) return false;
  leaving_.push_back(entries_.back().screen);
  entries_.pop_back();
  showTop();
  return true;
}

void AppNavigator::showTop() {
  set_visible_child(*entries_.back().screen);
  // Off screen (or with animations off) no fade runs, so nothing else would drop them.
  dropLeavingWhenSettled();
  signalRouteChanged_.emit(entries_.back().route);
}

void AppNavigator::dropLeavingWhenSettled() {
  if (get_transition_running() || leaving_.empty()) return;
  // Screens are managed: taking them out of the stack destroys them.
  auto leaving = std::move(leaving_);
  leaving_.clear();
  for (auto* screen : leaving) remove(*screen);
}

}  // namespace lumora::ui
