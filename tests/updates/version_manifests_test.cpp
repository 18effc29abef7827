/*
 * Pins down the update rules that need neither network nor processes: version comparison, reading
 * the three manifests, choosing an asset, naming the download and building the privileged command.
 * The tests are mostly tables of input and expected result. Reading is tolerant of missing and
 * null fields, for which it uses defaults, but a text field of the wrong type throws
 * JsonReadError. Assets have a middle way: an entry that lacks something needed is left out and
 * the others are kept.
 */
#include "updates/version_manifests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"
#include "updates/app_update_service.h"
#include "updates/app_version_check_service.h"
#include "updates/cv_cli_version_check_service.h"

using namespace lumora::updates;
using lumora::runtime::Json;
using lumora::runtime::JsonReadError;

namespace {

// Valid in every field, so that a test can spoil a single one and know why the asset was dropped.
Json linuxAsset(const std::string& arch) {
  return Json{{"platform", "linux"},   {"arch", arch},
              {"installer_type", "deb"}, {"file_name", "kestrix_" + arch + ".deb"},
              {"url", "https://downloads.example/kestrix_" + arch + ".deb"},
              {"sha256", std::string(64, 'a')}, {"size_bytes", 1024}};
}

// Missing pieces count as 0, so 1.5 equals 1.5.0, and so does a piece that is no whole number or
// is too large: "1.x.3" equals "1.0.3". Spaces around a piece are ignored and a sign is honoured,
// which puts "-1" below "0".
TEST(CompareSemver, DottedNumbersComparePieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.4.2", "1.4.2", 0},   {"1.4.10", "1.4.9", 1}, {"1.4.9", "1.4.10", -1}, {"1.5", "1.5.0", 0},
      {"1.5.0.1", "1.5", 1},   {"2", "10", -1},        {" 1 . 2 ", "1.2", 0},   {"1.2.0-41", "1.2", 0},
      {"1.x.3", "1.0.3", 0},   {"", "0", 0},           {"", "0.0.1", -1},       {"+3", "3", 0},
      {"-1", "0", -1},         {"1..2", "1.0.2", 0},   {"99999999999999999999", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareSemver(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which also requires results of exactly -1, 0 or 1.
    EXPECT_EQ(compareSemver(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(ParseDecimalInteger, AcceptsOnlyWholeDecimalNumbers) {
  EXPECT_EQ(parseDecimalInteger("17"), 17);
  EXPECT_EQ(parseDecimalInteger(" 17 "), 17);
  EXPECT_EQ(parseDecimalInteger("+17"), 17);
  EXPECT_EQ(parseDecimalInteger("-17"), -17);
  // Spaces are allowed around the number but not inside it, at most one sign may lead, and a value
  // beyond 64 bits gives nothing instead of wrapping around.
  for (const char* bad : {"", " ", "abc", "17a", "1.5", "0x10", "+-1", "++1", "1 7", "99999999999999999999"}) {
    EXPECT_EQ(parseDecimalInteger(bad), std::nullopt) << bad;
  }
}

// The build may be a number or text holding one; a fraction, a boolean or a word counts as 0. A
// blank or null version_label falls back to version and build, so 1.4.3 with 18 reads "1.4.3-18".
// The build is appended even to an empty version, which gives "-3".
TEST(AppManifest, LabelsAndBuilds) {
  struct Case {
    Json manifest;
    std::string version;
    std::int64_t build;
    std::string label;
  };
  // Without a label of its own a version reads as the running program shows its own: build 0
  // adds nothing.
  const Case cases[] = {
      {{{"version", " 1.4.3 "}, {"build", 18}, {"version_label", " 1.4.3 (18) "}}, "1.4.3", 18, "1.4.3 (18)"},
      {{{"version", "1.4.3"}, {"build", 18}}, "1.4.3", 18, "1.4.3-18"},
      {{{"version", "1.4.3"}, {"build", "18"}, {"version_label", ""}}, "1.4.3", 18, "1.4.3-18"},
      {{{"version", "1.4.3"}, {"build", " 18 "}, {"version_label", nullptr}}, "1.4.3", 18, "1.4.3-18"},
      {{{"version", "1.4.3"}, {"build", "eighteen"}}, "1.4.3", 0, "1.4.3"},
      {{{"version", "1.4.3"}, {"build", 18.5}}, "1.4.3", 0, "1.4.3"},
      {{{"version", "1.4.3"}, {"build", true}}, "1.4.3", 0, "1.4.3"},
      {{{"version", "1.4.3"}}, "1.4.3", 0, "1.4.3"},
      {{{"version", nullptr}, {"build", 3}}, "", 3, "-3"},
      {Json::object(), "", 0, ""},
  };
  for (const auto& c : cases) {
    auto info = RemoteAppVersionInfo::fromJson(c.manifest);
    EXPECT_EQ(info.version, c.version) << c.manifest.dump();
    EXPECT_EQ(info.build, c.build) << c.manifest.dump();
    EXPECT_EQ(info.label, c.label) << c.manifest.dump();
    EXPECT_TRUE(info.assets.empty());
  }
}

// The last two manifests show that a wrong type inside an asset rejects the manifest as a whole,
// even though that asset lacks other fields and would have been left out anyway.
TEST(AppManifest, FieldsOfTheWrongTypeBreakTheManifest) {
  for (const Json& manifest : {Json{{"version", 1}}, Json{{"version", "1"}, {"version_label", 5}},
                               Json{{"version", "1"}, {"assets", Json::array({{{"platform", 7}}})}},
                               Json{{"version", "1"}, {"assets", Json::array({{{"label", false}}})}}}) {
    EXPECT_THROW(RemoteAppVersionInfo::fromJson(manifest), JsonReadError) << manifest.dump();
  }
}

TEST(AppManifest, AssetsAreReadWithBothSpellingsAndOnlyUsableOnesKept) {
  // Uses the camel-case spellings with stray spaces and capitals. The null installer_type has to
  // give way to installerType, and the size is read from text.
  Json camel = {{"platform", " Linux "}, {"arch", "ARM64"},  {"installer_type", nullptr},
                {"installerType", "DEB"}, {"fileName", " kestrix.deb "}, {"url", " https://d.example/k.deb "},
                {"sha256", " ABCDEF0123 "},  {"sizeBytes", "2048"}, {"label", "Linux ARM"}};
  Json both = linuxAsset("x64");
  // The asset stays a deb, since the non-null installer_type is found first.
  both["installerType"] = "exe";   // the first spelling wins
  both["size_bytes"] = nullptr;    // a null first spelling yields to the second
  both["sizeBytes"] = 4096;

  Json manifest = {{"version", "1.4.3"},
                   {"assets", Json::array({camel, both, "not an object", 42, nullptr})}};
  // Each of these fields is required, so each pass adds an asset that must disappear.
  for (const char* drop : {"platform", "arch", "file_name", "url", "sha256"}) {
    Json broken = linuxAsset("x64");
    broken.erase(drop);
    manifest["assets"].push_back(broken);
  }
  // A size has to be a whole number above zero; unlike a wrongly typed text field, a bad size only
  // drops its asset.
  for (const Json& size : {Json(0), Json(-5), Json("0"), Json("big"), Json(1.5)}) {
    Json broken = linuxAsset("x64");
    broken["size_bytes"] = size;
    manifest["assets"].push_back(broken);
  }
  for (const char* type : {"msi", "", " "}) {
    Json broken = linuxAsset("x64");
    broken["installer_type"] = type;
    manifest["assets"].push_back(broken);
  }

  auto info = RemoteAppVersionInfo::fromJson(manifest);
  // Of 18 entries only the first two survive: three are no objects, five lack a field, five have a
  // bad size and three an unusable type.
  ASSERT_EQ(info.assets.size(), 2u);
  const auto& first = info.assets[0];
  EXPECT_EQ(first.platform, "linux");
  EXPECT_EQ(first.arch, "arm64");
  EXPECT_EQ(first.installerType, AppUpdateInstallerType::deb);
  EXPECT_EQ(first.fileName, "kestrix.deb");
  EXPECT_EQ(first.url, "https://d.example/k.deb");
  EXPECT_EQ(first.sha256, "abcdef0123") << "digests are compared in lower case";
  EXPECT_EQ(first.sizeBytes, 2048);
  EXPECT_EQ(info.assets[1].installerType, AppUpdateInstallerType::deb);
  EXPECT_EQ(info.assets[1].sizeBytes, 4096);

  EXPECT_TRUE(RemoteAppVersionInfo::fromJson({{"version", "1"}, {"assets", {{"a", 1}}}}).assets.empty())
      << "assets that are not an array give an empty list";
}

// Case and outer spaces do not matter, and a name that is not known maps to unknown instead of
// failing.
TEST(AppManifest, InstallerTypeNames) {
  EXPECT_EQ(installerTypeFromText("dmg"), AppUpdateInstallerType::dmg);
  EXPECT_EQ(installerTypeFromText(" EXE "), AppUpdateInstallerType::exe);
  EXPECT_EQ(installerTypeFromText("Deb"), AppUpdateInstallerType::deb);
  EXPECT_EQ(installerTypeFromText("unknown"), AppUpdateInstallerType::unknown);
  EXPECT_EQ(installerTypeFromText("rpm"), AppUpdateInstallerType::unknown);
}

TEST(AppVersionCheck, UpdateAvailability) {
  struct Case {
    std::int64_t installedBuild;
    const char* installed;
    std::int64_t publishedBuild;
    const char* published;
    bool expected;
  };
  const Case cases[] = {
      {17, "1.4.2", 18, "1.4.2", true},  {17, "1.4.2", 17, "1.4.2", false}, {17, "1.4.2", 16, "1.4.2", false},
      {17, "1.4.2", 0, "1.4.10", true},  {17, "1.4.10", 99, "1.4.9", false}, {3, "1.5.0", 4, "1.5", true},
      {3, "1.5.0", 3, "1.5", false},     {0, "1.4.2", 1, "1.4.2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppVersionCheckService::isUpdateAvailable(c.installedBuild, c.installed, c.publishedBuild, c.published),
              c.expected)
        << c.installed << "+" << c.installedBuild << " vs " << c.published << "+" << c.publishedBuild;
  }
}

TEST(AppVersionCheck, AssetForThisArchitecture) {
  // The Windows entry comes first and shares the x64 key, so matching on the architecture alone
  // would pick the wrong package.
  auto info = RemoteAppVersionInfo::fromJson(
      {{"version", "1"},
       {"assets", Json::array({Json{{"platform", "windows"}, {"arch", "x64"}, {"installer_type", "exe"},
                                    {"file_name", "k.exe"}, {"url", "u"}, {"sha256", "aa"}, {"size_bytes", 1}},
                               linuxAsset("x64"), linuxAsset("arm64"), linuxAsset("x64")})}});
  auto arm = AppVersionCheckService::selectBestAsset(info.assets, std::string("arm64"));
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->fileName, "kestrix_arm64.deb");
  auto x64 = AppVersionCheckService::selectBestAsset(info.assets, std::string("x64"));
  ASSERT_TRUE(x64);
  EXPECT_EQ(*x64, info.assets[1]) << "the first match in manifest order";
  // No key, or a key without an asset, gives nothing; there is no fallback to another
  // architecture.
  EXPECT_FALSE(AppVersionCheckService::selectBestAsset(info.assets, std::nullopt));
  EXPECT_FALSE(AppVersionCheckService::selectBestAsset(info.assets, std::string("riscv64")));

  auto here = currentArchitectureKey();
#if defined(__x86_64__)
  EXPECT_EQ(here, "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(here, "arm64");
#endif
  // Without an explicit key the current architecture is used, which must hold even where neither
  // branch above applies.
  EXPECT_EQ(AppVersionCheckService::selectBestAsset(info.assets), AppVersionCheckService::selectBestAsset(info.assets, here));
}

// A build of 0, as number or text, is left off the label. Unlike the app manifest, a missing
// version empties the label even when there is a build, and the check then has nothing to offer.
TEST(CvCliManifest, Labels) {
  struct Case {
    Json manifest;
    std::string label;
  };
  const Case cases[] = {
      {{{"version", "2.3.0"}, {"build", 0}}, "2.3.0"},
      {{{"version", "2.3.0"}, {"build", "0"}}, "2.3.0"},
      {{{"version", "2.3.0"}, {"build", 7}}, "2.3.0-7"},
      {{{"version", "2.3.0"}, {"build", " 7 "}}, "2.3.0-7"},
      {{{"version", "2.3.0"}, {"build", nullptr}}, "2.3.0"},
      {{{"version", "2.3.0"}}, "2.3.0"},
      {{{"version", "2.3.0"}, {"build", 7}, {"version_label", " 2.3.0 build 7 "}}, "2.3.0 build 7"},
      {{{"version", "2.3.0"}, {"build", 7}, {"version_label", ""}}, "2.3.0-7"},
      {{{"build", 7}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteCvCliVersionInfo::fromJson(c.manifest).label(), c.label) << c.manifest.dump();
  }
  EXPECT_THROW(RemoteCvCliVersionInfo::fromJson({{"version", "2"}, {"updated_at", 5}}), JsonReadError);
  // The build is stored as raw JSON and interpreted only when the label is made, so even an object
  // is accepted here.
  EXPECT_EQ(RemoteCvCliVersionInfo::fromJson({{"version", "2"}, {"build", {{"n", 1}}}}).build, (Json{{"n", 1}}))
      << "the build is kept as published";
}

// With equal versions the builds decide, so 2.3.0-41 is offered 2.3.0-42. An installed label
// without a build is not offered the same version with one: 2.3.0 stays put against 2.3.0-5 but
// moves to 2.3.1.
TEST(CvCliVersionCheck, BuildSuffixedComparison) {
  struct Case {
    const char* installed;
    const char* published;
    bool expected;
  };
  const Case cases[] = {
      {"2.3.0-41", "2.3.0-42", true},  {"2.3.0-42", "2.3.0-41", false}, {"2.3.0-41", "2.3.0-41", false},
      {"2.3.0-41", "2.3.1", true},     {"2.3.0", "2.3.0-5", false},     {"2.3.0-41", "2.4.0-1", true},
      {"2.4.0-1", "2.3.0-41", false},  {"2.3.0-x", "2.3.0-1", true},    {"2.3.0", "2.3.1", true},
      {"2.3.0-1-beta", "2.3.0-2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CvCliVersionCheckService::isUpdateAvailable(c.installed, c.published), c.expected)
        << c.installed << " -> " << c.published;
  }
}

TEST(EditorExtensionManifest, VersionOnly) {
  EXPECT_EQ(RemoteVscodePluginVersionInfo::fromJson({{"version", " 0.9.1 "}, {"download_url", nullptr}}).version,
            "0.9.1");
  EXPECT_EQ(RemoteVscodePluginVersionInfo::fromJson(Json::object()).version, "");
  // The download address is checked for its type although the version is what counts; null passes,
  // a number throws.
  EXPECT_THROW(RemoteVscodePluginVersionInfo::fromJson({{"version", "1"}, {"download_url", 3}}), JsonReadError);
}

// A total of zero or less means that the size is unknown and gives no fraction. Otherwise the
// result is clamped: 150 of 100 gives 1.0 and -5 of 100 gives 0.0.
TEST(AppUpdateProgress, FractionStaysWithinZeroAndOne) {
  struct Case {
    std::int64_t received;
    std::int64_t total;
    std::optional<double> expected;
  };
  const Case cases[] = {{0, 0, std::nullopt}, {50, 0, std::nullopt}, {50, -1, std::nullopt},
                        {0, 100, 0.0},       {25, 100, 0.25},       {150, 100, 1.0},
                        {-5, 100, 0.0}};
  for (const auto& c : cases) {
    AppUpdateProgress event{AppUpdateState::downloading, c.received, c.total, std::nullopt};
    EXPECT_EQ(event.progress(), c.expected) << c.received << "/" << c.total;
  }
}

// Folders are cut off first and the rest is judged, so "../../etc/kestrix.deb" becomes
// "kestrix.deb" while "dir/.." leaves nothing usable. The .deb ending is demanded for the deb type
// and must come last, which rules out "kestrix.deb.sh". A quote is kept, a line break is refused.
TEST(AppUpdateDownloadName, OnlyTheLastComponentAndOnlyPackagesForDeb) {
  using Type = AppUpdateInstallerType;
  struct Case {
    const char* published;
    Type type;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"kestrix_1.4.3_amd64.deb", Type::deb, "kestrix_1.4.3_amd64.deb"},
      {"../../etc/kestrix.deb", Type::deb, "kestrix.deb"},
      {"/abs/path/k.deb", Type::deb, "k.deb"},
      {"k'quote.deb", Type::deb, "k'quote.deb"},
      {"..", Type::deb, std::nullopt},
      {".", Type::deb, std::nullopt},
      {"../", Type::deb, std::nullopt},
      {"dir/..", Type::deb, std::nullopt},
      {"", Type::deb, std::nullopt},
      {"kestrix", Type::deb, std::nullopt},
      {"kestrix.deb.sh", Type::deb, std::nullopt},
      {"kes\ntrix.deb", Type::deb, std::nullopt},
      {"kestrix.exe", Type::exe, "kestrix.exe"},
      {"../kestrix.dmg", Type::dmg, "kestrix.dmg"},
      {"..", Type::exe, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppUpdateService::downloadFileName(c.published, c.type), c.expected) << c.published;
  }
}

// The path with the apostrophe must come out unchanged as a single argument: the list is not shell
// text, so nothing is quoted or split. DEBIAN_FRONTEND is set through env behind sudo or pkexec,
// because both normally reset the caller's environment.
TEST(AppUpdatePrivilegedCommand, OneArgumentListWithAbsolutePrograms) {
  AppUpdateOptions options;
  const std::string package = "/tmp/kestrix-update-Ab12Cd/it's.deb";
  EXPECT_EQ(AppUpdateService::sudoInstallCommand(options, package),
            (std::vector<std::string>{"/usr/bin/sudo", "-n", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive",
                                      "/usr/bin/apt-get", "install", "-y", package}));
  EXPECT_EQ(AppUpdateService::pkexecInstallCommand(options, package),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "DEBIAN_FRONTEND=noninteractive",
                                      "/usr/bin/apt-get", "install", "-y", package}));
}

}  // namespace
