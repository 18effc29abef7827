#include "app/service_registry.h"

namespace lumora::app {

std::shared_ptr<void> ServiceRegistry::instanceOf(std::type_index type, const char* name) {
  auto it = entries_.find(type);
  if (it == entries_.end()) {
    throw std::logic_error(std::string("Service not registered: ") + name);
  }
  auto& entry = it->second;
  if (!entry.instance && entry.factory) {
    // Clear the factory first so that a factory that looks itself up fails loudly instead
    // of recursing.
    auto factory = std::move(entry.factory);
    entry.factory = nullptr;
    auto instance = factory();
    entries_[type].instance = std::move(instance);
    return entries_[type].instance;
  }
  if (!entry.instance) throw std::logic_error(std::string("Service is being created: ") + name);
  return entry.instance;
}

ServiceRegistry& di() {
  static ServiceRegistry registry;
  return registry;
}

}  // namespace lumora::app
