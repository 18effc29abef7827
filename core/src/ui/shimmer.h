#pragma once

#include <gtkmm/bin.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>

#include <optional>

#include "ui/app_colors.h"

namespace lumora::ui {

// The colour of loading placeholders at `widget`.
AppColor shimmerBaseColor(const Gtk::Widget& widget);

// Paints its content through a moving band of light while it is shown: a horizontal
// gradient (muted surface, border, muted surface) that sweeps across every 1.5 s, drawn
// only where the content is.
class ShimmerScope : public Gtk::Bin {
 public:
  static constexpr double kPeriodSeconds = 1.5;

  ShimmerScope();
  // The sweep position, 0 to 1, of the last frame.
  double phase() const { return phase_; }
  bool animating() const { return tickId_ != 0; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  guint tickId_ = 0;
  double phase_ = 0;
};

// A placeholder box with rounded corners (radius 6).
class ShimmerBox : public Gtk::DrawingArea {
 public:
  // Without a colour it takes `shimmerBaseColor` of the theme in force when drawn.
  ShimmerBox(int width, int height, std::optional<AppColor> color = std::nullopt);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::optional<AppColor> color_;
};

// The placeholder of one settings row: icon, two text lines, trailing control.
class SettingsActionRowLoadingSkeleton : public ShimmerScope {
 public:
  SettingsActionRowLoadingSkeleton();

 private:
  Gtk::Box row_;
  Gtk::Box column_;
  ShimmerBox leading_;
  ShimmerBox title_;
  ShimmerBox subtitle_;
  ShimmerBox trailing_;
};

}  // namespace lumora::ui
