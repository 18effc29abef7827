#include "runtime/secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/task_scope.h"
#include "support/temp_dir.h"

using namespace lumora::runtime;
using lumora::test::TempDir;

namespace {

constexpr const char* kFallbackNotice =
    "[SecretStore] Secret Service unavailable; storing secrets in the private preferences file";
constexpr const char* kSecret = "s3cr3t-Value-9f2c";

class LogCapture {
 public:
  LogCapture() {
    previous_ = AppLogger::setSinkForTesting([this](LogLevel, const std::string& text) { records.push_back(text); });
  }
  ~LogCapture() { AppLogger::setSinkForTesting(previous_); }
  int count(const std::string& text) const {
    return static_cast<int>(std::count(records.begin(), records.end(), text));
  }
  bool mentions(const std::string& text) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
  }
  std::vector<std::string> records;

 private:
  AppLogger::Sink previous_;
};

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Writes, reads back and removes a secret through the store the app would build, and
// checks that it went through the preference file in `dir`.
void expectSecretsGoToThePreferenceFile(const std::string& dir) {
  try {
    runUntilComplete(SecretServiceStore().read("token"));
    ADD_FAILURE() << "a Secret Service answered";
  } catch (const SecretServiceUnavailableError&) {
  }
  LogCapture logs;
  auto preferences = std::make_shared<PreferenceStore>(dir);
  auto store = makeSecretStore(preferences);

  EXPECT_EQ(runUntilComplete(store->read("token")), std::nullopt);
  runUntilComplete(store->write("token", kSecret));
  runUntilComplete(store->write("other", "second"));
  EXPECT_EQ(runUntilComplete(store->read("token")), kSecret);

  PreferenceStore onDisk(dir);
  EXPECT_EQ(onDisk.getString("secret.token"), kSecret);
  EXPECT_EQ(onDisk.getString("secret.other"), "second");
  EXPECT_EQ(modeOf(onDisk.filePath()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  runUntilComplete(store->remove("token"));
  runUntilComplete(store->remove("token"));
  EXPECT_EQ(runUntilComplete(store->read("token")), std::nullopt);
  EXPECT_FALSE(PreferenceStore(dir).containsKey("secret.token"));
  EXPECT_TRUE(PreferenceStore(dir).containsKey("secret.other"));

  EXPECT_EQ(logs.count(kFallbackNotice), 1) << "the switch is logged once";
  EXPECT_FALSE(logs.mentions(kSecret)) << "a secret reached the log";
}

// A session bus of our own that activates nothing, made the process's session bus for
// the life of the object.
class PrivateBus {
 public:
  PrivateBus() {
    GCharPtr daemon(g_find_program_in_path("dbus-daemon"));
    if (!daemon) return;
    const std::string socket = dir_.file("bus");
    std::ofstream(dir_.file("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string configArg = "--config-file=" + dir_.file("bus.conf");
    daemon_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE, nullptr, daemon.get(), "--nofork", "--nopidfile",
                                   configArg.c_str(), nullptr));
    for (int i = 0; daemon_ && i < 500 && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return;
    address_ = "unix:path=" + socket;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    // The shared session connection would end this process when its bus goes away.
    if (!address_.empty()) {
      if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);
      }
    }
    if (daemon_) {
      g_subprocess_force_exit(daemon_.get());
      g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    }
  }

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  GObjectPtr<GSubprocess> daemon_;
  std::string address_;
};

bool nameHasOwner(const char* name) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

GVariant* callSync(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                   GVariant* arguments) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, arguments, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Labels of the keyring items stored under our schema for `key`, read over the wire.
std::vector<std::string> itemLabels(const std::string& key) {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "key", key.c_str());
  g_variant_builder_add(&attributes, "{ss}", "xdg:schema", SecretServiceStore::kSchemaName);
  GVariant* found = callSync(bus.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                             g_variant_new("(a{ss})", &attributes));
  std::vector<std::string> labels;
  if (found == nullptr) return labels;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(found, "(aoao)", &unlocked, &locked);
  const gchar* path = nullptr;
  while (g_variant_iter_next(unlocked, "&o", &path)) {
    GVariant* label = callSync(bus.get(), path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"));
    if (label == nullptr) continue;
    GVariant* inner = nullptr;
    g_variant_get(label, "(v)", &inner);
    labels.emplace_back(g_variant_get_string(inner, nullptr));
    g_variant_unref(inner);
    g_variant_unref(label);
  }
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(found);
  return labels;
}

}  // namespace

