/*
 * Turns backend JSON into the value types of the session layer and holds two rules that go beyond
 * reading: how a timestamp is parsed and how a clone path is chosen. Each fromJson fills a local
 * object field by field, so a field that throws leaves the caller without a half-read result. The
 * local readers treat an absent key and a JSON null alike and throw JsonReadError for a wrong
 * type. Some reads drop their result: they are there for the type check alone.
 */
#include "session/auth_models.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "app/build_settings.h"

namespace lumora::session {

using runtime::Json;
using runtime::JsonReadError;
using runtime::optionalString;
using runtime::requireString;

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Returns a pointer into `object`, so it is valid only while that object lives unchanged. Null
// stands for both an absent key and a JSON null; input that is no object throws instead of passing
// for an empty one.
const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) throw JsonReadError(std::string("Expected a JSON object but got ") + object.type_name());
  auto it = object.find(std::string(key));
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  // Nothing is converted: the string "true" or the number 1 throws.
  if (!value->is_boolean()) throw JsonReadError(quoted(key) + " must be a boolean but is " + value->type_name());
  return value->get<bool>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  // A number held as floating point, such as 3.5, throws instead of being cut to 3.
  if (!value->is_number_integer()) {
    throw JsonReadError(quoted(key) + " must be an integer but is " + value->type_name());
  }
  return value->get<std::int64_t>();
}

// The first key when it holds a value, else the second; a value of the wrong type under
// the key that is read fails.
std::optional<std::string> stringWithFallback(const Json& object, std::string_view first, std::string_view second) {
  if (auto value = optionalString(object, first)) return value;
  return optionalString(object, second);
}

std::optional<bool> boolWithFallback(const Json& object, std::string_view first, std::string_view second) {
  // Tests whether a value exists, not whether it is true: false under the first key and true under
  // the second gives false.
  if (auto value = optionalBool(object, first)) return value;
  return optionalBool(object, second);
}

// Blank text comes back as an optional holding an empty string, not as an absent one, so callers
// that need content must also test for empty.
std::optional<std::string> optionalTrimmed(const Json& object, std::string_view key) {
  auto value = optionalString(object, key);
  if (value) return app::trim(*value);
  return std::nullopt;
}

bool isDateOnly(std::string_view text) {
  // The length test comes first and keeps every index below in range. Only the shape is checked:
  // "2024-99-99" passes here and is left for the date parser to refuse.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!g_ascii_isdigit(text[i])) return false;
  }
  return true;
}

// A zone designator ("Z", "+01:00", "-0500") after the time part.
bool hasZoneDesignator(std::string_view text) {
  // Starting at index 10 skips the date's own dashes, which would otherwise look like a negative
  // offset. "2024-05-01T10:00:00-05:00" has a zone, "2024-05-01T10:00:00" has none.
  auto separator = text.find_first_of("Tt ", 10);
  if (separator == std::string_view::npos) return false;
  return text.substr(separator + 1).find_first_of("Zz+-") != std::string_view::npos;
}

// This deleter and the next drop the GLib references on every return path of
// BackendTimestamp::parse.
struct TimeZoneUnref {
  void operator()(GTimeZone* zone) const noexcept { g_time_zone_unref(zone); }
};
struct DateTimeUnref {
  void operator()(GDateTime* time) const noexcept { g_date_time_unref(time); }
};

}  // namespace

OidcClientConfig OidcClientConfig::fromJson(const Json& json) {
  OidcClientConfig config;
  // Missing addresses become empty strings and are not refused here; they fail only when used, for
  // instance in replaceQuery, which needs an absolute URI.
  config.authorizeUrl = optionalString(json, "authorizeUrl").value_or("");
  config.clientId = optionalString(json, "clientId").value_or("");
  config.logoutUrl = optionalString(json, "logoutUrl").value_or("");
  config.scope = optionalString(json, "scope").value_or(kDefaultScope);
  config.tokenUrl = optionalString(json, "tokenUrl").value_or("");
  return config;
}

AuthenticatedUser AuthenticatedUser::fromJson(const Json& json) {
  // Both are mandatory in the answer although the result has no field for them; the calls serve
  // only to throw.
  requireString(json, "id");
  requireString(json, "username");
  AuthenticatedUser user;
  user.email = requireString(json, "email");
  user.name = requireString(json, "name");
  user.avatarUrl = stringWithFallback(json, "avatar_url", "avatarUrl");
  // Checked so that a backend sending nonsense is noticed here, though nothing uses them.
  stringWithFallback(json, "gitlabTokenGitPreview", "gitAccessTokenPreview");
  boolWithFallback(json, "hasGitlabTokenGit", "hasGitAccessToken");
  stringWithFallback(json, "gitlabUsername", "username");
  stringWithFallback(json, "gitlabTokenGit", "gitAccessToken");
  return user;
}

UserOrganization UserOrganization::fromJson(const Json& json) {
  UserOrganization organization;
  organization.id = requireString(json, "id");
  organization.name = requireString(json, "name");
  organization.slug = requireString(json, "slug");
  optionalString(json, "description");
  organization.role = requireString(json, "role");
  // An absent count and a real zero look the same afterwards.
  organization.projectCount = optionalInteger(json, "projectCount").value_or(0);
  organization.logoUrl = optionalString(json, "logoUrl");
  return organization;
}

