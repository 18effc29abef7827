/*
 * Drives the app updater from download to restart against a test package server and recorded sudo,
 * pkexec and program commands. An install yields a stream of progress events that passes through
 * downloading, verifying and installing, and a refused step ends it with a failed event.
 * UpdateWorld holds the temp folder, the recorders and the exit codes that a test shares with the
 * service, so it is declared first and outlives the service. Folder cleanup and the restart come
 * after the stream has ended, which is why those checks poll with waitUntil instead of looking
 * once.
 */
#include "updates/app_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "support/http_test_tls.h"
#include "support/temp_dir.h"
#include "support/update_fixtures.h"

using namespace lumora;
using namespace lumora::runtime;
using namespace lumora::updates;
using namespace std::chrono_literals;
using lumora::test::readFile;
using lumora::test::TempDir;
using lumora::test::PackageServer;
using lumora::test::UpdateRecorder;
using lumora::test::UpdateWorld;
using lumora::test::waitUntil;
using lumora::test::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

namespace {

// Folds neighbouring equal states into one entry, because the number of download events depends on
// how the bytes arrive: downloading, downloading, verifying becomes downloading, verifying. A
// state that came back later would still show up a second time.
std::vector<AppUpdateState> states(const std::vector<AppUpdateProgress>& events) {
  std::vector<AppUpdateState> out;
  for (const auto& event : events) {
    if (out.empty() || out.back() != event.state) out.push_back(event.state);
  }
  return out;
}

// The result points into the caller's vector, so the events must outlive it. An empty list yields
// a static default event, since back() on an empty vector is undefined.
const AppUpdateProgress& last(const std::vector<AppUpdateProgress>& events) {
  static const AppUpdateProgress none{};
  return events.empty() ? none : events.back();
}

// Gives text in every case, so a single comparison tells both whether the run failed and why, and
// a mismatch prints something readable.
std::string failure(const std::vector<AppUpdateProgress>& events) {
  const auto& event = last(events);
  return event.state == AppUpdateState::failed ? event.message.value_or("(no message)") : "(did not fail)";
}

// At namespace scope the array behind this initializer_list lives as long as the program; the
// tests copy it into a vector to compare.
constexpr auto kDownloadThenRefused = {AppUpdateState::downloading, AppUpdateState::verifying,
                                       AppUpdateState::installing, AppUpdateState::failed};

// The "abc" digest is a literal, so this one check does not lean on sha256Hex as the later ones
// do. A file that cannot be opened surfaces as an exception and not as the digest of nothing.
TEST(Sha256ForFile, DigestOfTheStreamedContent) {
  TempDir dir;
  writeFile(dir.file("abc"), "abc");
  EXPECT_EQ(runUntilComplete(AppUpdateService::sha256ForFile(dir.file("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 196625 bytes, three times 64 KiB plus 17, so reading in 64 KiB blocks ends with a short block.
  // The i / 13 term shifts the pattern that i * 7 alone would repeat every 256 bytes, so a
  // skipped, repeated or swapped block changes the digest.
  std::string large(3 * 64 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 13);
  writeFile(dir.file("large"), large);
  EXPECT_EQ(runUntilComplete(AppUpdateService::sha256ForFile(dir.file("large"))), sha256Hex(large));
  writeFile(dir.file("empty"), "");
  EXPECT_EQ(runUntilComplete(AppUpdateService::sha256ForFile(dir.file("empty"))), sha256Hex(""));
  EXPECT_THROW(runUntilComplete(AppUpdateService::sha256ForFile(dir.file("missing"))), GioError);
}

TEST(AppUpdate, DownloadProgressWithAndWithoutContentLength) {
  const auto size = static_cast<std::int64_t>(test::testPackageBytes().size());
  struct Case {
    bool announceLength;
    std::int64_t manifestSize;
    // The total each download event must carry: the announced length if there is one, else the
    // manifest size, else 0.
    std::int64_t expectedTotal;
  };
  const Case cases[] = {
      {true, size, size},
      {true, 1, size},  // the server's length wins over the manifest's
      {false, size, size},
      {false, size / 2, size / 2},  // a short manifest size: the fraction stops at 1
      {false, 0, 0},                // no size at all: indeterminate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.announceLength) + " " + std::to_string(c.manifestSize));
    UpdateWorld world;
    PackageServer server;
    server.serving.announceLength = c.announceLength;
    auto asset = world.asset(server.url());
    asset.sizeBytes = c.manifestSize;
    // Neither sudo nor pkexec: the run stops right after the package was verified.
    auto options = world.options();
    // Names a program that is not there, so with the sudo probe failing as well the installing
    // step has no way to gain privileges.
    options.pkexec = world.tools.file("no-pkexec");
    AppUpdateService service(std::make_shared<HttpClient>(), [&world](int code) { world.exits.push_back(code); },
                             std::make_shared<ProcessRunner>(), options);
    auto events = runUntilComplete(UpdateWorld::collect(service.install(asset)));

    EXPECT_EQ(states(events), std::vector<AppUpdateState>(kDownloadThenRefused));
    EXPECT_EQ(failure(events), "pkexec or passwordless sudo is required.");
    // Starts below zero so that the first event, which reports 0 bytes, also counts as growth.
    std::int64_t received = -1;
    for (const auto& event : events) {
      if (event.state != AppUpdateState::downloading) {
        // Byte counts belong to the downloading state alone; later events carry zeros.
        EXPECT_EQ(event.receivedBytes, 0);
        EXPECT_EQ(event.totalBytes, 0);
        continue;
      }
      EXPECT_EQ(event.totalBytes, c.expectedTotal);
      EXPECT_GT(event.receivedBytes, received) << "progress only grows";
      received = event.receivedBytes;
      // With a total of 0 there is no fraction to show. With half the real size as total, the last
      // event would come to 2.0, and progress() has to cap it at 1.0.
      if (c.expectedTotal == 0) {
        EXPECT_FALSE(event.progress());
      } else {
        ASSERT_TRUE(event.progress());
        EXPECT_LE(*event.progress(), 1.0);
      }
    }
    EXPECT_EQ(events.front(), (AppUpdateProgress{AppUpdateState::downloading, 0, c.expectedTotal, std::nullopt}));
    // The last download event must account for the whole package, even where the announced total
    // was smaller or missing.
    EXPECT_EQ(received, size);
    EXPECT_TRUE(world.nothingPrivilegedRan());
    EXPECT_TRUE(world.exits.empty());
  }
}

TEST(AppUpdate, CancellingAStalledDownloadEndsWithCancelledAndCleansUp) {
  UpdateWorld world;
  // Sudo would work here, so the empty list of privileged runs below is due to the cancellation
  // and not to missing rights.
  world.sudo.setValidateExitCode(0);
  PackageServer server;
  server.serving.announceLength = false;
  // Has to match the threshold in the loop below: were the server to stall before 64 KiB had been
  // reported, cancel() would not be reached and the test would hang.
  server.serving.stallAfter = 64 * 1024;

  auto session = world.service().install(world.asset(server.url()));
  // The session is passed as a parameter and not captured, so the coroutine frame holds its own
  // copy across the suspensions.
  auto events = runUntilComplete([](AppUpdateSession s) -> Task<std::vector<AppUpdateProgress>> {
    std::vector<AppUpdateProgress> seen;
    while (auto event = co_await s.events().next()) {
      seen.push_back(*event);
      // Reading goes on after cancel(), because the closing failed event still has to be
      // collected. That event reports 0 bytes, so it does not trigger a second cancel.
      if (event->receivedBytes >= 64 * 1024) s.cancel();
    }
    co_return seen;
  }(session));

  EXPECT_EQ(states(events), (std::vector<AppUpdateState>{AppUpdateState::downloading, AppUpdateState::failed}));
  EXPECT_EQ(last(events), (AppUpdateProgress{AppUpdateState::failed, 0, 0, "cancelled"}));
  EXPECT_TRUE(world.nothingPrivilegedRan());
  EXPECT_TRUE(world.exits.empty());
  // The stream may end before the folder is gone, so the removal gets up to five seconds.
  EXPECT_TRUE(waitUntil([&] { return world.tempEntries().empty(); }, 5s)) << "the download folder goes later";
}

TEST(AppUpdate, WrongDigestInstallsNothing) {
  UpdateWorld world;
  world.sudo.setValidateExitCode(0);
  PackageServer server;
  auto asset = world.asset(server.url());
  const auto actual = asset.sha256;
  // Right length but wrong value, and in upper case: the message checked below shows 64 times 'a',
  // so the expected digest is lowered before it is compared and reported.
  asset.sha256 = std::string(64, 'A');

  auto events = world.install(asset);
  EXPECT_EQ(states(events), (std::vector<AppUpdateState>{AppUpdateState::downloading, AppUpdateState::verifying,
                                                         AppUpdateState::failed}));
  EXPECT_EQ(failure(events), "Checksum mismatch: expected " + std::string(64, 'a') + ", got " + actual + ".");
  EXPECT_EQ(world.sudo.callCount(), 0) << "not even the sudo probe";
  EXPECT_EQ(world.pkexec.callCount(), 0);
  EXPECT_TRUE(world.exits.empty());
}

// Getting as far as the refusal for missing privileges is the proof that the digest matched, since
// a mismatch would have ended the run in the verifying state.
TEST(AppUpdate, UpperCaseDigestMatches) {
  UpdateWorld world;
  PackageServer server;
  auto asset = world.asset(server.url());
  // g_ascii_toupper ignores the locale and leaves the digits alone, so only a to f change.
  std::transform(asset.sha256.begin(), asset.sha256.end(), asset.sha256.begin(),
                 [](char c) { return static_cast<char>(g_ascii_toupper(c)); });
  auto options = world.options();
  options.pkexec = world.tools.file("no-pkexec");
  AppUpdateService service(std::make_shared<HttpClient>(), [](int) {}, std::make_shared<ProcessRunner>(), options);
  auto events = runUntilComplete(UpdateWorld::collect(service.install(asset)));
  EXPECT_EQ(failure(events), "pkexec or passwordless sudo is required.") << "got past the digest check";
}

TEST(AppUpdate, DownloadFailures) {
  struct Case {
    const char* name;
    int status;
    bool tls;
    std::string expected;
  };
  const Case cases[] = {
      {"404", 404, false, "Download failed with HTTP 404."},
      {"500", 500, false, "Download failed with HTTP 500."},
      {"untrusted certificate", 200, true, "unknown authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld world;
    world.sudo.setValidateExitCode(0);
    // Owns the certificate while the server is given a bare pointer; declared before the server,
    // it is released after it.
    auto certificate = c.tls ? test::testServerCertificate() : GObjectPtr<GTlsCertificate>();
    PackageServer server(test::testPackageBytes(), certificate.get());
    server.serving.status = c.status;
    auto events = world.install(world.asset(server.url()));
    // No downloading event comes first: progress is reported only once a usable response has
    // arrived, so a bad status or a failed TLS handshake leaves the failed event on its own.
    ASSERT_EQ(states(events), (std::vector<AppUpdateState>{AppUpdateState::failed}));
    // A substring is enough because the TLS error carries more text than the part that is checked.
    EXPECT_THAT(failure(events), HasSubstr(c.expected));
    EXPECT_TRUE(world.nothingPrivilegedRan());
    EXPECT_TRUE(world.exits.empty());
  }
}

TEST(AppUpdate, FileNamesThatCouldEscapeOrPassForAPackageNameAreRefusedBeforeDownloading) {
  // The names fail for different reasons: "..", "." and "../" leave no usable last component,
  // "kestrix" lacks the .deb ending, "kestrix.deb/.." ends in a parent reference, and the last one
  // carries a line break.
  for (const char* name : {"..", ".", "../", "", "kestrix", "kestrix.deb/..", "kestrix.deb\n"}) {
    SCOPED_TRACE(name);
    UpdateWorld world;
    world.sudo.setValidateExitCode(0);
    PackageServer server;
    auto asset = world.asset(server.url());
    asset.fileName = name;
    auto events = world.install(asset);
    // Compares the whole list, so the refusal must be the one and only event.
    EXPECT_EQ(events, (std::vector<AppUpdateProgress>{
                          {AppUpdateState::failed, 0, 0, "Unsupported update file name."}}));
    // Zero requests and an empty temp folder show that the name is checked before the network or
    // the disk is touched.
    EXPECT_EQ(server.requests, 0);
    EXPECT_TRUE(world.tempEntries().empty());
    EXPECT_TRUE(world.nothingPrivilegedRan());
  }
}

// The installer type is judged in the installing state, after the package was fetched and
// verified, so these runs pass through the same states as one without sudo and pkexec. Sudo is
// usable here, which leaves the type as the reason for the refusal.
TEST(AppUpdate, PackagesForOtherSystemsAreNotInstalled) {
  struct Case {
    AppUpdateInstallerType type;
    const char* fileName;
    const char* expected;
  };
  const Case cases[] = {
      {AppUpdateInstallerType::exe, "kestrix-setup.exe", "Windows installer on non-Windows host."},
      {AppUpdateInstallerType::dmg, "kestrix.dmg", "macOS disk image on non-macOS host."},
      {AppUpdateInstallerType::unknown, "kestrix.bin", "Unsupported update artifact."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    UpdateWorld world;
    world.sudo.setValidateExitCode(0);
    PackageServer server;
    auto asset = world.asset(server.url());
    asset.installerType = c.type;
    asset.fileName = c.fileName;
    auto events = world.install(asset);
    EXPECT_EQ(states(events), std::vector<AppUpdateState>(kDownloadThenRefused));
    EXPECT_EQ(failure(events), c.expected);
    EXPECT_TRUE(world.nothingPrivilegedRan());
    EXPECT_TRUE(world.exits.empty());
  }
}

// The whole road: download, verify, the privileged apt-get install of exactly the verified
// file, our exit, and the helper starting the program once we are gone.
TEST(AppUpdate, InstallHandsTheVerifiedPackageToAptGetAndRestartsTheProgram) {
  // The exit code of the sudo probe picks the route: 0 leads to sudo, anything else here to
  // pkexec. The last two routes let the privileged command itself fail, and the expectations below
  // stay the same, because the program exits without waiting for that outcome.
  enum class Route { sudo, pkexec, pkexecRefused, sudoInstallFails };
  for (auto route : {Route::sudo, Route::pkexec, Route::pkexecRefused, Route::sudoInstallFails}) {
    SCOPED_TRACE(static_cast<int>(route));
    UpdateWorld world;
    const bool viaSudo = route == Route::sudo || route == Route::sudoInstallFails;
    world.sudo.setValidateExitCode(viaSudo ? 0 : 1);
    if (route == Route::sudoInstallFails) world.sudo.setExitCode(100);
    // 126 is what pkexec returns when the user dismisses the authentication dialog.
    if (route == Route::pkexecRefused) world.pkexec.setExitCode(126);
    PackageServer server;
    auto asset = world.asset(server.url());
    asset.fileName = "../../" + asset.fileName;  // only the last component counts

    auto events = world.install(asset);
    EXPECT_EQ(states(events), (std::vector<AppUpdateState>{AppUpdateState::downloading, AppUpdateState::verifying,
                                                           AppUpdateState::installing}))
        << "no failure, and the stream ends after installing";
    // Exactly one exit request, with code 0, also on the routes where the installation fails.
    EXPECT_EQ(world.exits, std::vector<int>{0});

    const UpdateRecorder& privileged = viaSudo ? world.sudo : world.pkexec;
    ASSERT_TRUE(waitUntil([&] { return !privileged.runs().empty(); })) << "the helper ran the installation";
    ASSERT_EQ(privileged.runs().size(), 1u);
    auto args = privileged.runs().front();
    ASSERT_FALSE(args.empty());
    // The folder name is random, so the path is taken from the recorded call and its parts are
    // checked further down.
    const std::string package = args.back();
    const Args tail{"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "install", "-y", package};
    // The recorder sees the arguments without the program name. On the sudo route they start with
    // "-n", which forbids a password prompt; the rest is the same on both routes.
    EXPECT_EQ(args, viaSudo ? [&] {
      Args withFlag{"-n"};
      withFlag.insert(withFlag.end(), tail.begin(), tail.end());
      return withFlag;
    }()
                            : tail);
    const std::filesystem::path packagePath(package);
    EXPECT_EQ(packagePath.filename(), "kestrix_1.4.3-18_all.deb");
    // Two levels up must be the temp folder: with the "../../" from the manifest still in effect,
    // the package would have landed outside its own download folder.
    EXPECT_EQ(packagePath.parent_path().parent_path(), world.temp.path());
    EXPECT_THAT(packagePath.parent_path().filename().string(), StartsWith("kestrix-update-"));
    // The digest file can appear later than the recorded call, so it is awaited separately.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(privileged.folder() + "/digest"); }));
    EXPECT_EQ(readFile(privileged.folder() + "/digest"), asset.sha256 + "\n") << "apt-get got the verified file";
    // The other route must stay unused. For sudo, runs() is read instead of callCount(), because
    // the probe is a sudo call too and also happens on the pkexec route.
    EXPECT_EQ(viaSudo ? world.pkexec.callCount() : static_cast<int>(world.sudo.runs().size()), 0);

    // The program is started only once the running one has ended, whatever the outcome.
    runUntilComplete(sleepFor(300ms));
    EXPECT_EQ(world.program.callCount(), 0);
    world.running.end();
    ASSERT_TRUE(waitUntil([&] { return world.program.callCount() == 1; }));
    EXPECT_EQ(world.program.arguments(1), Args{});
    EXPECT_TRUE(waitUntil([&] { return world.tempEntries().empty(); })) << "the download folder is removed";
  }
}

TEST(AppUpdate, WithoutSudoOrPkexecNothingRunsAndTheProgramStays) {
  UpdateWorld world;
  PackageServer server;
  auto options = world.options();
  // A folder normally has its execute bits set, so a look at existence and permissions alone would
  // accept it.
  options.pkexec = world.temp.path();  // a folder is no program
  AppUpdateService service(std::make_shared<HttpClient>(), [&world](int code) { world.exits.push_back(code); },
                           std::make_shared<ProcessRunner>(), options);
  auto events = runUntilComplete(UpdateWorld::collect(service.install(world.asset(server.url()))));
  EXPECT_EQ(states(events), std::vector<AppUpdateState>(kDownloadThenRefused));
  EXPECT_EQ(failure(events), "pkexec or passwordless sudo is required.");
  // The first sudo call is the probe, which checks the credentials without prompting and runs no
  // command.
  EXPECT_EQ(world.sudo.arguments(1), (Args{"-n", "-v"}));
  EXPECT_TRUE(world.nothingPrivilegedRan());
  EXPECT_TRUE(world.exits.empty());
  EXPECT_EQ(world.program.callCount(), 0);
}

// A file opened under a name that is already a symlink would be written through to its target. The
// links cover the script names that a millisecond clock could produce during the test, and the
// target must keep its content.
TEST(AppUpdate, PlantedLinksUnderPredictableScriptNamesAreNeverWrittenThrough) {
  UpdateWorld world;
  world.pkexec.setExitCode(0);
  TempDir elsewhere;
  const auto victim = elsewhere.file("victim");
  writeFile(victim, "untouched");
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::size_t planted = 0;
  // Plants 5500 links, from half a second before now to five seconds after, which has to cover
  // both this loop and the install that follows.
  for (long long ms = now - 500; ms < now + 5000; ++ms) {
    const auto name = world.temp.file("kestrix-linux-update-" + std::to_string(ms) + ".sh");
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    ++planted;
  }
  PackageServer server;
  auto events = world.install(world.asset(server.url()));
  ASSERT_EQ(world.exits, std::vector<int>{0}) << failure(events);
  ASSERT_TRUE(waitUntil([&] { return world.pkexec.callCount() == 1; }));

  EXPECT_EQ(readFile(victim), "untouched");
  std::size_t links = 0;
  // Runs before running.end(), since the download folder is removed once the program has been
  // restarted and there would be nothing left to inspect.
  for (const auto& entry : std::filesystem::directory_iterator(world.temp.path())) {
    if (entry.is_symlink()) {
      ++links;
    } else {
      EXPECT_THAT(entry.path().filename().string(), StartsWith("kestrix-update-")) << "nothing else of ours";
      // Mode 0700: no other user may list the folder or swap the package between its verification
      // and the installation.
      EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
    }
  }
  // An equal count means that no planted link was removed or replaced.
  EXPECT_EQ(links, planted);
  world.running.end();
  EXPECT_TRUE(waitUntil([&] { return world.program.callCount() == 1; }));
}

TEST(AppUpdate, DroppingTheServiceCancelsItsInstall) {
  UpdateWorld world;
  PackageServer server;
  server.serving.announceLength = false;
  server.serving.stallAfter = 1024;
  // Lives outside the inner scope, so the event stream can still be read after the service is
  // gone.
  std::optional<AppUpdateSession> session;
  {
    AppUpdateService service(std::make_shared<HttpClient>(), [&world](int code) { world.exits.push_back(code); },
                             std::make_shared<ProcessRunner>(), world.options());
    session = service.install(world.asset(server.url()));
    // Waits for the request to reach the server, so that the service is destroyed in the middle of
    // a download and not before it began. The stalled server keeps the download from finishing by
    // itself.
    ASSERT_TRUE(waitUntil([&] { return server.requests == 1; }));
  }
  auto events = runUntilComplete(UpdateWorld::collect(std::move(*session)));
  EXPECT_EQ(failure(events), "cancelled");
  EXPECT_TRUE(waitUntil([&] { return world.tempEntries().empty(); }, 5s));
  EXPECT_TRUE(world.exits.empty());
}

}  // namespace
