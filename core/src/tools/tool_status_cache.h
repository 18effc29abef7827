#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/preference_store.h"
#include "tools/developer_tool_status.h"
#include "tools/local_date_time.h"

namespace lumora::tools {

// The last complete tool list, kept in the preferences so a start needs no probing. A new
// program version or another platform makes it stale, so every update checks the machine
// again.
//
// The stored value is read at most once per process: after the first load (found or not)
// only persist() changes what load() returns.
class ToolStatusCache {
 public:
  static constexpr const char* kPreferenceKey = "platform_tool_status_cache";
  static constexpr const char* kPlatform = "linux";

  using Clock = std::function<TimePoint()>;
  using VersionSource = std::function<std::string()>;

  // `appVersion` gives the running program's version; `now` defaults to the system clock.
  ToolStatusCache(std::shared_ptr<runtime::PreferenceStore> preferences, VersionSource appVersion, Clock now = {});

  std::optional<std::vector<DeveloperToolStatus>> load();
  // Replaces the list in memory and in the store. A failed write throws (std::system_error)
  // after the list in memory was replaced.
  void persist(std::vector<DeveloperToolStatus> statuses);
  bool hasPersisted() { return load().has_value(); }

  // When the list in memory was saved: set by persist() or read with a stored list.
  std::optional<TimePoint> savedAt() const { return savedAt_; }

 private:
  struct Stored {
    std::vector<DeveloperToolStatus> statuses;
    std::optional<TimePoint> savedAt;
  };
  std::optional<Stored> readStored() const;

  std::shared_ptr<runtime::PreferenceStore> preferences_;
  VersionSource appVersion_;
  Clock now_;
  bool loaded_ = false;
  std::optional<std::vector<DeveloperToolStatus>> statuses_;
  std::optional<TimePoint> savedAt_;
};

}  // namespace lumora::tools
