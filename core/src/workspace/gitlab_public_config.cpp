#include "workspace/gitlab_public_config.h"

#include "app/build_settings.h"
#include "app/platform_links.h"

namespace lumora::workspace {

GitlabPublicConfig GitlabPublicConfig::fromEnv() {
  constexpr std::string_view kApiSuffix = "/api/v4";
  std::string apiBaseUrl = app::canonicalizeGitlabWebOrigin(app::requireEnvUrl("GIT_API_BASE_URL"));
  std::string origin = apiBaseUrl;
  if (origin.ends_with(kApiSuffix)) origin.resize(origin.size() - kApiSuffix.size());
  return GitlabPublicConfig{app::canonicalizeGitlabWebOrigin(origin), apiBaseUrl};
}

}  // namespace lumora::workspace
