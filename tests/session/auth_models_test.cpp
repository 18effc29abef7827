/*
 * Checks how the session models are built from backend JSON: which keys are required, which may be
 * absent or null and what default then applies, and which wrongly typed values raise
 * JsonReadError. The tests start from a small valid object, change a key and read the model again,
 * so a failure points at that key. The later ones cover what surrounds the parsing: timestamps,
 * the comparison of project lists, and the path of a repository worked out from its own path, the
 * group path and its name.
 */
#include "session/auth_models.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "runtime/json.h"

using lumora::runtime::Json;
using lumora::runtime::JsonReadError;
using namespace lumora::session;

namespace {

// Holds just the four keys that the required-field test removes one by one. An avatar key here
// would break the first nullopt expectation below.
Json userJson() {
  return Json{{"id", "u-1"}, {"username", "ada"}, {"email", "ada@example.org"}, {"name", "Ada"}};
}

// Only id, name and slug, so the other fields of the parsed project show their defaults.
Json projectJson() {
  return Json{{"id", "p-1"}, {"name", "Shop"}, {"slug", "shop"}};
}

}  // namespace

TEST(AuthModels, UserReadsTheAvatarFromTheSecondKeyOnlyWhenTheFirstIsMissingOrNull) {
  auto json = userJson();
  EXPECT_EQ(AuthenticatedUser::fromJson(json).avatarUrl, std::nullopt);
  json["avatarUrl"] = "/media/b.png";
  EXPECT_EQ(AuthenticatedUser::fromJson(json).avatarUrl, "/media/b.png");
  json["avatar_url"] = nullptr;
  EXPECT_EQ(AuthenticatedUser::fromJson(json).avatarUrl, "/media/b.png");
  json["avatar_url"] = "/media/a.png";
  EXPECT_EQ(AuthenticatedUser::fromJson(json).avatarUrl, "/media/a.png");
  // The fallback covers a missing or null first key, not a bad one: the number throws although
  // "avatarUrl" still holds a usable string.
  json["avatar_url"] = 7;
  EXPECT_THROW(AuthenticatedUser::fromJson(json), JsonReadError);
}

TEST(AuthModels, UserRejectsMissingRequiredFieldsAndWronglyTypedGitFields) {
  for (const char* required : {"id", "username", "email", "name"}) {
    auto missing = userJson();
    missing.erase(required);
    EXPECT_THROW(AuthenticatedUser::fromJson(missing), JsonReadError) << required;
    // Null is tried apart from absence because the optional fields below do accept it; for a
    // required key both must throw.
    auto null = userJson();
    null[required] = nullptr;
    EXPECT_THROW(AuthenticatedUser::fromJson(null), JsonReadError) << required;
  }
  struct Case {
    const char* key;
    Json value;
    bool valid;
  };
  // Nothing is converted: neither 1 nor "yes" passes for a flag, and a text field refuses false, 5
  // and an empty array but takes null.
  const std::vector<Case> cases = {
      {"hasGitlabTokenGit", true, true},     {"hasGitlabTokenGit", "yes", false},
      {"hasGitAccessToken", 1, false},       {"gitlabTokenGitPreview", 5, false},
      {"gitAccessTokenPreview", "glpat", true}, {"gitlabUsername", false, false},
      {"gitlabTokenGit", nullptr, true},     {"gitAccessToken", Json::array(), false},
  };
  for (const auto& c : cases) {
    auto json = userJson();
    json[c.key] = c.value;
    if (c.valid) {
      EXPECT_NO_THROW(AuthenticatedUser::fromJson(json)) << c.key;
    } else {
      EXPECT_THROW(AuthenticatedUser::fromJson(json), JsonReadError) << c.key;
    }
  }
}

