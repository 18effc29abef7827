#include "ui/app_colors.h"

#include <gtkmm/widget.h>

#include <cstdio>

#include "ui/system_brightness.h"

namespace lumora::ui {

namespace {

struct ColorState {
  std::optional<Brightness> applied;
  std::optional<Brightness> frame;
};

ColorState& state() {
  static ColorState instance;
  return instance;
}

}  // namespace

std::string AppColor::css() const {
  char text[48];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.3g)", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                alpha());
  return text;
}

const AppColorPalette& AppColorPalette::light() {
  static const AppColorPalette palette{
      .background = {0xFFF2F1ED},
      .surface = {0xFFFFFDF9},
      .surfaceRaised = {0xFFFFFFFF},
      .surfaceMuted = {0xFFE7E5E0},
      .panel = {0xFFFBFAF7},
      .primary = {0xFF3B82F6},
      .accent = {0xFF059669},
      .neutral = {0xFF6B7280},
      .primarySoft = {0xFFDBEAFE},
      .onPrimary = {0xFFFFFFFF},
      .textPrimary = {0xFF15181D},
      .textSecondary = {0xFF3F4650},
      .textMuted = {0xFF6B7280},
      .border = {0xFFE4E1DA},
      .borderStrong = {0xFFD0CCC3},
      .success = {0xFF059669},
      .warning = {0xFFD97706},
      .danger = {0xFFDC2626},
  };
  return palette;
}

const AppColorPalette& AppColorPalette::dark() {
  static const AppColorPalette palette{
      .background = {0xFF15181D},
      .surface = {0xFF1C2026},
      .surfaceRaised = {0xFF232830},
      .surfaceMuted = {0xFF2A3038},
      .panel = {0xFF1C2026},
      .primary = {0xFF60A5FA},
      .accent = {0xFF34D399},
      .neutral = {0xFF8E8A82},
      .primarySoft = {0xFF1E3A5F},
      .onPrimary = {0xFF15181D},
      .textPrimary = {0xFFF2F1ED},
      .textSecondary = {0xFFC4C1B8},
      .textMuted = {0xFF8E8A82},
      .border = {0xFF2E343C},
      .borderStrong = {0xFF3D4450},
      .success = {0xFF34D399},
      .warning = {0xFFF59E0B},
      .danger = {0xFFF87171},
  };
  return palette;
}

const AppColorPalette& AppColorPalette::forBrightness(Brightness brightness) {
  return brightness == Brightness::dark ? dark() : light();
}

const AppColorPalette& AppColors::of(const Gtk::Widget& /*widget*/) {
  // One theme is in force for the whole application at a time.
  auto applied = state().applied;
  return AppColorPalette::forBrightness(applied ? *applied : currentBrightness());
}

const AppColorPalette& AppColors::current() { return AppColorPalette::forBrightness(currentBrightness()); }

Brightness AppColors::currentBrightness() {
  if (state().frame) return *state().frame;
  return SystemBrightness::fromToolkitSettings();
}

void AppColors::setAppliedBrightness(std::optional<Brightness> brightness) { state().applied = brightness; }
std::optional<Brightness> AppColors::appliedBrightness() { return state().applied; }
void AppColors::recordFrameBrightness(Brightness brightness) { state().frame = brightness; }
void AppColors::resetForTesting() { state() = {}; }

}  // namespace lumora::ui
