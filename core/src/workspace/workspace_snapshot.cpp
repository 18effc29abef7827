/*
 * Holds the logic behind the snapshot's value types: labels, tool lookup, recency grouping and
 * display order. Grouping turns both time points into local calendar days and compares day
 * numbers, while sorting compares the exact time points. Both treat a project that was never
 * opened as a case of its own.
 */
#include "workspace/workspace_snapshot.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace lumora::workspace {

std::string WorkspaceRepository::displayLabel() const {
  auto first = relativePath.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return name;
  auto last = relativePath.find_last_not_of(" \t\r\n");
  return relativePath.substr(first, last - first + 1);
}

const tools::DeveloperToolStatus* DeveloperWorkspaceSnapshot::toolByExecutable(std::string_view executable) const {
  // The returned pointer refers into the tools vector, so it is valid only while this snapshot
  // lives and its vector is unchanged.
  for (const auto& status : tools) {
    if (status.executable == executable) return &status;
  }
  return nullptr;
}

namespace {

// The local calendar day of a time point as a Julian day number.
std::int64_t localJulianDay(DateTime time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  GDateTime* local = g_date_time_new_from_unix_local(seconds);
  // GLib returns null for a time outside the years it can represent; such a time counts as day 0.
  if (local == nullptr) return 0;
  GDate* date = g_date_new_dmy(static_cast<GDateDay>(g_date_time_get_day_of_month(local)),
                               static_cast<GDateMonth>(g_date_time_get_month(local)),
                               static_cast<GDateYear>(g_date_time_get_year(local)));
  const std::int64_t day = g_date_get_julian(date);
  g_date_free(date);
  g_date_time_unref(local);
  return day;
}

std::string lowerCased(const std::string& text) {
  // g_utf8_strdown needs valid UTF-8, so other text is returned unchanged and compared byte by
  // byte.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string result(lower);
  g_free(lower);
  return result;
}

}  // namespace

ProjectRecencyGroup projectRecencyGroup(const std::optional<DateTime>& lastOpened, DateTime now) {
  if (!lastOpened) return ProjectRecencyGroup::notOpened;
  // Calendar days, so a change of daylight saving time cannot shift a project a group.
  const std::int64_t days = localJulianDay(now) - localJulianDay(*lastOpened);
  // Opened at 23:59 and viewed at 00:01 gives 1 day, hence the last week and not today. An opening
  // that lies in the future gives a negative count and also lands in today.
  if (days < 1) return ProjectRecencyGroup::today;
  if (days <= 7) return ProjectRecencyGroup::last7Days;
  if (days > 30) return ProjectRecencyGroup::older;
  return ProjectRecencyGroup::last30Days;
}

void sortWorkspaceProjects(std::vector<WorkspaceProject>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const WorkspaceProject& a, const WorkspaceProject& b) {
    // Two projects opened at the same instant, or both never opened, pass this and the next test
    // and are decided by creation time.
    if (a.lastOpenedAt && b.lastOpenedAt && *a.lastOpenedAt != *b.lastOpenedAt)
      return *a.lastOpenedAt > *b.lastOpenedAt;
    if (a.lastOpenedAt.has_value() != b.lastOpenedAt.has_value()) return a.lastOpenedAt.has_value();
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return lowerCased(a.name) < lowerCased(b.name);
  });
}

}  // namespace lumora::workspace