TEST(AuthModels, OrganizationDefaultsAndValidation) {
  Json json{{"id", "o"}, {"name", "Acme"}, {"slug", "acme"}, {"role", "owner"}};
  auto organization = UserOrganization::fromJson(json);
  EXPECT_EQ(organization.projectCount, 0);
  EXPECT_EQ(organization.logoUrl, std::nullopt);

  // From here on the object is valid with the optional keys filled in, so each broken copy below
  // differs from a good one in a single key.
  json["projectCount"] = 4;
  json["logoUrl"] = "/m/l.png";
  json["description"] = nullptr;
  organization = UserOrganization::fromJson(json);
  EXPECT_EQ(organization.projectCount, 4);
  EXPECT_EQ(organization.logoUrl, "/m/l.png");

  // The count must be a JSON integer: 2.5 is not rounded and "3" is not read as a number. A null
  // role throws, while the null description above was accepted.
  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
           {"projectCount", 2.5}, {"projectCount", "3"}, {"description", 1}, {"role", nullptr}, {"logoUrl", true}}) {
    auto broken = json;
    broken[key] = value;
    EXPECT_THROW(UserOrganization::fromJson(broken), JsonReadError) << key << " = " << value.dump();
  }
}

TEST(AuthModels, ProjectDefaultsAndRepositoryEntries) {
  auto project = UserProject::fromJson(projectJson());
  EXPECT_EQ(project.description, "");
  EXPECT_EQ(project.gitlabGroupPath, "");
  EXPECT_EQ(project.accessLevel, std::nullopt);
  EXPECT_EQ(project.iconUrl, std::nullopt);
  EXPECT_EQ(project.createdAt, (BackendTimestamp{0, false}));

  auto json = projectJson();
  // Entries that are not objects, here 3 and "skipped", are passed over, and a null name is fine.
  // An object with a wrongly typed field still throws, as the numeric type below shows.
  json["repositories"] = Json::array({Json{{"type", "web"}, {"name", nullptr}}, 3, "skipped"});
  EXPECT_NO_THROW(UserProject::fromJson(json));
  json["repositories"] = Json::array({Json{{"type", 3}}});
  EXPECT_THROW(UserProject::fromJson(json), JsonReadError);
  json["repositories"] = "web";
  EXPECT_THROW(UserProject::fromJson(json), JsonReadError);
  json["repositories"] = nullptr;
  EXPECT_NO_THROW(UserProject::fromJson(json));
}

TEST(AuthModels, CreatedAtKeepsTheInstantAndWhetherAZoneWasGiven) {
  const gint64 utc20240301 = 1709287200;  // 2024-03-01T10:00:00Z
  EXPECT_EQ(BackendTimestamp::parse("2024-03-01T10:00:00Z"), (BackendTimestamp{utc20240301 * 1000000, true}));
  // 12:00 at +02:00 is 10:00 UTC, hence the same microseconds. The flag is true for a numeric
  // offset as well as for Z.
  EXPECT_EQ(BackendTimestamp::parse("2024-03-01T12:00:00+02:00"), (BackendTimestamp{utc20240301 * 1000000, true}));
  EXPECT_EQ(BackendTimestamp::parse("2024-03-01T10:00:00.250Z").microsecondsSinceEpoch,
            utc20240301 * 1000000 + 250000);

  // Without a zone the text is local time.
  GDateTime* local = g_date_time_new_local(2024, 3, 1, 10, 0, 0);
  // GLib computes the expected value in the zone of the machine, so the check holds wherever it
  // runs. Whole seconds are enough because the text has no fraction.
  const auto localMicros = g_date_time_to_unix(local) * 1000000;
  g_date_time_unref(local);
  EXPECT_EQ(BackendTimestamp::parse("2024-03-01T10:00:00"), (BackendTimestamp{localMicros, false}));

  // The last text is well formed but has month 13 and day 45; it ends in the same zero value as
  // text that is no date at all.
  for (const char* unparsable : {"", "yesterday", "2024-13-45T00:00:00Z"}) {
    EXPECT_EQ(BackendTimestamp::parse(std::string(unparsable)), (BackendTimestamp{0, false})) << unparsable;
  }
  EXPECT_EQ(BackendTimestamp::parse(std::nullopt), (BackendTimestamp{0, false}));
  // The same instant written with and without a zone is not the same value.
  EXPECT_NE(BackendTimestamp::parse("1970-01-01T00:00:00Z"), BackendTimestamp::parse(std::nullopt));
}

