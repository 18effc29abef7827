#include "ui/route_placeholder_screen.h"

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/brand_lockup.h"
#include "ui/progress_ring.h"
#include "ui/shimmer.h"

namespace lumora::ui {

namespace {

Gtk::Label* screenTitle(const std::string& text) {
  auto* title = Gtk::make_managed<Gtk::Label>(text);
  title->set_xalign(0);
  title->get_style_context()->add_class(styles::kScreenTitle);
  return title;
}

// The vertical expand claims the spare height that the centring needs. The same widget is
// returned, so the call fits inside pack_start().
Gtk::Widget* centred(Gtk::Widget* child) {
  child->set_halign(Gtk::ALIGN_CENTER);
  child->set_valign(Gtk::ALIGN_CENTER);
  child->set_vexpand(true);
  return child;
}

}  // namespace

// `title` appears in the auth, home and settings layouts; startup does not show it.
RoutePlaceholderScreen::RoutePlaceholderScreen(Kind kind, const std::string& title, const std::string& accessibilityId)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  setAccessibilityId(*this, accessibilityId);
  set_hexpand(true);
  set_vexpand(true);

  switch (kind) {
    case Kind::startup: {
      auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 24);
      column->pack_start(*Gtk::make_managed<PlatformBrandLockup>(72, false), Gtk::PACK_SHRINK);
      auto* ring = Gtk::make_managed<ProgressRing>(28);
      ring->set_halign(Gtk::ALIGN_CENTER);
      column->pack_start(*ring, Gtk::PACK_SHRINK);
      pack_start(*centred(column));
      break;
    }
    case Kind::auth: {
      auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 20);
      card->get_style_context()->add_class(styles::kSurface);
      // At least 380 wide; -1 leaves the height to the content.
      card->set_size_request(380, -1);
      card->get_style_context()->add_class(styles::kPaddedLarge);
      card->pack_start(*Gtk::make_managed<PlatformBrandLockup>(36, true), Gtk::PACK_SHRINK);
      auto* note = Gtk::make_managed<Gtk::Label>(title);
      note->get_style_context()->add_class(styles::kSecondary);
      card->pack_start(*note, Gtk::PACK_SHRINK);
      auto* button = Gtk::make_managed<Gtk::Button>("Sign in");
      button->get_style_context()->add_class(styles::kFilledButton);
      card->pack_start(*button, Gtk::PACK_SHRINK);
      pack_start(*centred(card));
      break;
    }
    case Kind::home:
    case Kind::settings: {
      auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
      bar->get_style_context()->add_class("screen-app-bar");
      bar->pack_start(*screenTitle(title), Gtk::PACK_SHRINK);
      pack_start(*bar, Gtk::PACK_SHRINK);
      pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
      auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
      panel->get_style_context()->add_class(styles::kSurface);
      panel->get_style_context()->add_class(styles::kPadded);
      panel->set_margin_top(24);
      panel->set_margin_start(24);
      panel->set_margin_end(24);
      panel->set_size_request(560, -1);
      // Keeps the panel at its own width of at least 560 instead of stretching it across the
      // window.
      panel->set_halign(Gtk::ALIGN_START);
      for (int row = 0; row < 3; ++row) {
        panel->pack_start(*Gtk::make_managed<SettingsActionRowLoadingSkeleton>(), Gtk::PACK_SHRINK);
      }
      pack_start(*panel, Gtk::PACK_SHRINK);
      break;
    }
  }
  // GTK 3 widgets start hidden, so this has to follow the packing of the children.
  show_all();
}

}  // namespace lumora::ui
