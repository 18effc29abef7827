#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.h"

namespace lumora::session {

// The readers below throw runtime::JsonReadError when a field breaks its rule (a required
// field missing, a value of the wrong type); the message names the field, never its value.

// The client configuration the backend hands native apps for the identity provider.
struct OidcClientConfig {
  static constexpr const char* kDefaultScope = "openid profile email offline_access";

  std::string authorizeUrl;
  std::string clientId;
  std::string logoutUrl;
  std::string scope = kDefaultScope;
  std::string tokenUrl;

  static OidcClientConfig fromJson(const runtime::Json& json);
  bool operator==(const OidcClientConfig&) const = default;
};

// The signed-in user from "/auth/me". The Git fields are checked but not kept.
struct AuthenticatedUser {
  std::string email;
  std::string name;
  std::optional<std::string> avatarUrl;

  static AuthenticatedUser fromJson(const runtime::Json& json);
  bool operator==(const AuthenticatedUser&) const = default;
};

struct UserOrganization {
  std::string id;
  std::string name;
  std::string slug;
  std::string role;
  std::int64_t projectCount = 0;
  // A media URL as the backend sent it (see AuthSessionService::resolveBackendMediaUrl).
  std::optional<std::string> logoUrl;

  static UserOrganization fromJson(const runtime::Json& json);
  bool operator==(const UserOrganization&) const = default;
};

// A point in time as the backend wrote it: the instant, and whether the text carried a
// zone (UTC) or was local time. Two values are equal only when both agree.
struct BackendTimestamp {
  std::int64_t microsecondsSinceEpoch = 0;
  bool isUtc = false;

  // ISO 8601 date or date-time; the Unix epoch in local time when absent or unparsable.
  static BackendTimestamp parse(const std::optional<std::string>& text);
  bool operator==(const BackendTimestamp&) const = default;
};

struct UserProject {
  std::string id;
  std::string name;
  std::string slug;
  std::string description;
  std::string gitlabGroupPath;
  // Decides cloning rights elsewhere; absent when the backend sent none.
  std::optional<std::string> accessLevel;
  BackendTimestamp createdAt;
  std::optional<std::string> iconUrl;

  static UserProject fromJson(const runtime::Json& json);
  bool operator==(const UserProject&) const = default;
};

// Whether a screen would show two project lists the same: equal length and, position by
// position, equal fields except the icon (its URL changes with every signed link).
bool projectListsEqual(const std::vector<UserProject>& a, const std::vector<UserProject>& b);

// One repository of a project to clone.
struct ProjectCloneRepository {
  std::string name;
  // "component" marks a component repository.
  std::string source;
  std::optional<std::string> gitlabPath;
  std::optional<std::string> componentType;
  std::optional<std::string> techStack;
  std::optional<std::string> readAccessScope;

  static ProjectCloneRepository fromJson(const runtime::Json& json);

  bool isComponent() const { return source == "component"; }
  // The repository's path in GitLab: its own path when given, else below the project's group.
  std::string gitlabRepositoryPath(std::string_view projectGitlabGroupPath) const;
  bool operator==(const ProjectCloneRepository&) const = default;
};

struct ProjectCloneRepositoriesPayload {
  // Entries without a name are dropped.
  std::vector<ProjectCloneRepository> repositories;
  std::string gitlabGroupPath;

  static ProjectCloneRepositoriesPayload fromJson(const runtime::Json& json);
  bool operator==(const ProjectCloneRepositoriesPayload&) const = default;
};

// What the backend did about the personal access token of this computer's app, and the
// token itself when it handed one out.
struct NativeAppGitTokenResult {
  std::string patName;
  std::string action = "unchanged";
  std::optional<std::string> token;

  // "patExists" is accepted and not kept. A field of the wrong type throws JsonReadError.
  static NativeAppGitTokenResult fromJson(const runtime::Json& json);
  bool operator==(const NativeAppGitTokenResult&) const = default;
};

}  // namespace lumora::session
