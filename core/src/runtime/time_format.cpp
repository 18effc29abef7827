/*
 * Builds ISO 8601 timestamps from one shared date-and-time formatter, to which the local forms add
 * a numeric offset and the UTC forms a Z.
 */
#include "runtime/time_format.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumora::runtime {

namespace {

struct DateTimeUnref {
  void operator()(GDateTime* time) const noexcept {
    if (time != nullptr) g_date_time_unref(time);
  }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

// Date and time to the millisecond, truncated so that .999 never rounds into the next second.
std::string formatFields(GDateTime* time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", g_date_time_get_year(time),
                g_date_time_get_month(time), g_date_time_get_day_of_month(time), g_date_time_get_hour(time),
                g_date_time_get_minute(time), g_date_time_get_second(time), g_date_time_get_microsecond(time) / 1000);
  return text;
}

std::string formatOffset(GTimeSpan offset) {
  // The span is in microseconds: -12600000000 becomes -210 minutes and prints as "-03:30". The
  // sign comes from the total minutes, not the hours, so an offset of -30 minutes still prints as
  // "-00:30".
  long long minutes = offset / G_TIME_SPAN_MINUTE;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02lld:%02lld", minutes < 0 ? '-' : '+', std::llabs(minutes) / 60,
                std::llabs(minutes) % 60);
  return text;
}

}  // namespace

std::string formatIsoWithOffset(GDateTime* time) {
  return formatFields(time) + formatOffset(g_date_time_get_utc_offset(time));
}

std::string formatIsoLocalNow() {
  DateTimePtr now(g_date_time_new_now_local());
  return formatIsoWithOffset(now.get());
}

std::string formatIsoUtc(GDateTime* time) {
  // The conversion returns a new GDateTime, which this pointer releases; the caller keeps
  // ownership of the one passed in.
  DateTimePtr utc(g_date_time_to_utc(time));
  return formatFields(utc.get()) + "Z";
}

std::string formatIsoUtcNow() {
  DateTimePtr now(g_date_time_new_now_utc());
  return formatFields(now.get()) + "Z";
}

}  // namespace lumora::runtime
