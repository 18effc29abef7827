/*
 * Builds the small widgets that project cards and dialogs are assembled from: icons, project
 * pictures, one-line labels and icon buttons. Pictures are tried in a fixed order, with a fallback
 * at each step, so a caller gets a widget back even when an asset is missing. Asset names are
 * looked up among the resources compiled into the program; other picture addresses are resolved by
 * the session and loaded into a badge that already carries the project's initials. The returned
 * widgets are managed, so the container they are packed into owns them.
 */
#include "ui/projects/project_widgets.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>

#include "runtime/glib_ptr.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/projects/project_rules.h"
#include "ui/widgets/organization_logo.h"

namespace lumora::ui::projects {

namespace {

constexpr const char* kResourcePrefix = "/app/lumora/Toolbox/";

// The asset as a picture, or null when it is not built into the program.
Gtk::Image* loadAssetImage(const std::string& asset, int size) {
  // The asset name goes behind the prefix unchanged, so "assets/a.png" is looked up as
  // "/app/lumora/Toolbox/assets/a.png".
  const std::string path = std::string(kResourcePrefix) + asset;
  GError* error = nullptr;
  // TRUE keeps the aspect ratio, so the size is a bounding box: a 100 × 50 picture at size 46
  // becomes 46 × 23.
  runtime::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_resource_at_scale(path.c_str(), size, size, TRUE, &error));
  // A missing resource is an expected case: the error is freed without being logged, and the null
  // pixbuf tells the caller to use its fallback.
  if (error != nullptr) g_error_free(error);
  if (!pixbuf) return nullptr;
  auto* image = Gtk::make_managed<Gtk::Image>();
  // The image takes its own reference to the pixbuf, so the picture stays valid after the local
  // pointer goes out of scope.
  gtk_image_set_from_pixbuf(image->gobj(), pixbuf.get());
  // Reserves the full square, so a picture that is not square still lines up with its neighbours.
  image->set_size_request(size, size);
  return image;
}

}  // namespace

void ensureProjectStyles() {
  static bool installed = false;
  installStyleSheetOnce(installed, R"css(
.project-card { background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 12px; padding: 12px;
  box-shadow: 0 1px 2px alpha(black, 0.06); transition: box-shadow 150ms ease-out; }
.project-card.hover { box-shadow: 0 6px 16px alpha(black, 0.16); border-color: @lumora_borderStrong; }
.project-card.focused { border-color: @lumora_primary; box-shadow: 0 0 0 1px @lumora_primary; }
.project-card-name { font-weight: 700; font-size: 15px; }
.project-heading { font-weight: 700; color: @lumora_textSecondary; }
.project-empty-title { font-size: 18px; font-weight: 800; }
.project-mono { font-family: monospace; font-size: 12px; }
.project-details-heading { font-weight: 700; margin-top: 8px; color: @lumora_textSecondary; }
.project-action { border-radius: 6px; padding: 4px 10px; }
button.project-action:disabled { opacity: 0.45; }
.project-card button.filled image { color: @lumora_onPrimary; -gtk-icon-style: symbolic; }
.project-card button.filled:disabled image { color: alpha(@lumora_textPrimary, 0.38); }
)css",
                        2);
}

Gtk::Widget* makeAssetIcon(const std::string& asset, const char* fallbackIconName, int size) {
  if (!asset.empty()) {
    if (auto* image = loadAssetImage(asset, size)) return image;
  }
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(fallbackIconName, Gtk::ICON_SIZE_BUTTON);
  // The themed fallback is capped at 16 pixels: size 18 gives 16, while size 12 stays 12.
  image->set_pixel_size(std::min(size, 16));
  return image;
}

Gtk::Widget* makeProjectIcon(const workspace::WorkspaceProject& project,
                             const std::shared_ptr<session::AuthSessionService>& auth,
                             const std::shared_ptr<runtime::HttpClient>& http, int size) {
  // The picture comes from the session's project with the same id, not from the workspace project.
  // It stays empty without a session, a match or an icon address.
  std::string raw;
  if (auth) {
    if (auto own = auth->projectById(project.id); own && own->iconUrl) raw = runtime::trim(*own->iconUrl);
  }
  if (raw.starts_with("assets/")) {
    if (auto* image = loadAssetImage(raw, size)) return image;
    // An asset that is not built in must not reach the network branch below, where its name would
    // be resolved as a media address. Clearing it leaves the initials.
    raw.clear();
  }
  // The badge gets its initials at once, so there is something to show whether or not a picture is
  // loaded into it.
  auto* badge = Gtk::make_managed<PictureBadge>(size, PictureBadge::Shape::rounded, PictureBadge::Fill::gradient,
                                                projectInitials(project.name, project.slug));
  if (!raw.empty() && auth && http) badge->load(http, auth->resolveBackendMediaUrl(raw));
  badge->set_valign(Gtk::ALIGN_START);
  return badge;
}

Gtk::Label* makeEllipsizedLabel(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_single_line_mode(true);
  // Lets the card shrink below the text's width; the tooltip keeps the whole text.
  label->set_width_chars(1);
  label->set_tooltip_text(text);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return label;
}

Gtk::Button* makeAssetButton(const std::string& label, const std::string& asset, const char* fallbackIconName,
                             const std::string& id) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  // The icon is requested at 18 pixels, but a themed fallback comes out at 16 because
  // makeAssetIcon caps it.
  row->pack_start(*makeAssetIcon(asset, fallbackIconName, 18), Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_xalign(0);
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
  button->add(*row);
  // The label may be cut short in a narrow button; the tooltip keeps the whole text.
  button->set_tooltip_text(label);
  button->get_style_context()->add_class("outlined");
  button->get_style_context()->add_class("project-action");
  setAccessibilityId(*button, id);
  return button;
}

}  // namespace lumora::ui::projects
