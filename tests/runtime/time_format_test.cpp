/*
 * Checks two ISO 8601 formatters on the same GDateTime, one keeping the zone's offset and one
 * converting to UTC.
 */
#include "runtime/time_format.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

using namespace lumora::runtime;

TEST(TimeFormat, MillisecondsAndOffsets) {
  struct Case {
    const char* zone;
    int year;
    double seconds;
    const char* withOffset;
    const char* utc;
  };
  // Fractions are cut, not rounded: 6.9999 seconds gives 06.999. At -03:30 the UTC text is 3:30
  // later, so 04:05 becomes 07:35. Year 5 is padded to 0005.
  for (const Case& c : {
           Case{"+01:00", 2026, 6.123, "2026-12-15T04:05:06.123+01:00", "2026-12-15T03:05:06.123Z"},
           Case{"-03:30", 2026, 6.9999, "2026-12-15T04:05:06.999-03:30", "2026-12-15T07:35:06.999Z"},
           Case{"Z", 5, 0.0, "0005-12-15T04:05:00.000+00:00", "0005-12-15T04:05:00.000Z"},
       }) {
    GTimeZone* zone = g_time_zone_new_identifier(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    GDateTime* time = g_date_time_new(zone, c.year, 12, 15, 4, 5, c.seconds);
    EXPECT_EQ(formatIsoWithOffset(time), c.withOffset);
    EXPECT_EQ(formatIsoUtc(time), c.utc);
    g_date_time_unref(time);
    g_time_zone_unref(zone);
  }
}
