/*
 * Runs the messages command of kestrix-cli as a separate process and checks its output, error text
 * and exit code. Each call goes through cli(), which fixes the locale so that the results do not
 * depend on the machine; --lang then chooses a language regardless of that locale.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "l10n/message_catalogue.h"
#include "support/cli_runner.h"

namespace {

using lumora::test::CliResult;

// Runs kestrix-cli of this build with a chosen system locale.
CliResult cli(std::vector<std::string> args, const char* lang = "C") {
  // The three variables that could outrank LANG carry no value, which leaves LANG to decide the
  // system language.
  return lumora::test::runKestrixCli(
      std::move(args), {{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", lang}});
}

}  // namespace

TEST(MessagesCli, OneTextInTheChosenOrSystemLanguage) {
  auto english = cli({"messages", "--lang", "en", "local_tool_check_progress"});
  EXPECT_EQ(english.exitCode, 0) << english.err;
  EXPECT_EQ(english.out, "{checked} of {total} checked\n");
  EXPECT_EQ(cli({"messages", "intro_title"}, "fr_CA.UTF-8").out, "Bienvenue !\n");
  EXPECT_EQ(cli({"messages", "intro_title"}, "ja_JP.UTF-8").out, "Willkommen!\n");
  // A text with plural forms prints one line per form, and the count placeholder stays unfilled.
  // The row also covers the "--lang=" spelling and a locale with a region.
  EXPECT_EQ(cli({"messages", "--lang=pl_PL", "local_org_project_count"}).out,
            "one: 1 projekt\nfew: {count} projekty\nmany: {count} projektów\nother: {count} projektu\n");
}

TEST(MessagesCli, WholeCatalogueAsLinesAndJson) {
  auto lines = cli({"messages", "--lang", "nl"});
  ASSERT_EQ(lines.exitCode, 0) << lines.err;
  EXPECT_NE(lines.out.find("local_org_project_count[other] = {count} projecten\n"), std::string::npos);
  EXPECT_NE(lines.out.find("local_action_open = Open\n"), std::string::npos);

  auto json = cli({"messages", "--lang", "de", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["language"], "de");
  // The expected size comes from the catalogue linked into this test, so a new message needs no
  // change here.
  EXPECT_EQ(parsed["messages"].size(), lumora::l10n::messageCount());
  EXPECT_EQ(parsed["messages"]["local_tool_status_not_found"], "Nicht gefunden");
  EXPECT_EQ(parsed["messages"]["local_token_remaining_days"]["one"], "Noch 1 Tag");
}

// The exit codes differ on purpose: 1 for a key that does not exist, 2 for a language that cannot
// be used.
TEST(MessagesCli, UnknownKeyAndLanguageAreErrors) {
  auto key = cli({"messages", "local_nothing"});
  EXPECT_EQ(key.exitCode, 1);
  EXPECT_NE(key.err.find("unknown message key: local_nothing"), std::string::npos);
  auto language = cli({"messages", "--lang", "pt", "intro_title"});
  EXPECT_EQ(language.exitCode, 2);
  EXPECT_NE(language.err.find("unsupported language \"pt\""), std::string::npos) << language.err;
}
