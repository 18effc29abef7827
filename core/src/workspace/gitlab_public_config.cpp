/*
 * Supplies the GitLab addresses, preferably from the backend and otherwise from the build's
 * settings. The loader fetches once: callers that arrive during the fetch share it, and its
 * outcome is kept for later calls. A failed or unusable answer is replaced by the built-in
 * configuration, and that is kept too, so the same loader does not ask again. State is held by
 * shared pointer, so a running fetch does not depend on the loader still existing.
 */
#include "workspace/gitlab_public_config.h"

#include <glib.h>

#include "app/build_settings.h"
#include "app/platform_links.h"
#include "runtime/app_logger.h"
#include "runtime/errors.h"
#include "runtime/glib_ptr.h"
#include "runtime/text.h"

namespace lumora::workspace {

namespace {

// Needs an absolute address with a host; a bare host name without a scheme does not pass.
bool isWebAddress(const std::string& url) {
  runtime::GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return false;
  const std::string scheme = runtime::toLowerAscii(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());
  return (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
}

}  // namespace

GitlabPublicConfig GitlabPublicConfig::fromEnv() {
  constexpr std::string_view kApiSuffix = "/api/v4";
  std::string apiBaseUrl = app::canonicalizeGitlabWebOrigin(app::requireEnvUrl("GIT_API_BASE_URL"));
  std::string origin = apiBaseUrl;
  if (origin.ends_with(kApiSuffix)) origin.resize(origin.size() - kApiSuffix.size());
  return GitlabPublicConfig{app::canonicalizeGitlabWebOrigin(origin), apiBaseUrl};
}

// Missing fields raise no error here, so isValid() has to be asked before the result is used, as
// fetchConfig() does.
GitlabPublicConfig GitlabPublicConfig::fromJson(const runtime::Json& json) {
  return GitlabPublicConfig{
      app::canonicalizeGitlabWebOrigin(runtime::optionalString(json, "webOrigin").value_or("")),
      app::canonicalizeGitlabWebOrigin(runtime::optionalString(json, "apiBaseUrl").value_or("")),
  };
}

bool GitlabPublicConfig::isValid() const { return isWebAddress(webOrigin) && isWebAddress(apiBaseUrl); }

struct GitlabPublicConfigLoader::State {
  std::shared_ptr<runtime::HttpClient> http;
  BackendUrl backendUrl;
  // Set once a fetch has ended, whether it holds the backend's configuration or the built-in one.
  std::optional<GitlabPublicConfig> kept;
  // Present only while a fetch is under way.
  std::optional<runtime::SharedTask<GitlabPublicConfig>> fetching;
};

namespace {

runtime::Task<GitlabPublicConfig> fetchConfig(std::shared_ptr<GitlabPublicConfigLoader::State> state);

}  // namespace

GitlabPublicConfigLoader::GitlabPublicConfigLoader(std::shared_ptr<runtime::HttpClient> http, BackendUrl backendUrl)
    : state_(std::make_shared<State>()) {
  state_->http = std::move(http);
  state_->backendUrl = std::move(backendUrl);
}

// Does not wait or start a fetch.
GitlabPublicConfig GitlabPublicConfigLoader::current() const {
  return state_->kept ? *state_->kept : GitlabPublicConfig::fromEnv();
}

runtime::Task<GitlabPublicConfig> GitlabPublicConfigLoader::ensureLoaded() {
  auto state = state_;
  if (state->kept) co_return *state->kept;
  // There is no suspension between this check and the assignment, so a second caller cannot slip
  // in and start another fetch.
  if (!state->fetching) state->fetching = runtime::SharedTask<GitlabPublicConfig>(fetchConfig(state));
  // A copy of its own, because fetchConfig() clears the shared field before the waiting callers
  // have their result.
  auto fetching = *state->fetching;
  co_return co_await fetching;
}

namespace {

runtime::Task<GitlabPublicConfig> fetchConfig(std::shared_ptr<GitlabPublicConfigLoader::State> state) {
  std::optional<GitlabPublicConfig> fetched;
  // The backend address is asked for inside the try as well, so a failure there also ends in the
  // built-in configuration.
  try {
    auto request = runtime::HttpRequest::get(state->backendUrl() + "/auth/gitlab/config");
    request.withHeader("Content-Type", "application/json");
    auto response = co_await state->http->send(std::move(request));
    if (response.ok()) {
      auto body = runtime::tryParse(response.body);
      if (body && body->is_object()) {
        auto config = GitlabPublicConfig::fromJson(*body);
        // Taken over whole or not at all: one bad address discards the other too, so the two never
        // come from different sources.
        if (config.isValid()) fetched = std::move(config);
      }
    }
    if (!fetched) {
      runtime::AppLogger::info("[Workspace] GitLab configuration from the backend unusable (status " +
                               std::to_string(response.status) + "); using the built-in one");
    }
  } catch (...) {
    runtime::AppLogger::info("[Workspace] GitLab configuration could not be fetched: " +
                             runtime::describeException(std::current_exception()));
  }
  GitlabPublicConfig result = fetched ? *fetched : GitlabPublicConfig::fromEnv();
  // Stored before `fetching` is cleared, so that a later caller finds either the running fetch or
  // its result.
  state->kept = result;
  // Also drops the state's reference to the task, which itself holds the state.
  state->fetching.reset();
  co_return result;
}

}  // namespace

}  // namespace lumora::workspace
