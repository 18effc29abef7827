/*
 * Pins down how DeveloperToolStatus is written to and read from JSON, and what the fixed tool
 * catalogue holds. The JSON tests build a status or a short JSON text, pass it through toJson or
 * developerToolStatusFromJson, and compare the result field by field or as a whole value. Reading
 * is strict about wrong types in the plain fields but lenient about missing keys, unknown category
 * names and odd metadata. The catalogue tests then check row order, the link between a row's key
 * and its other fields, and that check entries follow the rows. No state is shared between the
 * tests.
 */
#include "tools/developer_tool_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_catalogue.h"

using lumora::runtime::Json;
using lumora::runtime::JsonReadError;
using namespace lumora::tools;

namespace {

// Sets both optionals and fills the metadata, so that no key has a reason to be left out of the
// JSON. The flags required, installEnabled and needsAttention hold the opposite of their read
// defaults, so losing one of them on the way would break the equality check. The umlauts and the
// arrow also put non-ASCII text through the round trip.
DeveloperToolStatus fullStatus() {
  DeveloperToolStatus status;
  status.name = "Lumora CLI";
  status.executable = "cv";
  status.category = DeveloperToolCategory::system;
  status.installLabel = "cv CLI aktualisieren";
  status.installed = false;
  status.versionLabel = "Update verfügbar (2.4.1 → 2.5.0)";
  status.installHint = "Startet lokale Dev-Server (cv run-local), listet Geräte und validiert Commits";
  status.required = true;
  status.installEnabled = false;
  status.executablePath = "/home/dev/.local/bin/cv";
  status.infoText = "Eine neuere Version der cv CLI ist verfügbar.";
  status.needsAttention = true;
  status.metadata = {{"cv_update", "true"}, {"cv_local_version", "2.4.1"}, {"cv_remote_version", "2.5.0"}};
  return status;
}

TEST(DeveloperToolStatusJson, WritesKeysInOrderAndReadsBackEqual) {
  auto status = fullStatus();
  auto json = toJson(status);
  std::vector<std::string> keys;
  // The keys are gathered in iteration order and compared as a list, so moving a key fails the
  // test just as dropping one does.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "executable", "category", "installLabel", "installed",
                                            "versionLabel", "installHint", "required", "installEnabled",
                                            "executablePath", "infoText", "needsAttention", "metadata"}));
  // Goes through dumped text rather than the Json value in memory, so escaping and parsing are
  // covered as well.
  EXPECT_EQ(developerToolStatusFromJson(Json::parse(json.dump())), status);
}

TEST(DeveloperToolStatusJson, LeavesOutAbsentOptionalsAndEmptyMetadata) {
  DeveloperToolStatus status;
  status.name = "Docker";
  status.executable = "docker";
  status.category = DeveloperToolCategory::versionManager;
  auto json = toJson(status);
  // Absent optionals must leave no key at all; writing them as null would fail here.
  EXPECT_FALSE(json.contains("executablePath"));
  EXPECT_FALSE(json.contains("infoText"));
  EXPECT_FALSE(json.contains("metadata"));
  EXPECT_EQ(json["category"], "versionManager");
  EXPECT_EQ(developerToolStatusFromJson(json), status);
}

TEST(DeveloperToolStatusJson, DefaultsForMissingKeys) {
  // A null name counts as a missing one and gives an empty string, whereas a number in the same
  // place spoils the read.
  auto status = developerToolStatusFromJson(Json::parse(R"({"executable":"git","name":null})"));
  EXPECT_EQ(status.name, "");
  EXPECT_EQ(status.executable, "git");
  EXPECT_EQ(status.category, DeveloperToolCategory::system);
  EXPECT_EQ(status.installLabel, "");
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.required);
  EXPECT_FALSE(status.needsAttention);
  // Of the four flags, this one defaults to true: a status stored without the key stays
  // installable.
  EXPECT_TRUE(status.installEnabled);
  EXPECT_FALSE(status.executablePath.has_value());
  EXPECT_FALSE(status.infoText.has_value());
  EXPECT_TRUE(status.metadata.empty());
}

