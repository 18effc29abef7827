/*
 * Registers this computer with the platform, keeps the registration, and reports whether remote
 * development is on. The agent token lives in the secret store and the other fields in the
 * preferences, so loadRegistration has to join the two. markRemoteDevEnabled ties the rest
 * together: it updates the platform through the session, registers again if the computer is
 * unknown there, then starts or stops the periodic heartbeat and sends one immediately. Heartbeats
 * carry the agent token in their body, and their failures are logged without reaching the caller,
 * except for cancellation.
 */
#include "remote/developer_computer_service.h"

#include <glib.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "app/app_version_info.h"
#include "runtime/app_logger.h"
#include "runtime/crypto.h"
#include "runtime/errors.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/preference_store.h"
#include "runtime/secret_store.h"
#include "runtime/text.h"
#include "session/auth_session_service.h"
#include "session/backend_request_exception.h"

namespace lumora::remote {

namespace {

// An absent key and a value of another type both give an empty string, so a malformed answer
// yields empty fields instead of an exception.
std::string textOf(const runtime::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string overviewUrlOr(std::string overviewUrl, const std::string& publicHostname) {
  if (!overviewUrl.empty()) return overviewUrl;
  return publicHostname.empty() ? std::string() : "https://" + publicHostname + "/";
}

}  // namespace

DeveloperComputerRegistration parseDeveloperComputerRegistration(const runtime::Json& json) {
  DeveloperComputerRegistration registration;
  if (!json.is_object()) return registration;
  registration.agentToken = textOf(json, "agentToken");
  auto computer = json.find("computer");
  if (computer != json.end() && computer->is_object()) {
    registration.id = textOf(*computer, "id");
    registration.publicHostname = textOf(*computer, "publicHostname");
    registration.randomHostname = textOf(*computer, "randomHostname");
    registration.overviewUrl = overviewUrlOr(textOf(*computer, "overviewUrl"), registration.publicHostname);
  }
  return registration;
}

std::string newStableDeviceId() {
  auto bytes = runtime::randomBytes(16);
  // Bytes 6 and 8 get the version and variant bits of a random (version 4) UUID: 0xab becomes 0x4b
  // in byte 6, and 0xff becomes 0xbf in byte 8.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    char digits[3];
    // The cast keeps a negative char from being widened to a value such as fffffff0, which would
    // not fit the two digits and terminator of the buffer.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
    id += digits;
  }
  return id + "-local-client";
}

// Rethrows the stored exception to learn its type. A null pointer or an exception of another type
// gives false.
bool isComputerNotFound(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const session::BackendRequestException& backend) {
    // Either sign is enough: status 404, or the backend's German text under any other status.
    return backend.statusCode() == 404 || backend.message().find("Computer nicht gefunden") != std::string::npos;
  } catch (...) {
  }
  return false;
}

std::string formatRemoteDevBackendError(std::exception_ptr error) {
  if (isComputerNotFound(error)) {
    return "Die lokale Computer-Registrierung ist veraltet. Bitte Remote-Entwicklung erneut einrichten.";
  }
  try {
    // Rethrowing a null exception pointer is undefined, so null skips this step and ends at the
    // generic text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
  }
  return "Unbekannter Fehler";
}

// What a beat needs, copied out of the service and shared read-only, so the heartbeat coroutines
// work from this and their arguments. The session is held as a function and looked up again for
// each beat.
struct DeveloperComputerService::Heartbeat {
  std::function<session::AuthSessionService&()> session;
  std::shared_ptr<runtime::HttpClient> http;
  std::string version;
};

DeveloperComputerService::DeveloperComputerService(std::function<session::AuthSessionService&()> session,
                                                   std::shared_ptr<runtime::PreferenceStore> preferences,
                                                   std::shared_ptr<runtime::SecretStore> secrets,
                                                   std::shared_ptr<runtime::HttpClient> http, Options options)
    : session_(std::move(session)),
      preferences_(std::move(preferences)),
      secrets_(std::move(secrets)),
      http_(http ? std::move(http) : std::make_shared<runtime::HttpClient>()),
      options_(std::move(options)) {
  if (options_.versionLabel.empty()) options_.versionLabel = app::AppVersionInfo::versionLabel();
}

DeveloperComputerService::~DeveloperComputerService() = default;

