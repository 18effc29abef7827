// The remote-development tunnel: who it connects as and where, and with --probe how a
// connection of this command's own fares. The tunnel itself runs inside the app (and the
// agent command); this command never prints the agent token.

#include <glib.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/workspace_context_service.h"
#include "cli_app.h"
#include "cli_session.h"
#include "remote/developer_computer_service.h"
#include "remote/remote_development_tunnel.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/process_runner.h"
#include "runtime/secret_store.h"
#include "runtime/text.h"
#include "runtime/time_format.h"
#include "session/xdg_open_url_launcher.h"

namespace lumora::cli {

namespace {

using remote::RemoteDevelopmentTunnelHealth;
using remote::RemoteDevelopmentTunnelIdentity;
using remote::RemoteDevelopmentTunnelService;
using Json = nlohmann::ordered_json;

// Inclusive upper bound for --probe. Both the range test and its error message read it, so they
// cannot drift apart.
constexpr int kLongestProbeSeconds = 300;

// A file that cannot be opened gives the same empty string as an empty one, and the command
// reports either as a missing token. Trimming drops the line end that would otherwise become part
// of the token.
std::string readTrimmedFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return {};
  std::stringstream content;
  content << file.rdbuf();
  return runtime::trim(content.str());
}

// The identity the app's tunnel uses: the workspace in a cloud workspace, else this computer's
// registration. The token may be missing (a workspace without its token file).
runtime::Task<std::optional<RemoteDevelopmentTunnelIdentity>> configuredIdentity(app::WorkspaceContext context) {
  if (context.isWorkspace()) {
    const auto id = runtime::trim(context.workspacePlatformId.value_or(""));
    // An id of nothing but blanks counts as none. Inside a workspace there is no falling back to
    // the computer's registration.
    if (id.empty()) co_return std::nullopt;
    co_return RemoteDevelopmentTunnelIdentity::workspace(id, readTrimmedFile(context.agentTokenPath.value_or("")));
  }
  auto preferences = std::make_shared<runtime::PreferenceStore>();
  // The session getter throws instead of returning a session, so this object is good only for
  // calls that work without signing in; loadRegistration() is the only one made on it.
  remote::DeveloperComputerService computers(
      []() -> session::AuthSessionService& { throw std::runtime_error("Nicht angemeldet."); }, preferences,
      runtime::makeSecretStore(preferences), std::make_shared<runtime::HttpClient>());
  auto registration = co_await computers.loadRegistration();
  if (!registration) co_return std::nullopt;
  co_return RemoteDevelopmentTunnelIdentity::computer(registration->id, registration->agentToken);
}

// GLib takes whole seconds and microseconds in separate steps, so the time is split: 1,500,000 µs
// becomes 1 s plus 500,000 µs. Times before 1970 work as well, since quotient and remainder are
// then both negative. g_date_time_add returns a new object, which is why both values have an owner
// of their own.
std::string isoUtc(std::chrono::system_clock::time_point time) {
  struct Unref {
    void operator()(GDateTime* value) const { g_date_time_unref(value); }
  };
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::unique_ptr<GDateTime, Unref> seconds(g_date_time_new_from_unix_utc(micros / 1000000));
  std::unique_ptr<GDateTime, Unref> precise(g_date_time_add(seconds.get(), micros % 1000000));
  return runtime::formatIsoUtc(precise.get());
}

// All keys are present in every result, with null for what is not known, so a reader need not test
// for them.
Json healthJson(const RemoteDevelopmentTunnelHealth& health) {
  Json json = {{"state", std::string(remote::toString(health.state))},
               {"lastConnectedAt", health.lastConnectedAt ? Json(isoUtc(*health.lastConnectedAt)) : Json(nullptr)},
               {"reconnectCount", health.reconnectCount},
               {"lastCloseReason", health.lastCloseReason.empty() ? Json(nullptr) : Json(health.lastCloseReason)},
               {"lastPingRoundTripMs", nullptr},
               {"nextReconnectDelayMs", nullptr}};
  // Dividing by 1000.0 keeps the fraction: a count of 12345 becomes 12.345 ms. The reconnect delay
  // below is written undivided.
  if (health.lastPingRoundTrip) json["lastPingRoundTripMs"] = health.lastPingRoundTrip->count() / 1000.0;
  if (health.nextReconnectDelay) json["nextReconnectDelayMs"] = health.nextReconnectDelay->count();
  return json;
}

// Unlike the JSON form, this leaves out what is not known. State and reconnect count are always
// there, with the singular only for exactly 1, so zero reads "0 reconnects".
std::string healthLine(const RemoteDevelopmentTunnelHealth& health) {
  std::ostringstream line;
  line << remote::toString(health.state);
  if (health.lastConnectedAt) line << " (connected at " << isoUtc(*health.lastConnectedAt) << ")";
  if (health.lastPingRoundTrip) line << ", ping " << health.lastPingRoundTrip->count() / 1000.0 << " ms";
  line << ", " << health.reconnectCount << " reconnect" << (health.reconnectCount == 1 ? "" : "s");
  if (!health.lastCloseReason.empty()) line << ", last end: " << health.lastCloseReason;
  return line.str();
}

// Runs a tunnel of its own until it is connected and has a ping's round trip, or the time is up.
runtime::Task<RemoteDevelopmentTunnelHealth> probeTunnel(std::string baseUrl, RemoteDevelopmentTunnelIdentity identity,
                                                         std::chrono::seconds limit) {
  remote::RemoteDevelopmentTunnelOptions options;
  // A short interval, so that a round trip can be measured within the limited time of a probe.
  options.pingInterval = std::chrono::seconds(1);
  RemoteDevelopmentTunnelService tunnel(options);
  tunnel.start(std::move(baseUrl), std::move(identity));
  // Uses the steady clock, so a change of the system time neither shortens nor prolongs the probe.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto health = tunnel.health();
    // Being connected is not enough to stop early; the loop also waits for the first round trip.
    // If the time runs out before that, the health is returned as it stands.
    const bool measured = health.state == remote::RemoteDevelopmentTunnelConnectionState::connected &&
                          health.lastPingRoundTrip.has_value();
    if (measured || std::chrono::steady_clock::now() >= deadline) break;
    // Awaiting the sleep gives control back to the loop, so the tunnel can make progress between
    // two looks at its health.
    co_await runtime::sleepFor(std::chrono::milliseconds(50));
  }
  // Read before stop(), because the caller's exit code depends on the state the tunnel had while
  // it was still running.
  auto health = tunnel.health();
  tunnel.stop();
  co_return health;
}

