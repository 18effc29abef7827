/*
 * Supplies the shared look and small widgets of the developer setup screens: a style sheet, icon
 * and tint choices, label and button makers, and dialogs that delete themselves. A SelfOwnedDialog
 * is created with new, filled through its content and button boxes, and then shown with present(),
 * which measures, sizes and places it. Hiding it by any route leads to on_hide(), which schedules
 * its deletion. showConfirmation() builds on this and turns the several ways of closing into one
 * yes or no answer. WindowRef remembers a window without keeping it alive.
 */
#include "ui/dev_setup/dev_setup_widgets.h"

#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <glibmm/main.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <map>
#include <memory>

#include "ui/accessibility.h"
#include "ui/app_theme.h"

namespace lumora::ui::dev_setup {

// The static flag lives as long as the program and is handed to installStyleSheetOnce, so callers
// may ask for the styles repeatedly. The rules use @lumora_ named colours without defining them,
// so another style sheet has to provide those.
void ensureDevSetupStyles() {
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.dev-setup-card { background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 10px; padding: 12px; }
.dev-setup-card-name { font-weight: 700; }
.dev-setup-card button.flat image, .dev-setup-dialog button.flat image { color: @lumora_textSecondary; }
.dev-setup-category-title { font-size: 15px; font-weight: 700; margin-top: 8px; }
.dev-setup-action { border-radius: 6px; padding: 2px 8px; }
.dev-setup-badge { background-color: @lumora_panel; border-radius: 6px; padding: 4px 8px; color: @lumora_textSecondary; }
.dev-setup-pill { background-color: @lumora_panel; border-radius: 10px; padding: 2px 10px; font-weight: 600; }
.dev-setup-help { background-color: alpha(@lumora_warning, 0.10); border: 1px solid alpha(@lumora_warning, 0.6); border-radius: 8px; padding: 12px; }
.dev-setup-error { background-color: alpha(@lumora_danger, 0.10); border: 1px solid alpha(@lumora_danger, 0.6); border-radius: 8px; padding: 12px; }
.dev-setup-info { background-color: @lumora_panel; border: 1px solid @lumora_border; border-radius: 8px; padding: 10px; }
.dev-setup-mono { font-family: monospace; font-size: 12px; }
.dev-setup-chip { border-radius: 14px; padding: 2px 10px; }
.dev-setup-chip-selected { background-image: none; background-color: @lumora_primarySoft; border-color: @lumora_primary; }
.dev-setup-row { padding: 6px 4px; border-bottom: 1px solid @lumora_border; }
.dev-setup-dialog { background-color: @lumora_background; color: @lumora_textPrimary; }
)css");
}

// A match on the executable wins over the category: "docker" gets the package icon whatever
// category it is filed under. Tools without their own entry fall through to the category switch.
std::string toolIconName(const tools::DeveloperToolStatus& status) {
  static const std::map<std::string, std::string> byKey{
      {"git", "emblem-shared-symbolic"},
      {"docker", "package-x-generic-symbolic"},
      {"chrome", "web-browser-symbolic"},
      {"brew", "system-software-install-symbolic"},
      {"asdf", "view-list-symbolic"},
      {"cv", "utilities-terminal-symbolic"},
      {"code-server", "network-server-symbolic"},
      {kExtensionKey, "application-x-addon-symbolic"},
  };
  if (auto found = byKey.find(status.executable); found != byKey.end()) return found->second;
  using C = tools::DeveloperToolCategory;
  switch (status.category) {
    case C::ide:
      return "accessories-text-editor-symbolic";
    case C::aiApp:
    case C::aiTerminal:
      return "utilities-terminal-symbolic";
    case C::mobile:
      return "phone-symbolic";
    case C::remoteDevelopment:
      return "network-server-symbolic";
    case C::asdfPlugin:
    case C::versionManager:
      return "applications-engineering-symbolic";
    // System tools leave the switch and share the general icon below, which also serves a category
    // value without a case.
    case C::system:
      break;
  }
  return "applications-system-symbolic";
}

