#pragma once

#include <gtkmm/drawingarea.h>

namespace lumora::ui {

// An endless progress ring in the theme's primary colour. Drawn here rather than taken
// from the icon theme, so the first screen needs no icon lookup or SVG rendering.
class ProgressRing : public Gtk::DrawingArea {
 public:
  static constexpr double kTurnSeconds = 1.4;

  explicit ProgressRing(int diameter = 28);

  // The ring's line width; 0 picks one from the diameter.
  void setStroke(double width) { stroke_ = width; }
  // Draws in the widget's text colour instead of the primary colour (inside a filled button).
  void useTextColor(bool use) { useTextColor_ = use; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  guint tickId_ = 0;
  double turn_ = 0;
  double stroke_ = 0;
  bool useTextColor_ = false;
};

}  // namespace lumora::ui
