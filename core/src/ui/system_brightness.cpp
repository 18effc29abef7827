/*
 * Tracks whether the desktop is light or dark and emits a signal when that answer changes. The
 * constructor takes a first answer from the toolkit, then spawns a coroutine that subscribes to
 * the settings portal and reads its current value. Portal replies and portal change signals both
 * go through setPortalPreference, while theme name changes go straight to update. There a stored
 * portal preference wins over the toolkit's answer. The destructor detaches the portal callback
 * before it releases the bus.
 */
#include "ui/system_brightness.h"

#include <gtkmm/settings.h>

#include <string>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/gio_awaiter.h"
#include "runtime/glib_ptr.h"

namespace lumora::ui {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kPortalTimeoutMs = 5000;

// Lowercases ASCII letters first, so "Adwaita-Dark" and "adwaita-dark" both match.
bool containsDark(const std::string& text) {
  runtime::GCharPtr lower(g_ascii_strdown(text.c_str(), -1));
  return std::string(lower.get()).find("dark") != std::string::npos;
}

// Read answers "v" holding the value, older portals nest it in a second "v".
std::optional<guint32> colorSchemeOf(GVariant* value) {
  // Takes its own reference so that each pass of the loop can release the wrapper it leaves
  // behind; the caller still owns value. A uint32 1 inside two variants is unwrapped twice and
  // gives 1, while another inner type gives no value.
  GVariant* current = g_variant_ref(value);
  while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  std::optional<guint32> result;
  if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) result = g_variant_get_uint32(current);
  g_variant_unref(current);
  return result;
}

}  // namespace

SystemBrightness::SystemBrightness(GDBusConnection* portalBus) : brightness_(fromToolkitSettings()) {
  if (auto settings = Gtk::Settings::get_default()) {
    themeNameConnection_ = settings->property_gtk_theme_name().signal_changed().connect([this] { update(); });
  }
  scope_.spawn(watchPortal(portalBus));
}

SystemBrightness::~SystemBrightness() {
  themeNameConnection_.disconnect();
  // GDBus may free the target after the unsubscribe call has returned, so it is not deleted here.
  // Clearing the owner makes onSettingChanged return early instead of reaching a destroyed object.
  if (signalTarget_ != nullptr) signalTarget_->owner = nullptr;
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

Brightness SystemBrightness::fromToolkitSettings() {
  const char* forced = g_getenv("GTK_THEME");
  if (forced != nullptr && *forced != '\0') {
    std::string theme(forced);
    // A variant after the last colon decides alone: "Foo-dark:light" is light, although the name
    // contains "dark".
    auto colon = theme.rfind(':');
    if (colon != std::string::npos) return theme.substr(colon + 1) == "dark" ? Brightness::dark : Brightness::light;
    return containsDark(theme) ? Brightness::dark : Brightness::light;
  }
  auto settings = Gtk::Settings::get_default();
  if (!settings) return Brightness::light;
  return containsDark(settings->property_gtk_theme_name().get_value()) ? Brightness::dark : Brightness::light;
}

std::optional<Brightness> SystemBrightness::fromColorScheme(guint32 colorScheme) {
  if (colorScheme == 1) return Brightness::dark;
  if (colorScheme == 2) return Brightness::light;
  return std::nullopt;
}

runtime::Task<void> SystemBrightness::watchPortal(GDBusConnection* portalBus) {
  // After each await only locals are touched until the call has succeeded: destroying the
  // owner cancels, and a cancelled call never reports success.
  GCancellable* cancellable = scope_.cancellable();
  // This local reference keeps the connection alive across the awaits, independently of bus_,
  // which the destructor releases.
  runtime::GObjectPtr<GDBusConnection> bus;
  if (portalBus != nullptr) {
    bus = runtime::addRef(portalBus);
  } else {
    auto result = co_await runtime::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable, callback, data);
    });
    GError* error = nullptr;
    bus.reset(g_bus_get_finish(result.get(), &error));
    if (!bus) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) runtime::throwGError(error);
      runtime::GErrorPtr owned(error);
      runtime::AppLogger::info("[Theme] No session bus; following the toolkit theme only");
      co_return;
    }
  }

  // Listen first, so a change between the read and the subscription is not lost.
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus.get()));
  // The subscription owns the target and deletes it through the destroy callback below;
  // signalTarget_ only borrows it.
  signalTarget_ = new SignalTarget{this};
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                         kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &SystemBrightness::onSettingChanged,
                                         signalTarget_, [](gpointer data) { delete static_cast<SignalTarget*>(data); });

  // Read is tried only when ReadOne is an unknown method. A reply or another error ends the loop.
  for (const char* method : {"ReadOne", "Read"}) {
    auto result = co_await runtime::gioAsync([&](GAsyncReadyCallback callback, gpointer data) {
      g_dbus_connection_call(bus.get(), kPortalName, kPortalPath, kSettingsInterface, method,
                             g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, cancellable, callback, data);
    });
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus.get(), result.get(), &error);
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      auto scheme = colorSchemeOf(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      // A reply that holds no uint32 leaves the stored preference alone, whereas a change signal
      // without one clears it.
      if (scheme) setPortalPreference(fromColorScheme(*scheme));
      co_return;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) runtime::throwGError(error);
    // Portals before version 2 only know Read; any other error means no portal answers.
    bool unknownMethod = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    runtime::GErrorPtr owned(error);
    if (!unknownMethod) co_return;
  }
}

void SystemBrightness::onSettingChanged(GDBusConnection* /*connection*/, const gchar* /*sender*/, const gchar* /*path*/,
                                        const gchar* /*interface*/, const gchar* /*signal*/, GVariant* parameters,
                                        gpointer data) {
  auto* target = static_cast<SignalTarget*>(data);
  // The type is checked first because g_variant_get needs a value that matches its format string.
  if (target->owner == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings point into parameters and must not be freed; value is a new reference,
  // released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    auto scheme = colorSchemeOf(value);
    target->owner->setPortalPreference(scheme ? fromColorScheme(*scheme) : std::nullopt);
  }
  g_variant_unref(value);
}

void SystemBrightness::setPortalPreference(std::optional<Brightness> preference) {
  portalPreference_ = preference;
  update();
}

void SystemBrightness::update() {
  // With a light theme and a portal value of 1, next is dark. If the portal then sends 0, the
  // preference is empty and the theme makes it light again.
  Brightness next = portalPreference_ ? *portalPreference_ : fromToolkitSettings();
  if (next == brightness_) return;
  // Stored before emitting, so a handler that calls brightness() already reads the new value.
  brightness_ = next;
  signalChanged_.emit(next);
}

}  // namespace lumora::ui
