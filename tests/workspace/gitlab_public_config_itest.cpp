// The GitLab configuration from the backend: fetched once, shared by concurrent callers,
// and the build-time one whenever the backend's answer cannot be used.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "runtime/loop.h"
#include "runtime/when_all.h"
#include "support/fake_platform.h"
#include "workspace/gitlab_public_config.h"

using namespace lumora;
using runtime::HttpServerRequest;
using runtime::HttpServerResponse;
using runtime::Json;
using runtime::runUntilComplete;
using workspace::GitlabPublicConfig;
using workspace::GitlabPublicConfigLoader;

namespace {

struct Backend {
  test::FakePlatform platform;
  int requests = 0;
  // Has to be set before the first request, as calling an empty std::function throws.
  std::function<HttpServerResponse()> answer;

  Backend() {
    platform.addRoute("GET", "/auth/gitlab/config", [this](const HttpServerRequest&, const auto&) {
      ++requests;
      return answer();
    });
  }

  // The address is copied into the callback, so the loader does not refer back to this object.
  // Each call gives a loader with nothing fetched yet.
  GitlabPublicConfigLoader loader() {
    return GitlabPublicConfigLoader(std::make_shared<runtime::HttpClient>(),
                                    [url = platform.baseUrl()] { return url; });
  }
};

// Takes both pointers by value, so the coroutine's frame keeps loader and results alive while it
// waits. The results come back through the vector because the task itself returns nothing.
runtime::Task<void> ensure(std::shared_ptr<GitlabPublicConfigLoader> loader,
                           std::shared_ptr<std::vector<GitlabPublicConfig>> results) {
  auto config = co_await loader->ensureLoaded();
  results->push_back(std::move(config));
}

}  // namespace

// Goes from the build-time value before a fetch, through three callers at once, to a later call
// and current(). The single request at the end covers them all.
TEST(GitlabPublicConfig, FetchedOnceAndSharedByCallersWhileItRuns) {
  // In force until the end of the test. The web origin expected below is this address without
  // "/api/v4".
  app::ScopedSettingOverride built("GIT_API_BASE_URL", "https://built.example/api/v4");
  const std::string legacy = app::legacyGitlabHosts().front();
  Backend backend;
  backend.answer = [&] {
    return HttpServerResponse::json(
        200, Json{{"webOrigin", "https://" + legacy + ":8443/"}, {"apiBaseUrl", "https://" + legacy + ":8443/api/v4"}});
  };
  auto loader = std::make_shared<GitlabPublicConfigLoader>(backend.loader());
  // current() answers from what is there and sends no request, as the count of 0 confirms.
  EXPECT_EQ(loader->current().webOrigin, "https://built.example") << "nothing fetched yet";
  EXPECT_EQ(backend.requests, 0);

  auto collected = std::make_shared<std::vector<GitlabPublicConfig>>();
  std::vector<runtime::Task<void>> callers;
  // The tasks are gathered first and run together by whenAll; awaited one after another, they
  // would not test sharing a fetch in progress.
  for (int i = 0; i < 3; ++i) callers.push_back(ensure(loader, collected));
  runUntilComplete(runtime::whenAll(std::move(callers)));
  const auto& results = *collected;
  ASSERT_EQ(results.size(), 3u);
  const std::string canonical = "https://" + app::canonicalGitlabHost() + ":8443";
  for (const auto& config : results) {
    EXPECT_EQ(config.webOrigin, canonical);
    EXPECT_EQ(config.apiBaseUrl, canonical + "/api/v4");
  }
  EXPECT_EQ(runUntilComplete(loader->ensureLoaded()), results.front());
  EXPECT_EQ(loader->current(), results.front());
  EXPECT_EQ(backend.requests, 1);
}

// An answer is used whole or not at all: a valid address next to a missing or bad one is dropped
// too, and both fields come from the build settings.
TEST(GitlabPublicConfig, AnUnusableAnswerLeavesTheBuiltInOneForTheRun) {
  app::ScopedSettingOverride built("GIT_API_BASE_URL", "https://built.example/api/v4");
  const GitlabPublicConfig fallback{"https://built.example", "https://built.example/api/v4"};
  struct Case {
    const char* name;
    std::function<HttpServerResponse()> answer;
  };
  const std::vector<Case> cases = {
      {"error status",
       [] {
         // The body is a proper JSON object, but the status alone rules it out.
         return HttpServerResponse::json(503, Json{{"message", "down"}});
       }},
      {"not an object", [] { return HttpServerResponse::json(200, Json::array()); }},
      {"not JSON", [] { return HttpServerResponse::text(200, "<html>", "text/html"); }},
      {"missing API base",
       [] {
         return HttpServerResponse::json(200, Json{{"webOrigin", "https://g.example"}});
       }},
      {"value of the wrong type",
       [] {
         return HttpServerResponse::json(200, Json{{"webOrigin", 42}, {"apiBaseUrl", "https://g.example"}});
       }},
      {"another transport",
       [] {
         // The API address is fine here, so it is the scheme of the web origin that makes the
         // answer unusable.
         return HttpServerResponse::json(200,
                                         Json{{"webOrigin", "ext://g.example"}, {"apiBaseUrl", "https://g.example"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend and loader per case, so the count starts at 0 and no earlier fallback is
    // carried over.
    Backend backend;
    backend.answer = c.answer;
    auto loader = backend.loader();
    EXPECT_EQ(runUntilComplete(loader.ensureLoaded()), fallback);
    // The second call would raise the count to 2 if a failed fetch were tried again.
    EXPECT_EQ(runUntilComplete(loader.ensureLoaded()), fallback);
    EXPECT_EQ(backend.requests, 1) << "the fallback is kept, not fetched again";
  }

  // No backend at all.
  GitlabPublicConfigLoader unreachable(std::make_shared<runtime::HttpClient>(), [] { return "http://127.0.0.1:1"; });
  // A refused connection ends in the same fallback as a bad answer and does not reach the caller
  // as an exception.
  EXPECT_EQ(runUntilComplete(unreachable.ensureLoaded()), fallback);
}
