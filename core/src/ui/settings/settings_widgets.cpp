/*
 * Supplies the building blocks of the settings screens: the shared style sheet, sections, rows,
 * menu buttons, spinners and two modal dialogs whose answers can be awaited. A show function opens
 * its dialog and waits on a channel; the dialog's buttons and close events lead to finish(), which
 * emits the answer into that channel. The coroutine's frame owns the dialog during the wait, so
 * returning from it also destroys the dialog. Other widgets are mostly managed ones, owned by the
 * container they are added to.
 */
#include "ui/settings/settings_widgets.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <utility>

#include "runtime/event_stream.h"
#include "runtime/glib_ptr.h"
#include "ui/accessibility.h"
#include "ui/app_theme.h"
#include "ui/brand_lockup.h"

namespace lumora::ui::settings {

namespace {

// The @lumora_ colours are named colours this sheet uses but does not define, so they must come
// from another style sheet. The class names have to match those added in the code below. "chosen"
// sits on the tile alone; the descendant selectors at the end recolour its chip along with it.
constexpr const char* kStyles = R"css(
.settings-section-heading { color: @lumora_textPrimary; font-size: 12px; font-weight: 800; letter-spacing: 0.4px; }
.settings-row-title { color: @lumora_textPrimary; font-size: 13px; font-weight: 700; }
.settings-row-subtitle { color: @lumora_textSecondary; font-size: 11px; }
.settings-row-image { color: @lumora_textSecondary; }
button.settings-row-tap {
  background-image: none; background-color: transparent; border: none; box-shadow: none; text-shadow: none;
  padding: 0; border-radius: 6px;
}
button.settings-row-tap:hover { background-color: alpha(@lumora_textPrimary, 0.04); }
button.settings-row-tap:disabled { background-color: transparent; }
button.settings-row-tap:disabled label { color: inherit; }
button.settings-menu-button, button.settings-icon-button {
  background-image: none; background-color: transparent; border: none; box-shadow: none; text-shadow: none;
  padding: 4px; min-width: 0; min-height: 0; border-radius: 6px; color: @lumora_textSecondary;
}
button.settings-menu-button:hover, button.settings-icon-button:hover { background-color: alpha(@lumora_textPrimary, 0.06); }
.settings-trailing-icon { color: @lumora_textSecondary; }
.settings-card {
  background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 8px; padding: 12px 14px;
}
.settings-user-name, .settings-organization-name { color: @lumora_textPrimary; font-size: 15px; font-weight: 800; }
.settings-user-email, .settings-organization-line { color: @lumora_textSecondary; font-size: 11px; }
button.settings-organization-row {
  background-image: none; background-color: @lumora_surface; border: 1px solid @lumora_border; border-radius: 8px;
  box-shadow: none; text-shadow: none; padding: 12px 14px;
}
button.settings-organization-row:hover { background-color: alpha(@lumora_textPrimary, 0.03); }
.settings-about-value { color: @lumora_textSecondary; font-size: 13px; }
.settings-dialog-title { color: @lumora_textPrimary; font-size: 20px; font-weight: 800; }
.settings-dialog-body { color: @lumora_textSecondary; }
button.default-tool-tile {
  background-image: none; background-color: @lumora_panel; border: 1px solid @lumora_border; border-radius: 8px;
  box-shadow: none; text-shadow: none; padding: 12px 14px;
  transition: background-color 160ms ease-out, border-color 160ms ease-out;
}
button.default-tool-tile.chosen { background-color: @lumora_primarySoft; border-color: @lumora_primary; }
.default-tool-name { color: @lumora_textPrimary; font-size: 15px; font-weight: 700; }
.default-tool-chip {
  background-color: @lumora_surfaceMuted; border-radius: 999px; padding: 3px 10px;
  transition: background-color 160ms ease-out;
}
.default-tool-chip label, .default-tool-chip image {
  color: @lumora_textSecondary; font-size: 11px; font-weight: 700; transition: color 160ms ease-out;
}
.chosen .default-tool-chip { background-color: @lumora_primary; }
.chosen .default-tool-chip label, .chosen .default-tool-chip image { color: @lumora_onPrimary; }
)css";

// Links an asset's bare file name to a theme icon that can take its place. The stem must match
// exactly, so the order of the table has no effect.
struct IconFallback {
  std::string_view stem;
  const char* icon;
};

constexpr IconFallback kIconFallbacks[] = {
    {"finder", "folder-symbolic"},
    {"gitlab", "web-browser-symbolic"},
    {"documentation", "help-browser-symbolic"},
    {"claude-code", "utilities-terminal-symbolic"},
    {"codex", "utilities-terminal-symbolic"},
    {"cursor", "accessories-text-editor-symbolic"},
    {"antigravity", "accessories-text-editor-symbolic"},
    {"vscode", "accessories-text-editor-symbolic"},
    {"intellij-idea", "accessories-text-editor-symbolic"},
};

// Reduces an asset path to its bare name: "icons/claude-code.svg" becomes "claude-code". The
// folder is cut off first so that a dot in a folder name is not taken for the extension. The
// result points into the caller's text and must not outlive it.
std::string_view stemOf(std::string_view asset) {
  auto slash = asset.rfind('/');
  if (slash != std::string_view::npos) asset.remove_prefix(slash + 1);
  auto dot = asset.rfind('.');
  return dot == std::string_view::npos ? asset : asset.substr(0, dot);
}

// Text starts at the left edge instead of GTK's centred default. A null style class leaves the
// label with its normal look.
Gtk::Label* makeLabel(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return label;
}

// A dialog's frame: undecorated, modal over the parent, a titled column with margins.
Gtk::Box* dialogFrame(Gtk::Dialog& dialog, Gtk::Window* parent, const std::string& id, const std::string& title,
                      int padding) {
  ensureSettingsStyles();
  setAccessibilityId(dialog, id);
  dialog.set_modal(true);
  if (parent != nullptr) dialog.set_transient_for(*parent);
  // Without decorations there is no title bar, so the title is also shown as a heading inside the
  // column.
  dialog.set_decorated(false);
  dialog.set_resizable(false);
  dialog.set_title(title);
  dialog.get_style_context()->add_class("app-dialog");
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  box->set_margin_start(padding);
  box->set_margin_end(padding);
  box->set_margin_top(padding);
  box->set_margin_bottom(padding);
  auto* heading = makeLabel(title, "settings-dialog-title");
  heading->set_line_wrap(true);
  box->pack_start(*heading, Gtk::PACK_SHRINK);
  // The column goes into the dialog's content area, which keeps it alive; callers add their own
  // widgets to the returned box.
  dialog.get_content_area()->pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  return box;
}

Gtk::Button* dialogButton(const std::string& label, const char* id, const char* styleClass) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->get_style_context()->add_class(styleClass);
  setAccessibilityId(*button, id);
  return button;
}

