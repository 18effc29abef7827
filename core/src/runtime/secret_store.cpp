#include "runtime/secret_store.h"

#include <libsecret/secret.h>

#include <coroutine>
#include <functional>
#include <type_traits>
#include <utility>

#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/preference_store.h"

namespace lumora::runtime {

namespace {

constexpr const char* kLabelPrefix = "Lumora Toolbox: ";
constexpr const char* kFallbackNotice =
    "[SecretStore] Secret Service unavailable; storing secrets in the private preferences file";

void requireText(const std::string& text, const char* what) {
  // D-Bus strings and the preference file both need UTF-8, and libsecret takes C strings.
  if (text.find('\0') != std::string::npos || !g_utf8_validate_len(text.data(), text.size(), nullptr)) {
    throw std::invalid_argument(std::string("Secret ") + what + " must be UTF-8 text without NUL");
  }
}

void requireKey(const std::string& key) {
  if (key.empty()) throw std::invalid_argument("Secret key must not be empty");
  requireText(key, "key");
}

// ---- libsecret ----

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      SecretServiceStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &kSchema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns its strings, because libsecret may keep a reference to the table past the call.
AttributesPtr attributesFor(const std::string& key) {
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("key"), g_strdup(key.c_str()));
  return table;
}

// One libsecret call in flight. It lives in the calling coroutine's frame, which stays
// suspended until the one completion callback has run.
struct PendingCall {
  std::coroutine_handle<> waiter;
  GAsyncResult* result = nullptr;

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (result != nullptr) g_object_unref(result);
  }

  static void onReady(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    if (call->waiter) std::exchange(call->waiter, {}).resume();
  }
};

// Holds only a pointer: g++ 12 may copy or destroy awaiter temporaries more than once.
struct AwaitCompletion {
  PendingCall* call;
  bool await_ready() const noexcept { return call->result != nullptr; }
  void await_suspend(std::coroutine_handle<> handle) const noexcept { call->waiter = handle; }
  void await_resume() const noexcept {}
};

bool meansNoService(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    // Our own malformed call is a bug to surface, not a missing service.
    return error->code != G_DBUS_ERROR_INVALID_ARGS && error->code != G_DBUS_ERROR_INVALID_SIGNATURE;
  }
  // Connection failures; G_IO_ERROR_DBUS_ERROR is an error the service itself sent.
  return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

[[noreturn]] void throwSecretError(GError* error) {
  if (error == nullptr) throw std::runtime_error("Secret Service call failed without a reason");
  if (meansNoService(error)) {
    std::string message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    throw SecretServiceUnavailableError("Secret Service unavailable: " + message);
  }
  throwGError(error);
}

Task<std::optional<std::string>> lookupSecret(std::string key) {
  auto attributes = attributesFor(key);
  PendingCall call;
  secret_password_lookupv(schema(), attributes.get(), nullptr, &PendingCall::onReady, &call);
  co_await AwaitCompletion{&call};
  GError* error = nullptr;
  gchar* password = secret_password_lookup_finish(call.result, &error);
  if (error != nullptr) throwSecretError(error);
  if (password == nullptr) co_return std::nullopt;
  std::string value(password);
  secret_password_free(password);
  co_return value;
}

Task<void> storeSecret(std::string key, std::string value) {
  auto attributes = attributesFor(key);
  const std::string label = kLabelPrefix + key;
  PendingCall call;
  secret_password_storev(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                         &PendingCall::onReady, &call);
  co_await AwaitCompletion{&call};
  GError* error = nullptr;
  if (!secret_password_store_finish(call.result, &error)) throwSecretError(error);
}

Task<void> clearSecret(std::string key) {
  auto attributes = attributesFor(key);
  PendingCall call;
  secret_password_clearv(schema(), attributes.get(), nullptr, &PendingCall::onReady, &call);
  co_await AwaitCompletion{&call};
  GError* error = nullptr;
  // FALSE without an error only means there was nothing to remove.
  secret_password_clear_finish(call.result, &error);
  if (error != nullptr) throwSecretError(error);
}

}  // namespace

// ---- SecretServiceStore ----

Task<std::optional<std::string>> SecretServiceStore::read(std::string key) {
  requireKey(key);
  return lookupSecret(std::move(key));
}

Task<void> SecretServiceStore::write(std::string key, std::string value) {
  requireKey(key);
  requireText(value, "value");
  return storeSecret(std::move(key), std::move(value));
}

Task<void> SecretServiceStore::remove(std::string key) {
  requireKey(key);
  return clearSecret(std::move(key));
}

// ---- PreferenceSecretStore ----

namespace {

Task<std::optional<std::string>> readPreference(std::shared_ptr<PreferenceStore> preferences, std::string key) {
  co_return preferences->getString(PreferenceSecretStore::kKeyPrefix + key);
}

Task<void> writePreference(std::shared_ptr<PreferenceStore> preferences, std::string key, std::string value) {
  preferences->setString(PreferenceSecretStore::kKeyPrefix + key, value);
  co_return;
}

Task<void> removePreference(std::shared_ptr<PreferenceStore> preferences, std::string key) {
  preferences->remove(PreferenceSecretStore::kKeyPrefix + key);
  co_return;
}

}  // namespace

PreferenceSecretStore::PreferenceSecretStore(std::shared_ptr<PreferenceStore> preferences)
    : preferences_(std::move(preferences)) {}

Task<std::optional<std::string>> PreferenceSecretStore::read(std::string key) {
  requireKey(key);
  return readPreference(preferences_, std::move(key));
}

