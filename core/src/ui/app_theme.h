#pragma once

#include <gtkmm/cssprovider.h>

#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "ui/app_colors.h"
#include "ui/system_brightness.h"

namespace lumora::ui {

// Style classes the theme knows, for screens to put on their widgets.
namespace styles {
inline constexpr const char* kScreenBackground = "screen-background";
inline constexpr const char* kScreenTitle = "screen-title";
inline constexpr const char* kSurface = "surface";
inline constexpr const char* kPanel = "panel";
inline constexpr const char* kPadded = "padded";             // 16 inside the edge
inline constexpr const char* kPaddedLarge = "padded-large";  // 32 inside the edge
inline constexpr const char* kFilledButton = "filled";
inline constexpr const char* kOutlinedButton = "outlined";
inline constexpr const char* kTextButton = "text";
inline constexpr const char* kNavigationBar = "navigation-bar";
inline constexpr const char* kMuted = "muted";
inline constexpr const char* kSecondary = "secondary";
}  // namespace styles

// The style sheet of one brightness, built from its palette. Every palette entry is also
// defined as a named colour "lumora_<name>" for the style sheets of screens.
std::string platformTheme(Brightness brightness);

// Adds a screen's own style sheet on top of the theme, once per process (`installed` keeps
// that); `aboveTheme` orders sheets that style the same widgets. Nothing without a display.
void installStyleSheetOnce(bool& installed, const char* css, int aboveTheme = 1);

// Puts the theme on the default screen and swaps it when the system's brightness changes
// (colours blend over 200 ms). Also tells the toolkit which variant its own widgets (title
// bar, menus) should take. Removed from the screen when destroyed.
class ThemeController : public sigc::trackable {
 public:
  explicit ThemeController(std::unique_ptr<SystemBrightness> source);
  ThemeController(const ThemeController&) = delete;
  ThemeController& operator=(const ThemeController&) = delete;
  ~ThemeController();

  Brightness brightness() const { return brightness_; }
  // After the new style sheet is in force.
  sigc::signal<void(Brightness)>& signalChanged() { return signalChanged_; }

 private:
  void apply(Brightness brightness);

  std::unique_ptr<SystemBrightness> source_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  Brightness brightness_ = Brightness::light;
  sigc::signal<void(Brightness)> signalChanged_;
};

}  // namespace lumora::ui
