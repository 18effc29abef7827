/*
 * Turns exceptions into Sentry events and posts them as envelopes over HTTP, without letting a
 * failed report disturb its caller. The settings, the HTTP client and the outstanding sends sit in
 * one process-wide state, so configure has to come before run, which tests the DSN once and then
 * hooks the main loop, glibmm and the logger. Those hooks feed captureInBackground, which spawns
 * captureException to build, mask and send the event. flush waits for the spawned sends, so it
 * belongs after the work that may still report.
 */
#include "runtime/sentry_bootstrap.h"

#include <cxxabi.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <vector>

#include <glibmm/exceptionhandler.h>

#include "runtime/app_logger.h"
#include "runtime/crypto.h"
#include "runtime/http_client.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"
#include "runtime/time_format.h"

namespace lumora::runtime {

namespace {

constexpr std::string_view kClientName = "lumora-toolbox-reporter/1.0";

// client and sends stay null until the first report needs them. Members are destroyed in reverse
// order, so sends goes before the client its tasks use; keep sends declared last.
struct ReporterState {
  std::string dsn;
  std::string release;
  std::unique_ptr<HttpClient> client;
  std::unique_ptr<TaskScope> sends;
};

ReporterState& state() {
  static ReporterState s;
  return s;
}

// Returns an owned copy, empty when the text is all whitespace. For "  ab " the first and last
// kept positions are 2 and 3, so the length is 3 - 2 + 1 = 2.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Rethrowing is how the dynamic type behind an exception_ptr is reached, so error must not be
// null. Anything not derived from std::exception has no name to read here and becomes
// "UnknownError".
std::string demangledTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : typeid(e).name();
    // __cxa_demangle allocates with malloc, so the name is released with free, which also accepts
    // the null of a failed call.
    std::free(name);
    return out;
  } catch (...) {
    return "UnknownError";
  }
}

// Frames oldest first, as the receiving side expects.
nlohmann::ordered_json framesFrom(const std::string& stackTrace) {
  std::vector<std::string> lines;
  std::istringstream in(stackTrace);
  for (std::string line; std::getline(in, line);) {
    if (!trimmed(line).empty()) lines.push_back(trimmed(line));
  }
  auto frames = nlohmann::ordered_json::array();
  // Walks the lines backwards: a trace of a, b, c gives the frames c, b, a.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) frames.push_back({{"function", *it}, {"in_app", true}});
  return frames;
}

constexpr const char* kRedacted = "[redacted]";

// Walks the whole JSON tree. A string under a secret name is replaced outright, because its text
// alone may not show that it is secret; other strings go through redactSecrets. Member names
// themselves are left as they are.
void redactInPlace(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    value = redactSecrets(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (member.is_string() && isSecretParameterName(name)) {
        member = kRedacted;
      } else {
        redactInPlace(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redactInPlace(element);
  }
}

}  // namespace

// Splits scheme, key, host and project. After the scheme, "abc:def@host:9000/sub/42/" gives
// publicKey "abc" (the part after the colon is dropped), hostAndPort "host:9000", pathPrefix
// "/sub" and projectId "42". With a path of just "/42" the prefix is empty.
std::optional<SentryDsn> SentryDsn::parse(std::string_view text) {
  std::string dsn = trimmed(text);
  auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  SentryDsn out;
  out.scheme = dsn.substr(0, schemeEnd);
  if (out.scheme != "https" && out.scheme != "http") return std::nullopt;
  std::string rest = dsn.substr(schemeEnd + 3);
  auto at = rest.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  out.publicKey = rest.substr(0, rest.find_first_of(":@"));
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  out.hostAndPort = rest.substr(0, slash);
  std::string path = rest.substr(slash);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  auto lastSlash = path.rfind('/');
  out.projectId = path.substr(lastSlash + 1);
  out.pathPrefix = path.substr(0, lastSlash);
  // Catches what the position checks let through: a path of only slashes leaves no project, and a
  // colon right at the start leaves no key.
  if (out.projectId.empty() || out.publicKey.empty()) return std::nullopt;
  return out;
}

std::string SentryDsn::envelopeUrl() const {
  return scheme + "://" + hostAndPort + pathPrefix + "/api/" + projectId + "/envelope/";
}

std::string SentryDsn::authHeader(std::string_view clientName) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(clientName) + ", sentry_key=" + publicKey;
}

void SentryBootstrap::configure(std::string dsn, std::string release) {
  state().dsn = std::move(dsn);
  state().release = std::move(release);
}

// Tests only for an empty or placeholder DSN, not its form; a malformed one still counts as
// enabled and is dropped in captureException.
bool SentryBootstrap::enabled() {
  std::string dsn = trimmed(state().dsn);
  return !dsn.empty() && dsn != "not-configured";
}

