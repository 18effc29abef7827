/*
 * Converts between system clock times and ISO 8601 text, by way of GLib's GDateTime and down to
 * the microsecond. Formatting writes local time without an offset, and parsing takes text without
 * a zone as local, so both sides rely on the same machine time zone.
 */
#include "tools/local_date_time.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace lumora::tools {

namespace {

struct DateTimeUnref {
  void operator()(GDateTime* time) const noexcept {
    if (time != nullptr) g_date_time_unref(time);
  }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

struct TimeZoneUnref {
  void operator()(GTimeZone* zone) const noexcept {
    if (zone != nullptr) g_time_zone_unref(zone);
  }
};
using TimeZonePtr = std::unique_ptr<GTimeZone, TimeZoneUnref>;

// Empty text does not count as digits.
bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

}  // namespace

std::string formatLocalIsoDateTime(TimePoint time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1000000;
  auto fraction = micros % 1000000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 microsecond,
  // seconds is 0 and fraction -1; the correction makes them -1 and 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  DateTimePtr local(g_date_time_new_from_unix_local(seconds));
  // GLib gives null for a time it cannot represent; the caller then gets an empty string.
  if (!local) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", g_date_time_get_year(local.get()),
                g_date_time_get_month(local.get()), g_date_time_get_day_of_month(local.get()),
                g_date_time_get_hour(local.get()), g_date_time_get_minute(local.get()),
                g_date_time_get_second(local.get()), static_cast<int>(fraction / 1000));
  std::string out = text;
  // For a fraction of 512007 the first part wrote 512 and this adds 007; the padding keeps the
  // zeros in place.
  if (fraction % 1000 != 0) {
    std::snprintf(text, sizeof text, "%03d", static_cast<int>(fraction % 1000));
    out += text;
  }
  return out;
}

std::optional<TimePoint> parseIsoDateTime(std::string_view raw) {
  std::string text(raw);
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // Only the rough shape is checked. "2025-ab-cd" also gets a time appended, and GLib then rejects
  // it.
  if (text.size() == 10 && isDigits(text.substr(0, 4)) && text[4] == '-' && text[7] == '-') {
    text += "T00:00:00";
  } else if (text.size() > 10 && text[10] == ' ') {
    text[10] = 'T';
  }
  TimeZonePtr localZone(g_time_zone_new_local());
  DateTimePtr parsed(g_date_time_new_from_iso8601(text.c_str(), localZone.get()));
  if (!parsed) return std::nullopt;
  // Reverses the split made when formatting: second -1 with 999999 microseconds gives -1 again.
  auto micros = static_cast<std::int64_t>(g_date_time_to_unix(parsed.get())) * 1000000 +
                g_date_time_get_microsecond(parsed.get());
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
}

}  // namespace lumora::tools
