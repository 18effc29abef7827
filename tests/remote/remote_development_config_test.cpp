// Where the remote-development services bind and under which addresses the browser reaches
// them, and the overview page's language.

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/build_settings.h"
#include "remote/code_server_instance.h"
#include "remote/code_server_state.h"
#include "remote/remote_development_config.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using runtime::runUntilComplete;

namespace {

// Checks where the services bind and which URL a browser gets, then how code-server's records,
// settings file and arguments are formed. Settings gives a config service its own preference store
// in a temporary directory and counts its change signals; a test calls load first so that stored
// values are read. Setters are tasks that store and announce a change, and a second service on the
// same store shows what was really written. The code-server tests below use plain functions on
// strings, JSON and a state file, without starting a process.
struct Settings {
  test::TempDir dir;
  // Declared between dir and service, because members are built in order: the store needs the
  // directory and the service needs the store.
  std::shared_ptr<runtime::PreferenceStore> preferences = std::make_shared<runtime::PreferenceStore>(dir.path());
  RemoteDevelopmentConfigService service{preferences};
  int notifications = 0;

  Settings() {
    service.signalChanged().connect([this] { ++notifications; });
  }
  void load() { runUntilComplete(service.initialize()); }
};

}  // namespace

TEST(RemoteDevelopmentConfig, AddressesFollowTheModeAndTheAssignedHost) {
  Settings s;
  s.load();
  EXPECT_EQ(s.service.networkAccess(), RemoteDevelopmentNetworkAccess::cloud);
  // Cloud is the mode with nothing stored, but no public host is assigned yet, so the addresses
  // stay on loopback.
  EXPECT_EQ(s.service.overviewUrl(), "http://127.0.0.1:9400/");
  EXPECT_EQ(s.service.serverDomainLabel(), "http://127.0.0.1:9400");
  EXPECT_EQ(s.service.bindAddress(), "127.0.0.1");
  // With a slug the URL goes through port 9400 and the given port 9001 does not appear; the slug
  // is percent-encoded. A blank slug, as next, leads straight to the port.
  EXPECT_EQ(s.service.codeServerUrl(9001, "my shop"), "http://127.0.0.1:9400/project/my%20shop/");
  EXPECT_EQ(s.service.codeServerUrl(9001, " "), "http://127.0.0.1:9001/");

  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::allInterfaces));
  const std::string host = g_get_host_name();
  EXPECT_EQ(s.service.bindAddress(), "0.0.0.0");
  EXPECT_TRUE(g_inet_address_get_is_any(s.service.serverBindAddress().get()));
  EXPECT_EQ(s.service.overviewUrl(), "http://" + host + ":9400/");

  // Cloud: the platform's overview URL, else one built from the assigned host name.
  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  runUntilComplete(s.service.setCloudPublicHostname(" c-1.gateway.lumora.example "));
  EXPECT_EQ(s.service.clientHost(), "c-1.gateway.lumora.example");
  EXPECT_EQ(s.service.overviewUrl(), "https://c-1.gateway.lumora.example/");
  // Hosts under the local development domain get an explicit port, where the host above relied on
  // the default of https.
  runUntilComplete(s.service.setCloudPublicHostname("c-1." + std::string(kLocalDevelopmentGatewayDomain)));
  EXPECT_EQ(s.service.overviewUrl(), "https://c-1." + std::string(kLocalDevelopmentGatewayDomain) + ":" +
                                         std::to_string(app::requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT")) +
                                         "/");
  runUntilComplete(s.service.setCloudOverviewUrl("https://c-1.example:443/overview?x=1"));
  // "FR-ca" is cut down to "fr" and joined with "&", as the URL already has a query; the
  // unsupported "pt" next adds nothing.
  EXPECT_EQ(s.service.overviewUrl("FR-ca"), "https://c-1.example:443/overview?x=1&lang=fr");
  EXPECT_EQ(s.service.overviewUrl("pt"), "https://c-1.example:443/overview?x=1");
  // 443 is the default of https and is left out of the label, although overviewUrl keeps the URL
  // as it was given; 8443 below stays in both.
  EXPECT_EQ(s.service.serverDomainLabel(), "https://c-1.example");
  runUntilComplete(s.service.setCloudOverviewUrl("https://c-1.example:8443/?"));
  // An empty query after "?" takes the parameter without a "&" in front.
  EXPECT_EQ(s.service.overviewUrl("en"), "https://c-1.example:8443/?lang=en");
  EXPECT_EQ(s.service.serverDomainLabel(), "https://c-1.example:8443");
  EXPECT_EQ(s.service.overviewAuthority(), "c-1.example:8443");
  EXPECT_EQ(urlAuthority("https://c-1.example:443/x"), "c-1.example");
  EXPECT_EQ(urlAuthority("not a url"), std::nullopt);
}

