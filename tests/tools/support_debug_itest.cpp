/*
 * Exercises the support service that turns a failed tool installation into a text report, a
 * private file, a mail draft and a file-manager call. Tasks come from a real install queue that is
 * fed a prepared event stream. Queue and service both read injected clocks, so the expected time
 * stamps can be written out as literals. Tests that need a service build it from one shared
 * environment and drive its asynchronous calls to the end with runUntilComplete before they look
 * at files or results.
 */
#include "tools/support_debug_service.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/event_stream.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "tools/command_recorder.h"
#include "tools/local_date_time.h"
#include "tools/tool_install_queue_service.h"

using namespace lumora;
using tools::DeveloperToolInstallState;
using tools::SupportDebugService;
using tools::ToolInstallProgress;

namespace {

// The text must be a valid ISO date-time, because the parse result is dereferenced directly.
tools::TimePoint at(const char* localIso) { return *tools::parseIsoDateTime(localIso); }

// A clock that moves one second on every reading, from a fixed local time.
struct SteppingClock {
  tools::TimePoint next;
  tools::TimePoint operator()() {
    // Returns the time before the step, so the first reading is the start time itself: 14:07:31,
    // then 14:07:32, and so on.
    auto now = next;
    next += std::chrono::seconds(1);
    return now;
  }
};

// A finished task with the given log lines, run through a real queue.
std::shared_ptr<tools::ToolInstallTask> failedTask(const std::string& key, const std::string& name,
                                                   std::vector<std::string> lines) {
  // Shared so that copies of the queue's clock function advance one and the same clock. With two
  // log lines the readings are 31 for the start, 32 and 33 for the lines, 34 for the failure and
  // 35 for the end.
  auto clock = std::make_shared<SteppingClock>(SteppingClock{at("2025-03-01T14:07:31")});
  tools::ToolInstallQueueService queue([clock] { return (*clock)(); });
  auto [sink, stream] = runtime::makeEventChannel<ToolInstallProgress>();
  // The events go in before the queue has a session to read, so the channel has to hold them until
  // then.
  for (const auto& line : lines) sink.emit(ToolInstallProgress{line, DeveloperToolInstallState::running, {}, {}});
  sink.finish(
      ToolInstallProgress{"Fehlgeschlagen bei: Paket (Exit-Code 2)", DeveloperToolInstallState::failure, {}, {}});
  tools::DeveloperToolStatus status;
  status.executable = key;
  status.name = name;
  auto task = queue.enqueue(
      name,
      [stream] {
        return tools::ToolInstallSession{stream, [] {}};
      },
      status);
  // The queue is local to this function, so its work must be over before it goes out of scope. The
  // returned task is shared and outlives it.
  runtime::runUntilComplete(queue.idle());
  return task;
}

SupportDebugService::Environment environment(const std::string& home) {
  SupportDebugService::Environment env;
  env.versionLabel = [] { return std::string("2.3.0-41"); };
  env.operatingSystemVersion = "Linux 6.1.0-18-amd64 #1 SMP";
  env.localeName = "de_DE.UTF-8";
  // A constant time makes repeated reports identical and gives two writes the same base file name.
  // The 250 milliseconds show up in the report but not in file names.
  env.clock = [] { return at("2025-03-01T14:09:00.250"); };
  env.homeDirectory = home;
  env.supportEmail = "support@lumora.example";
  return env;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits. After a
  // failed stat the zeroed struct yields 0.
  return info.st_mode & 07777;
}

std::string queryValue(const std::string& uri, const std::string& name) {
  auto start = uri.find(name + "=");
  if (start == std::string::npos) return {};
  start += name.size() + 1;
  // The value is cut at the next & before decoding, so an escaped & inside the value cannot end it
  // early.
  auto end = uri.find('&', start);
  auto raw = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // GLib allocates the decoded text, so it is copied into a string and then released with g_free.
  gchar* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
  std::string value(decoded);
  g_free(decoded);
  return value;
}

TEST(SupportDebugReport, LaysOutTheTaskAndItsLog) {
  test::TempDir home;
  SupportDebugService service(nullptr, environment(home.path()));
  auto task = failedTask("asdf-plugin-nodejs", "Node.js", {"Starte: Paket", "E: kaputt"});
  // Two clocks meet here: the creation time comes from the environment, while the start, end and
  // log times come from the queue's stepping clock.
  EXPECT_EQ(service.buildDebugReport(*task), "Lumora – Toolbox Debug-Report\n" + std::string(50, '=') +
                                                 "\n"
                                                 "Erstellt am: 2025-03-01T14:09:00.250\n"
                                                 "App-Version: 2.3.0-41\n"
                                                 "Betriebssystem: linux\n"
                                                 "OS-Version: Linux 6.1.0-18-amd64 #1 SMP\n"
                                                 "Locale: de_DE.UTF-8\n"
                                                 "\n"
                                                 "Tool: Node.js (asdf-plugin-nodejs)\n"
                                                 "Status: failure\n"
                                                 "Gestartet: 2025-03-01T14:07:31.000\n"
                                                 "Beendet: 2025-03-01T14:07:35.000\n"
                                                 "\n"
                                                 "Installationsprotokoll:\n" +
                                                 std::string(50, '-') +
                                                 "\n"
                                                 "[14:07:32.000] [running] Starte: Paket\n"
                                                 "[14:07:33.000] [running] E: kaputt\n"
                                                 "[14:07:34.000] [failure] Fehlgeschlagen bei: Paket (Exit-Code 2)\n");
}

TEST(SupportDebugReport, FileNamesKeepOnlySafeCharacters) {
  struct Case {
    std::string key;
    std::string name;
  };
  // Each character outside ASCII letters, digits, hyphen and underscore becomes one underscore. In
  // "../ä_B" the two dots, the slash and the two-byte ä give four, and the existing underscore
  // makes five before the B.
  for (const auto& c : {Case{"asdf-plugin-nodejs", "debug-asdf-plugin-nodejs-2025-03-01T14-07-31.txt"},
                        Case{"my tool.v2", "debug-my_tool_v2-2025-03-01T14-07-31.txt"},
                        Case{"../ä_B", "debug-_____B-2025-03-01T14-07-31.txt"}}) {
    EXPECT_EQ(SupportDebugService::reportFileName(c.key, "2025-03-01T14-07-31"), c.name);
  }
  // The fraction is dropped, not rounded: 31.512340 stays 31.
  EXPECT_EQ(SupportDebugService::fileTimeStamp(at("2025-03-01T14:07:31.512340")), "2025-03-01T14-07-31");
  EXPECT_EQ(SupportDebugService::fileTimeStamp(at("2025-03-01T04:05:06")), "2025-03-01T04-05-06");
}

TEST(SupportDebugReport, WritesPrivateFilesThatNeverReplaceEachOther) {
  test::TempDir home;
  SupportDebugService service(nullptr, environment(home.path()));
  auto task = failedTask("docker", "Docker", {"eins"});
  auto first = runtime::runUntilComplete(service.writeDebugReport(task));
  // The clock stands still, so this write wants the name already taken by the first one and has to
  // move on to the suffix -2.
  auto second = runtime::runUntilComplete(service.writeDebugReport(task));
  const std::string folder = home.path() + "/.config/corvane-platform/support";
  EXPECT_EQ(first, folder + "/debug-docker-2025-03-01T14-09-00.txt");
  EXPECT_EQ(second, folder + "/debug-docker-2025-03-01T14-09-00-2.txt");
  EXPECT_EQ(test::readFile(first), service.buildDebugReport(*task));
  EXPECT_EQ(test::readFile(second), service.buildDebugReport(*task));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(first), 0600u);
  EXPECT_EQ(modeOf(second), 0600u);
  // Nothing else is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST(SupportDebugReport, MailDraftNamesTheReportAndTheLastTwentyLines) {
  test::TempDir home;
  // The plus sign is there to test escaping: it must arrive as %2B while the @ stays as it is.
  app::ScopedSettingOverride address("SUPPORT_EMAIL", "help+toolbox@lumora.example");
  auto env = environment(home.path());
  env.supportEmail.clear();  // from the build setting
  SupportDebugService service(nullptr, env);
  std::vector<std::string> lines;
  for (int i = 0; i < 34; ++i) lines.push_back("Zeile " + std::to_string(i));
  auto task = failedTask("docker", "Docker Engine", lines);  // 35 entries with the failure
  ASSERT_EQ(task->log().size(), 35u);
  auto uri = service.buildMailtoUri("/home/x/report.txt", *task);
  EXPECT_TRUE(uri.starts_with("mailto:help%2Btoolbox@lumora.example?subject=")) << uri;
  EXPECT_NE(uri.find("Installation%20fehlgeschlagen%20%E2%80%93%20Docker%20Engine"), std::string::npos);
  EXPECT_NE(uri.find("Hallo%20Support-Team%2C%0A%0Abei"), std::string::npos);
  EXPECT_EQ(queryValue(uri, "subject"), "Lumora Toolbox: Installation fehlgeschlagen – Docker Engine");
  std::string expected =
      "Hallo Support-Team,\n\n"
      "bei der Installation von \"Docker Engine\" in der Lumora Toolbox ist ein Fehler aufgetreten.\n\n"
      "App-Version: 2.3.0-41\n"
      "System: linux (Linux 6.1.0-18-amd64 #1 SMP)\n"
      "Tool: Docker Engine (docker)\n\n"
      "Debug-Datei (bitte als Anhang beifügen):\n"
      "/home/x/report.txt\n\n"
      "Letzte Log-Zeilen:";
  // The last twenty of 35 entries start at index 15: Zeile 15 to Zeile 33 are nineteen, and the
  // failure message is the twentieth.
  for (int i = 15; i < 34; ++i) expected += "\n- Zeile " + std::to_string(i);
  expected += "\n- Fehlgeschlagen bei: Paket (Exit-Code 2)";
  EXPECT_EQ(queryValue(uri, "body"), expected);
}

