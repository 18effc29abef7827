#include "ui/app_theme.h"

#include <gdkmm/screen.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <utility>

#include "runtime/app_logger.h"

namespace lumora::ui {

namespace {

// The notice keeps white text in both brightnesses, so it needs a dark ground in both; the
// light palette's raised surface is white.
AppColor noticeBackground(Brightness brightness) {
  return brightness == Brightness::dark ? AppColorPalette::dark().surfaceRaised : AppColorPalette::light().textPrimary;
}

std::string namedColors(const AppColorPalette& p) {
  std::pair<const char*, AppColor> entries[] = {
      {"background", p.background},
      {"surface", p.surface},
      {"surfaceRaised", p.surfaceRaised},
      {"surfaceMuted", p.surfaceMuted},
      {"panel", p.panel},
      {"primary", p.primary},
      {"accent", p.accent},
      {"neutral", p.neutral},
      {"primarySoft", p.primarySoft},
      {"onPrimary", p.onPrimary},
      {"textPrimary", p.textPrimary},
      {"textSecondary", p.textSecondary},
      {"textMuted", p.textMuted},
      {"border", p.border},
      {"borderStrong", p.borderStrong},
      {"success", p.success},
      {"warning", p.warning},
      {"danger", p.danger},
  };
  std::string css;
  for (const auto& [name, color] : entries)
    css += std::string("@define-color lumora_") + name + " " + color.css() + ";\n";
  return css;
}

constexpr const char* kRules = R"css(
window.background, .screen-background {
  background-color: @lumora_background;
  color: @lumora_textPrimary;
}
window.background, .screen-background, .surface, .panel, label, entry, switch, slider, separator {
  transition: background-color 200ms ease-out, color 200ms ease-out, border-color 200ms ease-out;
}
.surface, textview text, entry {
  background-color: @lumora_surface;
  color: @lumora_textPrimary;
}
.surface { border: 1px solid @lumora_border; border-radius: 8px; }
.panel { background-color: @lumora_panel; border-radius: 8px; }
.padded { padding: 16px; }
.padded-large { padding: 32px; }
entry { border-color: @lumora_border; }
entry:focus { border-color: @lumora_primary; }
separator { background-color: @lumora_border; min-height: 1px; min-width: 1px; }
spinner { color: @lumora_primary; }
.muted { color: @lumora_textMuted; }
.secondary { color: @lumora_textSecondary; }
.danger { color: @lumora_danger; }
.success { color: @lumora_success; }
.warning { color: @lumora_warning; }

.screen-app-bar { background: none; box-shadow: none; border: none; padding: 12px 16px; }
.screen-title { font-size: 20px; font-weight: 800; color: @lumora_textPrimary; }

button.filled, button.suggested-action {
  background-image: none; background-color: @lumora_primary; color: @lumora_onPrimary;
  border: none; border-radius: 6px; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;
}
button.filled:hover, button.suggested-action:hover { background-image: image(alpha(@lumora_onPrimary, 0.08)); }
button.filled:active, button.suggested-action:active { background-image: image(alpha(@lumora_onPrimary, 0.16)); }
button.filled:disabled { background-color: alpha(@lumora_textPrimary, 0.12); color: alpha(@lumora_textPrimary, 0.38); }
button.filled label, button.suggested-action label { color: @lumora_onPrimary; }
button.outlined {
  background-image: none; background-color: @lumora_surface; color: @lumora_textPrimary;
  border: 1px solid @lumora_border; border-radius: 6px; box-shadow: none; text-shadow: none;
}
button.outlined:hover { background-image: image(alpha(@lumora_textPrimary, 0.04)); }
button.text {
  background-image: none; background-color: transparent; color: @lumora_primary;
  border: none; border-radius: 6px; box-shadow: none; text-shadow: none;
}
button.text label { color: @lumora_primary; }
button.text:hover { background-color: alpha(@lumora_primary, 0.08); }

switch {
  background-image: none; background-color: @lumora_surfaceMuted; border-color: @lumora_border; color: transparent;
}
switch:checked { background-color: @lumora_primary; border-color: @lumora_primary; }
switch slider { background-image: none; background-color: @lumora_textSecondary; border-color: transparent; box-shadow: none; }
switch:checked slider { background-color: @lumora_onPrimary; }

dialog.background, messagedialog.background, dialog .dialog-vbox {
  background-color: @lumora_surface; color: @lumora_textPrimary;
}
dialog decoration, messagedialog decoration { border-radius: 8px; border: 1px solid @lumora_border; }

.navigation-bar { background-color: @lumora_surface; }
.navigation-bar row:selected, .navigation-bar .indicator { background-color: @lumora_primarySoft; color: @lumora_textPrimary; }

.bottom-notice {
  background-color: @lumora_noticeBackground; border-radius: 4px; padding: 12px 16px 10px 16px;
  box-shadow: 0 3px 8px alpha(black, 0.28); color: white;
}
.bottom-notice label { color: white; }
.bottom-notice button.notice-action {
  background-image: none; background-color: transparent; border: none; box-shadow: none; text-shadow: none;
  color: white; min-height: 0; min-width: 0; padding: 2px 8px;
}
.bottom-notice button.notice-action label { color: white; font-weight: 600; }
.bottom-notice button.notice-action:hover { background-color: alpha(white, 0.12); }

.brand-wordmark { font-size: 12px; font-weight: 700; letter-spacing: 1.2px; color: @lumora_textMuted; }

.launch-status { font-size: 14px; color: @lumora_textSecondary; }
.auth-error-banner {
  padding: 12px 14px; border-radius: 12px;
  background-color: alpha(@lumora_danger, 0.08); border: 1px solid alpha(@lumora_danger, 0.25);
}
.auth-error-banner label { color: @lumora_danger; font-size: 14px; }
.auth-title { font-size: 28px; font-weight: 800; letter-spacing: -0.4px; color: @lumora_textPrimary; }
.auth-subtitle { font-size: 15px; color: @lumora_textSecondary; }
button.auth-sign-in { min-height: 52px; font-weight: 600; }
.dialog-title { font-size: 18px; font-weight: 700; color: @lumora_textPrimary; }
.version-row { padding: 8px 12px; border-radius: 6px; }
.version-row.highlighted { background-color: @lumora_primarySoft; }
.version-value { font-weight: 600; }
)css";

}  // namespace