TEST(RemoteDevelopmentConfig, ChangesAreStoredAnnouncedOnceAndReadBack) {
  Settings s;
  s.load();
  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  EXPECT_EQ(s.notifications, 0) << "the same mode changes nothing";
  // The skipped change is not written either, so the store still holds no mode.
  EXPECT_FALSE(s.preferences->getString(RemoteDevelopmentConfigService::kNetworkAccessKey));

  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  runUntilComplete(s.service.setCloudPublicHostname("host.example"));
  runUntilComplete(s.service.setCloudOverviewUrl(" https://host.example/ "));
  // Three setters with three new values, one signal each.
  EXPECT_EQ(s.notifications, 3);
  EXPECT_EQ(s.preferences->getString(RemoteDevelopmentConfigService::kNetworkAccessKey), "localhost");
  EXPECT_EQ(s.preferences->getString(RemoteDevelopmentConfigService::kOverviewUrlKey), "https://host.example/");

  // A second service on the same store sees what was written, not what the first one holds in
  // memory.
  RemoteDevelopmentConfigService reread(s.preferences);
  runUntilComplete(reread.initialize());
  EXPECT_EQ(reread.networkAccess(), RemoteDevelopmentNetworkAccess::localhost);
  EXPECT_EQ(reread.cloudPublicHostname(), "host.example");

  // Blanks clear the value once and remove its key.
  runUntilComplete(s.service.setCloudPublicHostname("   "));
  // The value is already gone, so this second clearing sends no signal and the count moves from 3
  // to 4 once.
  runUntilComplete(s.service.setCloudPublicHostname(""));
  EXPECT_EQ(s.notifications, 4);
  EXPECT_EQ(s.service.cloudPublicHostname(), std::nullopt);
  EXPECT_FALSE(s.preferences->getString(RemoteDevelopmentConfigService::kPublicHostnameKey));

  // An unknown stored name reads as cloud.
  s.preferences->setString(RemoteDevelopmentConfigService::kNetworkAccessKey, "satellite");
  // initialize can run again and replaces the mode read earlier, here localhost.
  runUntilComplete(reread.initialize());
  EXPECT_EQ(reread.networkAccess(), RemoteDevelopmentNetworkAccess::cloud);
}

TEST(RemoteDevelopmentConfig, OverviewLanguage) {
  EXPECT_EQ(overviewLanguageCode(" FR-ca "), "fr");
  EXPECT_EQ(overviewLanguageCode("nl_BE"), "nl");
  EXPECT_EQ(overviewLanguageCode("pt"), std::nullopt);
  EXPECT_EQ(overviewLanguageCode(std::nullopt), std::nullopt);
  EXPECT_EQ(resolveOverviewLanguage("xx"), "de");
  // Weights are not compared: "pt" is unsupported and "fr" comes next in the list, so it wins over
  // "de" despite 0.8 against 0.9.
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage("pt-BR, fr;q=0.8, de;q=0.9"), "fr");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage(" "), "de");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage(std::nullopt), "de");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage("ja, zh"), "de");
}

