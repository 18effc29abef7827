#pragma once

// Shared set-up of the interface tests: GTK on the test display, the light theme to start
// with, and a way to let the main loop run until something has happened.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/settings.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace lumora::test