// The window a dialog belongs to; none for a window drawn off screen, which the window
// system cannot stack a dialog over.
Gtk::Window* toplevelOf(Gtk::Widget& anchor) {
  auto* window = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  // get_toplevel() returns the topmost ancestor even when the anchor is not inside a window yet,
  // so the type and the toplevel flag are both checked. An off-screen window is a GtkWindow too
  // and would pass those tests, hence the third one.
  if (window == nullptr || !window->get_is_toplevel() || GTK_IS_OFFSCREEN_WINDOW(window->gobj())) return nullptr;
  return window;
}

// The dialog stays in the awaiting frame; its one answer arrives on the channel, and a
// dialog that goes away unanswered gives `none`.
template <typename Dialog, typename Answer>
struct OpenDialog {
  // Members are destroyed in reverse order, so the receiving stream goes before the dialog that
  // feeds it.
  std::unique_ptr<Dialog> dialog;
  runtime::EventStream<Answer> answer;
};

template <typename Dialog, typename Answer>
OpenDialog<Dialog, Answer> present(std::unique_ptr<Dialog> dialog, Answer none) {
  auto channel = runtime::makeEventChannel<Answer>([none] { return none; });
  auto sink = channel.first;
  // Connected before the dialog is shown, so no answer can be given while nobody listens. The
  // handler keeps its own copy of the sink, which therefore stays usable after this function
  // returns.
  dialog->signalFinished().connect([sink](Answer answer) { sink.finish(std::move(answer)); });
  dialog->present();
  return OpenDialog<Dialog, Answer>{std::move(dialog), std::move(channel.second)};
}

