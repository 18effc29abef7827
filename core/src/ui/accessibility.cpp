#include "ui/accessibility.h"

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

namespace lumora::ui {

namespace {

constexpr const char* kIdKey = "lumora-accessibility-id";

void collect(GtkWidget* widget, const std::string& id, bool firstOnly, std::vector<GtkWidget*>& found) {
  if (firstOnly && !found.empty()) return;
  const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
  if (own != nullptr && id == own) {
    found.push_back(widget);
    if (firstOnly) return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  struct Walk {
    const std::string* id;
    bool firstOnly;
    std::vector<GtkWidget*>* found;
  } walk{&id, firstOnly, &found};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* w = static_cast<Walk*>(data);
        collect(child, *w->id, w->firstOnly, *w->found);
      },
      &walk);
}

}  // namespace

void setAccessibilityId(Gtk::Widget& widget, const std::string& id) {
  widget.set_name(id);
  g_object_set_data_full(G_OBJECT(widget.gobj()), kIdKey, g_strdup(id.c_str()), g_free);
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_accessible_id(accessible, id.c_str());
}

void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) atk_object_set_name(accessible, name.c_str());
}

std::string accessibleNameOf(Gtk::Widget& widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  const char* name = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
  return name != nullptr ? name : "";
}

void setIconButtonText(Gtk::Widget& button, const std::string& text) {
  button.set_tooltip_text(text);
  setAccessibleName(button, text);
}

std::string accessibilityIdOf(const Gtk::Widget& widget) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget.gobj()), kIdKey));
  return id != nullptr ? id : "";
}

Gtk::Widget* findByAccessibilityId(Gtk::Widget& root, const std::string& id) {
  std::vector<GtkWidget*> found;
  collect(root.gobj(), id, true, found);
  return found.empty() ? nullptr : Glib::wrap(found.front());
}

std::vector<Gtk::Widget*> findAllByAccessibilityId(Gtk::Widget& root, const std::string& id) {
  std::vector<GtkWidget*> found;
  collect(root.gobj(), id, false, found);
  std::vector<Gtk::Widget*> widgets;
  for (auto* widget : found) widgets.push_back(Glib::wrap(widget));
  return widgets;
}

Gtk::Widget* findByAccessibilityIdInToplevels(const std::string& id) {
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (auto* widget = findByAccessibilityId(*window, id)) return widget;
  }
  return nullptr;
}

}  // namespace lumora::ui
