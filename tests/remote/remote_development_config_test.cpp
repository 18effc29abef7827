// Where the remote-development services bind and under which addresses the browser reaches
// them, and the overview page's language.

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/build_settings.h"
#include "remote/remote_development_config.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "support/temp_dir.h"

using namespace lumora;
using namespace lumora::remote;
using runtime::runUntilComplete;

namespace {

struct Settings {
  test::TempDir dir;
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
  EXPECT_EQ(s.service.overviewUrl(), "http://127.0.0.1:9400/");
  EXPECT_EQ(s.service.serverDomainLabel(), "http://127.0.0.1:9400");
  EXPECT_EQ(s.service.bindAddress(), "127.0.0.1");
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
  runUntilComplete(s.service.setCloudPublicHostname("c-1." + std::string(kLocalDevelopmentGatewayDomain)));
  EXPECT_EQ(s.service.overviewUrl(), "https://c-1." + std::string(kLocalDevelopmentGatewayDomain) + ":" +
                                         std::to_string(app::requireEnvInt("REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT")) +
                                         "/");
  runUntilComplete(s.service.setCloudOverviewUrl("https://c-1.example:443/overview?x=1"));
  EXPECT_EQ(s.service.overviewUrl("FR-ca"), "https://c-1.example:443/overview?x=1&lang=fr");
  EXPECT_EQ(s.service.overviewUrl("pt"), "https://c-1.example:443/overview?x=1");
  EXPECT_EQ(s.service.serverDomainLabel(), "https://c-1.example");
  runUntilComplete(s.service.setCloudOverviewUrl("https://c-1.example:8443/?"));
  EXPECT_EQ(s.service.overviewUrl("en"), "https://c-1.example:8443/?lang=en");
  EXPECT_EQ(s.service.serverDomainLabel(), "https://c-1.example:8443");
}

TEST(RemoteDevelopmentConfig, ChangesAreStoredAnnouncedOnceAndReadBack) {
  Settings s;
  s.load();
  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::cloud));
  EXPECT_EQ(s.notifications, 0) << "the same mode changes nothing";
  EXPECT_FALSE(s.preferences->getString(RemoteDevelopmentConfigService::kNetworkAccessKey));

  runUntilComplete(s.service.setNetworkAccess(RemoteDevelopmentNetworkAccess::localhost));
  runUntilComplete(s.service.setCloudPublicHostname("host.example"));
  runUntilComplete(s.service.setCloudOverviewUrl(" https://host.example/ "));
  EXPECT_EQ(s.notifications, 3);
  EXPECT_EQ(s.preferences->getString(RemoteDevelopmentConfigService::kNetworkAccessKey), "localhost");
  EXPECT_EQ(s.preferences->getString(RemoteDevelopmentConfigService::kOverviewUrlKey), "https://host.example/");

  RemoteDevelopmentConfigService reread(s.preferences);
  runUntilComplete(reread.initialize());
  EXPECT_EQ(reread.networkAccess(), RemoteDevelopmentNetworkAccess::localhost);
  EXPECT_EQ(reread.cloudPublicHostname(), "host.example");

  // Blanks clear the value once and remove its key.
  runUntilComplete(s.service.setCloudPublicHostname("   "));
  runUntilComplete(s.service.setCloudPublicHostname(""));
  EXPECT_EQ(s.notifications, 4);
  EXPECT_EQ(s.service.cloudPublicHostname(), std::nullopt);
  EXPECT_FALSE(s.preferences->getString(RemoteDevelopmentConfigService::kPublicHostnameKey));

  // An unknown stored name reads as cloud.
  s.preferences->setString(RemoteDevelopmentConfigService::kNetworkAccessKey, "satellite");
  runUntilComplete(reread.initialize());
  EXPECT_EQ(reread.networkAccess(), RemoteDevelopmentNetworkAccess::cloud);
}

TEST(RemoteDevelopmentConfig, OverviewLanguage) {
  EXPECT_EQ(overviewLanguageCode(" FR-ca "), "fr");
  EXPECT_EQ(overviewLanguageCode("nl_BE"), "nl");
  EXPECT_EQ(overviewLanguageCode("pt"), std::nullopt);
  EXPECT_EQ(overviewLanguageCode(std::nullopt), std::nullopt);
  EXPECT_EQ(resolveOverviewLanguage("xx"), "de");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage("pt-BR, fr;q=0.8, de;q=0.9"), "fr");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage(" "), "de");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage(std::nullopt), "de");
  EXPECT_EQ(resolveOverviewLanguageFromAcceptLanguage("ja, zh"), "de");
}
