/*
 * Checks the three version checks (app, cv CLI, editor extension) against manifests served over
 * real HTTP on the loopback interface. Homepage redirects the HOMEPAGE_BASE_URL setting to its own
 * server while it lives, so it must exist before a check is run. Across the checks one rule holds:
 * a problem yields no result and not an exception, and LogCapture tells which problems also leave
 * a log record. The setting, the log sink and the app version are process-wide state, which the
 * helpers and the fixture restore after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_version_info.h"
#include "app/build_settings.h"
#include "runtime/app_logger.h"
#include "runtime/http_client.h"
#include "runtime/http_server.h"
#include "runtime/json.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "runtime/when_all.h"
#include "support/http_test_tls.h"
#include "updates/app_version_check_service.h"
#include "updates/cv_cli_version_check_service.h"
#include "updates/vscode_plugin_version_check_service.h"
#include "workspace/developer_workspace_service_factory.h"

using namespace lumora;
using namespace lumora::runtime;
using namespace lumora::updates;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// What the homepage answers for one manifest.
struct Answer {
  int status = 200;
  std::string body;
  // Time before the reply is sent; longer than a service's time-out, it makes the request fail.
  std::chrono::milliseconds delay{0};
};

// The homepage on a loopback port, publishing the three manifests.
class Homepage {
 public:
  // Port 0 lets the system pick a free port. The setting is built from the server's address, so
  // server_ has to stay declared before setting_.
  explicit Homepage(GTlsCertificate* certificate = nullptr)
      : server_("127.0.0.1", 0, certificate), setting_("HOMEPAGE_BASE_URL", server_.baseUrl() + "/") {
    for (const char* name : {"/local-client-version.json", "/cv-cli-version.json", "/vscode-plugin-version.json"}) {
      server_.route("GET", name, [this, name](HttpServerRequest request) -> Task<HttpServerResponse> {
        // The answer is looked up for each request, so a test can publish a new manifest between
        // two checks. A name that was not published gives the default answer, status 200 with an
        // empty body.
        return answer(answers_[name], std::move(request));
      });
    }
  }

  // Keys carry the leading slash of the route, while callers pass the bare file name.
  void publish(const std::string& name, Answer answer) { answers_["/" + name] = std::move(answer); }
  void publishJson(const std::string& name, const Json& manifest) { publish(name, {200, manifest.dump()}); }

 private:
  // Takes the answer by value, so publishing again during the delay does not change a reply
  // already under way. The request's cancellable ends the sleep early.
  static Task<HttpServerResponse> answer(Answer answer, HttpServerRequest request) {
    if (answer.delay.count() > 0) co_await sleepFor(answer.delay, request.cancellable.get());
    co_return HttpServerResponse::text(answer.status, answer.body, "application/json");
  }

  HttpServer server_;
  app::ScopedSettingOverride setting_;
  std::map<std::string, Answer> answers_;
};

// Every log record while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to put the previous sink back
    // before records is destroyed. Nested captures must end in reverse order.
    previous_ = AppLogger::setSinkForTesting([this](LogLevel, const std::string& text) { records.push_back(text); });
  }
  ~LogCapture() { AppLogger::setSinkForTesting(previous_); }
  // Counts records that contain the text, not occurrences: a record with two hits adds one.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& record : records) n += record.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> records;

 private:
  AppLogger::Sink previous_;
};

class VersionChecks : public ::testing::Test {
 protected:
  // The version is global to the process, so it is cleared before it is set and again after the
  // test. The installed program counts as 1.4.2, build 17.
  VersionChecks() {
    app::AppVersionInfo::resetForTesting();
    app::AppVersionInfo::initializeFrom({"1.4.2", "17"});
  }
  ~VersionChecks() override { app::AppVersionInfo::resetForTesting(); }

  // The asset is made for the computer the test runs on, so it gets selected. The digest is in
  // upper case on purpose, for the check that it is read as lower case.
  static Json appManifest(const std::string& version, int build) {
    Json asset = {{"platform", "linux"},
                  {"arch", currentArchitectureKey().value_or("none")},
                  {"installer_type", "deb"},
                  {"file_name", "kestrix.deb"},
                  {"url", "https://downloads.example/kestrix.deb"},
                  {"sha256", "ABCDEF"},
                  {"size_bytes", 10}};
    return {{"version", version}, {"build", build}, {"assets", Json::array({asset})}};
  }

  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
};

TEST_F(VersionChecks, PublishedNewerVersionOffersTheAssetForThisComputer) {
  Homepage homepage;
  // As text "1.4.10" sorts before "1.4.2", and build 2 is lower than 17; the update is offered
  // only if the pieces compare as numbers and the version counts before the build.
  homepage.publishJson("local-client-version.json", appManifest("1.4.10", 2));
  AppVersionCheckService service(http_);

  auto result = runUntilComplete(service.checkVersionStatus());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->currentVersion, "1.4.2-17");
  EXPECT_EQ(result->latestVersion, "1.4.10-2");
  EXPECT_TRUE(result->updateAvailable);
  // On an architecture without a key no asset can match, so the check is skipped there.
  if (currentArchitectureKey()) {
    ASSERT_TRUE(result->asset);
    EXPECT_EQ(result->asset->sha256, "abcdef");
  }
  EXPECT_TRUE(runUntilComplete(service.checkForUpdate()));

  // Same version and build: the status check still reports both versions, while checkForUpdate
  // returns nothing.
  homepage.publishJson("local-client-version.json", appManifest("1.4.2", 17));
  result = runUntilComplete(service.checkVersionStatus());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->updateAvailable);
  EXPECT_EQ(runUntilComplete(service.checkForUpdate()), std::nullopt) << "nothing to offer at start-up";
}

TEST_F(VersionChecks, UpdateWithoutAnAssetForThisComputerStillCountsAsAnUpdate) {
  Homepage homepage;
  Json manifest = appManifest("2.0.0", 1);
  // The rest of the asset stays valid, so it is dropped for its architecture alone.
  manifest["assets"][0]["arch"] = "mips";
  homepage.publishJson("local-client-version.json", manifest);
  auto result = runUntilComplete(AppVersionCheckService(http_).checkVersionStatus());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->updateAvailable);
  EXPECT_FALSE(result->asset);
}

// Bad statuses and manifests without a usable version pass silently, whereas broken JSON, a
// wrongly typed field and a time-out are logged once each. The 500 case has a valid newer version
// in its body, which must be ignored because of the status.
TEST_F(VersionChecks, AnyProblemMeansNoInformationAndOnlyErrorsAreLogged) {
  struct Case {
    const char* name;
    Answer answer;
    bool logged;
  };
  const Case cases[] = {
      {"404", {404, "not here"}, false},
      {"500", {500, R"({"version":"9.9.9"})"}, false},
      {"JSON array", {200, "[1,2]"}, false},
      {"no version", {200, R"({"build":99})"}, false},
      {"blank version", {200, R"({"version":"  ","build":99})"}, false},
      {"invalid JSON", {200, "{\"version\": "}, true},
      {"version of the wrong type", {200, R"({"version":5})"}, true},
      {"time-out", {200, appManifest("9.9.9", 1).dump(), 2s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Homepage homepage;
    homepage.publish("local-client-version.json", c.answer);
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runUntilComplete(AppVersionCheckService(http_, 300ms).checkVersionStatus()), std::nullopt);
    // The slow answer takes 2 s against a time-out of 300 ms, so staying under 1.5 s shows that
    // the request was given up and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(log.count("[AppVersionCheck] Version check failed"), c.logged ? 1 : 0);
  }
}

TEST_F(VersionChecks, MissingHomepageSettingIsLoggedAsNoInformation) {
  // Not a usable address, so each check fails before it gets a manifest, and each logs under its
  // own prefix.
  app::ScopedSettingOverride unset("HOMEPAGE_BASE_URL", "not-configured");
  LogCapture log;
  EXPECT_EQ(runUntilComplete(AppVersionCheckService(http_).checkVersionStatus()), std::nullopt);
  EXPECT_EQ(runUntilComplete(CvCliVersionCheckService(http_).checkForUpdate("1.0.0")), std::nullopt);
  EXPECT_EQ(runUntilComplete(VscodePluginVersionCheckService(http_).checkForUpdate("1.0.0")), std::nullopt);
  EXPECT_EQ(log.count("[AppVersionCheck] Version check failed"), 1);
  EXPECT_EQ(log.count("[CvCliVersionCheck] Version check failed"), 1);
  EXPECT_EQ(log.count("[VscodePluginVersionCheck] Version check failed"), 1);
}

TEST_F(VersionChecks, CertificatesOfTheHomepageAreVerified) {
  auto certificate = test::testServerCertificate();
  Homepage homepage(certificate.get());
  // The manifest itself would offer an update, so only the refused certificate can explain the
  // missing result.
  homepage.publishJson("local-client-version.json", appManifest("9.9.9", 1));
  LogCapture log;
  EXPECT_EQ(runUntilComplete(AppVersionCheckService(http_).checkVersionStatus()), std::nullopt);
  ASSERT_EQ(log.count("[AppVersionCheck] Version check failed"), 1);
}

TEST_F(VersionChecks, ChecksOfOneServiceRunSideBySide) {
  Homepage homepage;
  homepage.publish("local-client-version.json", {200, appManifest("1.5.0", 1).dump(), 100ms});
  AppVersionCheckService service(http_);
  // Sized up front: the tasks keep pointers to the slots, which a growing vector would invalidate.
  std::vector<std::optional<AppVersionCheckResult>> results(3);
  std::vector<Task<void>> checks;
  for (auto& slot : results) {
    // The closure is gone once this statement ends, while the coroutine runs later, so service and
    // slot are passed as parameters, which the coroutine frame keeps; captures would dangle.
    checks.push_back([](AppVersionCheckService* s, std::optional<AppVersionCheckResult>* out) -> Task<void> {
      *out = co_await s->checkVersionStatus();
    }(&service, &slot));
  }
  runUntilComplete(whenAll(std::move(checks)));
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->latestVersion, "1.5.0-1");
  }
}

TEST_F(VersionChecks, CvCliManifest) {
  Homepage homepage;
  CvCliVersionCheckService service(http_, 300ms);
  homepage.publishJson("cv-cli-version.json", {{"version", "2.3.0"}, {"build", 42}, {"updated_at", "2024-05-01"}});
  auto result = runUntilComplete(service.checkForUpdate("2.3.0-41"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->localVersion, "2.3.0-41");
  EXPECT_EQ(result->remoteVersion, "2.3.0-42");
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("2.3.0-42")), std::nullopt);
  // Without an installed version there is nothing to compare, so null and empty text both give no
  // update.
  EXPECT_EQ(runUntilComplete(service.checkForUpdate(std::nullopt)), std::nullopt);
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("")), std::nullopt);

  homepage.publishJson("cv-cli-version.json", {{"build", 42}});
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("2.3.0")), std::nullopt) << "empty label";

  LogCapture log;
  homepage.publish("cv-cli-version.json", {404, ""});
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("2.3.0")), std::nullopt);
  // "VersionCheck" occurs in the prefixes of all three checks, so a count of 0 means that a 404
  // left no such record.
  EXPECT_EQ(log.count("VersionCheck"), 0);
  homepage.publish("cv-cli-version.json", {200, "<html>"});
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("2.3.0")), std::nullopt);
  EXPECT_EQ(log.count("[CvCliVersionCheck] Version check failed"), 1);
}

TEST_F(VersionChecks, EditorExtensionManifest) {
  Homepage homepage;
  VscodePluginVersionCheckService service(http_, 300ms);
  homepage.publishJson("vscode-plugin-version.json",
                       {{"version", "0.10.0"}, {"updated_at", nullptr}, {"download_url", "https://d.example/x.vsix"}});
  // 0.10.0 is newer than 0.9.9 because 10 is greater than 9, and further down an installed 0.11 is
  // ahead of the published version, so nothing is offered.
  auto result = runUntilComplete(service.checkForUpdate("0.9.9"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->localVersion, "0.9.9");
  EXPECT_EQ(result->remoteVersion, "0.10.0");
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("0.10.0")), std::nullopt);
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("0.11")), std::nullopt);
  EXPECT_EQ(runUntilComplete(service.checkForUpdate(std::nullopt)), std::nullopt);

  LogCapture log;
  // The manifest is newer and valid, but it arrives after 1 s against a time-out of 300 ms.
  homepage.publish("vscode-plugin-version.json", {200, R"({"version":"1.0.0"})", 1s});
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("0.9.9")), std::nullopt);
  EXPECT_EQ(log.count("[VscodePluginVersionCheck] Version check failed"), 1);
  homepage.publish("vscode-plugin-version.json", {500, ""});
  EXPECT_EQ(runUntilComplete(service.checkForUpdate("0.9.9")), std::nullopt);
  // Still the one record from the time-out; the 500 answer added none.
  EXPECT_EQ(log.count("VersionCheck"), 1);
}

}  // namespace

TEST(VersionCheckWiring, EachCheckHasAnHttpClientOfItsOwn) {
  auto options = workspace::makeDeveloperWorkspaceOptions(std::make_shared<ProcessRunner>());
  AppVersionCheckService appCheck;
  // A set keeps equal pointers once, so two checks sharing a client would bring the size below 3.
  // The pointers are compared only, and their owners outlive the set.
  const std::set<HttpClient*> clients = {appCheck.httpClient().get(), options.cvCliVersionCheck->httpClient().get(),
                                         options.extensionVersionCheck->httpClient().get()};
  EXPECT_EQ(clients.size(), 3u);
  EXPECT_FALSE(clients.contains(nullptr));
}