std::string DeveloperComputerService::hostName() const {
  return options_.hostName ? options_.hostName() : std::string(g_get_host_name());
}

// The id is created on first use and stored; later calls return the stored one, so repeated
// registrations name the same device. A blank stored value counts as none.
std::string DeveloperComputerService::deviceId() {
  auto stored = runtime::trim(preferences_->getString(kDeviceIdKey).value_or(""));
  if (!stored.empty()) return stored;
  auto id = newStableDeviceId();
  preferences_->setString(kDeviceIdKey, id);
  return id;
}

std::string DeveloperComputerService::selectedOrganizationId() {
  auto organization = session_().selectedOrganization();
  return organization ? runtime::trim(organization->id) : std::string();
}

runtime::Task<DeveloperComputerRegistration> DeveloperComputerService::ensureRegistered(std::string displayName,
                                                                                        std::string organizationId) {
  // The organization passed in wins over the session's selection. With neither, the call ends
  // before a device id is created or a request is sent.
  auto organization = runtime::trim(organizationId);
  if (organization.empty()) organization = selectedOrganizationId();
  if (organization.empty()) throw std::runtime_error("Keine Organisation ausgewählt.");
  auto name = runtime::trim(displayName);
  if (name.empty()) name = hostName();
  auto device = deviceId();
  auto version = options_.versionLabel;
  auto answer = co_await session_().registerDeveloperComputer(std::move(device), std::move(name),
                                                              std::move(organization), std::move(version));
  auto registration = parseDeveloperComputerRegistration(answer);
  // The token is a credential: the secret store, never the preference file in the clear.
  std::string token = registration.agentToken;
  std::string tokenKey = kAgentTokenKey;
  // Written before the preferences change: if the secret store throws, the earlier id and host
  // names remain as they were.
  co_await secrets_->write(std::move(tokenKey), std::move(token));
  // Clears a plain-text token left in the preferences, which loadRegistration would otherwise
  // still find.
  preferences_->remove(kAgentTokenKey);
  preferences_->setString(kIdKey, registration.id);
  preferences_->setString(kRandomHostnameKey, registration.randomHostname);
  preferences_->setString(kPublicHostnameKey, registration.publicHostname);
  preferences_->setString(kOverviewUrlKey, registration.overviewUrl);
  co_return registration;
}

runtime::Task<std::optional<DeveloperComputerRegistration>> DeveloperComputerService::loadRegistration() {
  const auto id = runtime::trim(preferences_->getString(kIdKey).value_or(""));
  std::string tokenKey = kAgentTokenKey;
  auto token = co_await secrets_->read(std::move(tokenKey));
  // A token an earlier version kept in the preference file moves into the secret store.
  if (auto plain = preferences_->getString(kAgentTokenKey)) {
    // A non-blank token in the secret store wins, and the plain one is used only when there is
    // none. The plain copy is removed in both cases, but after the write, so a write that throws
    // does not lose the token.
    if (!token || runtime::trim(*token).empty()) {
      token = *plain;
      std::string key = kAgentTokenKey;
      std::string value = *plain;
      co_await secrets_->write(std::move(key), std::move(value));
    }
    preferences_->remove(kAgentTokenKey);
  }
  const auto agentToken = runtime::trim(token.value_or(""));
  // An id without a token, or a token without an id, counts as not registered.
  if (id.empty() || agentToken.empty()) co_return std::nullopt;
  DeveloperComputerRegistration registration;
  registration.id = id;
  registration.agentToken = agentToken;
  registration.randomHostname = preferences_->getString(kRandomHostnameKey).value_or("");
  registration.publicHostname = preferences_->getString(kPublicHostnameKey).value_or("");
  registration.overviewUrl =
      overviewUrlOr(preferences_->getString(kOverviewUrlKey).value_or(""), registration.publicHostname);
  co_return registration;
}

