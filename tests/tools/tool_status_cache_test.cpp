/*
 * Checks how the tool status cache writes its list as a JSON document into a preference store, and
 * when it accepts that document again. Each cache gets its own store object over the test's one
 * temporary directory, plus a fixed version and clock, so persisting with one and loading with
 * another plays through two runs of the program. Raw documents stored under the same key exercise
 * reading alone: version, platform and list must fit or the load yields nothing. The last test
 * covers the local time text by itself.
 */
#include "tools/tool_status_cache.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/local_date_time.h"

using lumora::runtime::Json;
using lumora::runtime::PreferenceStore;
using lumora::test::TempDir;
using namespace lumora::tools;
using namespace std::chrono_literals;

namespace {

// Local time is UTC here, so the stored text can be compared with fixed expectations.
[[maybe_unused]] const bool kUtc = [] {
  // This runs during static initialization, before the tests. The 1 replaces a TZ that is already
  // set, and tzset() makes the C library take it up.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

constexpr const char* kKey = ToolStatusCache::kPreferenceKey;

// The arguments must form a valid date, because GLib returns null otherwise. Microseconds are
// added as an integer at the end, since the Unix time holds whole seconds only: 512000 stands for
// .512.
TimePoint utc(int year, int month, int day, int hour, int minute, int second, int micros) {
  GDateTime* time = g_date_time_new_utc(year, month, day, hour, minute, second);
  auto seconds = g_date_time_to_unix(time);
  // The caller owns the reference that g_date_time_new_utc returns.
  g_date_time_unref(time);
  return TimePoint(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

// Several fields get values of their own, so that the round trip would notice a field that gets
// lost.
DeveloperToolStatus status(const std::string& key, const std::string& name) {
  DeveloperToolStatus s;
  s.executable = key;
  s.name = name;
  s.installLabel = name + " installieren";
  s.installed = true;
  s.versionLabel = "1.0";
  return s;
}

class ToolStatusCacheTest : public testing::Test {
 protected:
  // Each call makes a new store, so writer and reader have only the directory in common.
  std::shared_ptr<PreferenceStore> store() { return std::make_shared<PreferenceStore>(dir_.path()); }

  // A cache as a fresh process of the given version sees it.
  ToolStatusCache cache(const std::string& version = "1.4.2", TimePoint now = utc(2025, 3, 1, 14, 7, 31, 512000)) {
    return ToolStatusCache(
        store(), [version] { return version; }, [now] { return now; });
  }

  void storeRaw(const std::string& value) { store()->setString(kKey, value); }
  // Tools and platform are inserted as raw JSON, so a caller can pass a wrong type and must bring
  // the quotes for text. The version gets its quotes here.
  std::string storedDocument(const std::string& tools, const std::string& version = "1.4.2",
                             const std::string& platform = R"("linux")") {
    return R"({"appVersion":")" + version + R"(","platform":)" + platform +
           R"(,"savedAt":"2025-03-01T14:07:31.512","tools":)" + tools + "}";
  }

  // GoogleTest builds a new fixture for each test, so no stored document carries over from one to
  // the next.
  TempDir dir_;
};

TEST_F(ToolStatusCacheTest, PersistWritesTheDocumentAndAFreshProcessReadsItBack) {
  std::vector<DeveloperToolStatus> list{status("git", "Git"), status("brew", "Homebrew")};
  auto writer = cache("1.4.2", utc(2025, 3, 1, 14, 7, 31, 512000));
  writer.persist(list);
  // Persisting sets the time in the writer as well, without a load.
  EXPECT_EQ(writer.savedAt(), utc(2025, 3, 1, 14, 7, 31, 512000));

  auto document = Json::parse(*store()->getString(kKey));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // The whole key list is compared, so an additional key in the document would fail here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "platform", "savedAt", "tools"}));
  EXPECT_EQ(document["appVersion"], "1.4.2");
  EXPECT_EQ(document["platform"], "linux");
  EXPECT_EQ(document["savedAt"], "2025-03-01T14:07:31.512");
  EXPECT_EQ(document["tools"][1]["executable"], "brew");

  auto reader = cache();
  EXPECT_EQ(reader.load(), list);
  EXPECT_TRUE(reader.hasPersisted());
  EXPECT_EQ(reader.savedAt(), utc(2025, 3, 1, 14, 7, 31, 512000));
}

TEST_F(ToolStatusCacheTest, SavedAtKeepsMicrosecondsOnlyWhenThereAreAny) {
  // 512340 microseconds are 512 milliseconds and 340 left over, so six digits are written. With
  // nothing left over it is three, even for a whole second, which ends in .000.
  auto withMicros = cache("1.4.2", utc(2025, 3, 1, 14, 7, 31, 512340));
  withMicros.persist({status("git", "Git")});
  EXPECT_EQ(Json::parse(*store()->getString(kKey))["savedAt"], "2025-03-01T14:07:31.512340");
  EXPECT_EQ(cache().load().has_value(), true);

  auto whole = cache("1.4.2", utc(2025, 12, 31, 23, 59, 59, 0));
  whole.persist({status("git", "Git")});
  EXPECT_EQ(Json::parse(*store()->getString(kKey))["savedAt"], "2025-12-31T23:59:59.000");

  auto reader = cache();
  reader.load();
  EXPECT_EQ(reader.savedAt(), utc(2025, 12, 31, 23, 59, 59, 0));
}

TEST_F(ToolStatusCacheTest, StaleOrDamagedCachesReadAsAbsent) {
  const std::string git = R"({"executable":"git","name":"Git"})";
  struct Case {
    const char* what;
    std::string value;
  };
  // Each entry makes the whole document unusable: text that is no JSON object, a version or
  // platform that is absent or not exactly equal, or a list without a usable status. "1.4.2-17"
  // does not match "1.4.2". A field of the wrong type rejects the good git entry beside it as
  // well.
  const Case cases[] = {
      {"blank", "  \n"},
      {"not JSON", "{tools:"},
      {"not an object", "[" + git + "]"},
      {"older version", storedDocument("[" + git + "]", "1.4.1")},
      {"version with build number", storedDocument("[" + git + "]", "1.4.2-17")},
      {"other platform", storedDocument("[" + git + "]", "1.4.2", R"("macos")")},
      {"platform missing", R"({"appVersion":"1.4.2","tools":[)" + git + "]}"},
      {"version missing", R"({"platform":"linux","tools":[)" + git + "]}"},
      {"version not text", R"({"appVersion":142,"platform":"linux","tools":[)" + git + "]}"},
      {"tools not a list", storedDocument(git)},
      {"tools missing", R"({"appVersion":"1.4.2","platform":"linux"})"},
      {"empty list", storedDocument("[]")},
      {"no objects", storedDocument(R"([1,"git",null,[]])")},
      {"only empty keys", storedDocument(R"([{"executable":""},{"name":"Git"}])")},
      {"one wrong type spoils all", storedDocument("[" + git + R"(,{"executable":"brew","installed":"yes"}])")},
      {"text key not text", storedDocument(R"([{"executable":"git","versionLabel":2}])")},
  };
  for (const auto& c : cases) {
    storeRaw(c.value);
    // A new cache for each case, because one that has loaded does not look at the store again.
    auto reader = cache();
    EXPECT_FALSE(reader.load().has_value()) << c.what;
    EXPECT_FALSE(reader.hasPersisted()) << c.what;
    EXPECT_FALSE(reader.savedAt().has_value()) << c.what;
  }
  EXPECT_FALSE(cache().load().has_value()) << "nothing stored at all";
  store()->remove(kKey);
  EXPECT_FALSE(cache().load().has_value()) << "key absent";
}

TEST_F(ToolStatusCacheTest, KeepsTheGoodStatusesOfAList) {
  // Of these five elements the number, the text and the object with an empty key are skipped one
  // by one. Unlike a field of the wrong type, they do not cost the rest of the list.
  storeRaw(storedDocument(R"([7,{"executable":""},{"executable":"git","name":"Git","category":"versionManager"},"x",)"
                          R"({"executable":"code","category":"nonsense","metadata":{"n":1}}])"));
  auto list = cache().load();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].executable, "git");
  EXPECT_EQ((*list)[0].category, DeveloperToolCategory::versionManager);
  // The git entry names neither flag, so these are the defaults: installing is enabled and
  // installed is false.
  EXPECT_TRUE((*list)[0].installEnabled);
  EXPECT_FALSE((*list)[0].installed);
  // An unknown category falls back to system and keeps the status.
  EXPECT_EQ((*list)[1].category, DeveloperToolCategory::system);
  // The metadata number 1 is turned into text.
  EXPECT_EQ((*list)[1].metadata.at("n"), "1");
}

TEST_F(ToolStatusCacheTest, UnreadableSavedAtLeavesTheTimeUnset) {
  const std::string git = R"([{"executable":"git"}])";
  struct Case {
    const char* savedAt;
    std::optional<TimePoint> expected;
  };
  // Text without an offset is read as local time, which is UTC here. With +01:00 an hour comes
  // off, so 14:07:31 becomes 13:07:31, and a bare date means midnight.
  const Case cases[] = {
      {R"("yesterday")", std::nullopt},
      {R"(17)", std::nullopt},
      {R"("2025-03-01T14:07:31.512")", utc(2025, 3, 1, 14, 7, 31, 512000)},
      {R"("2025-03-01T14:07:31.512340")", utc(2025, 3, 1, 14, 7, 31, 512340)},
      {R"("2025-03-01 14:07:31")", utc(2025, 3, 1, 14, 7, 31, 0)},
      {R"("2025-03-01")", utc(2025, 3, 1, 0, 0, 0, 0)},
      {R"("2025-03-01T14:07:31+01:00")", utc(2025, 3, 1, 13, 7, 31, 0)},
  };
  for (const auto& c : cases) {
    storeRaw(R"({"appVersion":"1.4.2","platform":"linux","savedAt":)" + std::string(c.savedAt) + R"(,"tools":)" + git +
             "}");
    auto reader = cache();
    // A bad time costs only the time; the list still loads in every case.
    EXPECT_TRUE(reader.load().has_value()) << c.savedAt;
    EXPECT_EQ(reader.savedAt(), c.expected) << c.savedAt;
  }
}

TEST_F(ToolStatusCacheTest, ReadsTheStoreOnlyOnce) {
  auto reader = cache();
  // The store is still empty, and this result is remembered.
  EXPECT_FALSE(reader.load().has_value());
  storeRaw(storedDocument(R"([{"executable":"git"}])"));
  EXPECT_FALSE(reader.load().has_value()) << "a load that found nothing still counts";
  EXPECT_FALSE(reader.hasPersisted());

  auto other = cache();
  ASSERT_TRUE(other.load().has_value());
  storeRaw(storedDocument(R"([{"executable":"brew"},{"executable":"asdf"}])"));
  // The store now lists two tools, but this cache keeps the single git entry from its first load.
  ASSERT_EQ(other.load()->size(), 1u);
  EXPECT_EQ(other.load()->front().executable, "git");

  // Persisting replaces what the cache remembers, even a remembered absence, so the next load
  // returns the new list.
  reader.persist({status("docker", "Docker"), status("code", "VS Code")});
  ASSERT_TRUE(reader.load().has_value());
  EXPECT_EQ(reader.load()->size(), 2u);
  // A fresh cache finds docker first, so the raw brew and asdf document has been overwritten.
  EXPECT_EQ(cache().load()->front().executable, "docker");
}

TEST_F(ToolStatusCacheTest, ANewVersionIgnoresTheOldListAndRewritesIt) {
  cache("1.4.2").persist({status("git", "Git")});
  auto upgraded = cache("1.5.0");
  EXPECT_FALSE(upgraded.load().has_value());
  upgraded.persist({status("git", "Git"), status("brew", "Homebrew")});
  EXPECT_EQ(Json::parse(*store()->getString(kKey))["appVersion"], "1.5.0");
  EXPECT_EQ(cache("1.5.0").load()->size(), 2u);
  // Versions are compared for equality, not order, so the older version rejects the newer list
  // just the same.
  EXPECT_FALSE(cache("1.4.2").load().has_value());
}

TEST(LocalDateTime, FormatsAroundTheEpochAndBeforeIt) {
  EXPECT_EQ(formatLocalIsoDateTime(TimePoint{}), "1970-01-01T00:00:00.000");
  // One microsecond before the epoch belongs to the previous second: minus 1 second plus 999999
  // microseconds. Rounding toward zero would give second 0 and a negative fraction.
  EXPECT_EQ(formatLocalIsoDateTime(TimePoint{} - 1us), "1969-12-31T23:59:59.999999");
  // 1 ms and 1 us make 1001 microseconds, padded with zeros to 001001.
  EXPECT_EQ(formatLocalIsoDateTime(TimePoint{} + 1ms + 1us), "1970-01-01T00:00:00.001001");
}

}  // namespace
