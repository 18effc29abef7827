/*
 * Runs the "tools" commands through runKestrixCli and checks exit code, output and error text.
 * Each test gets a fresh home folder from its fixture. The cache test first asks for the list
 * while none is stored, which gives exit code 1, then writes one into that folder with
 * ToolStatusCache and expects the command to print it as JSON and as a table. An unknown option
 * gives exit code 2.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "runtime/json.h"
#include "runtime/preference_store.h"
#include "support/cli_runner.h"
#include "support/temp_dir.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_status_cache.h"

using namespace lumora;
using lumora::test::TempHome;

namespace {

lumora::test::CliResult cli(std::vector<std::string> args) { return lumora::test::runKestrixCli(std::move(args)); }

class ToolsCli : public testing::Test {
 protected:
  // Has to be the folder that the command itself reads below the home folder; with another path
  // the list persisted by the test would stay invisible to it.
  std::string preferenceFolder() const { return home_.path() + "/.local/share/lumora-toolbox"; }
  TempHome home_;
};

TEST_F(ToolsCli, CatalogueAsJsonAndAsTable) {
  auto json = cli({"tools", "catalogue", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto rows = runtime::Json::parse(json.out);
  // The size is asserted first because the checks below index rows by position, up to 23; they
  // also pin the order of the catalogue.
  ASSERT_EQ(rows.size(), tools::toolCatalogue().size());
  EXPECT_EQ(rows[3]["executable"], "cv");
  EXPECT_EQ(rows[3]["name"], "Lumora CLI");
  EXPECT_EQ(rows[3]["required"], true);
  EXPECT_EQ(rows[4]["asdfPluginName"], "nodejs");
  EXPECT_EQ(rows[23]["category"], "mobile");
  EXPECT_EQ(rows[0]["installHint"], "Versionsverwaltung, Klonen und Installationen (Git Bash unter Windows inklusive)");

  auto table = cli({"tools", "catalogue"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("corvane-platform-extension"), std::string::npos);
  EXPECT_NE(table.out.find("IntelliJ IDEA Ultimate Edition installieren"), std::string::npos);

  EXPECT_EQ(cli({"tools", "catalogue", "--bogus"}).exitCode, 2);
}

TEST_F(ToolsCli, CacheFailsWithoutAListAndPrintsAStoredOne) {
  auto none = cli({"tools", "cache", "--json"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no stored tool statuses"), std::string::npos);

  tools::ToolStatusCache cache(std::make_shared<runtime::PreferenceStore>(preferenceFolder()),
                               [] { return app::AppVersionInfo::compiledPackageInfo().version; });
  tools::DeveloperToolStatus git;
  git.executable = "git";
  git.name = "Git";
  git.installed = true;
  git.versionLabel = "git version 2.39.5";
  cache.persist({git});

  auto json = cli({"tools", "cache", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto document = runtime::Json::parse(json.out);
  // The expected time is read back through the test's own cache object, so both sides must format
  // the same stored moment.
  EXPECT_EQ(document["savedAt"], tools::formatLocalIsoDateTime(*cache.savedAt()));
  ASSERT_EQ(document["tools"].size(), 1u);
  EXPECT_EQ(document["tools"][0]["versionLabel"], "git version 2.39.5");

  // The table speaks the user's language; the stored version text passes through unchanged.
  struct LanguageCase {
    const char* language;
    const char* state;
  };
  // Japanese expects the German word, so a language without its own text falls back to German
  // here, while "Saved at: " stays the same in all three runs.
  for (const LanguageCase& c : {LanguageCase{"en_GB", "Installed"}, LanguageCase{"pl", "Zainstalowane"},
                                LanguageCase{"ja", "Installiert"}}) {
    auto table = lumora::test::runKestrixCli({"tools", "cache"}, {{"LANGUAGE", c.language}});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find(c.state), std::string::npos) << c.language << "\n" << table.out;
    EXPECT_NE(table.out.find("git version 2.39.5"), std::string::npos);
    EXPECT_NE(table.out.find("Saved at: "), std::string::npos);
  }
}

}  // namespace
