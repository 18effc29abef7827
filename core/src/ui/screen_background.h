#pragma once

#include <gtkmm/box.h>

namespace lumora::ui {

// The area every screen sits in: filled with the palette's background. Each time it is
// drawn it records the brightness it was drawn with, which is what `AppColors::current`
// reports from then on.
class ScreenBackground : public Gtk::Box {
 public:
  explicit ScreenBackground(Gtk::Widget& screen);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace lumora::ui