// Runs first: libsecret keeps its service connection for the life of the process, and a
// later test whose bus is gone still finds it unavailable, as it should.
TEST(SecretServiceStore, RoundTripThroughARealKeyringAndNoFallback) {
  GCharPtr keyringDaemon(g_find_program_in_path("gnome-keyring-daemon"));
  if (!keyringDaemon) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "cannot start dbus-daemon";

  TempDir keyringHome;
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
  g_subprocess_launcher_setenv(launcher.get(), "HOME", keyringHome.path().c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_DATA_HOME", keyringHome.file("data").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "XDG_RUNTIME_DIR", keyringHome.path().c_str(), TRUE);
  GError* error = nullptr;
  // --unlock reads the password of a fresh login keyring from standard input.
  GObjectPtr<GSubprocess> keyring(g_subprocess_launcher_spawn(
      launcher.get(), &error, keyringDaemon.get(), "--foreground", "--unlock", "--components=secrets", nullptr));
  ASSERT_TRUE(keyring) << error->message;
  GOutputStream* input = g_subprocess_get_stdin_pipe(keyring.get());
  g_output_stream_write_all(input, "test-password", 13, nullptr, nullptr, nullptr);
  g_output_stream_close(input, nullptr, nullptr);
  for (int i = 0; i < 500 && !nameHasOwner("org.freedesktop.secrets"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(nameHasOwner("org.freedesktop.secrets")) << "the keyring did not start";

  SecretServiceStore service;
  EXPECT_EQ(runUntilComplete(service.read("token")), std::nullopt);
  runUntilComplete(service.write("token", kSecret));
  runUntilComplete(service.write("other", "second"));
  EXPECT_EQ(runUntilComplete(service.read("token")), kSecret);
  runUntilComplete(service.write("token", "replaced"));
  EXPECT_EQ(runUntilComplete(service.read("token")), "replaced");
  EXPECT_EQ(runUntilComplete(service.read("other")), "second");
  EXPECT_EQ(itemLabels("other"), (std::vector<std::string>{"Lumora Toolbox: other"}));
  EXPECT_EQ(itemLabels("token"), (std::vector<std::string>{"Lumora Toolbox: token"})) << "replaced, not added";
  runUntilComplete(service.remove("token"));
  runUntilComplete(service.remove("token"));
  EXPECT_EQ(runUntilComplete(service.read("token")), std::nullopt);
  EXPECT_TRUE(itemLabels("token").empty());

  LogCapture logs;
  TempDir root;
  auto store = makeSecretStore(std::make_shared<PreferenceStore>(root.file("prefs")));
  runUntilComplete(store->write("combined", kSecret));
  EXPECT_EQ(runUntilComplete(service.read("combined")), kSecret);
  EXPECT_FALSE(std::filesystem::exists(root.file("prefs"))) << "a secret went to the file";
  EXPECT_EQ(logs.count(kFallbackNotice), 0);

  g_subprocess_force_exit(keyring.get());
  g_subprocess_wait(keyring.get(), nullptr, nullptr);
}

TEST(SecretStoreFallback, NoSessionBusKeepsSecretsInThePrivatePreferenceFile) {
  TempDir runtimeDir;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtimeDir.file("no-bus-here")).c_str(), TRUE);
  TempDir root;
  expectSecretsGoToThePreferenceFile(root.file("data/lumora-toolbox"));
}

TEST(SecretStoreFallback, BusWithoutSecretServiceFallsBackToo) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "cannot start dbus-daemon";
  TempDir root;
  expectSecretsGoToThePreferenceFile(root.file("prefs"));
}

namespace {

enum class Answer { stores, unavailable, refuses, cancelled };

// A primary store that answers each call as scripted, after a trip through the loop
// like a real D-Bus call.
class ScriptedStore final : public SecretStore {
 public:
  std::deque<Answer> script;
  InMemorySecretStore held;
  int calls = 0;

  Task<std::optional<std::string>> read(std::string key) override {
    co_await answer();
    co_return co_await held.read(key);
  }
  Task<void> write(std::string key, std::string value) override {
    co_await answer();
    co_await held.write(key, value);
  }
  Task<void> remove(std::string key) override {
    co_await answer();
    co_await held.remove(key);
  }

