#pragma once

#include <string>

namespace lumora::workspace {

// Where the platform's GitLab lives: its web origin (no trailing slash) and REST API base.
struct GitlabPublicConfig {
  std::string webOrigin;
  std::string apiBaseUrl;

  // From the build-time GIT_API_BASE_URL; throws when that setting is missing.
  static GitlabPublicConfig fromEnv();

  bool operator==(const GitlabPublicConfig&) const = default;
};

}  // namespace lumora::workspace