OpenDialog<DefaultToolDialog, std::optional<std::string>> openDefaultToolDialog(
    Gtk::Widget& anchor, const std::vector<workspace::ProjectLaunchToolOption>& tools, const std::string& currentKey,
    l10n::Language language) {
  auto dialog =
      std::make_unique<DefaultToolDialog>(toplevelOf(anchor), tools, currentKey, l10n::AppLocalizations::of(language));
  // The empty optional for a dialog that vanishes is the same answer that cancelling gives.
  return present(std::move(dialog), std::optional<std::string>{});
}

OpenDialog<ConfirmationDialog, bool> openConfirmationDialog(Gtk::Widget& anchor, const std::string& id,
                                                            const std::string& title, const std::string& body,
                                                            const std::string& cancelLabel,
                                                            const std::string& confirmLabel) {
  auto dialog = std::make_unique<ConfirmationDialog>(toplevelOf(anchor), id, title, body, cancelLabel, confirmLabel);
  // A dialog that vanishes counts as a refusal.
  return present(std::move(dialog), false);
}

}  // namespace

void ensureSettingsStyles() {
  // Static, so that every widget and dialog asking for the styles shares one flag and the sheet
  // need not be installed again for each of them.
  static bool installed = false;
  installStyleSheetOnce(installed, kStyles);
}

// Finds the theme icon for an asset by its stem: "tools/vscode.png" gives the text editor icon. A
// stem outside the table gets the generic program icon, so there is a name for every input.
std::string fallbackIconName(std::string_view asset) {
  const auto stem = stemOf(asset);
  for (const auto& fallback : kIconFallbacks) {
    if (fallback.stem == stem) return fallback.icon;
  }
  return "application-x-executable-symbolic";
}

// Loads the picture from the compiled-in resources and turns to a theme icon when that fails. The
// widget asks for size by size pixels in both cases, so rows stay aligned whichever one is shown.
Gtk::Image* makeAssetImage(const std::string& asset, int size) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_size_request(size, size);
  image->get_style_context()->add_class("settings-row-image");
  const std::string path = std::string(kResourcePrefix) + asset;
  GError* error = nullptr;
  // TRUE keeps the proportions: the picture is fitted into the square and not stretched to fill
  // it.
  runtime::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_resource_at_scale(path.c_str(), size, size, TRUE, &error));
  // The caller owns the GError and has to free it. The failure is not reported, as the missing
  // pixbuf already selects the fallback.
  if (error != nullptr) g_error_free(error);
  if (pixbuf) {
    // The image takes its own reference to the pixbuf, so the local pointer may let go of its one
    // at the end of the function.
    gtk_image_set_from_pixbuf(image->gobj(), pixbuf.get());
  } else {
    image->set_from_icon_name(fallbackIconName(asset), Gtk::ICON_SIZE_BUTTON);
    // Theme icons are capped at 20 pixels: a size of 24 gives a 20 pixel icon inside a 24 pixel
    // area, while a size of 16 stays 16.
    image->set_pixel_size(std::min(size, 20));
  }
  return image;
}

SectionBlock::SectionBlock(const std::string& title, const std::string& id)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), heading_(title) {
  ensureSettingsStyles();
  setAccessibilityId(*this, id);
  heading_.set_xalign(0);
  heading_.get_style_context()->add_class("settings-section-heading");
  // The heading's id is derived from the section's, so "about" gives "about-heading". Section ids
  // therefore need to be distinct for the headings to be so as well.
  setAccessibilityId(heading_, id + "-heading");
  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(content_, Gtk::PACK_SHRINK);
}

// Builds the three-dot button and its popup menu, with the items in the order of the entries. The
// entries come by value so that their actions can be moved into the signal handlers, which then
// own them.
Gtk::MenuButton* makeMenuButton(const std::string& id, const std::string& tooltip, std::vector<MenuEntry> entries) {
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  button->set_image_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  setIconButtonText(*button, tooltip);
  button->set_valign(Gtk::ALIGN_CENTER);
  button->get_style_context()->add_class("settings-menu-button");
  setAccessibilityId(*button, id);
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  for (auto& entry : entries) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(entry.label);
    setAccessibilityId(*item, entry.id);
    item->signal_activate().connect(std::move(entry.action));
    menu->append(*item);
  }
  // The menu pops up in a window of its own and is not a child of the button's container, so a
  // show_all() on the surrounding row would not reach its items.
  menu->show_all();
  button->set_popup(*menu);
  return button;
}

