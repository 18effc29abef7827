// Registering this computer for remote development against the platform stand-in: the
// stored registration (its token only in the secret store), switching with re-registration
// of a forgotten computer, and the heartbeat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "remote/developer_computer_service.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "session/backend_request_exception.h"
#include "support/fake_platform.h"

using namespace lumora;
using namespace lumora::remote;
using namespace std::chrono_literals;
using runtime::Json;
using runtime::runUntilComplete;

namespace {

// Runs the registration service against a fake platform whose recorded registrations, heartbeats
// and tokens are read directly. A Computer signs in first, since the service takes its
// organization from that session, and hands the service the harness's own preference and secret
// stores. Tests can therefore plant or remove a stored value between two calls and see what the
// next load makes of it. Service calls are tasks, so runUntilComplete drives the loop until they
// finish; the heartbeat between them also needs the loop to run. The error-text test needs no
// Computer.
struct Computer {
  test::PlatformSessionHarness h;
  std::shared_ptr<DeveloperComputerService> service;

  explicit Computer(std::chrono::milliseconds heartbeatPeriod = 30s) {
    h.signInWithStoredSession();
    DeveloperComputerOptions options;
    options.heartbeatPeriod = heartbeatPeriod;
    options.versionLabel = "1.4.2-17";
    options.hostName = [] { return std::string("ada-laptop"); };
    // The lambda below captures this local, so it does not refer back to the Computer.
    auto session = h.service;
    service = std::make_shared<DeveloperComputerService>(
        [session]() -> session::AuthSessionService& { return *session; }, h.preferences, h.secretStore,
        std::make_shared<runtime::HttpClient>(), options);
  }
};

}  // namespace

TEST(DeveloperComputer, DeviceIdIsAStableVersionFourUuid) {
  Computer c;
  const auto id = c.service->deviceId();
  // regex_match must cover the whole string, so the suffix is required too; the 4 opening the
  // third group is the UUID version, and the 8, 9, a or b opening the fourth is its variant.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-local-client")))
      << id;
  EXPECT_EQ(c.service->deviceId(), id);
  EXPECT_NE(newStableDeviceId(), newStableDeviceId());
}

TEST(DeveloperComputer, RegistrationKeepsItsTokenOutOfThePreferenceFile) {
  Computer c;
  EXPECT_FALSE(runUntilComplete(c.service->loadRegistration()));
  // Both arguments are blank: the name falls back to the hostName option and the organization to
  // the one selected in the session.
  auto registration = runUntilComplete(c.service->ensureRegistered(" ", ""));
  EXPECT_EQ(c.h.platform.computers.registrationOrganizations.back(), "org-1") << "the selected organization";
  EXPECT_EQ(c.h.platform.computers.registrations.back()["displayName"], "ada-laptop");
  EXPECT_EQ(c.h.platform.computers.registrations.back()["deviceId"], c.service->deviceId());
  EXPECT_EQ(registration.overviewUrl, "https://" + registration.id + ".dev.lumora.example/");
  EXPECT_EQ(c.h.secrets->entries().at(DeveloperComputerService::kAgentTokenKey), registration.agentToken);
  EXPECT_FALSE(c.h.preferences->getString(DeveloperComputerService::kAgentTokenKey));
  EXPECT_EQ(c.h.preferences->getString(DeveloperComputerService::kPublicHostnameKey), registration.publicHostname);
  EXPECT_EQ(runUntilComplete(c.service->loadRegistration()), registration);

  // A token an earlier version left in the preference file moves into the secret store.
  runUntilComplete(c.h.secretStore->remove(DeveloperComputerService::kAgentTokenKey));
  // The secret was removed just above, so the token loaded next can come from no other place than
  // this preference.
  c.h.preferences->setString(DeveloperComputerService::kAgentTokenKey, "agent-old");
  EXPECT_EQ(runUntilComplete(c.service->loadRegistration())->agentToken, "agent-old");
  EXPECT_FALSE(c.h.preferences->getString(DeveloperComputerService::kAgentTokenKey));
  EXPECT_EQ(c.h.secrets->entries().at(DeveloperComputerService::kAgentTokenKey), "agent-old");

  // An identifier without a token is no registration.
  runUntilComplete(c.h.secretStore->remove(DeveloperComputerService::kAgentTokenKey));
  EXPECT_FALSE(runUntilComplete(c.service->loadRegistration()));

  // Without any organization nothing is registered.
  runUntilComplete(c.h.service->logout(false));
  // Counted beforehand, because the refusal must come before a request reaches the platform, not
  // as its answer.
  const auto before = c.h.platform.computers.registrations.size();
  try {
    runUntilComplete(c.service->ensureRegistered("x", ""));
    // ADD_FAILURE records the failure without throwing, so the catch below cannot swallow it.
    ADD_FAILURE() << "registered without an organization";
  } catch (const std::runtime_error& error) {
    // The exact text tells this refusal apart from other runtime errors the catch would take as
    // well.
    EXPECT_STREQ(error.what(), "Keine Organisation ausgewählt.");
  }
  EXPECT_EQ(c.h.platform.computers.registrations.size(), before);
}

