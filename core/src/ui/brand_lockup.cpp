/*
 * Shows the brand artwork as a bitmap that suits the theme and the screen scale. The constructor,
 * a style update and a change of scale factor all lead to load(), which picks a PNG from the
 * resources, scales it when its height differs and hands it to the image widget. The asset and
 * scale last drawn are remembered, so repeated triggers cost nothing.
 */
#include "ui/brand_lockup.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <iterator>

#include "runtime/app_logger.h"
#include "runtime/glib_ptr.h"
#include "ui/accessibility.h"
#include "ui/app_colors.h"

namespace lumora::ui {

std::string platformBrandLockupAsset(const Gtk::Widget& widget) {
  // Compared by address, so this holds only while of() returns the shared palette object itself.
  bool dark = &AppColors::of(widget) == &AppColorPalette::dark();
  return dark ? "assets/branding/lumora_lockup_on_dark.svg" : "assets/branding/lumora_lockup_on_light.svg";
}

PlatformBrandLockup::PlatformBrandLockup(int height, bool showWordmark)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), height_(height) {
  setAccessibilityId(*this, "PlatformBrandLockup");
  set_halign(Gtk::ALIGN_CENTER);
  image_.set_size_request(-1, height);
  pack_start(image_, Gtk::PACK_SHRINK);
  if (showWordmark) {
    wordmark_.set_text("Lumora");
    wordmark_.set_margin_top(8);
    wordmark_.set_halign(Gtk::ALIGN_CENTER);
    wordmark_.get_style_context()->add_class("brand-wordmark");
    setAccessibilityId(wordmark_, "PlatformBrandWordmark");
    pack_start(wordmark_, Gtk::PACK_SHRINK);
  }
  property_scale_factor().signal_changed().connect([this] { load(); });
  load();
  show_all();
}

void PlatformBrandLockup::on_style_updated() {
  Gtk::Box::on_style_updated();
  load();
}

void PlatformBrandLockup::load() {
  std::string asset = platformBrandLockupAsset(*this);
  int scale = std::max(1, get_scale_factor());
  // Both values are stored only after a picture is set, so a failed load is tried again at the
  // next trigger.
  if (asset == shownAsset_ && scale == shownScale_) return;

  // The artwork comes drawn from its vector source at a few heights; the nearest one at or
  // above the wanted height is scaled down to it.
  const int wanted = height_ * scale;
  // Starts from the largest in case none is tall enough: height 36 at scale 2 wants 72 and finds
  // it, while scale 5 wants 180 and enlarges the 144 one.
  int rendition = kBrandRenditionHeights[std::size(kBrandRenditionHeights) - 1];
  for (int height : kBrandRenditionHeights) {
    if (height >= wanted) {
      rendition = height;
      break;
    }
  }
  std::string stem = asset.substr(0, asset.rfind(".svg"));
  std::string path = std::string(kResourcePrefix) + stem + "@" + std::to_string(rendition) + ".png";
  GError* error = nullptr;
  runtime::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_resource(path.c_str(), &error));
  if (!pixbuf) {
    runtime::GErrorPtr owned(error);
    runtime::AppLogger::error("[Brand] Cannot draw " + asset + ": " + (owned ? owned->message : "unknown"));
    return;
  }
  if (gdk_pixbuf_get_height(pixbuf.get()) != wanted) {
    // Multiplying before dividing keeps the proportion in whole numbers: 200x72 brought to height
    // 50 becomes 200 * 50 / 72 = 138 wide.
    int width = std::max(1, gdk_pixbuf_get_width(pixbuf.get()) * wanted / gdk_pixbuf_get_height(pixbuf.get()));
    pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), width, wanted, GDK_INTERP_HYPER));
  }
  // Handed over with the scale, so it stays sharp on HiDPI screens.
  cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf.get(), scale, nullptr);
  gtk_image_set_from_surface(image_.gobj(), surface);
  // The image holds its own reference to the surface, so this one is released.
  cairo_surface_destroy(surface);
  shownAsset_ = asset;
  shownScale_ = scale;
}

}  // namespace lumora::ui
