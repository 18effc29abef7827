#pragma once

// Shared set-up of the interface tests: GTK on the test display, the light theme to start
// with, and a way to let the main loop run until something has happened.

#include <atk/atk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/container.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/offscreenwindow.h>
#include <gtkmm/settings.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/accessibility.h"

namespace lumora::test {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The tests choose the theme themselves, through the toolkit's settings.
    g_unsetenv("GTK_THEME");
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    Gtk::Main::init_gtkmm_internals();
  }
};

// Runs the default main context until the condition holds or the limit passes.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the loop now and then, so the condition is looked at even when nothing happens.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(tick);
  return met;
}

// Lets everything that is ready now run.
inline void pumpPending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

inline void setThemeName(const std::string& name) { Gtk::Settings::get_default()->property_gtk_theme_name() = name; }

inline std::uint32_t pixelOf(GdkPixbuf* pixbuf, int x, int y) {
  if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf) || y >= gdk_pixbuf_get_height(pixbuf)) {
    ADD_FAILURE() << "pixel " << x << "," << y << " outside the " << gdk_pixbuf_get_width(pixbuf) << "x"
                  << gdk_pixbuf_get_height(pixbuf) << " image";
    return 0;
  }
  const guchar* p =
      gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

inline std::string uiArtifactsDir() {
  const char* build = g_getenv("LUMORA_BUILD_DIR");
  std::string dir = std::string(build != nullptr ? build : ".") + "/artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// The visible widget with this identifier in any visible window (dialogs included).
inline Gtk::Widget* shownWidget(const std::string& id) {
  for (auto* window : Gtk::Window::list_toplevels()) {
    if (!window->get_visible()) continue;
    auto* found = ui::findByAccessibilityId(*window, id);
    if (found != nullptr && found->is_visible()) return found;
  }
  return nullptr;
}

template <typename T = Gtk::Widget>
T* waitForShown(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  T* widget = nullptr;
  pumpUntil(
      [&] {
        widget = dynamic_cast<T*>(shownWidget(id));
        return widget != nullptr;
      },
      limit);
  return widget;
}

// True once no visible widget has this identifier.
inline bool goneFromScreen(const std::string& id) {
  return pumpUntil([&] { return shownWidget(id) == nullptr; });
}

// The texts of every label (and text view) below `widget`, in tree order.
inline void collectLabelTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out.push_back(label->get_text());
  if (auto* text = dynamic_cast<Gtk::TextView*>(&widget)) out.push_back(text->get_buffer()->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (auto* child : container->get_children()) collectLabelTexts(*child, out);
  }
}

// Those texts joined with " | "; "<missing>" without a widget.
inline std::string labelTextsOf(Gtk::Widget* widget) {
  if (widget == nullptr) return "<missing>";
  std::vector<std::string> parts;
  collectLabelTexts(*widget, parts);
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : " | ") + part;
  return joined;
}

// Whether a visible label with text lies below `widget`.
inline bool showsText(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_widget_get_visible(widget) && *gtk_label_get_text(GTK_LABEL(widget)) != 0;
  bool found = false;
  if (GTK_IS_CONTAINER(widget) && gtk_widget_get_visible(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* any = static_cast<bool*>(data);
          if (!*any) *any = showsText(child);
        },
        &found);
  }
  return found;
}

// The buttons on screen below `root` that a screen reader cannot name: no accessible name,
// or, for a button that shows no text, a name other than its tooltip (the window's words).
// Each is described by its identifier, tooltip or type.
inline std::vector<std::string> poorlyNamedButtons(Gtk::Widget& root) {
  std::vector<std::string> poor;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_BUTTON(widget)) {
      const char* name = atk_object_get_name(gtk_widget_get_accessible(widget));
      const std::string named = name != nullptr ? name : "";
      gchar* tip = gtk_widget_get_tooltip_text(widget);
      const std::string tooltip = tip != nullptr ? tip : "";
      g_free(tip);
      if (named.empty() || (!showsText(widget) && !tooltip.empty() && named != tooltip)) {
        std::string what = ui::accessibilityIdOf(*Glib::wrap(widget));
        if (what.empty()) what = tooltip;
        if (what.empty()) what = G_OBJECT_TYPE_NAME(widget);
        poor.push_back(what + " (named \"" + named + "\")");
      }
    }
    if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(
          GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { (*static_cast<decltype(walk)*>(data))(child); },
          &walk);
    }
  };
  walk(root.gobj());
  return poor;
}

// The identifiers in the accessibility tree below `root`, in the tree's order, that start
// with `prefix` and end with `suffix`.
inline std::vector<std::string> accessibleIdsInTreeOrder(Gtk::Widget& root, const std::string& prefix,
                                                         const std::string& suffix) {
  std::vector<std::string> ids;
  std::function<void(AtkObject*)> walk = [&](AtkObject* object) {
    if (const char* id = atk_object_get_accessible_id(object)) {
      const std::string text = id;
      if (text.starts_with(prefix) && text.ends_with(suffix)) ids.push_back(text);
    }
    const int count = atk_object_get_n_accessible_children(object);
    for (int i = 0; i < count; ++i) {
      AtkObject* child = atk_object_ref_accessible_child(object, i);
      if (child == nullptr) continue;
      walk(child);
      g_object_unref(child);
    }
  };
  walk(gtk_widget_get_accessible(root.gobj()));
  return ids;
}

// Saves what a window shows as "<artifacts>/<name>.png", after letting it settle.
inline void saveWindowPng(Gtk::Window& window, const std::string& name) {
  pumpUntil([] { return false; }, std::chrono::milliseconds(250));
  GdkPixbuf* pixbuf = nullptr;
  if (auto* offscreen = dynamic_cast<Gtk::OffscreenWindow*>(&window)) {
    if (auto copy = offscreen->get_pixbuf()) pixbuf = copy->gobj_copy();
  } else if (auto gdkWindow = window.get_window()) {
    pixbuf = gdk_pixbuf_get_from_window(gdkWindow->gobj(), 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
  }
  if (pixbuf == nullptr) return;
  const std::string path = uiArtifactsDir() + "/" + name + ".png";
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

// Runs `save` once in the light theme and once in the dark one, with "light"/"dark".
inline void inLightAndDark(const std::function<void(const std::string&)>& save) {
  save("light");
  Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = true;
  setThemeName("Adwaita-dark");
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  save("dark");
  Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
  setThemeName("Adwaita");
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));
}

}  // namespace lumora::test
