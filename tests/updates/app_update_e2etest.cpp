/*
 * Takes a real Debian package through download, check and installation, then compares what the
 * sudo recorder noted with the bytes that were served. Each round builds its own world and server,
 * so counts and temporary files start afresh. The recorder's notes and the final clean-up appear
 * with a delay and are therefore waited for.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/crypto.h"
#include "support/temp_dir.h"
#include "support/update_fixtures.h"
#include "updates/app_update_service.h"

using namespace lumora;
using namespace lumora::updates;
using lumora::test::PackageServer;
using lumora::test::readFile;
using lumora::test::UpdateWorld;
using lumora::test::waitUntil;
using Args = std::vector<std::string>;

namespace {

// Asks dpkg-deb for one control field and trims the line end. If the program cannot be started the
// result is empty, which matches no value expected here.
std::string packageField(const std::string& deb, const std::string& field) {
  std::vector<std::string> args{"dpkg-deb", "--field", deb, field};
  std::vector<char*> argv;
  // The pointers lead into `args`, so that vector must not change until the call has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                    nullptr)) {
    return {};
  }
  // The output is copied before it is freed, and may be null.
  std::string text = out != nullptr ? out : "";
  g_free(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The whole road with the package CPack builds from this very build: served over loopback
// with and without a length, verified, and handed to apt-get (a recorder standing in for
// sudo) as the path of exactly that file.
TEST(ProjectPackageUpdate, TheCpackPackageIsVerifiedAndHandedToAptGet) {
  const auto& built = test::cpackPackagePath();
  if (built.empty()) GTEST_SKIP() << "this build has no CPack set-up";
  const auto bytes = readFile(built);
  const auto fileName = std::filesystem::path(built).filename().string();
  // Checked up front, so a badly built package fails here and not somewhere inside the update.
  ASSERT_EQ(packageField(built, "Package"), "kestrix");

  for (bool announceLength : {true, false}) {
    SCOPED_TRACE(announceLength ? "with Content-Length" : "without Content-Length");
    UpdateWorld world(bytes);
    world.sudo.setValidateExitCode(0);
    PackageServer server(bytes);
    server.serving.announceLength = announceLength;
    auto asset = world.asset(server.url("/downloads/" + fileName));
    asset.fileName = fileName;

    auto events = world.install(asset);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, AppUpdateState::installing) << events.back().message.value_or("");
    // Keeps the count of the last download event. It stays 0 if none came, so the comparison below
    // also proves that progress was reported.
    std::int64_t received = 0;
    for (const auto& event : events) {
      if (event.state == AppUpdateState::downloading) received = event.receivedBytes;
    }
    EXPECT_EQ(received, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(world.exits, std::vector<int>{0});

    // An assertion, since the runs and the digest are read next.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(world.sudo.folder() + "/digest"); }));
    ASSERT_EQ(world.sudo.runs().size(), 1u);
    const auto args = world.sudo.runs().front();
    ASSERT_EQ(args.size(), 7u);
    const auto& package = args.back();
    // `package` is taken from the arguments themselves, so this line pins only the other six; the
    // path is checked below. With "-n" sudo fails instead of asking for a password.
    EXPECT_EQ(args, (Args{"-n", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt-get", "install",
                          "-y", package}));
    EXPECT_EQ(std::filesystem::path(package).filename(), fileName);
    // The file lies exactly one folder below the temporary directory, as in
    // <temp>/<folder>/<fileName>.
    EXPECT_EQ(std::filesystem::path(package).parent_path().parent_path(), world.temp.path());
    EXPECT_EQ(readFile(world.sudo.folder() + "/digest"), runtime::sha256Hex(bytes) + "\n");
    // Has to come before the program ends, because the temporary files are expected to be gone
    // afterwards.
    EXPECT_EQ(packageField(package, "Package"), "kestrix") << "apt-get is given a package file it can read";

    // From here one call of the program and an empty temporary folder are expected.
    world.running.end();
    EXPECT_TRUE(waitUntil([&] { return world.program.callCount() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return world.tempEntries().empty(); }));
  }
}

}  // namespace