// ---- What the code-server controller writes and starts code-server with ----

TEST(CodeServerInstance, StateFileFormAndRestore) {
  CodeServerInstance running{"p-1",     "shop", 9002,        "running", "http://127.0.0.1:9400/project/shop/",
                             "/w/shop", 4242,   std::nullopt};
  // Comparing the dumped text fixes the key order too and shows unset fields written as null; the
  // socket path, unset here, gets no key.
  EXPECT_EQ(running.toJson().dump(),
            R"({"projectId":"p-1","projectSlug":"shop","upstreamPort":9002,"status":"running",)"
            R"("url":"http://127.0.0.1:9400/project/shop/","workspacePath":"/w/shop","lastError":null,)"
            R"("processId":4242,"containerName":null})");
  const auto stopped = running.stoppedCopy();
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.processId, std::nullopt);
  EXPECT_EQ(stopped.upstreamPort, 9002);

  // Restored records are stopped; a missing port is 9001, a missing id the slug.
  auto restored = codeServerInstanceFromStateJson(runtime::Json::parse(running.toJson().dump()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, stopped);
  auto sparse = codeServerInstanceFromStateJson(runtime::Json{{"projectSlug", " web "}, {"containerName", "c"}});
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->projectId, "web");
  EXPECT_EQ(sparse->upstreamPort, 9001);
  EXPECT_EQ(sparse->url, "");
  EXPECT_EQ(sparse->containerName, "c");
  EXPECT_FALSE(codeServerInstanceFromStateJson(runtime::Json{{"projectSlug", " "}}));
  EXPECT_FALSE(codeServerInstanceFromStateJson(runtime::Json::array()));
}

TEST(CodeServerInstance, StorageNamesSettingsAndArguments) {
  // The slash of the id becomes a dash and the slug goes in front; an id equal to the trimmed
  // slug, as next, is not repeated.
  EXPECT_EQ(codeServerStorageName("a/b", "web"), "web-a-b");
  EXPECT_EQ(codeServerStorageName("shop", " shop "), "shop");
  // The two spaces shrink to one dash and the "!" becomes another, which is kept at the end.
  EXPECT_EQ(codeServerStorageName("", "my  shop!"), "my-shop-");
  EXPECT_EQ(codeServerStorageName("", " "), "project");

  // Settings text before and after. The third case shows the edit made in the text itself: the
  // false value becomes true and the member after it stays, with a final newline added.
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty", " \n", "{\n  \"window.autoDetectColorScheme\": true\n}\n"},
      {"no brace", "garbage", "{\n  \"window.autoDetectColorScheme\": true\n}\n"},
      {"false in place", "{\"window.autoDetectColorScheme\" :false, \"a\": 1}",
       "{\"window.autoDetectColorScheme\": true, \"a\": 1}\n"},
      {"other members", "{\n  \"a\": 1\n}\n", "{\n  \"a\": 1,\n  \"window.autoDetectColorScheme\": true\n}\n"},
      {"empty object", "{}", "{\n  \"window.autoDetectColorScheme\": true\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withAutoDetectColorScheme(c.before), c.after) << c.what;
    EXPECT_EQ(withAutoDetectColorScheme(c.after), c.after) << c.what << ": a second pass changes nothing";
  }

  EXPECT_EQ(codeServerEditorSettings().dump(),
            R"({"window.autoDetectColorScheme":true,"security.workspace.trust.enabled":false,)"
            R"("security.workspace.trust.startupPrompt":"never","security.workspace.trust.emptyWindow":true,)"
            R"("files.exclude":{"gitops-configuration":true,"**/gitops-configuration":true},)"
            R"("search.exclude":{"gitops-configuration":true,"**/gitops-configuration":true}})");
  EXPECT_EQ(
      codeServerArguments("/run/cs/9001.sock", std::string("c-1.example"), "/x/ext", "/x/data", "/w/shop"),
      (std::vector<std::string>{"--socket", "/run/cs/9001.sock", "--socket-mode", "600", "--auth", "none",
                                "--disable-telemetry", "--disable-workspace-trust", "--trusted-origins", "c-1.example",
                                "--extensions-dir", "/x/ext", "--user-data-dir", "/x/data", "/w/shop"}));
  // Without an origin the option and its value both go: 15 arguments become 13.
  EXPECT_EQ(codeServerArguments("/s", std::nullopt, "/e", "/d", "/w").size(), 13u);
}

