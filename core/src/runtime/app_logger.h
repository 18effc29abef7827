#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::runtime {

enum class LogLevel { info, severe };

// One record as it was logged (after redaction).
struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level = LogLevel::info;
  std::string message;
};

// The one logging facade. Records go through GLib structured logging under the domain
// "LocalClient" and every message starts with its component tag ("[main] ...").
// Nothing is written anywhere unless LUMORA_TOOLBOX_LOG is set to a non-empty value other
// than "0"; that switch exists for debugging. Messages pass through redactSecrets first.
class AppLogger {
 public:
  static constexpr const char* kLoggerName = "LocalClient";

  // Idempotent; every other call runs it first.
  static void initialize();

  static void info(const std::string& message);
  // With an error object the error also goes to the error reporter.
  static void error(const std::string& message, std::exception_ptr error = nullptr,
                    const std::string& stackTrace = {});

  // The last records, oldest first, kept in memory whether or not output is on, so a support
  // report can show what happened before a problem without logs having been switched on.
  static constexpr std::size_t kRecentRecordLimit = 200;
  static std::vector<LogRecord> recentRecords();

  // Test hook: receives every record (after redaction), whether or not output is on.
  using Sink = std::function<void(LogLevel, const std::string&)>;
  static Sink setSinkForTesting(Sink sink);

  // Where `error` hands errors; installed by the error reporter.
  using ErrorReporter = std::function<void(std::exception_ptr, const std::string& message, const std::string& stack)>;
  static ErrorReporter setErrorReporter(ErrorReporter reporter);
};

// Masks bearer tokens and secret-looking query or form parameters, so a message that
// quotes a URL or header cannot leak a credential into a log.
std::string redactSecrets(const std::string& message);

// Whether a parameter or member name is one whose value redactSecrets masks ("refresh_token").
bool isSecretParameterName(std::string_view name);

// Text of an exception_ptr for messages: what() of a std::exception, else "unknown error".
std::string describeException(const std::exception_ptr& error);

// A symbolised stack trace of the caller, one frame a line.
std::string currentStackTrace();

}  // namespace lumora::runtime