TEST(AuthModels, ProjectListsCompareEverythingButTheIcon) {
  auto a = UserProject::fromJson(projectJson());
  auto b = a;
  b.iconUrl = "/media/new-signed-link.png";
  EXPECT_TRUE(projectListsEqual({a}, {b}));
  EXPECT_FALSE(projectListsEqual({a}, {a, b}));
  EXPECT_FALSE(projectListsEqual({}, {a}));
  EXPECT_TRUE(projectListsEqual({}, {}));

  // Edits a copy and reports whether the comparison noticed. The original stays as it was, so the
  // edits below do not add up.
  auto changed = [&](auto edit) {
    auto copy = a;
    edit(copy);
    return !projectListsEqual({a}, {copy});
  };
  EXPECT_TRUE(changed([](UserProject& p) { p.id = "x"; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.name = "x"; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.slug = "x"; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.description = "x"; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.gitlabGroupPath = "x"; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.accessLevel = "maintainer"; }));
  // Both instants are 0 here, so only the flag can make the difference.
  EXPECT_TRUE(changed([](UserProject& p) { p.createdAt.isUtc = true; }));
  EXPECT_TRUE(changed([](UserProject& p) { p.createdAt.microsecondsSinceEpoch = 1; }));
}

TEST(AuthModels, ClonePayloadTrimsAndDropsNamelessRepositories) {
  Json json{
      {"organizationId", " o "},
      {"projectId", nullptr},
      {"gitlabGroupPath", " acme/shop "},
      {"repositories", Json::array({Json{{"name", " web "}, {"source", " component "}, {"gitlabPath", " g/web "}},
                                    Json{{"name", "   "}}, Json{{"source", "project"}}, 42})},
  };
  // Of four entries one survives: "   " trims to nothing, the third has no name, and 42 is not an
  // object.
  auto payload = ProjectCloneRepositoriesPayload::fromJson(json);
  EXPECT_EQ(payload.gitlabGroupPath, "acme/shop");
  ASSERT_EQ(payload.repositories.size(), 1u);
  EXPECT_EQ(payload.repositories[0].name, "web");
  // Holds only if " component " is trimmed before it is compared.
  EXPECT_TRUE(payload.repositories[0].isComponent());
  EXPECT_EQ(payload.repositories[0].gitlabPath, "g/web");
  EXPECT_EQ(payload.repositories[0].techStack, std::nullopt);

  // An object in place of the list gives an empty list here, whereas UserProject throws for a
  // string in that place.
  json["repositories"] = Json{{"name", "not a list"}};
  EXPECT_TRUE(ProjectCloneRepositoriesPayload::fromJson(json).repositories.empty());
  json.erase("gitlabGroupPath");
  EXPECT_EQ(ProjectCloneRepositoriesPayload::fromJson(json).gitlabGroupPath, "");
  json["projectId"] = 5;
  EXPECT_THROW(ProjectCloneRepositoriesPayload::fromJson(json), JsonReadError);
}

TEST(AuthModels, GitlabRepositoryPath) {
  struct Case {
    std::optional<std::string> gitlabPath;
    std::string groupPath;
    std::string expected;
  };
  // A gitlabPath that is not blank wins and is trimmed. Otherwise the trimmed group path, a slash
  // and the name are joined: " acme/shop " and "web" give "acme/shop/web". A blank group leaves
  // the bare name, with no leading slash.
  const std::vector<Case> cases = {
      {"shared/payments", "acme/shop", "shared/payments"},
      {" shared/payments ", "", "shared/payments"},
      {"   ", "acme/shop", "acme/shop/web"},
      {std::nullopt, " acme/shop ", "acme/shop/web"},
      {std::nullopt, "  ", "web"},
      {std::nullopt, "", "web"},
  };
  for (const auto& c : cases) {
    ProjectCloneRepository repository;
    repository.name = "web";
    repository.gitlabPath = c.gitlabPath;
    EXPECT_EQ(repository.gitlabRepositoryPath(c.groupPath), c.expected)
        << c.gitlabPath.value_or("(none)") << " | " << c.groupPath;
  }
}

TEST(AuthModels, OidcConfigDefaultsAndTypeChecks) {
  // A null scope counts as missing, so the default scope applies.
  auto config = OidcClientConfig::fromJson(Json{{"clientId", "c"}, {"scope", nullptr}});
  EXPECT_EQ(config.clientId, "c");
  EXPECT_EQ(config.scope, "openid profile email offline_access");
  EXPECT_EQ(config.authorizeUrl, "");
  EXPECT_EQ(config.logoutUrl, "");
  EXPECT_EQ(config.tokenUrl, "");
  EXPECT_THROW(OidcClientConfig::fromJson(Json{{"tokenUrl", 1}}), JsonReadError);
}