// The spinner already turns when it is returned. With its margins it takes up 18 + 5 + 5 = 28
// pixels across.
Gtk::Widget* makeRowSpinner(const std::string& id) {
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_size_request(18, 18);
  spinner->set_valign(Gtk::ALIGN_CENTER);
  spinner->set_margin_start(5);
  spinner->set_margin_end(5);
  setAccessibilityId(*spinner, id);
  spinner->start();
  return spinner;
}

// Lays out picture, title and subtitle from left to right, with the trailing widget at the end.
// The tap handler is moved out of the parameter here, so the body has to test onTap_ and not
// row.onTap.
ActionRow::ActionRow(Content row)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), onTap_(std::move(row.onTap)), tapEnabled_(row.tapEnabled) {
  ensureSettingsStyles();
  setAccessibilityId(*this, row.id);
  auto* main = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  main->set_margin_start(2);
  main->set_margin_end(2);
  main->set_margin_top(8);
  main->set_margin_bottom(8);
  Gtk::Image* image = nullptr;
  // An asset wins over an icon name. With neither, no image is created and the text moves up to
  // the left edge.
  if (!row.asset.empty()) {
    image = makeAssetImage(row.asset, 22);
  } else if (!row.iconName.empty()) {
    image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(row.iconName, Gtk::ICON_SIZE_BUTTON);
    image->set_pixel_size(20);
    image->set_size_request(22, 22);
    image->get_style_context()->add_class("settings-row-image");
  }
  if (image != nullptr) {
    image->set_valign(Gtk::ALIGN_CENTER);
    setAccessibilityId(*image, row.id + "-image");
    main->pack_start(*image, Gtk::PACK_SHRINK);
  }
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  column->set_valign(Gtk::ALIGN_CENTER);
  title_ = makeLabel(row.title, "settings-row-title");
  title_->set_ellipsize(Pango::ELLIPSIZE_END);
  setAccessibilityId(*title_, row.id + "-title");
  subtitle_ = makeLabel(row.subtitle, "settings-row-subtitle");
  subtitle_->set_line_wrap(true);
  subtitle_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // The line limit works only on a label that both wraps and ellipsizes, so these settings belong
  // together: a long subtitle fills two lines and then ends in dots.
  subtitle_->set_lines(2);
  subtitle_->set_ellipsize(Pango::ELLIPSIZE_END);
  setAccessibilityId(*subtitle_, row.id + "-subtitle");
  column->pack_start(*title_, Gtk::PACK_SHRINK);
  column->pack_start(*subtitle_, Gtk::PACK_SHRINK);
  // An empty subtitle would still cost the column its spacing. The flag must be set before
  // show_all() at the end, which would otherwise show the label.
  subtitle_->set_no_show_all(row.subtitle.empty());
  main->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);

  // Only a row with a handler is wrapped in a button, so a purely informative row has no hover
  // effect and takes no keyboard focus. A row that has a handler but is disabled keeps the button,
  // made insensitive.
  if (onTap_) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->get_style_context()->add_class("settings-row-tap");
    button->set_sensitive(tapEnabled_);
    setAccessibilityId(*button, row.id + "-tap");
    button->add(*main);
    button->signal_clicked().connect([this] { tap(); });
    pack_start(*button, Gtk::PACK_EXPAND_WIDGET);
  } else {
    pack_start(*main, Gtk::PACK_EXPAND_WIDGET);
  }
  // The trailing widget is packed beside the button and not inside it, so clicking a menu there
  // does not trigger the row's own action. Null means that there is none.
  if (row.trailing != nullptr) {
    row.trailing->set_valign(Gtk::ALIGN_CENTER);
    pack_start(*row.trailing, Gtk::PACK_SHRINK);
  }
  show_all();
}

// Clicks and direct calls take this same path, so both obey the tappable() check. The result tells
// whether the handler was run.
bool ActionRow::tap() {
  if (!tappable()) return false;
  onTap_();
  return true;
}

