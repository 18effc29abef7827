// Remote development: where the services bind and under which addresses they are reached.

#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_app.h"
#include "remote/remote_development_config.h"
#include "runtime/preference_store.h"

namespace lumora::cli {

namespace {

using remote::RemoteDevelopmentConfigService;

runtime::Task<int> remoteSettingsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto network = args.takeOption("--network");
  args.expectEmpty();
  std::optional<remote::RemoteDevelopmentNetworkAccess> wanted;
  if (network) {
    wanted = remote::networkAccessFromName(*network);
    if (!wanted) throw UsageError("--network takes localhost, allInterfaces or cloud");
  }
  auto settings = std::make_shared<RemoteDevelopmentConfigService>(std::make_shared<runtime::PreferenceStore>());
  co_await settings->initialize();
  if (wanted) co_await settings->setNetworkAccess(*wanted);
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  if (json) {
    printJson({{"networkAccess", std::string(remote::toString(settings->networkAccess()))},
               {"bindAddress", settings->bindAddress()},
               {"clientHost", settings->clientHost()},
               {"cloudPublicHostname", optional(settings->cloudPublicHostname())},
               {"cloudOverviewUrl", optional(settings->cloudOverviewUrl())},
               {"overviewUrl", settings->overviewUrl()},
               {"serverDomain", settings->serverDomainLabel()}});
    co_return 0;
  }
  std::cout << "Network access: " << remote::toString(settings->networkAccess()) << "\n"
            << "Bind address:   " << settings->bindAddress() << "\n"
            << "Overview:       " << settings->overviewUrl() << "\n"
            << "Server:         " << settings->serverDomainLabel() << "\n";
  co_return 0;
}

const CommandRegistrar remoteSettingsRegistrar({"remote-settings", "[--network localhost|allInterfaces|cloud] [--json]",
                                                "Show the remote-development settings, or change the network access",
                                                remoteSettingsCommand});

}  // namespace

}  // namespace lumora::cli