const char* tintClass(ToolTint tint) {
  switch (tint) {
    case ToolTint::success:
      return "success";
    case ToolTint::warning:
      return "warning";
    case ToolTint::muted:
      break;
  }
  return "muted";
}

// A failed task is shown with the warning tint, as ToolTint has no error case in use here; the
// default covers the remaining states, so a new status shows as muted until it gets a case.
ToolTint taskTint(tools::ToolInstallTaskStatus status) {
  switch (status) {
    case tools::ToolInstallTaskStatus::success:
      return ToolTint::success;
    case tools::ToolInstallTaskStatus::failure:
      return ToolTint::warning;
    default:
      return ToolTint::muted;
  }
}

Gtk::Image* makeToolIcon(const tools::DeveloperToolStatus& status, ToolTint tint, int pixelSize) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(toolIconName(status), Gtk::ICON_SIZE_DIALOG);
  // The pixel size overrides the named icon size given above, so the caller's number decides how
  // large the icon is drawn.
  image->set_pixel_size(pixelSize);
  image->get_style_context()->add_class(tintClass(tint));
  return image;
}

// A null styleClass adds no class. The label is managed, so the container it is packed into takes
// over its lifetime.
Gtk::Label* makeLabel(const std::string& text, const char* styleClass, bool wrap) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(wrap);
  // Breaks between words where possible and inside a word otherwise, so a long path or command
  // cannot force the label wider than its space.
  if (wrap) label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return label;
}

Gtk::Button* makeIconButton(const char* iconName, const std::string& tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_image_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  button->set_relief(Gtk::RELIEF_NONE);
  setIconButtonText(*button, tooltip);
  return button;
}

// Each child is deleted after removal, so the box may hold only widgets made on the heap; a child
// that is a member of another object would be freed twice. Pointers kept to the children dangle
// afterwards. get_children() returns its own list, so removing while looping is fine.
void clearBox(Gtk::Box& box) {
  for (auto* child : box.get_children()) {
    box.remove(*child);
    delete child;
  }
}

const char* logStateIcon(tools::DeveloperToolInstallState state) {
  switch (state) {
    case tools::DeveloperToolInstallState::running:
      return "view-more-horizontal-symbolic";
    case tools::DeveloperToolInstallState::success:
      return "emblem-ok-symbolic";
    case tools::DeveloperToolInstallState::failure:
      return "dialog-error-symbolic";
    case tools::DeveloperToolInstallState::cancelled:
      break;
  }
  return "process-stop-symbolic";
}

namespace {

// The window a dialog belongs to: the anchor's, else the program's window that has focus.
Gtk::Window* parentWindowFor(Gtk::Widget* anchor) {
  if (anchor != nullptr) {
    // get_toplevel() gives the topmost ancestor, which is not a window when the anchor has not
    // been placed in one; the cast and the checks below catch that case.
    auto* top = dynamic_cast<Gtk::Window*>(anchor->get_toplevel());
    // An off-screen window (a thumbnail, a test) cannot hold a dialog.
    if (top != nullptr && top->get_is_toplevel() && top->get_realized() && !GTK_IS_OFFSCREEN_WINDOW(top->gobj())) {
      return top;
    }
  }
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (window->get_visible() && window->is_active() && !GTK_IS_OFFSCREEN_WINDOW(window->gobj())) return window;
  }
  return nullptr;
}

}  // namespace

