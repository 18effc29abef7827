#pragma once

#include <glib.h>

#include <string>

namespace lumora::runtime {

// ISO 8601 with milliseconds in the time's own zone and its offset:
// 2026-12-15T04:05:06.123+01:00. Give it a local GDateTime for local time.
std::string formatIsoWithOffset(GDateTime* time);
// The current local time in that form.
std::string formatIsoLocalNow();

// ISO 8601 in UTC with milliseconds, ending in Z: 2026-12-15T03:05:06.123Z.
std::string formatIsoUtc(GDateTime* time);
std::string formatIsoUtcNow();

}  // namespace lumora::runtime
