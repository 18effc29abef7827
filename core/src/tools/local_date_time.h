#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::tools {

using TimePoint = std::chrono::system_clock::time_point;

// Local date-time without a zone offset, to the millisecond, with three more digits when
// the microseconds are not zero: 2025-03-01T14:07:31.512 or 2025-03-01T14:07:31.512340.
std::string formatLocalIsoDateTime(TimePoint time);

// Reads ISO 8601 leniently: a bare date, a blank instead of "T", any number of fraction
// digits, and an optional zone (local time when there is none). Nothing for other text.
std::optional<TimePoint> parseIsoDateTime(std::string_view text);

}  // namespace lumora::tools
