#include "runtime/app_logger.h"

#include <execinfo.h>
#include <glib.h>

#include <cstdlib>
#include <regex>
#include <utility>

namespace lumora::runtime {

namespace {

struct LoggerState {
  bool initialized = false;
  bool outputEnabled = false;
  AppLogger::Sink sink;
  AppLogger::ErrorReporter reporter;
};

LoggerState& state() {
  static LoggerState instance;
  return instance;
}

void emit(LogLevel level, const std::string& message, const std::string& detail) {
  AppLogger::initialize();
  auto& s = state();
  std::string text = redactSecrets(detail.empty() ? message : message + "\n" + detail);
  if (s.sink) s.sink(level, text);
  if (!s.outputEnabled) return;
  GLogField fields[] = {
      {"GLIB_DOMAIN", AppLogger::kLoggerName, -1},
      {"PRIORITY", level == LogLevel::severe ? "4" : "6", -1},
      {"MESSAGE", text.c_str(), -1},
  };
  // MESSAGE and WARNING are the levels GLib's default writer shows without further switches.
  g_log_structured_array(level == LogLevel::severe ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_MESSAGE, fields,
                         G_N_ELEMENTS(fields));
}

}  // namespace

void AppLogger::initialize() {
  auto& s = state();
  if (s.initialized) return;
  s.initialized = true;
  const char* flag = g_getenv("LUMORA_TOOLBOX_LOG");
  s.outputEnabled = flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

void AppLogger::info(const std::string& message) { emit(LogLevel::info, message, {}); }

void AppLogger::error(const std::string& message, std::exception_ptr error, const std::string& stackTrace) {
  std::string detail;
  if (error) detail = describeException(error);
  if (!stackTrace.empty()) detail += (detail.empty() ? "" : "\n") + stackTrace;
  emit(LogLevel::severe, message, detail);
  auto& reporter = state().reporter;
  if (error && reporter) {
    try {
      reporter(error, message, stackTrace);
    } catch (...) {
      // Reporting must never take the caller down.
    }
  }
}

AppLogger::Sink AppLogger::setSinkForTesting(Sink sink) { return std::exchange(state().sink, std::move(sink)); }

AppLogger::ErrorReporter AppLogger::setErrorReporter(ErrorReporter reporter) {
  return std::exchange(state().reporter, std::move(reporter));
}

std::string redactSecrets(const std::string& message) {
  static const std::regex bearer(R"((Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", std::regex::icase);
  static const std::regex param(
      R"(\b(access_token|refresh_token|id_token|id_token_hint|token|code|code_verifier|client_secret|password|private_token|agent_token|bootstrap_token)=([^&\s"']+))",
      std::regex::icase);
  std::string out = std::regex_replace(message, bearer, "$1 [redacted]");
  return std::regex_replace(out, param, "$1=[redacted]");
}

std::string describeException(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string currentStackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  // Skip this function's own frame.
  for (int i = 1; i < count && symbols != nullptr; ++i) {
    out += "#" + std::to_string(i - 1) + " " + symbols[i] + "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace lumora::runtime
