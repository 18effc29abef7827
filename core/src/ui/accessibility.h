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

// Depth-first search below `root` (itself included), internal children too.
Gtk::Widget* findByAccessibilityId(Gtk::Widget& root, const std::string& id);
// Every widget with that id below `root`.
std::vector<Gtk::Widget*> findAllByAccessibilityId(Gtk::Widget& root, const std::string& id);
// The first match in any toplevel window of the process.
Gtk::Widget* findByAccessibilityIdInToplevels(const std::string& id);

}  // namespace lumora::ui