 private:
  Task<void> answer() {
    ++calls;
    if (script.empty()) throw std::logic_error("primary called more often than scripted");
    Answer next = script.front();
    script.pop_front();
    co_await yieldToLoop();
    switch (next) {
      case Answer::stores:
        break;
      case Answer::unavailable:
        throw SecretServiceUnavailableError("The name org.freedesktop.secrets was not provided");
      case Answer::refuses:
        throw GioError(g_quark_from_static_string("secret-error"), 2, "Cannot create an item in a locked collection");
      case Answer::cancelled:
        throw CancelledError();
    }
  }
};

enum class Result { inPrimary, inFallback, unavailableError, gioError, cancelledError };

struct Step {
  std::optional<Answer> primary;  // empty: the primary must not be asked
  Result result;
};

Result writeAndSeeWhere(SecretStore& store, const ScriptedStore& primary, const InMemorySecretStore& fallback,
                        const std::string& key) {
  try {
    runUntilComplete(store.write(key, "value of " + key));
  } catch (const SecretServiceUnavailableError&) {
    return Result::unavailableError;
  } catch (const CancelledError&) {
    return Result::cancelledError;
  } catch (const GioError&) {
    return Result::gioError;
  }
  if (primary.held.entries().count(key) == 1 && fallback.entries().count(key) == 0) return Result::inPrimary;
  if (fallback.entries().count(key) == 1 && primary.held.entries().count(key) == 0) return Result::inFallback;
  ADD_FAILURE() << key << " landed in neither or both stores";
  return Result::unavailableError;
}

}  // namespace

TEST(FallbackSecretStore, SwitchesOnlyWhenTheFirstCallFindsNoService) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"unavailable at first use: fallback for good",
       {{Answer::unavailable, Result::inFallback},
        {std::nullopt, Result::inFallback},
        {std::nullopt, Result::inFallback}}},
      {"service answered first: a later outage reaches the caller",
       {{Answer::stores, Result::inPrimary},
        {Answer::unavailable, Result::unavailableError},
        {Answer::stores, Result::inPrimary}}},
      {"refusal at first use (locked, dismissed) is no reason to fall back",
       {{Answer::refuses, Result::gioError}, {Answer::stores, Result::inPrimary}}},
      {"cancellation at first use is no reason to fall back",
       {{Answer::cancelled, Result::cancelledError}, {Answer::unavailable, Result::inFallback}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto primary = std::make_shared<ScriptedStore>();
    auto fallback = std::make_shared<InMemorySecretStore>();
    FallbackSecretStore store(primary, fallback);
    int expectedCalls = 0;
    std::optional<std::string> firstInFallback;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.primary) {
        primary->script.push_back(*step.primary);
        ++expectedCalls;
      }
      const std::string key = "key" + std::to_string(i);
      EXPECT_EQ(writeAndSeeWhere(store, *primary, *fallback, key), step.result) << "step " << i;
      if (step.result == Result::inFallback && !firstInFallback) firstInFallback = key;
    }
    EXPECT_EQ(primary->calls, expectedCalls);
    EXPECT_EQ(store.usingFallback(), firstInFallback.has_value());
    EXPECT_EQ(logs.count(kFallbackNotice), firstInFallback ? 1 : 0);
    if (firstInFallback) {
      EXPECT_EQ(runUntilComplete(store.read(*firstInFallback)), "value of " + *firstInFallback);
    }
  }
}

TEST(FallbackSecretStore, CallsInFlightSurviveTheStoreAndShareOneSwitch) {
  LogCapture logs;
  auto primary = std::make_shared<ScriptedStore>();
  auto fallback = std::make_shared<InMemorySecretStore>();
  primary->script = {Answer::unavailable, Answer::unavailable};
  TaskScope scope;
  {
    auto store = std::make_unique<FallbackSecretStore>(primary, fallback);
    scope.spawn(store->write("first", "1"));
    scope.spawn(store->write("second", "2"));
  }  // the store is gone while both calls wait for the primary
  runUntilComplete(scope.join());
  EXPECT_EQ(fallback->entries(), (std::map<std::string, std::string>{{"first", "1"}, {"second", "2"}}));
  EXPECT_EQ(logs.count(kFallbackNotice), 1);
}

TEST(SecretStores, RejectKeysAndValuesThatCannotBeStored) {
  TempDir root;
  std::vector<std::shared_ptr<SecretStore>> stores = {
      std::make_shared<InMemorySecretStore>(),
      std::make_shared<PreferenceSecretStore>(std::make_shared<PreferenceStore>(root.file("prefs"))),
      std::make_shared<SecretServiceStore>(),  // checked before any D-Bus traffic
  };
  struct Case {
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"", "value"},    {std::string("k\0ey", 4), "value"}, {"key", std::string("va\0lue", 6)}, {"\xff", "value"},
      {"key", "\xc3("},
  };
  for (std::size_t s = 0; s < stores.size(); ++s) {
    for (const auto& c : cases) {
      EXPECT_THROW(runUntilComplete(stores[s]->write(c.key, c.value)), std::invalid_argument) << "store " << s;
    }
    EXPECT_THROW(runUntilComplete(stores[s]->read("")), std::invalid_argument) << "store " << s;
  }
  EXPECT_FALSE(std::filesystem::exists(root.file("prefs"))) << "nothing was written";
}
