/*
 * Holds the plain widgets of the screens before the main window. The width column does the layout
 * work: it caps the natural width it asks for, measures height at the capped width and centres the
 * capped allocation, and the three steps must agree on the same limit. The launch body sits in
 * such a column and shows or hides its status line through one method.
 */
#include "ui/startup/launch_widgets.h"

#include <algorithm>

#include "runtime/text.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/brand_lockup.h"
#include "ui/progress_ring.h"

namespace lumora::ui {

LocalClientShellBackground::LocalClientShellBackground(Gtk::Widget& content) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  setAccessibilityId(*this, "LocalClientShellBackground");
  get_style_context()->add_class(styles::kScreenBackground);
  set_hexpand(true);
  set_vexpand(true);
  pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  show();
}

MaxWidthColumn::MaxWidthColumn(int maxWidth, int spacing)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, spacing), maxWidth_(maxWidth) {}

void MaxWidthColumn::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // The natural width must not fall below the minimum: with a limit of 400, a minimum of 120 and a
  // natural width of 900 give 400, while a minimum of 450 gives 450.
  natural = std::max(minimum, std::min(natural, maxWidth_));
}

void MaxWidthColumn::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  // Height is measured at the width the children will get. Offered 1000 with a limit of 400,
  // wrapped text measured at 1000 could report too few lines and too little height.
  Gtk::Box::get_preferred_height_for_width_vfunc(std::min(width, std::max(maxWidth_, 1)), minimum, natural);
}

void MaxWidthColumn::on_size_allocate(Gtk::Allocation& allocation) {
  if (allocation.get_width() > maxWidth_) {
    // With a limit of 400, a space at x 0 and 1000 wide becomes x 300 and 400 wide; narrower
    // spaces pass unchanged.
    allocation.set_x(allocation.get_x() + (allocation.get_width() - maxWidth_) / 2);
    allocation.set_width(maxWidth_);
  }
  Gtk::Box::on_size_allocate(allocation);
}

LocalClientLaunchBody::LocalClientLaunchBody(const std::string& statusText)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      column_(Gtk::ORIENTATION_VERTICAL),
      statusBox_(Gtk::ORIENTATION_VERTICAL) {
  setAccessibilityId(*this, "LocalClientLaunchBody");
  set_hexpand(true);
  set_vexpand(true);

  auto* width = Gtk::make_managed<MaxWidthColumn>(420);
  width->set_valign(Gtk::ALIGN_CENTER);
  width->set_vexpand(true);
  column_.set_margin_start(32);
  column_.set_margin_end(32);

  auto* lockup = Gtk::make_managed<PlatformBrandLockup>(72, false);
  lockup->set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(*lockup, Gtk::PACK_SHRINK);

  auto* ring = Gtk::make_managed<ProgressRing>(28);
  ring->setStroke(2.5);
  ring->set_halign(Gtk::ALIGN_CENTER);
  ring->set_margin_top(32);
  column_.pack_start(*ring, Gtk::PACK_SHRINK);

  // A box of fixed height, so texts of one or two lines leave the layout where it was.
  statusBox_.set_margin_top(20);
  // `show_all` skips this box and its children, so the label is shown by hand and `setStatusText`
  // decides whether the line appears.
  statusBox_.set_no_show_all(true);
  status_.show();
  statusBox_.set_size_request(-1, 44);
  status_.set_justify(Gtk::JUSTIFY_CENTER);
  status_.set_line_wrap(true);
  status_.set_max_width_chars(50);
  status_.set_valign(Gtk::ALIGN_START);
  status_.get_style_context()->add_class("launch-status");
  setAccessibilityId(status_, "LocalClientLaunchStatus");
  statusBox_.pack_start(status_, Gtk::PACK_SHRINK);
  column_.pack_start(statusBox_, Gtk::PACK_SHRINK);

  width->pack_start(column_, Gtk::PACK_SHRINK);
  pack_start(*width, Gtk::PACK_EXPAND_WIDGET);
  show_all();
  setStatusText(statusText);
}

void LocalClientLaunchBody::setStatusText(const std::string& statusText) {
  status_.set_text(statusText);
  // Blank is judged on the trimmed text, so spaces alone hide the line, though the label keeps
  // them.
  statusBox_.set_visible(!runtime::trim(statusText).empty());
}

AuthErrorBanner::AuthErrorBanner(const std::string& message) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  setAccessibilityId(*this, "AuthErrorBanner");
  get_style_context()->add_class("auth-error-banner");
  label_.set_text(message);
  label_.set_justify(Gtk::JUSTIFY_CENTER);
  label_.set_line_wrap(true);
  label_.set_max_width_chars(40);
  label_.set_selectable(true);
  setAccessibilityId(label_, "AuthErrorBannerMessage");
  pack_start(label_, Gtk::PACK_SHRINK);
  show_all();
}

}  // namespace lumora::ui
