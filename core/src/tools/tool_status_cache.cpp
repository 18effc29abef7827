/*
 * Keeps the last tool list in memory and mirrors it as one JSON document in the preference store.
 * The first load() parses and checks that document; later calls answer from memory. persist()
 * replaces both copies and stamps them with version, platform and time, which the next process
 * compares before it accepts the list.
 */
#include "tools/tool_status_cache.h"

#include <chrono>
#include <utility>

#include "runtime/app_logger.h"

namespace lumora::tools {

namespace {

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

ToolStatusCache::ToolStatusCache(std::shared_ptr<runtime::PreferenceStore> preferences, VersionSource appVersion,
                                 Clock now)
    : preferences_(std::move(preferences)), appVersion_(std::move(appVersion)), now_(std::move(now)) {
  // Only the clock has a default; the version source must be callable, since both saving and
  // checking a stored list call it.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<std::vector<DeveloperToolStatus>> ToolStatusCache::load() {
  // Also covers an earlier miss: the empty result is returned again without another look at the
  // store.
  if (loaded_) return statuses_;
  loaded_ = true;
  auto stored = readStored();
  if (stored) {
    statuses_ = std::move(stored->statuses);
    savedAt_ = stored->savedAt;
  }
  return statuses_;
}

void ToolStatusCache::persist(std::vector<DeveloperToolStatus> statuses) {
  // The stored form keeps microseconds; memory keeps the same so both read alike.
  TimePoint savedAt = std::chrono::floor<std::chrono::microseconds>(now_());
  runtime::Json tools = runtime::Json::array();
  for (const auto& status : statuses) tools.push_back(toJson(status));
  // The JSON array must be complete before this move, which empties the parameter.
  statuses_ = std::move(statuses);
  loaded_ = true;
  savedAt_ = savedAt;

  runtime::Json document = runtime::Json::object();
  document["appVersion"] = appVersion_();
  document["platform"] = kPlatform;
  document["savedAt"] = formatLocalIsoDateTime(savedAt);
  document["tools"] = std::move(tools);
  // Tool output can hold anything; a stray byte must not cost the whole list.
  preferences_->setString(kPreferenceKey, document.dump(-1, ' ', false, runtime::Json::error_handler_t::replace));
}

std::optional<ToolStatusCache::Stored> ToolStatusCache::readStored() const {
  auto text = preferences_->getString(kPreferenceKey);
  if (!text || isBlank(*text)) return std::nullopt;
  try {
    auto document = runtime::tryParse(*text);
    if (!document || !document->is_object()) return std::nullopt;
    auto platform = document->find("platform");
    if (platform == document->end() || !platform->is_string() || platform->get<std::string>() != kPlatform) {
      return std::nullopt;
    }
    auto version = document->find("appVersion");
    // The version must match exactly; a list saved by "1.2.0" is ignored by "1.2.1", and by an
    // older program too.
    if (version == document->end() || !version->is_string() || version->get<std::string>() != appVersion_()) {
      return std::nullopt;
    }
    auto tools = document->find("tools");
    if (tools == document->end() || !tools->is_array()) return std::nullopt;

    Stored stored;
    for (const auto& element : *tools) {
      // One unusable element is skipped without losing the others.
      if (!element.is_object()) continue;
      auto status = developerToolStatusFromJson(element);
      if (!status.executable.empty()) stored.statuses.push_back(std::move(status));
    }
    // If no element survives, the stored value counts as absent.
    if (stored.statuses.empty()) return std::nullopt;
    // The time is optional: without it the list is still accepted and savedAt() stays empty.
    auto savedAt = document->find("savedAt");
    if (savedAt != document->end() && savedAt->is_string()) {
      stored.savedAt = parseIsoDateTime(savedAt->get<std::string>());
    }
    return stored;
  } catch (const std::exception& error) {
    // A damaged cache only costs a fresh check, which rewrites it.
    runtime::AppLogger::info(std::string("[ToolStatusCache] Ignoring the stored tool list: ") + error.what());
    return std::nullopt;
  }
}

}  // namespace lumora::tools