SelfOwnedDialog::SelfOwnedDialog(Gtk::Widget* anchor, const std::string& title, bool dismissible)
    : dismissible_(dismissible) {
  ensureDevSetupStyles();
  set_title(title);
  set_modal(true);
  set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
  // Without a parent the dialog is still usable: it just has no transient owner, and present()
  // centres it on a monitor.
  if (auto* parent = parentWindowFor(anchor); parent != nullptr && parent != this) {
    set_transient_for(*parent);
    // A dialog opened from a dialog does not outstay it.
    if (auto* owner = dynamic_cast<SelfOwnedDialog*>(parent)) {
      // The owner may live longer than this dialog, and the handler holds a bare this, so the
      // connection is kept and cut in the destructor.
      parentHidden_ = owner->signal_hide().connect([this] { hide(); });
    }
  }
  get_style_context()->add_class("dev-setup-dialog");
  outer_.get_style_context()->add_class("padded");
  outer_.set_border_width(16);
  buttons_.set_halign(Gtk::ALIGN_END);
  outer_.pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  outer_.pack_end(buttons_, Gtk::PACK_SHRINK);
  add(outer_);
  // The final false connects this handler ahead of the window's default key handling. Returning
  // true consumes Escape; in a dialog that is not dismissible the key passes on as usual.
  signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval == GDK_KEY_Escape && dismissible_) {
          hide();
          return true;
        }
        return false;
      },
      false);
}

SelfOwnedDialog::~SelfOwnedDialog() { parentHidden_.disconnect(); }

void SelfOwnedDialog::present() {
  // An already visible dialog is only brought forward, keeping the size and place it has now.
  if (get_visible()) {
    Gtk::Window::present();
    return;
  }
  int width = 0;
  int height = 0;
  get_default_size(width, height);
  // The default size is -1 where none was set, so a dialog without a chosen width gets 480. The
  // content is then fixed at 480 - 32 = 448, the 32 being the 16 pixel border on both sides.
  if (width <= 0) width = 480;
  // Wrapped labels ask for their height at the narrowest width: the content's width is fixed
  // before anything is measured or placed.
  content_.set_size_request(width - 32, -1);
  outer_.show_all();

  auto display = get_display();
  Glib::RefPtr<Gdk::Monitor> monitor;
  auto* parent = get_transient_for();
  // An off-screen parent (a thumbnail, a test) is on no monitor.
  const bool parentOnScreen = parent != nullptr && !GTK_IS_OFFSCREEN_WINDOW(parent->gobj());
  // The parent has no GDK window until it is realized. The lookup then falls back to the primary
  // monitor, which may not exist, then to the first one, and finally to the fixed 1280 by 720
  // area.
  if (parentOnScreen && parent->get_window()) monitor = display->get_monitor_at_window(parent->get_window());
  if (!monitor) monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  Gdk::Rectangle area(0, 0, 1280, 720);
  if (monitor) monitor->get_workarea(area);
  constexpr int kMargin = 24;
  // Only a height that was not set is measured. The natural height is capped to leave the margin
  // at top and bottom, 720 - 48 = 672 in the fallback area, but the minimum height wins over the
  // cap.
  if (height <= 0) {
    int minimum = 0;
    int natural = 0;
    get_preferred_height_for_width(width, minimum, natural);
    height = std::max(minimum, std::min(natural, area.get_height() - 2 * kMargin));
  }
  width = std::min(width, std::max(area.get_width() - 2 * kMargin, 1));
  resize(width, std::max(height, 1));

  // Centred over a parent that is on screen, else on the monitor, and kept inside it.
  int x = area.get_x() + (area.get_width() - width) / 2;
  int y = area.get_y() + (area.get_height() - height) / 2;
  if (parentOnScreen && parent->get_mapped()) {
    int px = 0;
    int py = 0;
    parent->get_position(px, py);
    x = px + (parent->get_width() - width) / 2;
    y = py + (parent->get_height() - height) / 2;
  }
  // The inner max keeps the upper bound from dropping below the lower one, which std::clamp
  // requires. A dialog larger than the work area is therefore pinned to its left or top edge.
  // Example: in a 1280 wide area starting at 0, a 480 wide dialog may have x from 0 to 800.
  x = std::clamp(x, area.get_x(), std::max(area.get_x(), area.get_x() + area.get_width() - width));
  y = std::clamp(y, area.get_y(), std::max(area.get_y(), area.get_y() + area.get_height() - height));
  set_position(Gtk::WIN_POS_NONE);
  move(x, y);
  Gtk::Window::present();
}

