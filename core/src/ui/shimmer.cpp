/*
 * Draws loading placeholders that shimmer. A scope registers a frame tick while it is mapped; each
 * tick turns the frame time into a phase and queues a redraw, and the draw tints the scope's
 * content with a gradient placed by that phase. The boxes inside paint plain rounded rectangles
 * and know nothing of the animation, so the skeleton row moves because it is itself a scope around
 * them.
 */
#include "ui/shimmer.h"

#include <gdkmm/frameclock.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/accessibility.h"

namespace lumora::ui {

namespace {

void addStop(const Cairo::RefPtr<Cairo::LinearGradient>& gradient, double offset, AppColor color) {
  gradient->add_color_stop_rgba(offset, color.red(), color.green(), color.blue(), color.alpha());
}

// Only lays down the path; the caller fills it. The radius is cut to half the shorter side so that
// the corner arcs cannot overlap: a 72 × 11 box asking for 6 gets 5.5.
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  cr->begin_new_sub_path();
  cr->arc(width - radius, radius, radius, -M_PI / 2, 0);
  cr->arc(width - radius, height - radius, radius, 0, M_PI / 2);
  cr->arc(radius, height - radius, radius, M_PI / 2, M_PI);
  cr->arc(radius, radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace

AppColor shimmerBaseColor(const Gtk::Widget& widget) { return AppColors::of(widget).surfaceMuted; }

ShimmerScope::ShimmerScope() {
  setAccessibilityId(*this, "ShimmerScope");
  set_has_window(false);
}

void ShimmerScope::on_map() {
  Gtk::Bin::on_map();
  if (tickId_ != 0) return;
  tickId_ = gtk_widget_add_tick_callback(
      GTK_WIDGET(gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* self = static_cast<ShimmerScope*>(data);
        double seconds = gdk_frame_clock_get_frame_time(clock) / 1e6;
        // The phase comes from the clock, not from a count of frames, so dropped frames do not
        // slow the sweep: at 10 s the remainder of 1.5 is 1, which gives about 0.67.
        self->phase_ = std::fmod(seconds, kPeriodSeconds) / kPeriodSeconds;
        self->queue_draw();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void ShimmerScope::on_unmap() {
  // Clearing the id makes `animating` false and lets the next map start a new tick.
  if (tickId_ != 0) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), std::exchange(tickId_, 0));
  Gtk::Bin::on_unmap();
}

bool ShimmerScope::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const auto& palette = AppColors::of(*this);
  double width = get_allocated_width();
  // Alignment coordinates run from -1 (left edge) to 1 (right edge).
  auto toPixels = [width](double alignment) { return (alignment + 1) / 2 * width; };
  // The gradient is as wide as the widget and centred at phase × width. At width 200 and phase
  // 0.25 it runs from -50 to 150, with the border colour at 50 and the muted stops at 0 and 100.
  auto gradient = Cairo::LinearGradient::create(toPixels(2 * phase_ - 2), 0, toPixels(2 * phase_), 0);
  addStop(gradient, 0.25, palette.surfaceMuted);
  addStop(gradient, 0.5, palette.border);
  addStop(gradient, 0.75, palette.surfaceMuted);

  // The content goes into a group of its own first; painted atop the window directly, the band
  // would also tint whatever lies behind the content.
  cr->push_group();
  Gtk::Bin::on_draw(cr);
  // Source atop: the band's colour replaces the content's colour, the content's shape stays.
  cr->set_operator(Cairo::OPERATOR_ATOP);
  cr->set_source(gradient);
  cr->paint();
  cr->pop_group_to_source();
  cr->set_operator(Cairo::OPERATOR_OVER);
  cr->paint();
  return false;
}

ShimmerBox::ShimmerBox(int width, int height, std::optional<AppColor> color) : color_(color) {
  setAccessibilityId(*this, "ShimmerBox");
  set_size_request(width, height);
}

bool ShimmerBox::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  AppColor color = color_ ? *color_ : shimmerBaseColor(*this);
  roundedRectangle(cr, get_allocated_width(), get_allocated_height(), 6);
  cr->set_source_rgba(color.red(), color.green(), color.blue(), color.alpha());
  cr->fill();
  return true;
}

SettingsActionRowLoadingSkeleton::SettingsActionRowLoadingSkeleton()
    : row_(Gtk::ORIENTATION_HORIZONTAL, 12),
      column_(Gtk::ORIENTATION_VERTICAL, 6),
      leading_(22, 22),
      title_(108, 13),
      subtitle_(72, 11),
      trailing_(20, 20) {
  setAccessibilityId(*this, "SettingsActionRowLoadingSkeleton");
  row_.set_margin_start(2);
  row_.set_margin_end(2);
  row_.set_margin_top(8);
  row_.set_margin_bottom(8);
  // Start alignment keeps the text lines at 108 and 72 wide; the default would stretch them across
  // the column.
  for (ShimmerBox* box : {&leading_, &title_, &subtitle_, &trailing_}) {
    box->set_halign(Gtk::ALIGN_START);
    box->set_valign(Gtk::ALIGN_CENTER);
  }
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  column_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(leading_, Gtk::PACK_SHRINK);
  row_.pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  row_.pack_start(trailing_, Gtk::PACK_SHRINK);
  add(row_);
  show_all();
}

}  // namespace lumora::ui