DefaultToolOptionTile::DefaultToolOptionTile(const workspace::ProjectLaunchToolOption& option,
                                             const l10n::AppLocalizations& texts)
    : key_(option.executable),
      activeText_(texts.platformMemberStatusActive()),
      selectText_(texts.localSettingsSelectDefaultTool()) {
  get_style_context()->add_class("default-tool-tile");
  setAccessibilityId(*this, ids::kDefaultToolTilePrefix + option.executable);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->pack_start(*makeAssetImage(option.iconAsset, 24), Gtk::PACK_SHRINK);
  auto* name = makeLabel(option.displayName, "default-tool-name");
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  row->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  chip_.get_style_context()->add_class("default-tool-chip");
  chip_.set_valign(Gtk::ALIGN_CENTER);
  setAccessibilityId(chipLabel_, ids::kDefaultToolTilePrefix + option.executable + "-chip");
  chip_.pack_start(chipIcon_, Gtk::PACK_SHRINK);
  chip_.pack_start(chipLabel_, Gtk::PACK_SHRINK);
  row->pack_start(chip_, Gtk::PACK_SHRINK);
  add(*row);
  // Gives the chip its first icon and caption, which it lacks until this call.
  setChosen(false);
  show_all();
}

// Changes only how this tile looks and what chosen() style state it carries; keeping the other
// tiles in step is the work of DefaultToolDialog::choose().
void DefaultToolOptionTile::setChosen(bool chosen) {
  chosen_ = chosen;
  auto style = get_style_context();
  if (chosen) {
    style->add_class("chosen");
  } else {
    style->remove_class("chosen");
  }
  chipIcon_.set_from_icon_name(chosen ? "object-select-symbolic" : "radio-symbolic", Gtk::ICON_SIZE_MENU);
  chipLabel_.set_text(chosen ? activeText_ : selectText_);
}

// Builds one tile for each tool and keeps the selection in chosen_. Clicking a tile only moves the
// selection; the answer leaves the dialog when it is saved or closed.
DefaultToolDialog::DefaultToolDialog(Gtk::Window* parent, const std::vector<workspace::ProjectLaunchToolOption>& tools,
                                     const std::string& currentKey, const l10n::AppLocalizations& texts) {
  auto* box = dialogFrame(*this, parent, ids::kDefaultToolDialog, texts.localSettingsDefaultToolDialogTitle(), 22);
  set_size_request(460, -1);
  auto* body = makeLabel(texts.localSettingsDefaultToolDialogBody(), "settings-dialog-body");
  body->set_line_wrap(true);
  body->set_max_width_chars(48);
  box->pack_start(*body, Gtk::PACK_SHRINK);
  auto* tiles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  tiles->set_margin_top(4);
  for (const auto& tool : tools) {
    auto* tile = Gtk::make_managed<DefaultToolOptionTile>(tool, texts);
    // The handler keeps its own copy of the key, because the tool belongs to the caller's list and
    // need not exist any more when the tile is clicked.
    const std::string key = tool.executable;
    tile->signal_clicked().connect([this, key] { choose(key); });
    tiles_.push_back(tile);
    tiles->pack_start(*tile, Gtk::PACK_SHRINK);
  }
  box->pack_start(*tiles, Gtk::PACK_SHRINK);
  // A stored default that is not installed leaves every tile unchosen.
  for (const auto& tool : tools) {
    // choose() reaches only tiles already in tiles_, so this follows the loop that fills it. It
    // also sets chosen_, which means that saving right away answers with the current key.
    if (tool.executable == currentKey) choose(currentKey);
  }

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  buttons->set_halign(Gtk::ALIGN_END);
  buttons->set_margin_top(8);
  auto* cancel = dialogButton(texts.platformActionCancel(), ids::kDefaultToolCancel, styles::kTextButton);
  cancel->signal_clicked().connect([this] { finish(std::nullopt); });
  auto* save = dialogButton(texts.platformActionSave(), ids::kDefaultToolSave, styles::kFilledButton);
  save->signal_clicked().connect([this] {
    // Saving with no tile selected gives the same answer as cancelling, so callers never receive
    // an empty key from this button.
    if (chosen_.empty()) {
      finish(std::nullopt);
    } else {
      finish(chosen_);
    }
  });
  buttons->pack_start(*cancel, Gtk::PACK_SHRINK);
  buttons->pack_start(*save, Gtk::PACK_SHRINK);
  box->pack_start(*buttons, Gtk::PACK_SHRINK);
  // One closing of the window may raise both this signal and the delete event. The second call to
  // finish() then has no effect.
  signal_response().connect([this](int) { finish(std::nullopt); });
  signal_delete_event().connect([this](GdkEventAny*) {
    finish(std::nullopt);
    // True stops GTK's default handling, which would destroy the window, although the unique_ptr
    // in the awaiting frame owns it.
    return true;
  });
  show_all();
  // With the focus here, the Enter key saves the preselected tool at once.
  save->grab_focus();
}

