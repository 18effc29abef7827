#include "runtime/secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/task_scope.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"

using namespace lumora::runtime;
using lumora::test::PrivateSessionBus;
using lumora::test::TempDir;
using lumora::test::TestKeyring;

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
  // The keyring is a dependency (scripts/deps.sh): without it this test fails, so a run
  // can never pass having tested only the fallback.
  TestKeyring keyring;
  ASSERT_TRUE(keyring.running()) << keyring.error();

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
}

TEST(SecretStoreFallback, NoSessionBusKeepsSecretsInThePrivatePreferenceFile) {
  TempDir runtimeDir;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtimeDir.file("no-bus-here")).c_str(), TRUE);
  TempDir root;
  expectSecretsGoToThePreferenceFile(root.file("data/lumora-toolbox"));
}

TEST(SecretStoreFallback, BusWithoutSecretServiceFallsBackToo) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.running()) << "cannot start dbus-daemon";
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

// An earlier run without a Secret Service left its secrets in the preference file; once the
// service answers, both places count until the file holds none of them.
TEST(FallbackSecretStore, WhileThePrimaryAnswersTheFallbacksEntriesAreMovedAndRemoved) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> primary;
    std::map<std::string, std::string> fallback;
    std::function<Task<std::optional<std::string>>(SecretStore&)> call;
    std::optional<std::string> result;
    std::map<std::string, std::string> primaryAfter;
  };
  using Map = std::map<std::string, std::string>;
  auto read = [](SecretStore& s) { return s.read("token"); };
  auto write = [](SecretStore& s) -> Task<std::optional<std::string>> {
    co_await s.write("token", "new");
    co_return std::nullopt;
  };
  auto remove = [](SecretStore& s) -> Task<std::optional<std::string>> {
    co_await s.remove("token");
    co_return std::nullopt;
  };
  const std::vector<Case> cases = {
      {"read finds it only in the fallback: moved", {}, {{"token", "old"}}, read, "old", {{"token", "old"}}},
      {"read prefers the primary and drops the stale copy",
       {{"token", "kept"}},
       {{"token", "stale"}},
       read,
       "kept",
       {{"token", "kept"}}},
      {"write drops the stale copy", {}, {{"token", "stale"}}, write, std::nullopt, {{"token", "new"}}},
      {"remove empties both", {{"token", "a"}}, {{"token", "b"}}, remove, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto primary = std::make_shared<InMemorySecretStore>();
    auto fallback = std::make_shared<InMemorySecretStore>();
    for (const auto& [k, v] : c.primary) runUntilComplete(primary->write(k, v));
    for (const auto& [k, v] : c.fallback) runUntilComplete(fallback->write(k, v));
    runUntilComplete(fallback->write("unrelated", "stays"));
    FallbackSecretStore store(primary, fallback);
    EXPECT_EQ(runUntilComplete(c.call(store)), c.result);
    EXPECT_EQ(primary->entries(), c.primaryAfter);
    EXPECT_EQ(fallback->entries(), (Map{{"unrelated", "stays"}}));
    EXPECT_FALSE(store.usingFallback());
  }
}