std::string platformTheme(Brightness brightness) {
  const auto& palette = AppColorPalette::forBrightness(brightness);
  return namedColors(palette) + "@define-color lumora_noticeBackground " + noticeBackground(brightness).css() + ";\n" +
         kRules;
}

ThemeController::ThemeController(std::unique_ptr<SystemBrightness> source)
    : source_(std::move(source)), provider_(Gtk::CssProvider::create()) {
  provider_->signal_parsing_error().connect([](const Glib::RefPtr<const Gtk::CssSection>&, const Glib::Error& error) {
    runtime::AppLogger::error("[Theme] Style sheet error: " + std::string(error.what()));
  });
  apply(source_->brightness());
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider_,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  source_->signalChanged().connect(sigc::mem_fun(*this, &ThemeController::apply));
}

ThemeController::~ThemeController() {
  Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), provider_);
  AppColors::setAppliedBrightness(std::nullopt);
}

void ThemeController::apply(Brightness brightness) {
  brightness_ = brightness;
  provider_->load_from_data(platformTheme(brightness));
  // Setting it reloads the toolkit's whole theme, even to the value it has: only on change.
  auto settings = Gtk::Settings::get_default();
  bool preferDark = brightness == Brightness::dark;
  if (settings && settings->property_gtk_application_prefer_dark_theme().get_value() != preferDark) {
    settings->property_gtk_application_prefer_dark_theme() = preferDark;
  }
  AppColors::setAppliedBrightness(brightness);
  signalChanged_.emit(brightness);
}

void installStyleSheetOnce(bool& installed, const char* css, int aboveTheme) {
  if (installed) return;
  auto screen = Gdk::Screen::get_default();
  if (!screen) return;
  installed = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + aboveTheme);
}

}  // namespace lumora::ui
