#pragma once

#include <gtkmm/drawingarea.h>

namespace lumora::ui {

// An endless progress ring in the theme's primary colour. Drawn here rather than taken
// from the icon theme, so the first screen needs no icon lookup or SVG rendering.
class ProgressRing : public Gtk::DrawingArea {
 public:
  static constexpr double kTurnSeconds = 1.4;

  explicit ProgressRing(int diameter = 28);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  guint tickId_ = 0;
  double turn_ = 0;
};

}  // namespace lumora::ui
