#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/task.h"

namespace lumora::runtime {

class PreferenceStore;

// Where credentials are kept. Keys and values are UTF-8 text without NUL characters
// (std::invalid_argument otherwise). The store must outlive the tasks it hands out.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // An empty optional when nothing is stored under the key.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  virtual Task<void> write(std::string key, std::string value) = 0;
  // Removing an absent key is not an error.
  virtual Task<void> remove(std::string key) = 0;
};

// Thrown by SecretServiceStore when no Secret Service answered: no session bus, nothing
// owning the service name, or a peer that does not speak the interface. Errors that the
// service itself returns (a locked collection, a dismissed prompt) are GioError instead.
class SecretServiceUnavailableError : public std::runtime_error {
 public:
  explicit SecretServiceUnavailableError(const std::string& what) : std::runtime_error(what) {}
};

// The desktop's Secret Service through libsecret, schema "app.lumora.Toolbox.Secret" with
// the one attribute "key", items labelled "Lumora Toolbox: <key>" in the default collection.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr const char* kSchemaName = "app.lumora.Toolbox.Secret";

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
};

// Secrets as entries "secret.<key>" of the private preference file.
class PreferenceSecretStore final : public SecretStore {
 public:
  static constexpr const char* kKeyPrefix = "secret.";

  explicit PreferenceSecretStore(std::shared_ptr<PreferenceStore> preferences);

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

 private:
  std::shared_ptr<PreferenceStore> preferences_;
};

// Uses `primary` while it answers. If the first call to it finds it unavailable
// (SecretServiceUnavailableError), that call and every later one go to `fallback`, and the
// switch is logged once. Once the primary has answered, its errors reach the caller:
// moving secrets mid-run would split them between two places.
//
// A run without the primary leaves its secrets in the fallback, so while the primary
// answers both places count: a read that finds nothing in the primary takes the fallback's
// entry and moves it over, a write or read drops a copy left in the fallback, and a
// removal empties both.
class FallbackSecretStore final : public SecretStore {
 public:
  FallbackSecretStore(std::shared_ptr<SecretStore> primary, std::shared_ptr<SecretStore> fallback);

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  bool usingFallback() const;

  // Shared with the calls in flight, so that they end safely when the store goes first.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Secrets in memory only, for tests of the services that use a SecretStore.
class InMemorySecretStore final : public SecretStore {
 public:
  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

// The app's secret store: the Secret Service, or the private preference file where none
// answers. `preferences` must be the process's one PreferenceStore for that file.
std::shared_ptr<SecretStore> makeSecretStore(std::shared_ptr<PreferenceStore> preferences);

}  // namespace lumora::runtime