TEST(CodeServerState, PortsAreReservedAndTheFileSurvivesBadContent) {
  std::vector<CodeServerInstance> instances;
  EXPECT_EQ(nextFreeCodeServerPort(instances), 9001);
  instances.push_back({"a", "a", 9001, "running", "", std::nullopt, 1, std::nullopt, "/run/cs/9001.sock"});
  instances.push_back({"b", "b", 9002, "stopped", "", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(nextFreeCodeServerPort(instances), 9003) << "a stopped project keeps its port";
  instances.push_back({"c", "c", 9005, "stopped", "", std::nullopt, std::nullopt, std::nullopt});
  // 9003 is a gap below 9005: the search takes the lowest free port rather than one past the
  // highest.
  EXPECT_EQ(nextFreeCodeServerPort(instances), 9003);
  // 9001 and 9002 are held by records and 9003 by the predicate, which leaves 9004.
  EXPECT_EQ(nextFreeCodeServerPort(instances, 9001, [](int port) { return port == 9003; }), 9004)
      << "a port another program holds is passed over";

  test::TempDir dir;
  const std::string path = dir.file("config/code-server-instances.json");
  // A missing file gives an empty optional, while the truncated JSON at the end throws, so a
  // caller can tell absent from unparsable.
  EXPECT_FALSE(readCodeServerState(path)) << "no file yet";
  writeCodeServerState(path, instances);
  auto restored = *readCodeServerState(path);
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].instance, instances[0].stoppedCopy()) << "every record comes back stopped";
  // The stopped copy has lost its process id, so the reader returns the old one beside the
  // instance.
  EXPECT_EQ(restored[0].lastProcessId, 1) << "with the process it ran as";
  EXPECT_EQ(restored[0].lastSocketPath, "/run/cs/9001.sock") << "and the socket it listened on";
  EXPECT_EQ(restored[2].instance.upstreamPort, 9005);
  EXPECT_FALSE(restored[2].lastProcessId);
  EXPECT_FALSE(restored[2].lastSocketPath);

  test::writeFile(path, R"({"projectSlug":"a"})");
  EXPECT_FALSE(readCodeServerState(path)) << "an object is no state";
  test::writeFile(path, R"([{"projectSlug":" "},{"projectSlug":"b","upstreamPort":"x"},42])");
  auto partial = *readCodeServerState(path);
  // The blank slug and the bare 42 are skipped; "b" is kept, its unusable port replaced by 9001.
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].instance.upstreamPort, 9001);
  // A file of an older version: the port of a code-server on TCP stays the project's slot.
  test::writeFile(path, R"([{"projectId":"p","projectSlug":"b","upstreamPort":9004,"status":"running",)"
                        R"("url":"http://127.0.0.1:9400/project/b/","lastError":null,"processId":77,)"
                        R"("containerName":null},{"projectSlug":"c","socketPath":"relative.sock"}])");
  auto older = *readCodeServerState(path);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].instance.upstreamPort, 9004);
  EXPECT_EQ(older[0].lastProcessId, 77);
  EXPECT_FALSE(older[0].lastSocketPath);
  EXPECT_FALSE(older[1].lastSocketPath) << "only an absolute path names a socket";
  test::writeFile(path, "[{");
  EXPECT_THROW(readCodeServerState(path), std::runtime_error);
}