// Without an anchor, or with one outside a window, the reference starts empty and get() returns
// null.
WindowRef::WindowRef(Gtk::Widget* anchor) {
  GObject* window = nullptr;
  if (anchor != nullptr) {
    if (auto* top = dynamic_cast<Gtk::Window*>(anchor->get_toplevel()); top != nullptr && top->get_is_toplevel()) {
      window = G_OBJECT(top->gobj());
    }
  }
  g_weak_ref_init(&ref_, window);
}

WindowRef::~WindowRef() { g_weak_ref_clear(&ref_); }

// Returns null once the window is gone, so callers must test the result at each use and should not
// store it in place of the WindowRef.
Gtk::Window* WindowRef::get() const {
  GObject* object = static_cast<GObject*>(g_weak_ref_get(&ref_));
  if (object == nullptr) return nullptr;
  // The window's own list of toplevels keeps it; this look needs no reference of its own.
  auto* window = Glib::wrap(GTK_WINDOW(object));
  // g_weak_ref_get() returned a strong reference; without this release each call would keep the
  // window alive for good.
  g_object_unref(object);
  return window;
}

// Returning true stops GTK from destroying the window itself. Closing goes through hide() instead,
// and a dialog that is not dismissible stays open.
bool SelfOwnedDialog::on_delete_event(GdkEventAny*) {
  if (dismissible_) hide();
  return true;
}

void SelfOwnedDialog::on_hide() {
  Gtk::Window::on_hide();
  // Deletion waits for the idle loop because hide() is often called from the dialog's own button,
  // key or hide handlers, which must finish first. The dialog must therefore come from new, and
  // pointers to it are invalid soon after it hides.
  Glib::signal_idle().connect_once([this] { delete this; });
}

SelfOwnedDialog* showConfirmation(Gtk::Widget* anchor, const std::string& id, const char* iconName,
                                  const std::string& title, const std::string& body, const std::string& backLabel,
                                  const std::string& confirmLabel, std::function<void(bool)> answer) {
  auto* dialog = new SelfOwnedDialog(anchor, title);
  setAccessibilityId(*dialog, id);
  // The closure is copied into three signal connections, so the answered flag and the callback are
  // shared; separate copies would let each connection answer once.
  auto answered = std::make_shared<bool>(false);
  auto reply = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto finish = [dialog, answered, reply](bool value) {
    // The flag is set before hide() because hiding runs the hide handler below, which calls
    // finish(false) again. On confirm, that nested call returns here and the caller receives only
    // true.
    if (*answered) return;
    *answered = true;
    dialog->hide();
    if (*reply) (*reply)(value);
  };
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_DIALOG);
  icon->get_style_context()->add_class("warning");
  head->pack_start(*icon, Gtk::PACK_SHRINK);
  head->pack_start(*makeLabel(title, "screen-title"), Gtk::PACK_EXPAND_WIDGET);
  dialog->content().pack_start(*head, Gtk::PACK_SHRINK);
  auto* bodyLabel = makeLabel(body);
  // Limits the width the text asks for, so a long body wraps instead of requesting one very long
  // line.
  bodyLabel->set_max_width_chars(60);
  dialog->content().pack_start(*bodyLabel, Gtk::PACK_SHRINK);
  auto* back = Gtk::make_managed<Gtk::Button>(backLabel);
  setAccessibilityId(*back, id + "-back");
  back->get_style_context()->add_class("outlined");
  back->signal_clicked().connect([finish] { finish(false); });
  auto* confirm = Gtk::make_managed<Gtk::Button>(confirmLabel);
  setAccessibilityId(*confirm, id + "-confirm");
  confirm->get_style_context()->add_class("filled");
  confirm->signal_clicked().connect([finish] { finish(true); });
  dialog->buttons().pack_start(*back, Gtk::PACK_SHRINK);
  dialog->buttons().pack_start(*confirm, Gtk::PACK_SHRINK);
  // Closing by the window's button or Escape counts as "no".
  dialog->signal_hide().connect([finish] { finish(false); });
  // Comes last because present() measures the finished content. The returned dialog deletes itself
  // after hiding, so the caller must not delete it.
  dialog->present();
  return dialog;
}

}  // namespace lumora::ui::dev_setup