TEST(DeveloperComputer, SwitchingReportsBeatsAndRegistersAForgottenComputerAgain) {
  Computer c(100ms);
  auto registration = runUntilComplete(c.service->ensureRegistered("", "org-1"));
  auto used = runUntilComplete(c.service->markRemoteDevEnabled(true, std::nullopt, registration));
  EXPECT_EQ(used, registration);
  EXPECT_TRUE(c.h.platform.computers.remoteDevEnabled.at(registration.id));
  EXPECT_TRUE(c.service->heartbeatRunning());
  ASSERT_EQ(c.h.platform.computers.heartbeats.size(), 1u) << "one at once";
  EXPECT_EQ(c.h.platform.computers.heartbeats[0], (Json{{"agentToken", registration.agentToken},
                                                        {"version", "1.4.2-17"},
                                                        {"remoteDevEnabled", true},
                                                        {"operatingSystem", "linux"},
                                                        {"computerId", registration.id}}));
  // Each beat waits its period after the one before has been answered, so a loaded machine
  // stretches the rhythm: wait for two more beats rather than for a fixed time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Sleeping runs the loop, without which the heartbeat timer could not fire; at 100 ms a beat two
  // more take about 200 ms, far inside the 5 s.
  while (c.h.platform.computers.heartbeats.size() < 3u && std::chrono::steady_clock::now() < deadline)
    runUntilComplete(runtime::sleepFor(20ms));
  EXPECT_GE(c.h.platform.computers.heartbeats.size(), 3u) << "and then every period";

  // The platform forgot the computer: switching off registers it again and repeats.
  c.h.platform.computers.remoteDevEnabled.clear();
  // Tokens go as well as the switch state, so neither the old id nor its token is known any more.
  c.h.platform.computers.agentTokens.clear();
  used = runUntilComplete(c.service->markRemoteDevEnabled(false, std::nullopt, registration));
  EXPECT_NE(used.id, registration.id);
  EXPECT_FALSE(c.h.platform.computers.remoteDevEnabled.at(used.id));
  EXPECT_FALSE(c.service->heartbeatRunning());
  EXPECT_EQ(c.h.platform.computers.heartbeats.back()["remoteDevEnabled"], false);
  EXPECT_EQ(c.h.platform.computers.heartbeats.back()["computerId"], used.id);
  EXPECT_EQ(runUntilComplete(c.service->loadRegistration()), used);
  const auto beats = c.h.platform.computers.heartbeats.size();
  // Two and a half periods: a timer still running would have added a beat.
  runUntilComplete(runtime::sleepFor(250ms));
  EXPECT_EQ(c.h.platform.computers.heartbeats.size(), beats) << "stopped";

  // A failed heartbeat never reaches the caller.
  auto stale = used;
  stale.agentToken = "agent-wrong";
  runUntilComplete(c.service->reportHeartbeat(stale, true));
  // The platform did not record the beat with the wrong token, and the call above still completed
  // without throwing.
  EXPECT_EQ(c.h.platform.computers.heartbeats.size(), beats);
}

TEST(DeveloperComputer, BackendErrorsForTheUser) {
  using session::BackendRequestException;
  // Taking the error by value as its own type keeps the exception pointer from holding a sliced
  // base class.
  const auto text = [](auto error) { return formatRemoteDevBackendError(std::make_exception_ptr(error)); };
  const std::string outdated =
      "Die lokale Computer-Registrierung ist veraltet. Bitte Remote-Entwicklung erneut einrichten.";
  EXPECT_EQ(text(BackendRequestException("Nope", 404)), outdated);
  // The status is 500 here, so the wording of the message is what marks the computer as unknown.
  EXPECT_EQ(text(BackendRequestException("Fehler: Computer nicht gefunden", 500)), outdated);
  EXPECT_EQ(text(BackendRequestException("Keine Berechtigung", 403)), "Keine Berechtigung");
  EXPECT_EQ(text(std::runtime_error("Netzwerkfehler")), "Netzwerkfehler");
}
