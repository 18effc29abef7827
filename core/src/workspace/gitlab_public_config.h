#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/http_client.h"
#include "runtime/json.h"
#include "runtime/shared_task.h"
#include "runtime/task.h"

namespace lumora::workspace {

// Where the platform's GitLab lives: its web origin (no trailing slash) and REST API base.
struct GitlabPublicConfig {
  std::string webOrigin;
  std::string apiBaseUrl;

  // From the build-time GIT_API_BASE_URL; throws when that setting is missing.
  static GitlabPublicConfig fromEnv();
  // The backend's "webOrigin" and "apiBaseUrl", each mapped to the current GitLab host.
  // Missing keys read as empty; a key that is not text throws.
  static GitlabPublicConfig fromJson(const runtime::Json& json);

  // Both addresses present and http(s): clone URLs are built on the origin, and git must
  // never be told to use another transport by what the backend sent.
  bool isValid() const;

  bool operator==(const GitlabPublicConfig&) const = default;
};

// Fetches the GitLab configuration from the backend at most once per run and keeps it.
// Whatever goes wrong (no answer, an error status, a body that is no valid configuration),
// the build-time configuration stands in, and is kept just the same.
class GitlabPublicConfigLoader {
 public:
  using BackendUrl = std::function<std::string()>;

  GitlabPublicConfigLoader(std::shared_ptr<runtime::HttpClient> http, BackendUrl backendUrl);

  // The kept configuration, or the build-time one while nothing was fetched; never fetches.
  GitlabPublicConfig current() const;
  // The kept configuration, fetched first when needed; callers that come while the fetch
  // runs wait for the same one.
  runtime::Task<GitlabPublicConfig> ensureLoaded();

  // Shared with a fetch in flight, so it ends safely when the loader goes first.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumora::workspace
