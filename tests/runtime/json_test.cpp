#include "runtime/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace lumora::runtime;

namespace {

const Json kDocument = Json::parse(R"({
  "name": "alpha",
  "empty": "",
  "nothing": null,
  "count": 3,
  "flag": true,
  "list": ["a"],
  "nested": {"name": "inner"},
  "url": "http://example.invalid/x"
})");

bool isHttps(const std::string& value) { return value.starts_with("https://"); }

// What a rule gives for a key: a value, nothing, or an error whose message has `error` in it.
struct Outcome {
  std::optional<std::string> value;
  std::string error;
};

template <typename Read>
Outcome outcomeOf(Read read) {
  try {
    return {read(), ""};
  } catch (const JsonReadError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

TEST(JsonReadingRules, StringFields) {
  struct Case {
    const char* key;
    Outcome required;
    Outcome optional;
  };
  const std::vector<Case> cases = {
      {"name", {"alpha", ""}, {"alpha", ""}},
      {"empty", {"", ""}, {"", ""}},
      {"missing", {std::nullopt, "Missing \"missing\""}, {std::nullopt, ""}},
      {"nothing", {std::nullopt, "\"nothing\" must be a string but is null"}, {std::nullopt, ""}},
      {"count",
       {std::nullopt, "\"count\" must be a string but is number"},
       {std::nullopt, "\"count\" must be a string but is number"}},
      {"flag",
       {std::nullopt, "\"flag\" must be a string but is boolean"},
       {std::nullopt, "\"flag\" must be a string but is boolean"}},
      {"list",
       {std::nullopt, "\"list\" must be a string but is array"},
       {std::nullopt, "\"list\" must be a string but is array"}},
      {"nested",
       {std::nullopt, "\"nested\" must be a string but is object"},
       {std::nullopt, "\"nested\" must be a string but is object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto required = outcomeOf([&]() -> std::optional<std::string> { return requireString(kDocument, c.key); });
    EXPECT_EQ(required.value, c.required.value);
    EXPECT_EQ(required.error, c.required.error);
    auto optional = outcomeOf([&] { return optionalString(kDocument, c.key); });
    EXPECT_EQ(optional.value, c.optional.value);
    EXPECT_EQ(optional.error, c.optional.error);
  }
}

TEST(JsonReadingRules, ValidatorAppliesOnlyToPresentValuesAndMessageHidesTheValue) {
  struct Case {
    Json document;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {{{"url", "https://example.invalid/"}}, {"https://example.invalid/", ""}},
      {Json::object(), {std::nullopt, ""}},
      {{{"url", nullptr}}, {std::nullopt, ""}},
      {{{"url", "http://user:hunter2@example.invalid/"}}, {std::nullopt, "\"url\" is not an https URL"}},
      {{{"url", 443}}, {std::nullopt, "\"url\" must be a string but is number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    auto outcome = outcomeOf([&] { return optionalString(c.document, "url", isHttps, "an https URL"); });
    EXPECT_EQ(outcome.value, c.expected.value);
    EXPECT_EQ(outcome.error, c.expected.error);
    EXPECT_EQ(outcome.error.find("hunter2"), std::string::npos);
  }
}

TEST(JsonReadingRules, FieldsOfSomethingOtherThanAnObjectAreAnError) {
  for (const Json& notObject : {Json::array({"name"}), Json("name"), Json(nullptr)}) {
    EXPECT_THROW(requireString(notObject, "name"), JsonReadError) << notObject.dump();
    EXPECT_THROW(optionalString(notObject, "name"), JsonReadError) << notObject.dump();
  }
}

TEST(JsonParsing, ObjectsOnlyAndMalformedTextNeverLeaksIntoTheMessage) {
  struct Case {
    std::string text;
    bool wellFormed;  // tryParse accepts it
    bool isObject;    // parseObject accepts it
  };
  const std::vector<Case> cases = {
      {R"({"b": "1", "a": "2"})", true, true},
      {" {} \n", true, true},
      {"[1, 2]", true, false},
      {R"("text")", true, false},
      {"null", true, false},
      {"42", true, false},
      {"", false, false},
      {"{", false, false},
      {R"({"token": "s3cr3t-value")", false, false},
      {R"({"token": s3cr3t-value})", false, false},
      {R"({"a": 1} trailing)", false, false},
      {"{\"a\": \"\xff\"}", false, false},
      {R"({"a": 1e99999})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tryParse(c.text).has_value(), c.wellFormed);
    try {
      Json parsed = parseObject(c.text);
      EXPECT_TRUE(c.isObject);
      EXPECT_TRUE(parsed.is_object());
    } catch (const JsonReadError& e) {
      EXPECT_FALSE(c.isObject);
      EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos) << e.what();
    }
  }
  // Key order is kept, so files we rewrite keep their order.
  EXPECT_EQ(parseObject(R"({"b": "1", "a": "2"})").dump(), R"({"b":"1","a":"2"})");
}
