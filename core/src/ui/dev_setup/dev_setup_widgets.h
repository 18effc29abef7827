#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>

#include "tools/developer_tool_status.h"
#include "tools/tool_install_queue_service.h"
#include "tools/tool_install_session.h"
#include "ui/dev_setup/dev_setup_rules.h"

// Small pieces the developer setup screens share.
namespace lumora::ui::dev_setup {

// Puts the section's style sheet on the screen once (it uses the theme's named colours).
void ensureDevSetupStyles();

// The themed icon that stands for a tool.
std::string toolIconName(const tools::DeveloperToolStatus& status);
Gtk::Image* makeToolIcon(const tools::DeveloperToolStatus& status, ToolTint tint, int pixelSize = 32);
const char* tintClass(ToolTint tint);
ToolTint taskTint(tools::ToolInstallTaskStatus status);

Gtk::Label* makeLabel(const std::string& text, const char* styleClass = nullptr, bool wrap = true);
Gtk::Button* makeIconButton(const char* iconName, const std::string& tooltip);
void clearBox(Gtk::Box& box);

// The icon of a log entry's state.
const char* logStateIcon(tools::DeveloperToolInstallState state);

// A dialog window that deletes itself once hidden. Shown without a nested loop; owners
// learn of its end through the hide signal.
class SelfOwnedDialog : public Gtk::Window {
 public:
  // Transient for the anchor's window (or the program's active window without one); hidden
  // with its parent when that is a dialog too.
  SelfOwnedDialog(Gtk::Widget* anchor, const std::string& title, bool dismissible = true);
  ~SelfOwnedDialog() override;
  // The vertical content area.
  Gtk::Box& content() { return content_; }
  // A row of buttons at the bottom, right-aligned.
  Gtk::Box& buttons() { return buttons_; }
  // Sizes the dialog at its width, then places it over its parent inside the parent's
  // monitor (window managers that place nothing themselves are common), then shows it.
  void present();

 protected:
  // Shows the content as it is now, without showing the window before `present`.
  void showContent() { outer_.show_all(); }
  void setDismissible(bool dismissible) { dismissible_ = dismissible; }
  bool on_delete_event(GdkEventAny* event) override;
  void on_hide() override;

 private:
  Gtk::Box outer_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  bool dismissible_;
  sigc::connection parentHidden_;
};

// A weak hold on a widget's window, for work that opens a dialog over it once a load has
// ended: null by then when the window has gone.
class WindowRef {
 public:
  explicit WindowRef(Gtk::Widget* anchor);
  ~WindowRef();
  WindowRef(const WindowRef&) = delete;
  WindowRef& operator=(const WindowRef&) = delete;
  Gtk::Window* get() const;

 private:
  mutable GWeakRef ref_;
};

// A confirmation with a title, a body and two buttons; `answer` gets true for the second
// (confirming) button and false for the first or a dismissal. Deletes itself.
SelfOwnedDialog* showConfirmation(Gtk::Widget* anchor, const std::string& id, const char* iconName,
                                  const std::string& title, const std::string& body, const std::string& backLabel,
                                  const std::string& confirmLabel, std::function<void(bool)> answer);

}  // namespace lumora::ui::dev_setup
