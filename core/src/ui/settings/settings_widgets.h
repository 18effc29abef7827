#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sigc++/sigc++.h>

#include "l10n/app_localizations.h"
#include "runtime/task.h"
#include "workspace/developer_workspace_service.h"

// The pieces the settings screen is built from.
namespace lumora::ui::settings {

// Accessibility identifiers of the pieces below.
namespace ids {
inline constexpr const char* kDefaultToolDialog = "DefaultToolDialog";
inline constexpr const char* kDefaultToolTilePrefix = "defaultToolTile-";  // + tool key
inline constexpr const char* kDefaultToolSave = "defaultToolSave";
inline constexpr const char* kDefaultToolCancel = "defaultToolCancel";
inline constexpr const char* kConfirmCancel = "confirmationCancel";
inline constexpr const char* kConfirmOpen = "confirmationOpen";
}  // namespace ids

// Puts the settings' style sheet on the screen once (it uses the theme's named colours).
void ensureSettingsStyles();

// The themed icon shown for an asset that is not built into the program.
std::string fallbackIconName(std::string_view asset);
// An asset of the program drawn at size × size; a themed icon that stands for it when the
// asset is not built in.
Gtk::Image* makeAssetImage(const std::string& asset, int size);

// A heading and its content below.
class SectionBlock : public Gtk::Box {
 public:
  SectionBlock(const std::string& title, const std::string& id);
  Gtk::Box& content() { return content_; }

 private:
  Gtk::Label heading_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
};

// One entry of a row's menu.
struct MenuEntry {
  std::string id;
  std::string label;
  std::function<void()> action;
};

// A small button that opens a menu of entries; the menu is its popup (`get_popup`).
Gtk::MenuButton* makeMenuButton(const std::string& id, const std::string& tooltip, std::vector<MenuEntry> entries);
// A small spinning indicator in place of a row's trailing control.
Gtk::Widget* makeRowSpinner(const std::string& id);

// A settings row: image, title, subtitle (at most two lines) and a trailing control. Rows
// with a tap action are one button apart from the trailing control.
class ActionRow : public Gtk::Box {
 public:
  struct Content {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string asset;                // empty: `iconName`, or no image
    std::string iconName;             // a themed icon instead of an asset
    Gtk::Widget* trailing = nullptr;  // managed; may be none
    std::function<void()> onTap;      // none: the row does nothing when tapped
    bool tapEnabled = true;
  };

  explicit ActionRow(Content content);
  // Runs the tap action as a click on the row would; false when there is none or it is off.
  bool tap();
  bool tappable() const { return onTap_ && tapEnabled_; }
  const Gtk::Label& title() const { return *title_; }
  const Gtk::Label& subtitle() const { return *subtitle_; }

 private:
  std::function<void()> onTap_;
  bool tapEnabled_;
  Gtk::Label* title_ = nullptr;
  Gtk::Label* subtitle_ = nullptr;
};

// One tool of the default-tool dialog; the chosen one is filled and marked active.
class DefaultToolOptionTile : public Gtk::Button {
 public:
  DefaultToolOptionTile(const workspace::ProjectLaunchToolOption& option, const l10n::AppLocalizations& texts);
  void setChosen(bool chosen);
  bool chosen() const { return chosen_; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  bool chosen_ = false;
  Gtk::Box chip_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image chipIcon_;
  Gtk::Label chipLabel_;
  std::string activeText_;
  std::string selectText_;
};

// The dialog that picks the default tool among the installed ones. Tapping a tile only
// moves the choice; Save ends with the chosen key, Cancel (or closing) with nothing.
class DefaultToolDialog : public Gtk::Dialog {
 public:
  DefaultToolDialog(Gtk::Window* parent, const std::vector<workspace::ProjectLaunchToolOption>& tools,
                    const std::string& currentKey, const l10n::AppLocalizations& texts);

  sigc::signal<void(std::optional<std::string>)>& signalFinished() { return finished_; }
  // The key chosen in the dialog so far; empty when no tile is chosen.
  const std::string& chosenKey() const { return chosen_; }

 private:
  void choose(const std::string& key);
  void finish(std::optional<std::string> answer);

  std::vector<DefaultToolOptionTile*> tiles_;
  std::string chosen_;
  bool done_ = false;
  sigc::signal<void(std::optional<std::string>)> finished_;
};

// A question with a title, a text, a cancel and a confirming button.
class ConfirmationDialog : public Gtk::Dialog {
 public:
  ConfirmationDialog(Gtk::Window* parent, const std::string& id, const std::string& title, const std::string& body,
                     const std::string& cancelLabel, const std::string& confirmLabel);
  // True for the confirming button; false for cancel or closing.
  sigc::signal<void(bool)>& signalFinished() { return finished_; }

 private:
  void finish(bool confirmed);
  bool done_ = false;
  sigc::signal<void(bool)> finished_;
};

// Show a dialog over the window of `anchor` (only read before it shows) and complete with
// its answer once it has closed.
runtime::Task<std::optional<std::string>> showDefaultToolDialog(Gtk::Widget& anchor,
                                                                std::vector<workspace::ProjectLaunchToolOption> tools,
                                                                std::string currentKey, l10n::Language language);
runtime::Task<bool> showConfirmationDialog(Gtk::Widget& anchor, std::string id, std::string title, std::string body,
                                           std::string cancelLabel, std::string confirmLabel);

}  // namespace lumora::ui::settings
