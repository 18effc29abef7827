#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace lumora::app {

// Process-wide registry of services keyed by type. Services are registered once, never
// removed, and live until the process ends. Looking up a type that was never registered is
// a programming error and throws std::logic_error.
class ServiceRegistry {
 public:
  template <typename T>
  bool isRegistered() const {
    return entries_.contains(std::type_index(typeid(T)));
  }

  template <typename T>
  void registerSingleton(std::shared_ptr<T> instance) {
    auto& entry = entries_[std::type_index(typeid(T))];
    entry.instance = std::move(instance);
    entry.factory = nullptr;
  }

  // The factory runs on the first lookup; its result is kept and returned from then on.
  template <typename T>
  void registerLazySingleton(std::function<std::shared_ptr<T>()> factory) {
    auto& entry = entries_[std::type_index(typeid(T))];
    entry.instance.reset();
    entry.factory = [factory = std::move(factory)]() -> std::shared_ptr<void> { return factory(); };
  }

  template <typename T>
  T& get() {
    return *std::static_pointer_cast<T>(instanceOf(std::type_index(typeid(T)), typeid(T).name()));
  }

  template <typename T>
  std::shared_ptr<T> shared() {
    return std::static_pointer_cast<T>(instanceOf(std::type_index(typeid(T)), typeid(T).name()));
  }

  // Only for tests: forget every service.
  void resetForTesting() { entries_.clear(); }

 private:
  struct Entry {
    std::shared_ptr<void> instance;
    std::function<std::shared_ptr<void>()> factory;
  };

  std::shared_ptr<void> instanceOf(std::type_index type, const char* name);

  std::map<std::type_index, Entry> entries_;
};

// The registry of this process.
ServiceRegistry& di();

}  // namespace lumora::app