// Without --probe this only reads the configuration and prints what the tunnel would use. With it,
// a tunnel is opened for a moment and its health is added to the same output.
runtime::Task<int> tunnelStatusCommand(Arguments args) {
  const bool json = args.takeFlag("--json");
  const auto probeText = args.takeOption("--probe");
  args.expectEmpty();
  std::optional<std::chrono::seconds> probe;
  if (probeText) {
    int seconds = 0;
    auto [end, error] = std::from_chars(probeText->data(), probeText->data() + probeText->size(), seconds);
    // from_chars stops at the first character that is no digit, so the test of end refuses "10s",
    // which would otherwise pass as 10. An empty text or a number too large for int sets error,
    // and 0 or 301 fails the range. All this happens before the session is opened.
    if (error != std::errc() || end != probeText->data() + probeText->size() || seconds < 1 ||
        seconds > kLongestProbeSeconds) {
      throw UsageError("--probe takes a number of seconds from 1 to " + std::to_string(kLongestProbeSeconds));
    }
    probe = std::chrono::seconds(seconds);
  }

  auto session =
      co_await openSession(std::make_shared<session::XdgOpenUrlLauncher>(std::make_shared<runtime::ProcessRunner>()));
  auto contextService = std::make_shared<app::WorkspaceContextService>();
  const auto context = co_await contextService->load();
  std::string baseUrl = runtime::trim(session->backendUrl());
  // The session's URL takes precedence and the workspace context only fills the gap. Both may be
  // empty, and baseUrl then stays empty.
  if (baseUrl.empty()) baseUrl = runtime::trim(context.backendUrl.value_or(""));
  auto identity = co_await configuredIdentity(context);
  const bool tokenStored = identity && !identity->agentToken.empty();
  const auto gatewayUrl =
      remote::tunnel::gatewayTunnelUrl(baseUrl, identity.value_or(RemoteDevelopmentTunnelIdentity{}));

  std::optional<RemoteDevelopmentTunnelHealth> health;
  if (probe) {
    // A probe needs an identity, its token and a usable URL. Lacking any of them, the command ends
    // with 1 before a tunnel is started and prints nothing on stdout, not even with --json.
    if (!identity || !tokenStored || !gatewayUrl) {
      std::cerr << "Nothing to connect as: " << (identity ? "the agent token is missing" : "no identity is configured")
                << (gatewayUrl ? "" : ", and the backend URL is no http(s) URL") << ".\n";
      co_return 1;
    }
    // Copied, because the identity itself is still printed after the probe has taken this one.
    auto probeIdentity = *identity;
    health = co_await probeTunnel(baseUrl, std::move(probeIdentity), *probe);
  }

  if (json) {
    Json out = {
        {"identity", identity ? Json({{"kind", std::string(remote::toString(identity->kind))}, {"id", identity->id}})
                              : Json(nullptr)},
        {"agentTokenStored", tokenStored},
        {"backendUrl", baseUrl},
        {"gatewayUrl", identity && gatewayUrl ? Json(*gatewayUrl) : Json(nullptr)},
        {"probe", health ? healthJson(*health) : Json(nullptr)}};
    printJson(out);
  } else {
    if (identity) {
      std::cout << "Identity: " << remote::toString(identity->kind) << " " << identity->id << " (agent token "
                << (tokenStored ? "stored" : "missing") << ")\n";
    } else {
      std::cout << "Identity: none (kestrix-cli computer register, or a cloud workspace's context)\n";
    }
    std::cout << "Gateway:  " << (identity && gatewayUrl ? *gatewayUrl : "none, backend " + baseUrl) << "\n";
    if (health) {
      std::cout << "Probe:    " << healthLine(*health) << "\n";
    } else {
      std::cout << "Tunnel:   runs in the app and in kestrix-cli agent; --probe SECONDS connects for a moment\n"
                << "          (the gateway then hands this identity's connection over for that time)\n";
    }
  }
  // Only a probe can make the result 1 here: plain status returns 0 even without an identity. A
  // connection that got no ping answer in time still counts as success.
  if (health && health->state != remote::RemoteDevelopmentTunnelConnectionState::connected) co_return 1;
  co_return 0;
}

const CommandRegistrar tunnelStatusRegistrar({"tunnel status", "[--json] [--probe SECONDS]",
                                              "Show who the remote-development tunnel connects as and where; "
                                              "--probe connects for up to SECONDS and shows how it went",
                                              tunnelStatusCommand});

}  // namespace

}  // namespace lumora::cli