Task<void> PreferenceSecretStore::write(std::string key, std::string value) {
  requireKey(key);
  requireText(value, "value");
  return writePreference(preferences_, std::move(key), std::move(value));
}

Task<void> PreferenceSecretStore::remove(std::string key) {
  requireKey(key);
  return removePreference(preferences_, std::move(key));
}

// ---- FallbackSecretStore ----

struct FallbackSecretStore::State {
  enum class Route { undecided, primary, fallback };
  std::shared_ptr<SecretStore> primary;
  std::shared_ptr<SecretStore> fallback;
  Route route = Route::undecided;
};

namespace {

using FallbackState = FallbackSecretStore::State;
using Route = FallbackState::Route;

// A call gets the store to use and, when that is the primary, the fallback as well: a
// secret written by an earlier run that had no Secret Service still sits there.
template <typename T>
using SecretCall = std::function<Task<T>(std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale)>;

// Runs the call on the primary store while that answers, on the fallback from the first
// time it did not. Takes the state by value so that the call finishes safely even if the
// store object is gone by the time the primary answers.
template <typename T>
Task<T> routeCall(std::shared_ptr<FallbackState> state, SecretCall<T> call) {
  if (state->route != Route::fallback) {
    bool unavailable = false;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await call(state->primary, state->fallback);
        if (state->route == Route::undecided) state->route = Route::primary;
        co_return;
      } else {
        T result = co_await call(state->primary, state->fallback);
        if (state->route == Route::undecided) state->route = Route::primary;
        co_return result;
      }
    } catch (const SecretServiceUnavailableError&) {
      if (state->route == Route::primary) throw;
      unavailable = true;
    }
    if (unavailable && state->route != Route::fallback) {
      state->route = Route::fallback;
      AppLogger::info(kFallbackNotice);
    }
  }
  co_return co_await call(state->fallback, nullptr);
}

// Drops the copy an earlier run left in the fallback; a failure only leaves it for later.
Task<void> forgetStaleCopy(std::shared_ptr<SecretStore> stale, std::string key) {
  try {
    co_await stale->remove(std::move(key));
  } catch (...) {
    AppLogger::error("[SecretStore] Could not remove a secret left in the preferences file", std::current_exception());
  }
}

Task<std::optional<std::string>> readEitherPlace(std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale,
                                                 std::string key) {
  std::string readKey = key;
  auto value = co_await store->read(std::move(readKey));
  if (!stale) co_return value;
  std::string staleKey = key;
  auto left = co_await stale->read(std::move(staleKey));
  if (!left) co_return value;
  if (value) {
    co_await forgetStaleCopy(stale, std::move(key));
    co_return value;
  }
  // Written while no Secret Service answered: it moves there now that one does. Should
  // that fail, it stays where it is and is still found.
  bool moved = false;
  try {
    std::string writeKey = key;
    std::string copy = *left;
    co_await store->write(std::move(writeKey), std::move(copy));
    moved = true;
  } catch (...) {
    AppLogger::error("[SecretStore] Could not move a secret into the Secret Service", std::current_exception());
  }
  if (moved) co_await forgetStaleCopy(stale, std::move(key));
  co_return left;
}

Task<void> writeReplacingStaleCopy(std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale,
                                   std::string key, std::string value) {
  std::string writeKey = key;
  co_await store->write(std::move(writeKey), std::move(value));
  if (stale) co_await forgetStaleCopy(stale, std::move(key));
}

// Removal is what sign-out relies on: every place must be empty, or the caller hears of it.
Task<void> removeFromEveryPlace(std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale,
                                std::string key) {
  std::string removeKey = key;
  co_await store->remove(std::move(removeKey));
  if (stale) co_await stale->remove(std::move(key));
}

}  // namespace

FallbackSecretStore::FallbackSecretStore(std::shared_ptr<SecretStore> primary, std::shared_ptr<SecretStore> fallback)
    : state_(std::make_shared<State>()) {
  state_->primary = std::move(primary);
  state_->fallback = std::move(fallback);
}

Task<std::optional<std::string>> FallbackSecretStore::read(std::string key) {
  return routeCall<std::optional<std::string>>(
      state_, [key](std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale) {
        return readEitherPlace(std::move(store), std::move(stale), key);
      });
}

Task<void> FallbackSecretStore::write(std::string key, std::string value) {
  return routeCall<void>(state_, [key, value](std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale) {
    return writeReplacingStaleCopy(std::move(store), std::move(stale), key, value);
  });
}

Task<void> FallbackSecretStore::remove(std::string key) {
  return routeCall<void>(state_, [key](std::shared_ptr<SecretStore> store, std::shared_ptr<SecretStore> stale) {
    return removeFromEveryPlace(std::move(store), std::move(stale), key);
  });
}

bool FallbackSecretStore::usingFallback() const { return state_->route == Route::fallback; }

// ---- InMemorySecretStore ----

Task<std::optional<std::string>> InMemorySecretStore::read(std::string key) {
  requireKey(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

Task<void> InMemorySecretStore::write(std::string key, std::string value) {
  requireKey(key);
  requireText(value, "value");
  entries_[key] = value;
  co_return;
}

Task<void> InMemorySecretStore::remove(std::string key) {
  requireKey(key);
  entries_.erase(key);
  co_return;
}

std::shared_ptr<SecretStore> makeSecretStore(std::shared_ptr<PreferenceStore> preferences) {
  return std::make_shared<FallbackSecretStore>(std::make_shared<SecretServiceStore>(),
                                               std::make_shared<PreferenceSecretStore>(std::move(preferences)));
}

}  // namespace lumora::runtime
