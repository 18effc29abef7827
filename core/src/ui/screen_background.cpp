/*
 * Wraps a screen in a box that fills its parent and notes the applied brightness on every draw.
 */
#include "ui/screen_background.h"

#include "ui/app_colors.h"
#include "ui/app_theme.h"

namespace lumora::ui {

ScreenBackground::ScreenBackground(Gtk::Widget& screen) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  get_style_context()->add_class(styles::kScreenBackground);
  set_hexpand(true);
  set_vexpand(true);
  pack_start(screen, Gtk::PACK_EXPAND_WIDGET);
}

bool ScreenBackground::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Noted before the children draw; without an applied brightness nothing is recorded.
  if (auto applied = AppColors::appliedBrightness()) AppColors::recordFrameBrightness(*applied);
  return Gtk::Box::on_draw(cr);
}

}  // namespace lumora::ui
