#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/task.h"

namespace lumora::runtime {

// Where error events go, read from a DSN "scheme://publickey@host[:port][/path]/projectid".
struct SentryDsn {
  std::string scheme;
  std::string publicKey;
  std::string hostAndPort;
  std::string pathPrefix;  // "" or "/path"
  std::string projectId;

  static std::optional<SentryDsn> parse(std::string_view dsn);
  std::string envelopeUrl() const;
  std::string authHeader(std::string_view clientName) const;
};

// Error reporting. Off when the DSN is blank or "not-configured"; then nothing is installed
// and nothing is sent. Each captured error becomes one event sent as an envelope over HTTPS;
// sending never throws and never blocks the caller.
class SentryBootstrap {
 public:
  // Sets the DSN and the release name; the program entry calls this before `run`.
  static void configure(std::string dsn, std::string release = {});
  static bool enabled();

  // Runs the application body. When reporting is on, the global error handlers are installed
  // first: uncaught errors of detached tasks and of signal handlers, and AppLogger::error with
  // an error object; each one reports and then hands the error to the handler it replaced.
  static Task<void> run(std::function<Task<void>()> body);

  // Sends one exception event; `message`, when not empty, goes along as the extra "qz_hint".
  static Task<void> captureException(std::exception_ptr error, std::string message, std::string stackTrace);

  // Starts captureException in the background.
  static void captureInBackground(std::exception_ptr error, std::string message, std::string stackTrace);

  // Completes when every background send has ended (tests, and orderly exits).
  static Task<void> flush();

  // The envelope for one event: envelope header, item header and the event, one line each.
  // Every string of the event is masked first (redactEvent).
  static std::string buildEnvelope(const nlohmann::ordered_json& event);
  // Masks credentials in every string of an event, as the log does (redactSecrets), and the
  // whole value of a member with a secret name (extra data such as {"refresh_token": ...}).
  static nlohmann::ordered_json redactEvent(nlohmann::ordered_json event);
  static nlohmann::ordered_json buildEvent(std::exception_ptr error, const std::string& message,
                                           const std::string& stackTrace, const std::string& release);
};

}  // namespace lumora::runtime