Task<void> SentryBootstrap::run(std::function<Task<void>()> body) {
  if (!enabled()) {
    co_await body();
    co_return;
  }
  // Detached tasks: report, then the handler that was there before.
  auto previousLoopHandler = std::make_shared<UnhandledExceptionHandler>();
  *previousLoopHandler = setUnhandledExceptionHandler([previousLoopHandler](std::exception_ptr error) {
    // The previous handler is known only once the set call returns, after this lambda was built,
    // so the lambda shares a holder that the assignment then fills.
    captureInBackground(error, {}, {});
    if (*previousLoopHandler) (*previousLoopHandler)(error);
  });
  // Signal handlers of screens: glibmm hands escaping exceptions to its handler chain;
  // rethrowing passes the error on to the handler installed before ours.
  Glib::add_exception_handler([] {
    try {
      // The handler receives no argument; a bare throw brings back the exception being handled so
      // that it can be captured.
      throw;
    } catch (...) {
      captureInBackground(std::current_exception(), {}, currentStackTrace());
      throw;
    }
  });
  AppLogger::setErrorReporter([](std::exception_ptr error, const std::string& message, const std::string& stack) {
    captureInBackground(error, message, stack);
  });
  co_await body();
}

nlohmann::ordered_json SentryBootstrap::buildEvent(std::exception_ptr error, const std::string& message,
                                                   const std::string& stackTrace, const std::string& release) {
  nlohmann::ordered_json exception = {{"type", demangledTypeName(error)}, {"value", describeException(error)}};
  // A caller without a trace passes an empty one, and the stack at this point stands in for it.
  const std::string& stack = stackTrace.empty() ? currentStackTrace() : stackTrace;
  exception["stacktrace"] = {{"frames", framesFrom(stack)}};
  nlohmann::ordered_json event = {
      {"event_id", randomString(32, "0123456789abcdef")},
      {"timestamp", formatIsoUtcNow()},
      {"platform", "native"},
      {"level", "error"},
      {"logger", AppLogger::kLoggerName},
  };
  if (!release.empty()) event["release"] = release;
  event["exception"] = {{"values", nlohmann::ordered_json::array({exception})}};
  if (!message.empty()) event["extra"] = {{"qz_hint", message}};
  event["contexts"] = {{"os", {{"name", "Linux"}}}};
  return event;
}

nlohmann::ordered_json SentryBootstrap::redactEvent(nlohmann::ordered_json event) {
  redactInPlace(event);
  return event;
}

std::string SentryBootstrap::buildEnvelope(const nlohmann::ordered_json& event) {
  // The event leaves the machine: the same masking as the log, on every string it holds.
  std::string payload = redactEvent(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The payload is serialized before the headers because length must be the byte count of the
  // masked text, without the newline that follows it. The id repeats the event's own, or is empty
  // if it has none.
  nlohmann::ordered_json header = {{"event_id", event.value("event_id", "")},
                                   {"sent_at", formatIsoUtcNow()}};
  nlohmann::ordered_json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

Task<void> SentryBootstrap::captureException(std::exception_ptr error, std::string message, std::string stackTrace) {
  // Takes its arguments by value, so they live in the coroutine frame while the send is suspended.
  if (!enabled() || !error) co_return;
  try {
    auto dsn = SentryDsn::parse(state().dsn);
    if (!dsn) co_return;
    auto& s = state();
    if (!s.client) s.client = std::make_unique<HttpClient>();
    auto event = buildEvent(error, message, stackTrace, s.release);
    auto request = HttpRequest::post(dsn->envelopeUrl())
                       .withHeader("X-Sentry-Auth", dsn->authHeader(kClientName))
                       .withBody(buildEnvelope(event), "application/x-sentry-envelope")
                       .withTimeout(std::chrono::seconds(10));
    co_await s.client->send(std::move(request));
  } catch (...) {
    // A report that cannot be sent is dropped; reporting must never fail its caller.
  }
}

void SentryBootstrap::captureInBackground(std::exception_ptr error, std::string message, std::string stackTrace) {
  if (!enabled() || !error) return;
  auto& s = state();
  // The scope owns the running sends, so the caller returns without awaiting them.
  if (!s.sends) s.sends = std::make_unique<TaskScope>();
  s.sends->spawn(captureException(std::move(error), std::move(message), std::move(stackTrace)));
}

Task<void> SentryBootstrap::flush() {
  // Without a scope no report was ever spawned and there is nothing to wait for.
  if (state().sends) co_await state().sends->join();
}

}  // namespace lumora::runtime
