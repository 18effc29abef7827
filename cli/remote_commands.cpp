// Remote development: where the services bind and under which addresses they are reached.

#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_app.h"
#include "cli_session.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_config.h"
#include "runtime/http_client.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"

namespace lumora::cli {

namespace {

using remote::RemoteDevelopmentConfigService;

runtime::Task<int> remoteSettingsCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  const auto wanted = takeNetworkAccessOption(args);
  args.expectEmpty();
  // Initialized before anything is read or changed, so the commands below work on loaded settings.
  auto settings = std::make_shared<RemoteDevelopmentConfigService>(std::make_shared<runtime::PreferenceStore>());
  co_await settings->initialize();
  // The change is awaited before the output is built, so the printed mode and addresses are those
  // in force after it. Without the option the command only reads.
  if (wanted) co_await settings->setNetworkAccess(*wanted);
  // An absent value is written as null, so its key remains in the output and readers need not test
  // for it.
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

// Registration output never carries the agent token: only whether one is stored.
nlohmann::ordered_json registrationJson(const std::string& deviceId,
                                        const std::optional<remote::DeveloperComputerRegistration>& registration) {
  // These two fields are present in both cases. The others appear only with a registration, so a
  // reader should look at "registered" first.
  nlohmann::ordered_json json{{"deviceId", deviceId}, {"registered", registration.has_value()}};
  if (registration) {
    json["computerId"] = registration->id;
    json["publicHostname"] = registration->publicHostname;
    json["randomHostname"] = registration->randomHostname;
    json["overviewUrl"] = registration->overviewUrl;
    // Reduces the token to a yes or no at the point where the JSON is built, so the token's text
    // does not reach printJson.
    json["agentTokenStored"] = !registration->agentToken.empty();
  }
  return json;
}

// Text counterpart of registrationJson, fed with the same pair. The device id is printed even
// without a registration, followed by the command that creates one.
void printRegistration(const std::string& deviceId,
                       const std::optional<remote::DeveloperComputerRegistration>& registration) {
  std::cout << "Device:   " << deviceId << "\n";
  if (!registration) {
    std::cout << "This computer is not registered for remote development (kestrix-cli computer register).\n";
    return;
  }
  std::cout << "Computer: " << registration->id << "\n"
            << "Host:     " << registration->publicHostname << "\n"
            << "Overview: " << registration->overviewUrl << "\n"
            << "Token:    stored in the secret store\n";
}

runtime::Task<int> computerCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  auto name = args.takeOption("--name");
  auto organization = args.takeOption("--organization");
  auto action = args.takePositional().value_or("status");
  args.expectEmpty();
  if (action != "status" && action != "register") throw UsageError("computer takes register or status");
  // Options that would have no effect on status are refused instead of being ignored. Since status
  // is the default action, "computer --name x" is refused as well.
  if (action == "status" && (name || organization)) throw UsageError("--name and --organization go with register");

  // Stays null for status, which therefore works without a sign-in. Only register opens a session,
  // and it stops with exit code 1 when there is none.
  std::shared_ptr<session::AuthSessionService> session;
  if (action == "register") {
    session = co_await signedInSession();
    if (!session) co_return 1;
  }
  // One store instance is shared by the computer service and the secret store made below, so both
  // work on the same preferences object.
  auto preferences = std::make_shared<runtime::PreferenceStore>();
  // The callback holds its own shared pointer to the session, so the reference it returns stays
  // valid as long as the service keeps the callback. For status it would throw if called, instead
  // of dereferencing null.
  remote::DeveloperComputerService computers(
      [session]() -> session::AuthSessionService& {
        if (!session) throw std::runtime_error("Nicht angemeldet.");
        return *session;
      },
      preferences, runtime::makeSecretStore(preferences), std::make_shared<runtime::HttpClient>());
  std::optional<remote::DeveloperComputerRegistration> registration;
  if (action == "register") {
    // Options that were not given are passed as empty strings, so ensureRegistered cannot tell a
    // missing name from an empty one.
    std::string displayName = name.value_or("");
    std::string organizationId = organization.value_or("");
    registration = co_await computers.ensureRegistered(std::move(displayName), std::move(organizationId));
  } else {
    // Reads what is already there and may come back empty. That is a normal answer to status, and
    // the command still exits with 0.
    registration = co_await computers.loadRegistration();
  }
  // Read only after the registration step has finished, so the id printed is the one the service
  // holds at that point.
  const auto deviceId = computers.deviceId();
  if (json) {
    printJson(registrationJson(deviceId, registration));
  } else {
    printRegistration(deviceId, registration);
  }
  co_return 0;
}

// The usage text and the checks in computerCommand describe the same rules, so a new action or
// option has to be added in both places.
const CommandRegistrar computerRegistrar({"computer", "[register [--name NAME] [--organization ID] | status] [--json]",
                                          "Register this computer for remote development, or show its registration",
                                          computerCommand});

// Constructed during static initialization. The handler is named nowhere else, so removing this
// object removes the command.
const CommandRegistrar remoteSettingsRegistrar({"remote-settings", "[--network localhost|allInterfaces|cloud] [--json]",
                                                "Show the remote-development settings, or change the network access",
                                                remoteSettingsCommand});

}  // namespace

}  // namespace lumora::cli
