#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "runtime/json.h"
#include "runtime/preference_store.h"
#include "support/temp_dir.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_status_cache.h"

using namespace lumora;
using lumora::test::TempHome;

namespace {

struct CliResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs kestrix-cli of this build with our (temporary) HOME and data folders.
CliResult cli(std::vector<std::string> args) {
  const char* buildDir = g_getenv("LUMORA_BUILD_DIR");
  std::string program = std::string(buildDir != nullptr ? buildDir : ".") + "/kestrix-cli";
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  CliResult result;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ToolsCli : public testing::Test {
 protected:
  std::string preferenceFolder() const { return home_.path() + "/.local/share/lumora-toolbox"; }
  TempHome home_;
};

TEST_F(ToolsCli, CatalogueAsJsonAndAsTable) {
  auto json = cli({"tools", "catalogue", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto rows = runtime::Json::parse(json.out);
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
  EXPECT_EQ(document["savedAt"], tools::formatLocalIsoDateTime(*cache.savedAt()));
  ASSERT_EQ(document["tools"].size(), 1u);
  EXPECT_EQ(document["tools"][0]["versionLabel"], "git version 2.39.5");

  // The table speaks the user's language; the stored version text passes through unchanged.
  struct LanguageCase {
    const char* language;
    const char* state;
  };
  for (const LanguageCase& c : {LanguageCase{"en_GB", "Installed"}, LanguageCase{"pl", "Zainstalowane"},
                                LanguageCase{"ja", "Installiert"}}) {
    g_setenv("LANGUAGE", c.language, TRUE);
    auto table = cli({"tools", "cache"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find(c.state), std::string::npos) << c.language << "\n" << table.out;
    EXPECT_NE(table.out.find("git version 2.39.5"), std::string::npos);
    EXPECT_NE(table.out.find("Saved at: "), std::string::npos);
  }
  g_unsetenv("LANGUAGE");
}

}  // namespace