TEST(DeveloperToolStatusJson, WrongTypesSpoilTheRead) {
  // Each text has exactly one key of the wrong type, so a failure points at that field. Nothing is
  // converted: the string "true" is no boolean, and neither is the number 1. Metadata is missing
  // from the list because its wrong types are tolerated.
  const char* cases[] = {
      R"({"name": 5})",           R"({"executable": true})",      R"({"category": 3})",
      R"({"installLabel": []})",  R"({"versionLabel": {}})",      R"({"installHint": 1.5})",
      R"({"executablePath": 1})", R"({"infoText": false})",       R"({"installed": "true"})",
      R"({"required": 1})",       R"({"installEnabled": "yes"})", R"({"needsAttention": []})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(developerToolStatusFromJson(Json::parse(text)), JsonReadError) << text;
  }
  // The root must be an object; an empty array is refused instead of being read as a status full
  // of defaults.
  EXPECT_THROW(developerToolStatusFromJson(Json::parse("[]")), JsonReadError);
}

TEST(DeveloperToolStatusJson, CategoryNamesAndFallback) {
  struct Case {
    const char* json;
    DeveloperToolCategory expected;
  };
  // Names match case-sensitively, so "ide" is found while "IDE" falls back to system, as do
  // unknown names and null. The fallback does not cover other JSON types: the number 3 as category
  // throws.
  const Case cases[] = {
      {R"({"category":"system"})", DeveloperToolCategory::system},
      {R"({"category":"remoteDevelopment"})", DeveloperToolCategory::remoteDevelopment},
      {R"({"category":"asdfPlugin"})", DeveloperToolCategory::asdfPlugin},
      {R"({"category":"versionManager"})", DeveloperToolCategory::versionManager},
      {R"({"category":"mobile"})", DeveloperToolCategory::mobile},
      {R"({"category":"aiApp"})", DeveloperToolCategory::aiApp},
      {R"({"category":"aiTerminal"})", DeveloperToolCategory::aiTerminal},
      {R"({"category":"ide"})", DeveloperToolCategory::ide},
      {R"({"category":"IDE"})", DeveloperToolCategory::system},
      {R"({"category":"spaceship"})", DeveloperToolCategory::system},
      {R"({"category":null})", DeveloperToolCategory::system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(developerToolStatusFromJson(Json::parse(c.json)).category, c.expected) << c.json;
  }
}

TEST(DeveloperToolStatusJson, MetadataTakenOnlyFromObjectsAndTurnedIntoText) {
  // Strings are taken over without quotes, and other values become their compact JSON text: 2.5
  // turns into "2.5" and the list into [1,"a"] with no space. A null is kept as the text "null"
  // rather than dropped.
  auto status = developerToolStatusFromJson(Json::parse(
      R"({"metadata":{"text":"x","number":1,"fraction":2.5,"flag":true,"none":null,"list":[1,"a"],"object":{"k":1}}})"));
  EXPECT_EQ(status.metadata, (std::map<std::string, std::string>{{"text", "x"},
                                                                 {"number", "1"},
                                                                 {"fraction", "2.5"},
                                                                 {"flag", "true"},
                                                                 {"none", "null"},
                                                                 {"list", R"([1,"a"])"},
                                                                 {"object", R"({"k":1})"}}));
  // An array, a string or a number in place of the object gives an empty map without an exception,
  // unlike the wrong types in the plain fields.
  for (const char* text : {R"({"metadata":[["a","b"]]})", R"({"metadata":"a=b"})", R"({"metadata":7})"}) {
    EXPECT_TRUE(developerToolStatusFromJson(Json::parse(text)).metadata.empty()) << text;
  }
}

TEST(DeveloperToolStatus, UpdateAvailableOnlyForTheExactTrueText) {
  struct Case {
    std::map<std::string, std::string> metadata;
    bool expected;
  };
  // Either of the two keys is enough, and a "false" under one does not outweigh a "true" under the
  // other, as the fourth case shows. The value is compared as it stands, without trimming or
  // ignoring case.
  const Case cases[] = {
      {{}, false},
      {{{"cv_update", "true"}}, true},
      {{{"extension_update", "true"}}, true},
      {{{"cv_update", "false"}, {"extension_update", "true"}}, true},
      {{{"cv_update", "TRUE"}}, false},
      {{{"cv_update", " true"}}, false},
      {{{"update", "true"}}, false},
  };
  for (const auto& c : cases) {
    DeveloperToolStatus status;
    status.metadata = c.metadata;
    EXPECT_EQ(status.hasUpdateAvailable(), c.expected) << testing::PrintToString(c.metadata);
  }
}

TEST(ToolCatalogue, RowsInCheckOrder) {
  std::vector<std::string> keys;
  for (const auto& row : toolCatalogue()) keys.emplace_back(row.executable);
  // The whole list is compared, so a new catalogue row has to be entered here too, at its place in
  // the order.
  EXPECT_EQ(keys, (std::vector<std::string>{"git",
                                            "brew",
                                            "asdf",
                                            "cv",
                                            "asdf-plugin-nodejs",
                                            "asdf-plugin-flutter",
                                            "asdf-plugin-java",
                                            "asdf-plugin-hugo",
                                            "asdf-plugin-python",
                                            "asdf-plugin-php",
                                            "asdf-plugin-ruby",
                                            "docker",
                                            "chrome",
                                            "claude",
                                            "codex",
                                            "claude-desktop",
                                            "codex-desktop",
                                            "cursor",
                                            "antigravity",
                                            "code",
                                            "code-server",
                                            "idea",
                                            "corvane-platform-extension",
                                            "android-sdk"}));
}

TEST(ToolCatalogue, RequiredSetAndPluginNamesFollowTheKeys) {
  for (const auto& row : toolCatalogue()) {
    std::string key(row.executable);
    bool minimum = key == "git" || key == "brew" || key == "asdf" || key == "cv";
    EXPECT_EQ(row.required, minimum) << key;
    if (key.starts_with("asdf-plugin-")) {
      EXPECT_EQ(row.category, DeveloperToolCategory::asdfPlugin) << key;
      // The prefix "asdf-plugin-" is 12 characters long, so "asdf-plugin-nodejs" must carry the
      // plugin name "nodejs".
      EXPECT_EQ(std::string(row.asdfPluginName), key.substr(12)) << key;
    } else {
      EXPECT_TRUE(row.asdfPluginName.empty()) << key;
      EXPECT_NE(row.category, DeveloperToolCategory::asdfPlugin) << key;
    }
    EXPECT_FALSE(row.installHint.empty()) << key;
    EXPECT_TRUE(std::string(row.installLabel).ends_with("installieren")) << key;
  }
  // Has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(findCatalogueRow("cv"), nullptr);
  EXPECT_EQ(findCatalogueRow("cv")->name, "Lumora CLI");
  EXPECT_EQ(findCatalogueRow("corvane-platform-extension")->installLabel, "Extension installieren");
  // A key without a row gives a null pointer, which callers must check before use.
  for (const char* key : {"xcode", "xcode-clt", "pod", "fvm", "nvm", "hvm", "gitlab-token"}) {
    EXPECT_EQ(findCatalogueRow(key), nullptr) << key;
  }
}

TEST(ToolCatalogue, CheckEntriesGetTheirRowsInOrder) {
  std::vector<std::string> asked;
  // The callback notes each row it is asked about and returns a default inspection, so the test
  // sees the order of the calls as well as the entries.
  auto entries = buildToolCheckEntries([&asked](const ToolCatalogueRow& row) -> ToolInspection {
    asked.emplace_back(row.executable);
    return {};
  });
  // The two size checks stop the test before the loop indexes the three sequences side by side.
  // They also show that the callback ran exactly once per row.
  ASSERT_EQ(entries.size(), toolCatalogue().size());
  ASSERT_EQ(asked.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].executable, asked[i]);
    // Compares addresses, not contents: an entry points into the catalogue itself, so
    // toolCatalogue() must give the same storage on each call.
    EXPECT_EQ(entries[i].row, &toolCatalogue()[i]);
    EXPECT_EQ(entries[i].name, toolCatalogue()[i].name);
    EXPECT_EQ(entries[i].category, toolCatalogue()[i].category);
  }
}

}  // namespace