runtime::Task<DeveloperComputerRegistration> DeveloperComputerService::markRemoteDevEnabled(
    bool enabled, std::optional<std::string> organizationId, DeveloperComputerRegistration registration) {
  auto organization = runtime::trim(organizationId.value_or(""));
  // The organization matters only if the computer has to be registered again; the update itself
  // goes by the registration's id.
  if (organization.empty()) organization = selectedOrganizationId();
  // A catch handler cannot contain co_await, so the exception is kept and the new registration
  // happens after the handler.
  std::exception_ptr failure;
  try {
    std::string id = registration.id;
    co_await session_().updateDeveloperComputer(std::move(id), enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only an unknown computer leads to a new registration, and that needs an organization. Every
    // other failure goes to the caller with the periodic heartbeat unchanged.
    if (!isComputerNotFound(failure) || organization.empty()) std::rethrow_exception(failure);
    // The platform forgot this computer: register it again, once, and repeat the switch.
    auto name = hostName();
    auto forOrganization = organization;
    // Replaces the local registration, so the second update, the heartbeats and the returned value
    // all use the new id and token. The computer is named after its host here.
    registration = co_await ensureRegistered(std::move(name), std::move(forOrganization));
    std::string id = registration.id;
    co_await session_().updateDeveloperComputer(std::move(id), enabled);
  }
  // Reached only once the platform has accepted the switch. The loop always reports "on", so it is
  // stopped before the "off" beat below is sent.
  if (enabled) {
    startPeriodicHeartbeat(registration);
  } else {
    stopPeriodicHeartbeat();
  }
  auto forHeartbeat = registration;
  // The loop waits a full period before its first beat, so this one reports the new state without
  // that delay.
  co_await reportHeartbeat(std::move(forHeartbeat), enabled);
  co_return registration;
}

std::shared_ptr<const DeveloperComputerService::Heartbeat> DeveloperComputerService::heartbeatContext() {
  return std::make_shared<const Heartbeat>(Heartbeat{session_, http_, options_.versionLabel});
}

runtime::Task<void> DeveloperComputerService::sendHeartbeat(std::shared_ptr<const Heartbeat> heartbeat,
                                                            DeveloperComputerRegistration registration, bool enabled,
                                                            GCancellable* cancellable) {
  try {
    const auto url = heartbeat->session().backendUrl() + "/computer-agent/" + registration.id + "/heartbeat";
    auto request = runtime::HttpRequest::post(url).withJson({{"agentToken", registration.agentToken},
                                                             {"version", heartbeat->version},
                                                             {"remoteDevEnabled", enabled},
                                                             {"operatingSystem", "linux"}});
    auto http = heartbeat->http;
    co_await http->send(std::move(request), cancellable);
  } catch (const runtime::CancelledError&) {
    // Cancellation has to pass through, or heartbeatLoop would take it for an ordinary failed beat
    // and go on.
    throw;
  } catch (...) {
    // The error names the URL at most, never the token in the body.
    runtime::AppLogger::error("[DeveloperComputer] heartbeat failed", std::current_exception());
  }
}

runtime::Task<void> DeveloperComputerService::reportHeartbeat(DeveloperComputerRegistration registration,
                                                              bool enabled) {
  co_await sendHeartbeat(heartbeatContext(), std::move(registration), enabled, nullptr);
}

runtime::Task<void> DeveloperComputerService::heartbeatLoop(std::shared_ptr<const Heartbeat> heartbeat,
                                                            DeveloperComputerRegistration registration,
                                                            std::chrono::milliseconds period,
                                                            GCancellable* cancellable) {
  while (true) {
    // There is no exit condition: the loop ends when an exception such as a cancellation leaves
    // the sleep or the send. Other send failures are logged in sendHeartbeat, and the next beat is
    // tried after another period.
    co_await runtime::sleepFor(period, cancellable);
    auto context = heartbeat;
    // Each beat gets its own copy because sendHeartbeat consumes its arguments while the loop
    // needs them again.
    auto forThisBeat = registration;
    co_await sendHeartbeat(std::move(context), std::move(forThisBeat), true, cancellable);
  }
}

void DeveloperComputerService::startPeriodicHeartbeat(DeveloperComputerRegistration registration) {
  // Replaces a loop already running, so at most one is held in heartbeat_. The loop keeps the
  // registration it was started with, so a changed id or token needs a new start.
  stopPeriodicHeartbeat();
  heartbeat_ = std::make_unique<runtime::TaskScope>();
  heartbeat_->spawn(
      heartbeatLoop(heartbeatContext(), std::move(registration), options_.heartbeatPeriod, heartbeat_->cancellable()));
}

void DeveloperComputerService::stopPeriodicHeartbeat() { heartbeat_.reset(); }

}  // namespace lumora::remote
