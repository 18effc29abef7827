#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <string>

namespace lumora::ui {

// Where the built-in assets live in the library's resources.
inline constexpr const char* kResourcePrefix = "/app/lumora/Toolbox/";
// Heights in pixels at which the brand artwork is built into the resources.
inline constexpr int kBrandRenditionHeights[] = {36, 72, 144};

// The brand image for the theme in force at `widget`: the lockup drawn for dark grounds
// in the dark theme, the one for light grounds otherwise.
std::string platformBrandLockupAsset(const Gtk::Widget& widget);

// The brand image at a given height, optionally with the "Lumora" wordmark below it.
// Follows theme changes.
class PlatformBrandLockup : public Gtk::Box {
 public:
  explicit PlatformBrandLockup(int height = 36, bool showWordmark = true);

  // The asset drawn now (an "assets/branding/..." path).
  const std::string& shownAsset() const { return shownAsset_; }

 protected:
  void on_style_updated() override;

 private:
  void load();

  int height_;
  Gtk::Image image_;
  Gtk::Label wordmark_;
  std::string shownAsset_;
  int shownScale_ = 0;
};

}  // namespace lumora::ui
