#pragma once

#include <gio/gio.h>

#include <optional>

#include <sigc++/sigc++.h>

#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "ui/app_colors.h"

namespace lumora::ui {

// The desktop's light or dark preference, followed while the program runs. Two places
// speak for it: the desktop's colour-scheme setting behind the settings portal (GNOME and
// KDE set it), and the toolkit's theme name (a "-dark" theme, or GTK_THEME=name:dark) for
// desktops that only switch the theme. A clear preference from the portal wins.
class SystemBrightness : public sigc::trackable {
 public:
  // Asks the portal on `portalBus`, or on the session bus when it is null. Starts light or
  // dark from the toolkit at once; the portal's answer follows from the main loop.
  explicit SystemBrightness(GDBusConnection* portalBus = nullptr);
  SystemBrightness(const SystemBrightness&) = delete;
  SystemBrightness& operator=(const SystemBrightness&) = delete;
  ~SystemBrightness();

  Brightness brightness() const { return brightness_; }
  // Emitted when the brightness changes, with the new value.
  sigc::signal<void(Brightness)>& signalChanged() { return signalChanged_; }

  // The toolkit's own answer: GTK_THEME ending in ":dark", or a theme name containing "dark".
  static Brightness fromToolkitSettings();

  // The portal's "color-scheme": 1 asks for dark, 2 for light, anything else has no say.
  static std::optional<Brightness> fromColorScheme(guint32 colorScheme);

 private:
  struct SignalTarget {
    SystemBrightness* owner;
  };

  runtime::Task<void> watchPortal(GDBusConnection* portalBus);
  static void onSettingChanged(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* parameters, gpointer data);
  void setPortalPreference(std::optional<Brightness> preference);
  void update();

  Brightness brightness_;
  std::optional<Brightness> portalPreference_;
  sigc::signal<void(Brightness)> signalChanged_;
  sigc::connection themeNameConnection_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  SignalTarget* signalTarget_ = nullptr;
  runtime::TaskScope scope_;
};

}  // namespace lumora::ui
