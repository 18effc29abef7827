#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Gtk {
class Widget;
}

namespace lumora::ui {

enum class Brightness { light, dark };

// A colour as 0xAARRGGBB.
struct AppColor {
  std::uint32_t argb = 0;

  double alpha() const { return ((argb >> 24) & 0xFF) / 255.0; }
  double red() const { return ((argb >> 16) & 0xFF) / 255.0; }
  double green() const { return ((argb >> 8) & 0xFF) / 255.0; }
  double blue() const { return (argb & 0xFF) / 255.0; }
  // "rgba(r,g,b,a)" for style sheets.
  std::string css() const;
  bool operator==(const AppColor&) const = default;
};

// The named colours of one brightness.
struct AppColorPalette {
  AppColor background;
  AppColor surface;
  AppColor surfaceRaised;
  AppColor surfaceMuted;
  AppColor panel;
  AppColor primary;
  AppColor accent;
  AppColor neutral;
  AppColor primarySoft;
  AppColor onPrimary;
  AppColor textPrimary;
  AppColor textSecondary;
  AppColor textMuted;
  AppColor border;
  AppColor borderStrong;
  AppColor success;
  AppColor warning;
  AppColor danger;

  static const AppColorPalette& light();
  static const AppColorPalette& dark();
  static const AppColorPalette& forBrightness(Brightness brightness);
};

// The palette in force. `of` answers for a place on screen (the theme applied now);
// `current` for the brightness the application frame was last built with, or before the
// first frame the system's setting.
class AppColors {
 public:
  static const AppColorPalette& of(const Gtk::Widget& widget);
  static const AppColorPalette& current();
  static Brightness currentBrightness();

  static AppColor background() { return current().background; }
  static AppColor surface() { return current().surface; }
  static AppColor surfaceRaised() { return current().surfaceRaised; }
  static AppColor surfaceMuted() { return current().surfaceMuted; }
  static AppColor panel() { return current().panel; }
  static AppColor primary() { return current().primary; }
  static AppColor accent() { return current().accent; }
  static AppColor neutral() { return current().neutral; }
  static AppColor primarySoft() { return current().primarySoft; }
  static AppColor onPrimary() { return current().onPrimary; }
  static AppColor textPrimary() { return current().textPrimary; }
  static AppColor textSecondary() { return current().textSecondary; }
  static AppColor textMuted() { return current().textMuted; }
  static AppColor border() { return current().border; }
  static AppColor borderStrong() { return current().borderStrong; }
  static AppColor success() { return current().success; }
  static AppColor warning() { return current().warning; }
  static AppColor danger() { return current().danger; }

  // The theme controller reports the brightness it applies, and the root the brightness
  // each drawn frame was built with.
  static void setAppliedBrightness(std::optional<Brightness> brightness);
  static std::optional<Brightness> appliedBrightness();
  static void recordFrameBrightness(Brightness brightness);
  static void resetForTesting();
};

}  // namespace lumora::ui
