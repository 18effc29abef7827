/*
 * Exercises small app-core pieces inside the test process: the version label, the service
 * registry, the tray service, language resolution and the logger. The rules with many inputs are
 * tables walked in a loop, the others short sequences of calls. AppVersionInfo and AppLogger keep
 * static state, so their tests reset it or put back the hooks they replaced; otherwise a later
 * test would start from leftovers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "app/locale.h"
#include "app/service_registry.h"
#include "app/tray_icon_service.h"
#include "runtime/app_logger.h"
#include "runtime/loop.h"

using namespace lumora::app;

TEST(AppVersionInfo, LabelRules) {
  struct Case {
    AppVersionInfo::PackageInfo info;
    const char* label;
  };
  // A blank version falls back to "0.0.0". A build number is joined with a hyphen unless it is
  // blank or "0".
  for (const Case& c : {Case{{" ", ""}, "0.0.0"}, Case{{"1.4.2", "17"}, "1.4.2-17"}, Case{{"1.4.2", "0"}, "1.4.2"},
                        Case{{"1.4.2", "  "}, "1.4.2"}}) {
    // The first initialisation wins, so without this reset each later case would still see "0.0.0"
    // from the first one.
    AppVersionInfo::resetForTesting();
    AppVersionInfo::initializeFrom(c.info);
    EXPECT_EQ(AppVersionInfo::versionLabel(), c.label);
  }
  // Only the first initialisation counts.
  AppVersionInfo::initializeFrom({"9.9.9", "9"});
  // "1.4.2" is what the last table row left behind; "9.9.9" had to be ignored.
  EXPECT_EQ(AppVersionInfo::versionLabel(), "1.4.2");
  AppVersionInfo::resetForTesting();
}

namespace {
struct Counter {
  int value = 0;
};
struct Other {};
}  // namespace

TEST(ServiceRegistry, LazySingletonIsBuiltOnceOnFirstLookup) {
  ServiceRegistry registry;
  int built = 0;
  EXPECT_FALSE(registry.isRegistered<Counter>());
  registry.registerLazySingleton<Counter>([&] {
    ++built;
    return std::make_shared<Counter>();
  });
  EXPECT_TRUE(registry.isRegistered<Counter>());
  // Registering alone must not run the factory; the first `get` does.
  EXPECT_EQ(built, 0);
  registry.get<Counter>().value = 5;
  // Reading back the 5 written through the earlier lookup shows that both reach the same object.
  EXPECT_EQ(registry.get<Counter>().value, 5);
  EXPECT_EQ(built, 1);
  EXPECT_THROW(registry.get<Other>(), std::logic_error);
}

TEST(TrayIconService, ShowMainWindowPresentsTheRegisteredWindowWhileItLives) {
  struct Window : MainWindowPresenter {
    int presented = 0;
    void present() override { ++presented; }
  };
  TrayIconService tray;
  lumora::runtime::runUntilComplete(tray.initialize());
  tray.showMainWindow();  // no window yet: nothing to do

  auto window = std::make_shared<Window>();
  tray.setMainWindowPresenter(window);
  tray.showMainWindow();
  EXPECT_EQ(window->presented, 1);

  // A closed window is never called.
  std::weak_ptr<Window> closed = window;
  // This was the test's only owning pointer, so `expired` below also proves that the tray holds no
  // owning reference of its own.
  window.reset();
  tray.showMainWindow();
  EXPECT_TRUE(closed.expired());
}

TEST(Locale, LanguageResolution) {
  // Territory and encoding are cut off, and the old code "iw" becomes "he".
  EXPECT_EQ(canonicalLanguageCode("iw_IL.UTF-8"), "he");
  EXPECT_EQ(canonicalLanguageCode("pt-BR"), "pt");
  struct Case {
    std::vector<std::string> preferred;
    const char* language;
  };
  // The first supported preference wins: "ja" is skipped, so "fr" is taken. With no match or an
  // empty list the answer is "de", and case does not matter.
  for (const Case& c : {Case{{}, "de"}, Case{{"ja_JP", "fr_FR.UTF-8"}, "fr"}, Case{{"en_GB", "de"}, "en"},
                        Case{{"ja"}, "de"}, Case{{"PL"}, "pl"}}) {
    EXPECT_EQ(resolveSupportedLanguage(c.preferred), c.language);
  }
}

TEST(AppLogger, RedactionTable) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Keys match as whole names, so "barcode" and "mycode" stay. An escaped quote does not end a
  // JSON value, and any word after "Bearer" is masked, even in plain prose.
  for (const Case& c : {
           Case{"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
           Case{"basic dXNlcjpwdw== end", "basic [redacted] end"},
           Case{"grant_type=refresh_token&refresh_token=r1&client_id=x",
                "grant_type=refresh_token&refresh_token=[redacted]&client_id=x"},
           Case{"password=hunter2 user=bob", "password=[redacted] user=bob"},
           Case{"barcode=123 mycode=4", "barcode=123 mycode=4"},
           Case{R"({"accessToken": "a\"b", "name":"n"})", R"({"accessToken": "[redacted]", "name":"n"})"},
           Case{"the Bearer of news", "the Bearer [redacted] news"},
           Case{"no secrets here", "no secrets here"},
       }) {
    EXPECT_EQ(lumora::runtime::redactSecrets(c.input), c.expected) << c.input;
  }
}

TEST(AppLogger, RedactsSecretsAndReportsOnlyWithAnErrorObject) {
  using lumora::runtime::AppLogger;
  std::vector<std::string> lines;
  int reports = 0;
  // The setters return the hook they replace, which is put back at the end.
  auto previousSink =
      AppLogger::setSinkForTesting([&](lumora::runtime::LogLevel, const std::string& text) { lines.push_back(text); });
  auto previousReporter =
      AppLogger::setErrorReporter([&](std::exception_ptr, const std::string&, const std::string&) { ++reports; });

  AppLogger::info("[AuthSession] GET https://idp.example/cb?code=abc123&state=xyz Authorization: Bearer eyJ.x.y");
  AppLogger::error("[main] failed without object");
  AppLogger::error("[main] failed", std::make_exception_ptr(std::runtime_error("boom")));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[AuthSession] GET https://idp.example/cb?code=[redacted]&state=xyz Authorization: Bearer [redacted]");
  EXPECT_EQ(lines[2], "[main] failed\nboom");
  // All three calls write a line, but only the one with an exception is reported.
  EXPECT_EQ(reports, 1);
  AppLogger::setSinkForTesting(previousSink);
  AppLogger::setErrorReporter(previousReporter);
}

TEST(AppLogger, KeepsTheLastRecordsMaskedWithOutputOff) {
  using lumora::runtime::AppLogger;
  const std::size_t limit = AppLogger::kRecentRecordLimit;
  // With the error below, limit + 6 records go in, so records 0 to 5 drop out and number 6 becomes
  // the oldest.
  for (std::size_t i = 0; i < limit + 5; ++i) {
    AppLogger::info("[Ring] record " + std::to_string(i) + " token=secret" + std::to_string(i));
  }
  AppLogger::error("[Ring] last", std::make_exception_ptr(std::runtime_error("boom")));

  auto records = AppLogger::recentRecords();
  ASSERT_EQ(records.size(), limit);
  // The oldest ones gave way; order is kept and every record was masked on the way in.
  EXPECT_EQ(records.front().message, "[Ring] record 6 token=[redacted]");
  EXPECT_EQ(records[limit - 2].message, "[Ring] record " + std::to_string(limit + 4) + " token=[redacted]");
  EXPECT_EQ(records.back().message, "[Ring] last\nboom");
  EXPECT_EQ(records.back().level, lumora::runtime::LogLevel::severe);
  EXPECT_LE(records.front().time, records.back().time);
}
