#pragma once

#include <string>
#include <vector>

namespace Gtk {
class Widget;
}

namespace lumora::ui {

// Gives a widget its accessibility identifier: the widget name (style sheets and
// inspectors) and the accessible id that assistive tools and tests look for.
void setAccessibilityId(Gtk::Widget& widget, const std::string& id);
std::string accessibilityIdOf(const Gtk::Widget& widget);

// The name a screen reader says for the widget. Without it an icon-only button is read as
// "button", or as the icon theme's stock word in the toolkit's language, not the window's.
void setAccessibleName(Gtk::Widget& widget, const std::string& name);
std::string accessibleNameOf(Gtk::Widget& widget);
// An icon-only button's text: its tooltip and its accessible name.
void setIconButtonText(Gtk::Widget& button, const std::string& text);

// Depth-first search below `root` (itself included), internal children too.
Gtk::Widget* findByAccessibilityId(Gtk::Widget& root, const std::string& id);
// Every widget with that id below `root`.
std::vector<Gtk::Widget*> findAllByAccessibilityId(Gtk::Widget& root, const std::string& id);
// The first match in any toplevel window of the process.
Gtk::Widget* findByAccessibilityIdInToplevels(const std::string& id);

}  // namespace lumora::ui