TEST(SupportDebugReport, ALongBodyIsCutAtACharacterNeverInsideOne) {
  const std::string umlauts = "äöü€𝄞";
  struct Case {
    std::string body;
    std::string cut;
  };
  // The limit of 1800 counts characters, not bytes: after 1799 letters, ä or the four-byte 𝄞 still
  // fits whole as number 1800. The line break and ellipsis are added on top, and a body of exactly
  // 1800 stays unchanged.
  for (const auto& c : {Case{std::string(1800, 'a'), std::string(1800, 'a')},
                        Case{std::string(1799, 'a') + umlauts, std::string(1799, 'a') + "ä\n…"},
                        Case{std::string(1797, 'a') + umlauts, std::string(1797, 'a') + "äöü\n…"},
                        Case{std::string(1799, 'a') + "𝄞x", std::string(1799, 'a') + "𝄞\n…"}}) {
    auto cut = SupportDebugService::cutMailBody(c.body);
    EXPECT_EQ(cut, c.cut);
    EXPECT_TRUE(g_utf8_validate(cut.c_str(), static_cast<gssize>(cut.size()), nullptr));
  }
}

TEST(SupportDebugReport, RevealsTheReportFolderWithXdgOpen) {
  test::TempDir bin;
  test::CommandRecorder xdgOpen(bin.path(), "xdg-open");
  // Copied into a string because a later g_setenv may invalidate the pointer that g_getenv
  // returns.
  const std::string oldPath = g_getenv("PATH");
  // The recorder's folder comes first, so a real xdg-open in /usr/bin cannot be picked instead.
  g_setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), TRUE);
  SupportDebugService service(nullptr, environment(bin.path()));
  EXPECT_TRUE(runtime::runUntilComplete(service.revealInFileManager("/tmp/reports/debug-x.txt")));
  ASSERT_EQ(xdgOpen.callCount(), 1);
  // The command gets the folder that holds the report, not the report file.
  EXPECT_EQ(xdgOpen.arguments(1), std::vector<std::string>{"/tmp/reports"});
  // A program that starts but exits with a non-zero code must be reported as false.
  xdgOpen.setExitCode(4);
  EXPECT_FALSE(runtime::runUntilComplete(service.revealInFileManager("/tmp/reports/debug-x.txt")));
  g_setenv("PATH", oldPath.c_str(), TRUE);
}

}  // namespace
