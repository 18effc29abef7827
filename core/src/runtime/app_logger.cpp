/*
 * Records log messages: each one is redacted, appended to a bounded in-memory history, offered to
 * a sink and, if output is switched on, sent to GLib. The info and error calls both end in one
 * emit step that redacts before anything is stored or passed on, so history, sink and GLib see the
 * same text. Errors that carry an exception object then also go to a reporter callback. Redaction
 * is three text scans run one after another, each copying its input and replacing only the values
 * it recognises.
 */
#include "runtime/app_logger.h"

#include <execinfo.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>

namespace lumora::runtime {

namespace {

struct LoggerState {
  bool initialized = false;
  bool outputEnabled = false;
  AppLogger::Sink sink;
  AppLogger::ErrorReporter reporter;
  std::deque<LogRecord> recent;
};

// A function-local static is built on first use, so logging already works while other files'
// globals are still being constructed.
LoggerState& state() {
  static LoggerState instance;
  return instance;
}

void emit(LogLevel level, const std::string& message, const std::string& detail) {
  AppLogger::initialize();
  auto& s = state();
  // Message and detail are joined before redaction, so exception text and stack traces are masked
  // as well.
  std::string text = redactSecrets(detail.empty() ? message : message + "\n" + detail);
  // Dropping the oldest record before adding one keeps the history at 200 at most.
  if (s.recent.size() == AppLogger::kRecentRecordLimit) s.recent.pop_front();
  s.recent.push_back({std::chrono::system_clock::now(), level, text});
  if (s.sink) s.sink(level, text);
  if (!s.outputEnabled) return;
  // A length of -1 tells GLib the value ends at its NUL. The fields only point into `text`, which
  // must live until the call below returns.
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
  // The variable is read once, so changing it after the first record has no effect.
  const char* flag = g_getenv("LUMORA_TOOLBOX_LOG");
  s.outputEnabled = flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

void AppLogger::info(const std::string& message) { emit(LogLevel::info, message, {}); }

void AppLogger::error(const std::string& message, std::exception_ptr error, const std::string& stackTrace) {
  std::string detail;
  if (error) detail = describeException(error);
  // The newline goes in only between two non-empty parts: an exception "disk full" with a trace
  // gives "disk full", then the trace, while a trace alone gets no blank line before it.
  if (!stackTrace.empty()) detail += (detail.empty() ? "" : "\n") + stackTrace;
  // Logging comes first, so a reporter that calls recentRecords already finds this error there.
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

std::vector<LogRecord> AppLogger::recentRecords() {
  const auto& recent = state().recent;
  return {recent.begin(), recent.end()};
}

// Hands back the previous sink so that a test can restore it afterwards.
AppLogger::Sink AppLogger::setSinkForTesting(Sink sink) { return std::exchange(state().sink, std::move(sink)); }

AppLogger::ErrorReporter AppLogger::setErrorReporter(ErrorReporter reporter) {
  return std::exchange(state().reporter, std::move(reporter));
}

namespace {

// Covers the characters of base64 and base64url, padding included, plus the dots that join the
// parts of a JWT.
bool isTokenChar(char c) {
  return g_ascii_isalnum(c) || std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

bool isParamValueChar(char c) {
  return c != '&' && c != '"' && c != '\'' && !g_ascii_isspace(c) && c != '\0';
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Replaces the value after each "Bearer "/"Basic " scheme word.
std::string redactAuthorization(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (std::string_view scheme : {"Bearer", "Basic"}) {
      bool wordStart = i == 0 || !g_ascii_isalnum(text[i - 1]);
      // The length check guarantees a character after the scheme word, so reading text[j] below
      // stays in bounds.
      if (!wordStart || i + scheme.size() >= text.size()) continue;
      if (!equalsIgnoreCase(std::string_view(text).substr(i, scheme.size()), scheme)) continue;
      size_t j = i + scheme.size();
      if (!g_ascii_isspace(text[j])) continue;
      while (j < text.size() && g_ascii_isspace(text[j])) ++j;
      size_t valueEnd = j;
      while (valueEnd < text.size() && isTokenChar(text[valueEnd])) ++valueEnd;
      // With no token character after the blanks nothing is replaced, so "Bearer [redacted]"
      // passes through unchanged.
      if (valueEnd == j) continue;
      out.append(text, i, j - i).append("[redacted]");
      i = valueEnd;
      matched = true;
      break;
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// Names are compared without regard to case but with their underscores, so the camelCase spellings
// need entries of their own.
constexpr std::string_view kSecretNames[] = {
    "access_token",  "refresh_token", "id_token", "id_token_hint", "token",       "code",
    "code_verifier", "client_secret", "password", "private_token", "agent_token", "bootstrap_token",
    "accessToken",   "refreshToken",  "idToken",  "agentToken",    "bootstrapToken"};

bool isSecretName(std::string_view name) {
  for (auto candidate : kSecretNames) {
    if (equalsIgnoreCase(name, candidate)) return true;
  }
  return false;
}

// Replaces string values of secret-looking JSON members: "accessToken": "...".
std::string redactJsonMembers(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      // Every quote is tried as the start of a member name; if the text up to the next quote is no
      // secret name, just this one character is copied.
      size_t nameEnd = text.find('"', i + 1);
      if (nameEnd != std::string::npos && isSecretName(std::string_view(text).substr(i + 1, nameEnd - i - 1))) {
        size_t j = nameEnd + 1;
        while (j < text.size() && g_ascii_isspace(text[j])) ++j;
        if (j < text.size() && text[j] == ':') {
          ++j;
          while (j < text.size() && g_ascii_isspace(text[j])) ++j;
          // Only string values are masked, so a numeric `"code": 404` stays readable.
          if (j < text.size() && text[j] == '"') {
            // A backslash skips two characters, so an escaped quote does not end the value early.
            size_t valueEnd = j + 1;
            while (valueEnd < text.size() && text[valueEnd] != '"') valueEnd += text[valueEnd] == '\\' ? 2 : 1;
            out.append(text, i, j + 1 - i).append("[redacted]\"");
            // An unterminated value, or one ending in a backslash, can put the end past the text,
            // hence the clamp.
            i = std::min(valueEnd + 1, text.size());
            continue;
          }
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// Replaces the value of secret-looking "name=value" pairs (query strings, form bodies).
std::string redactParameters(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nameEnd = i;
    // An underscore counts as part of a name, so "my_token=x" is looked up as "my_token" and not
    // as "token".
    bool wordStart = i == 0 || !(g_ascii_isalnum(text[i - 1]) || text[i - 1] == '_');
    while (nameEnd < text.size() && (g_ascii_isalnum(text[nameEnd]) || text[nameEnd] == '_')) ++nameEnd;
    if (wordStart && nameEnd > i && nameEnd < text.size() && text[nameEnd] == '=') {
      std::string_view name(text.data() + i, nameEnd - i);
      bool secret = isSecretName(name);
      size_t valueEnd = nameEnd + 1;
      while (valueEnd < text.size() && isParamValueChar(text[valueEnd])) ++valueEnd;
      // An empty value stays as it is. In "code=ab12&state=x" the name ends at 4 and the value at
      // 9, which gives "code=[redacted]&state=x".
      if (secret && valueEnd > nameEnd + 1) {
        out.append(text, i, nameEnd + 1 - i).append("[redacted]");
        i = valueEnd;
        continue;
      }
    }
    // Only the name is copied here, so the value of a harmless pair is scanned in turn:
    // "next=code=ab" becomes "next=code=[redacted]".
    if (nameEnd > i) {
      out.append(text, i, nameEnd - i);
      i = nameEnd;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

bool isSecretParameterName(std::string_view name) { return isSecretName(name); }

// Authorization values must go first. In "token=Bearer abc" the parameter scan stops at the blank,
// so run first it would mask just "Bearer", and "abc" would no longer follow a scheme word.
std::string redactSecrets(const std::string& message) {
  return redactJsonMembers(redactParameters(redactAuthorization(message)));
}

// Rethrowing is the standard way to look inside an exception_ptr; the text is copied into the
// returned string before the handler ends.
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
  // backtrace_symbols returns a single malloc'd block, so one free releases the array and its
  // strings. It may be null, in which case the result is empty.
  std::free(symbols);
  return out;
}

}  // namespace lumora::runtime
