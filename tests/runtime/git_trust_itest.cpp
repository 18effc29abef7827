// Git trusts the CA handed to it for one server even when the user sets GIT_SSL_CAINFO, and
// trusts nothing more for any other host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/git_trust.h"
#include "runtime/loop.h"
#include "runtime/process_runner.h"
#include "support/git_https_server.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
using Environment = std::map<std::string, std::optional<std::string>>;

// A name missing from the map and a name mapped to nullopt both come back as nullopt, so either
// way of writing a case reads as an unset variable.
runtime::EnvironmentChanges changesFor(const Environment& environment) {
  return runtime::gitTrustEnvironmentChanges([&](const std::string& name) -> std::optional<std::string> {
    auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : found->second;
  });
}

// Works on its own copy, so perServer can serve as the base of each case below. A nullopt value is
// stored as an entry and not erased, which keeps "unset this" visible to changesFor and to the
// child process.
Environment applied(Environment environment, const runtime::EnvironmentChanges& changes) {
  for (const auto& [name, value] : changes) environment[name] = value;
  return environment;
}

}  // namespace

TEST(GitTrust, MovesTheUsersBundleIntoConfigurationOnlyBesideAPerServerCa) {
  // The per-server key is spelled HTTP and SSLCAInfo on purpose: git ignores case in section and
  // variable names, so the lookup has to as well.
  const Environment perServer = {{"GIT_SSL_CAINFO", "/corp/bundle.pem"},
                                 {"GIT_CONFIG_COUNT", "2"},
                                 {"GIT_CONFIG_KEY_0", "core.askPass"},
                                 {"GIT_CONFIG_VALUE_0", ""},
                                 {"GIT_CONFIG_KEY_1", "HTTP.https://127.0.0.1:47111/.SSLCAInfo"},
                                 {"GIT_CONFIG_VALUE_1", "/data/git/ca.pem"}};
  // Entries 0 and 1 keep their numbers. The count of 2 is also the next free index, so the moved
  // bundle becomes entry 2 and the count rises to 3.
  EXPECT_EQ(changesFor(perServer), (runtime::EnvironmentChanges{{"GIT_SSL_CAINFO", std::nullopt},
                                                                {"GIT_CONFIG_KEY_2", "http.sslCAInfo"},
                                                                {"GIT_CONFIG_VALUE_2", "/corp/bundle.pem"},
                                                                {"GIT_CONFIG_COUNT", "3"}}));
  // Applied once, a second start finds nothing left to move.
  EXPECT_TRUE(changesFor(applied(perServer, changesFor(perServer))).empty());

  struct Case {
    const char* name;
    Environment environment;
  };
  // Each case alters one variable of perServer. With a count of 1 git reads entry 0 only, so the
  // per-server CA at index 1 does not exist for it; the last count does not fit 64 bits and must
  // not be wrapped into a usable number.
  const std::vector<Case> unchanged = {
      {"no user bundle", applied(perServer, {{"GIT_SSL_CAINFO", std::nullopt}})},
      {"empty user bundle", applied(perServer, {{"GIT_SSL_CAINFO", ""}})},
      {"only a global CA", applied(perServer, {{"GIT_CONFIG_KEY_1", "http.sslCAInfo"}})},
      {"per-server entry beyond the count", applied(perServer, {{"GIT_CONFIG_COUNT", "1"}})},
      {"count git would refuse", applied(perServer, {{"GIT_CONFIG_COUNT", "2x"}})},
      {"hostile count", applied(perServer, {{"GIT_CONFIG_COUNT", "99999999999999999999999"}})},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(changesFor(c.environment).empty());
  }
}

TEST(GitTrust, ClonesFromTheServerWithItsCaWhileTheUsersBundleStaysForEveryOtherHost) {
  test::GitHttpsServer server("glpat-trust");
  server.createRepository("acme/shop/api", {{"README.md", "Shop API\n"}});
  test::TempDir checkouts;
  // As run.sh starts the app behind a company proxy: the user's bundle in GIT_SSL_CAINFO, the
  // local server's CA for its URL only.
  Environment environment = server.clientEnvironment();
  environment["GIT_SSL_CAINFO"] = kSystemBundle;
  environment["GIT_CONFIG_COUNT"] = "1";
  // The URL part ends at the root path, so git applies this CA to each repository below the origin
  // and to no other host or port.
  environment["GIT_CONFIG_KEY_0"] = "http." + server.origin() + "/.sslCAInfo";
  environment["GIT_CONFIG_VALUE_0"] = server.caFile();

  auto clone = [&](const Environment& env, const std::string& origin, const std::string& into) {
    runtime::ProcessRequest request;
    request.command.argv = {"git", "clone",
                            "https://" + std::string(test::GitHttpsServer::kUser) + ":" + server.token() + "@" +
                                origin.substr(8) + "/acme/shop/api.git",
                            checkouts.file(into)};
    request.command.environment = env;
    request.timeLimit = 30s;
    return runtime::runUntilComplete(runtime::runProcess(std::move(request)));
  };

  // The control run: it shows that the conflict is real before the changes are applied. Git exits
  // with 128 on a fatal error.
  auto asGiven = clone(environment, server.origin(), "as-given");
  EXPECT_EQ(asGiven.exitCode, 128) << "git lets GIT_SSL_CAINFO win over the per-URL CA";
  EXPECT_THAT(asGiven.stderrText, HasSubstr("certificate"));

  // The count goes from 1 to 2 and the user's bundle becomes the general http.sslCAInfo at index
  // 1. Within configuration git prefers the entry whose URL matches, so the server's CA wins for
  // this origin.
  const auto reconciled = applied(environment, changesFor(environment));
  auto trusted = clone(reconciled, server.origin(), "trusted");
  ASSERT_TRUE(trusted.succeeded()) << trusted.stderrText << server.errorLog();
  EXPECT_EQ(test::readFile(checkouts.file("trusted/README.md")), "Shop API\n");

  // The same certificate (it names localhost too) under another URL: only the user's bundle
  // applies there, which does not hold the local CA.
  auto elsewhere = clone(reconciled, "https://localhost:" + std::to_string(server.port()), "elsewhere");
  // Git matches the URL by host name and not by address, so localhost misses the entry for the
  // server's origin even though the port is the same.
  EXPECT_EQ(elsewhere.exitCode, 128);
  EXPECT_THAT(elsewhere.stderrText, HasSubstr("certificate"));
}