// Compares every tile with the key, so selecting one clears the others in the same pass. The key
// is stored even when no tile carries it.
void DefaultToolDialog::choose(const std::string& key) {
  chosen_ = key;
  for (auto* tile : tiles_) tile->setChosen(tile->key() == key);
}

void DefaultToolDialog::finish(std::optional<std::string> answer) {
  if (done_) return;
  // Set before hiding and emitting, so a handler that leads back here finds the dialog already
  // answered.
  done_ = true;
  hide();
  // Emitting comes last: the listener may let the waiting coroutine go on, and that coroutine owns
  // this dialog, so no member is used afterwards.
  finished_.emit(std::move(answer));
}

// Asks a yes-or-no question in the same frame as the tool dialog. Only the confirming button
// answers true; cancelling, a dialog response and closing the window all answer false.
ConfirmationDialog::ConfirmationDialog(Gtk::Window* parent, const std::string& id, const std::string& title,
                                       const std::string& body, const std::string& cancelLabel,
                                       const std::string& confirmLabel) {
  auto* box = dialogFrame(*this, parent, id, title, 22);
  set_size_request(400, -1);
  auto* text = makeLabel(body, "settings-dialog-body");
  text->set_line_wrap(true);
  text->set_max_width_chars(46);
  box->pack_start(*text, Gtk::PACK_SHRINK);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  buttons->set_halign(Gtk::ALIGN_END);
  buttons->set_margin_top(8);
  auto* cancel = dialogButton(cancelLabel, ids::kConfirmCancel, styles::kTextButton);
  cancel->signal_clicked().connect([this] { finish(false); });
  auto* open = dialogButton(confirmLabel, ids::kConfirmOpen, styles::kFilledButton);
  open->signal_clicked().connect([this] { finish(true); });
  buttons->pack_start(*cancel, Gtk::PACK_SHRINK);
  buttons->pack_start(*open, Gtk::PACK_SHRINK);
  box->pack_start(*buttons, Gtk::PACK_SHRINK);
  signal_response().connect([this](int) { finish(false); });
  signal_delete_event().connect([this](GdkEventAny*) {
    finish(false);
    // The event is reported as handled for the same ownership reason as in DefaultToolDialog: the
    // window is hidden by finish() and destroyed by its owner.
    return true;
  });
  show_all();
  // The confirming button gets the focus, so Enter agrees and does not cancel.
  open->grab_focus();
}

// Lets the first answer through and drops later ones, with the signal emitted last as in
// DefaultToolDialog::finish().
void ConfirmationDialog::finish(bool confirmed) {
  if (done_) return;
  done_ = true;
  hide();
  finished_.emit(confirmed);
}

// The list and the key come by value because the coroutine's frame must hold them across the wait.
// The anchor is a reference, but it is needed only to find the parent window, before the first
// suspension.
runtime::Task<std::optional<std::string>> showDefaultToolDialog(Gtk::Widget& anchor,
                                                                std::vector<workspace::ProjectLaunchToolOption> tools,
                                                                std::string currentKey, l10n::Language language) {
  auto open = openDefaultToolDialog(anchor, tools, currentKey, language);
  auto answer = co_await open.answer.next();
  // Two levels of optional meet here: the outer one is empty when the stream delivers nothing, the
  // inner one when the user cancels. Callers see std::nullopt for both.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

runtime::Task<bool> showConfirmationDialog(Gtk::Widget& anchor, std::string id, std::string title, std::string body,
                                           std::string cancelLabel, std::string confirmLabel) {
  auto open = openConfirmationDialog(anchor, id, title, body, cancelLabel, confirmLabel);
  auto answer = co_await open.answer.next();
  // A stream that delivers nothing is read as a refusal, so only an explicit confirmation gives
  // true.
  co_return answer.value_or(false);
}

}  // namespace lumora::ui::settings
