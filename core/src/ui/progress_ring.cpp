/*
 * Draws an animated ring while its widget is mapped. Mapping installs a frame-clock callback that
 * turns the clock into a phase from 0 up to 1 and asks for a redraw; drawing reads that phase to
 * place the arc; unmapping removes the callback, so a hidden ring costs no frames.
 */
#include "ui/progress_ring.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "ui/accessibility.h"
#include "ui/app_colors.h"

namespace lumora::ui {

ProgressRing::ProgressRing(int diameter) {
  setAccessibilityId(*this, "ProgressRing");
  set_size_request(diameter, diameter);
}

void ProgressRing::on_map() {
  Gtk::DrawingArea::on_map();
  if (tickId_ != 0) return;
  tickId_ = gtk_widget_add_tick_callback(
      GTK_WIDGET(gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* self = static_cast<ProgressRing*>(data);
        double seconds = gdk_frame_clock_get_frame_time(clock) / 1e6;
        // Taken from the clock, not counted per frame, so the speed does not depend on the frame
        // rate: 3.5 s leaves 0.7 s of a 1.4 s turn, a phase of 0.5.
        self->turn_ = std::fmod(seconds, kTurnSeconds) / kTurnSeconds;
        self->queue_draw();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void ProgressRing::on_unmap() {
  if (tickId_ != 0) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), std::exchange(tickId_, 0));
  Gtk::DrawingArea::on_unmap();
}

bool ProgressRing::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double size = std::min(get_allocated_width(), get_allocated_height());
  const double line = stroke_ > 0 ? stroke_ : std::max(2.0, size / 9);
  // A stroke straddles its path, so half the line width stays free on each side and the ring is
  // not clipped.
  const double radius = (size - line) / 2;
  const double cx = get_allocated_width() / 2.0;
  const double cy = get_allocated_height() / 2.0;
  AppColor primary = AppColors::of(*this).primary;
  if (useTextColor_) {
    const Gdk::RGBA text = get_style_context()->get_color(get_state_flags());
    auto channel = [](double value, int shift) {
      return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255)) << shift;
    };
    primary.argb = channel(text.get_alpha(), 24) | channel(text.get_red(), 16) | channel(text.get_green(), 8) |
                   channel(text.get_blue(), 0);
  }
  cr->set_line_width(line);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  // A faint full ring, and an arc that travels round it and breathes in length.
  cr->set_source_rgba(primary.red(), primary.green(), primary.blue(), 0.18);
  cr->arc(cx, cy, radius, 0, 2 * M_PI);
  cr->stroke();
  const double start = turn_ * 2 * M_PI - M_PI / 2;
  // Ranges from 0.2 to 0.9 of pi, 36 to 162 degrees; one sine period per turn avoids a jump when
  // the phase wraps.
  const double sweep = M_PI * (0.55 + 0.35 * std::sin(turn_ * 2 * M_PI));
  cr->set_source_rgba(primary.red(), primary.green(), primary.blue(), primary.alpha());
  cr->arc(cx, cy, radius, start, start + sweep);
  cr->stroke();
  return true;
}

}  // namespace lumora::ui
