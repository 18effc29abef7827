/*
 * Checks how the light-or-dark choice is made: the desktop portal's "color-scheme" decides when it
 * states a preference, and the toolkit's theme decides otherwise. A private bus carries two
 * connections, one serving the fake portal and one handed to the code under test, so requests,
 * answers and signals cross a real D-Bus daemon. The fake's handler and the client's callbacks run
 * from the default main context, so a test has to pump the loop before it can see their effect.
 * The theme name and GTK_THEME belong to the whole process, so whatever a test changes must be put
 * back.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ui/system_brightness.h"
#include "ui/ui_harness.h"

namespace lumora::ui {
namespace {

using test::pumpUntil;

// Registered while statics are initialised because googletest wants its environments before the
// tests are run. It takes ownership of the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::GtkEnvironment);

// The desktop's settings portal on a private bus: answers "color-scheme" and announces
// changes the way the real one does. Portals before version 2 only have Read, which wraps
// the value in a second variant.
class FakeSettingsPortal {
 public:
  // The order matters: the bus must be up before anything connects, and the object is registered
  // before the name is requested, so whoever finds the name also finds the object behind it.
  FakeSettingsPortal(guint32 colorScheme, bool hasReadOne) : colorScheme_(colorScheme) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    server_ = connect();
    client_ = connect();

    std::string xml = R"(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>)";
    // GDBus checks calls against this description. With ReadOne left out it answers "unknown
    // method" by itself, onCall is not reached and reads() does not count the attempt.
    if (hasReadOne) {
      xml +=
          R"(<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>)";
    }
    xml += R"(<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
      </interface></node>)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeSettingsPortal::onCall, nullptr, nullptr, {}};
    // `this` is handed over as the handler's user data, so the portal must stay at one address
    // until the destructor unregisters the object.
    registration_ = g_dbus_connection_register_object(server_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go now.
    g_dbus_node_info_unref(node);
    GVariant* reply =
        g_dbus_connection_call_sync(server_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  // Takes things down in reverse: the object before its connection, both connections while the
  // daemon still runs, and the bus last.
  ~FakeSettingsPortal() {
    g_dbus_connection_unregister_object(server_, registration_);
    g_dbus_connection_close_sync(server_, nullptr, nullptr);
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(server_);
    g_object_unref(client_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Borrowed, with no reference added. Declare the portal before the object that uses this
  // connection, so that the portal is destroyed after it.
  GDBusConnection* client() const { return client_; }
  // Counts each call that reaches onCall, including those answered with NotFound.
  int reads() const { return reads_; }

  // Broadcasts to whoever subscribed, as no destination is given. A floating `value` is consumed.
  // colorScheme_ stays as it was, so a later read would still return the constructor's value.
  void change(const char* ns, const char* key, GVariant* value) {
    g_dbus_connection_emit_signal(server_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", ns, key, value), nullptr);
  }

 private:
  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSettingsPortal*>(data);
    ++self->reads_;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // The "&s" form lends pointers into `parameters`, so neither string is freed.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    GVariant* value = g_variant_new_uint32(self->colorScheme_);
    // For scheme 1, ReadOne returns a variant holding the number 1, while Read returns a variant
    // holding a variant holding 1. The client has to unwrap one level more for Read.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* server_ = nullptr;
  GDBusConnection* client_ = nullptr;
  guint registration_ = 0;
  guint32 colorScheme_;
  int reads_ = 0;
};

class SystemBrightnessTest : public ::testing::Test {
 protected:
  void SetUp() override { test::setThemeName("Adwaita"); }
  // Runs even when an assertion ended the test early, so a dark theme cannot leak into the next
  // one.
  void TearDown() override { test::setThemeName("Adwaita"); }
};

TEST_F(SystemBrightnessTest, ColorSchemeValuesMapToBrightness) {
  EXPECT_EQ(SystemBrightness::fromColorScheme(0), std::nullopt);
  EXPECT_EQ(SystemBrightness::fromColorScheme(1), Brightness::dark);
  EXPECT_EQ(SystemBrightness::fromColorScheme(2), Brightness::light);
  // A value outside the known ones counts as no preference, just like 0, and is not an error.
  EXPECT_EQ(SystemBrightness::fromColorScheme(7), std::nullopt);
}

TEST_F(SystemBrightnessTest, ToolkitThemeNameDecidesWithoutAPortal) {
  EXPECT_EQ(SystemBrightness::fromToolkitSettings(), Brightness::light);
  test::setThemeName("Adwaita-dark");
  EXPECT_EQ(SystemBrightness::fromToolkitSettings(), Brightness::dark);
  test::setThemeName("Yaru-Dark");
  EXPECT_EQ(SystemBrightness::fromToolkitSettings(), Brightness::dark);
  // The variable outranks the theme name: plain "Adwaita" is set next, yet dark is expected.
  g_setenv("GTK_THEME", "Adwaita:dark", TRUE);
  test::setThemeName("Adwaita");
  EXPECT_EQ(SystemBrightness::fromToolkitSettings(), Brightness::dark);
  // The variant after the colon beats the name before it, so "Adwaita-dark:light" is light.
  g_setenv("GTK_THEME", "Adwaita-dark:light", TRUE);
  EXPECT_EQ(SystemBrightness::fromToolkitSettings(), Brightness::light);
  // TearDown restores only the theme name, so the variable has to be removed here.
  g_unsetenv("GTK_THEME");
}

TEST_F(SystemBrightnessTest, PortalPreferenceWinsAndChangesArriveWhileRunning) {
  for (bool hasReadOne : {true, false}) {
    SCOPED_TRACE(hasReadOne ? "portal with ReadOne" : "portal with Read only");
    // The portal says dark while the theme says light, so it shows which of the two was followed.
    FakeSettingsPortal portal(1, hasReadOne);
    SystemBrightness brightness(portal.client());
    std::vector<Brightness> changes;
    brightness.signalChanged().connect([&changes](Brightness b) { changes.push_back(b); });
    // The loop has not run since construction, so no answer can have been handled and the
    // toolkit's light still holds.
    EXPECT_EQ(brightness.brightness(), Brightness::light);
    ASSERT_TRUE(pumpUntil([&] { return brightness.brightness() == Brightness::dark; }));

    // The toolkit's theme has no say while the portal states a preference.
    test::setThemeName("Adwaita");
    EXPECT_EQ(brightness.brightness(), Brightness::dark);

    portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
    ASSERT_TRUE(pumpUntil([&] { return brightness.brightness() == Brightness::light; }));
    // Other settings are not ours.
    portal.change("org.freedesktop.appearance", "accent-color", g_variant_new_uint32(1));
    portal.change("org.gnome.desktop.interface", "color-scheme", g_variant_new_uint32(1));
    // "No preference" hands the decision back to the toolkit.
    test::setThemeName("Adwaita-dark");
    EXPECT_EQ(brightness.brightness(), Brightness::light);
    // The theme became "Adwaita-dark" while the portal still asked for light, so dropping the
    // preference must turn the result dark.
    portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(0));
    ASSERT_TRUE(pumpUntil([&] { return brightness.brightness() == Brightness::dark; }));
    // One entry per real change: dark from the first read, light from 2, dark from the theme after
    // 0. The light value at the start is not announced.
    EXPECT_EQ(changes, (std::vector<Brightness>{Brightness::dark, Brightness::light, Brightness::dark}));
    // The second round again expects light at first, and TearDown runs only after both rounds.
    test::setThemeName("Adwaita");
  }
}

TEST_F(SystemBrightnessTest, DestroyedWhileTheReadIsUnderWayIsHarmless) {
  FakeSettingsPortal portal(1, true);
  auto brightness = std::make_unique<SystemBrightness>(portal.client());
  // Destroyed before the loop has run once, so the request is still unanswered at this point.
  brightness.reset();
  // The read was sent before the owner went; its answer must land nowhere.
  ASSERT_TRUE(pumpUntil([&] { return portal.reads() == 1; }));
  // A blocking round trip on the client's own connection, made before the pending callbacks are
  // run.
  GVariant* id = g_dbus_connection_call_sync(portal.client(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             -1, nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
  test::pumpPending();
  // The same question for a signal instead of an answer: it goes out when its listener is already
  // gone.
  portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
  test::pumpPending();
}

}  // namespace
}  // namespace lumora::ui