BackendTimestamp BackendTimestamp::parse(const std::optional<std::string>& text) {
  BackendTimestamp epochInLocalTime;
  if (!text) return epochInLocalTime;
  std::string value = *text;
  // GLib's ISO 8601 parser needs a time part, so "2024-05-01" is read as "2024-05-01T00:00:00",
  // midnight in local time.
  if (isDateOnly(value)) value += "T00:00:00";
  std::unique_ptr<GTimeZone, TimeZoneUnref> local(g_time_zone_new_local());
  // The local zone applies only when the text names none; a zone in the text wins.
  std::unique_ptr<GDateTime, DateTimeUnref> parsed(g_date_time_new_from_iso8601(value.c_str(), local.get()));
  if (!parsed) return epochInLocalTime;
  BackendTimestamp result;
  // The seconds come without their fraction, which is added back: 1.25 seconds after the epoch
  // gives 1 * 1000000 + 250000 = 1250000.
  result.microsecondsSinceEpoch =
      g_date_time_to_unix(parsed.get()) * 1000000 + g_date_time_get_microsecond(parsed.get());
  // True for any stated zone: "T12:00:00+02:00" sets it too, while the instant above is already
  // 10:00 UTC.
  result.isUtc = hasZoneDesignator(value);
  return result;
}

UserProject UserProject::fromJson(const Json& json) {
  UserProject project;
  project.id = requireString(json, "id");
  project.name = requireString(json, "name");
  project.slug = requireString(json, "slug");
  project.description = optionalString(json, "description").value_or("");
  project.gitlabGroupPath = optionalString(json, "gitlabGroupPath").value_or("");
  project.accessLevel = optionalString(json, "accessLevel");
  project.createdAt = BackendTimestamp::parse(optionalString(json, "createdAt"));
  project.iconUrl = optionalString(json, "iconUrl");
  // Checked but not kept. Absent or null passes and another non-array throws; inside the array,
  // entries that are no objects are skipped.
  if (const Json* repositories = field(json, "repositories")) {
    if (!repositories->is_array()) {
      throw JsonReadError("\"repositories\" must be an array but is " + std::string(repositories->type_name()));
    }
    for (const auto& entry : *repositories) {
      if (!entry.is_object()) continue;
      optionalString(entry, "type");
      optionalString(entry, "name");
    }
  }
  return project;
}

bool projectListsEqual(const std::vector<UserProject>& a, const std::vector<UserProject>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const UserProject& x, const UserProject& y) {
    // A field added to UserProject must be added here by hand, or
    // refreshProjectsForSelectedOrganization will not announce a change in it.
    return x.id == y.id && x.name == y.name && x.slug == y.slug && x.description == y.description &&
           x.gitlabGroupPath == y.gitlabGroupPath && x.accessLevel == y.accessLevel && x.createdAt == y.createdAt;
  });
}

ProjectCloneRepository ProjectCloneRepository::fromJson(const Json& json) {
  ProjectCloneRepository repository;
  repository.name = optionalTrimmed(json, "name").value_or("");
  repository.source = optionalTrimmed(json, "source").value_or("");
  repository.gitlabPath = optionalTrimmed(json, "gitlabPath");
  repository.componentType = optionalTrimmed(json, "componentType");
  repository.techStack = optionalTrimmed(json, "techStack");
  repository.readAccessScope = optionalTrimmed(json, "readAccessScope");
  return repository;
}

std::string ProjectCloneRepository::gitlabRepositoryPath(std::string_view projectGitlabGroupPath) const {
  // With the name "api", an own path "x/y" gives "x/y", a blank one below the group "team" gives
  // "team/api", and with no group either the result is "api".
  if (gitlabPath) {
    std::string own = app::trim(*gitlabPath);
    if (!own.empty()) return own;
  }
  std::string group = app::trim(projectGitlabGroupPath);
  if (!group.empty()) return group + "/" + name;
  return name;
}

ProjectCloneRepositoriesPayload ProjectCloneRepositoriesPayload::fromJson(const Json& json) {
  ProjectCloneRepositoriesPayload payload;
  const Json* repositories = field(json, "repositories");
  // Unlike in UserProject::fromJson, a value that is no array counts as an empty list. A wrongly
  // typed field inside an object entry still fails the whole payload.
  if (repositories != nullptr && repositories->is_array()) {
    for (const auto& entry : *repositories) {
      if (!entry.is_object()) continue;
      auto repository = ProjectCloneRepository::fromJson(entry);
      if (!repository.name.empty()) payload.repositories.push_back(std::move(repository));
    }
  }
  optionalTrimmed(json, "organizationId");
  optionalTrimmed(json, "projectId");
  payload.gitlabGroupPath = optionalTrimmed(json, "gitlabGroupPath").value_or("");
  return payload;
}

NativeAppGitTokenResult NativeAppGitTokenResult::fromJson(const Json& json) {
  NativeAppGitTokenResult result;
  result.patName = optionalString(json, "patName").value_or("");
  result.action = optionalString(json, "action").value_or("unchanged");
  result.token = optionalString(json, "token");
  optionalBool(json, "patExists");
  return result;
}

}  // namespace lumora::session
