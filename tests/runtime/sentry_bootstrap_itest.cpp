#include "runtime/sentry_bootstrap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_logger.h"
#include "runtime/http_server.h"
#include "runtime/loop.h"
#include "runtime/task_scope.h"

using namespace lumora::runtime;

namespace {

struct Envelope {
  std::string auth;
  std::string raw;
  nlohmann::json header;
  nlohmann::json item;
  nlohmann::json event;
};

// Receives envelopes the way the reporting service does: one POST per event to
// /api/<project>/envelope/, authenticated by the X-Sentry-Auth header.
class FakeReportingService {
 public:
  FakeReportingService() {
    server_.route("POST", "/api/42/envelope/", [this](HttpServerRequest request) -> Task<HttpServerResponse> {
      Envelope envelope;
      envelope.auth = request.header("X-Sentry-Auth").value_or("");
      envelope.raw = request.body;
      std::vector<std::string> lines;
      size_t start = 0;
      while (start < request.body.size()) {
        size_t end = request.body.find('\n', start);
        lines.push_back(request.body.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (lines.size() >= 3) {
        envelope.header = nlohmann::json::parse(lines[0]);
        envelope.item = nlohmann::json::parse(lines[1]);
        envelope.event = nlohmann::json::parse(lines[2]);
        EXPECT_EQ(envelope.item["length"].get<size_t>(), lines[2].size());
      }
      envelopes.push_back(envelope);
      co_return HttpServerResponse::json(200, {{"id", envelope.header.value("event_id", "")}});
    });
  }
  std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(server_.port()) + "/42"; }

  std::vector<Envelope> envelopes;

 private:
  HttpServer server_;
};

}  // namespace

TEST(SentryDsn, ParsesProjectAndKey) {
  auto dsn = SentryDsn::parse(" https://abc:secret@errors.example:8443/sub/path/77/ ");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->publicKey, "abc");
  EXPECT_EQ(dsn->envelopeUrl(), "https://errors.example:8443/sub/path/api/77/envelope/");
  for (const char* bad : {"", "not-configured", "https://errors.example/77", "ftp://k@h/1", "https://k@host"}) {
    EXPECT_FALSE(SentryDsn::parse(bad)) << bad;
  }
}

TEST(SentryBootstrap, DisabledDsnSendsNothingAndInstallsNothing) {
  FakeReportingService service;
  for (const char* dsn : {"not-configured", "  ", ""}) {
    SentryBootstrap::configure(dsn);
    EXPECT_FALSE(SentryBootstrap::enabled());
    bool bodyRan = false;
    runUntilComplete(SentryBootstrap::run([&]() -> Task<void> {
      bodyRan = true;
      co_return;
    }));
    EXPECT_TRUE(bodyRan);
    auto previous = AppLogger::setErrorReporter({});
    EXPECT_FALSE(previous) << "no reporter may be installed when reporting is off";
    runUntilComplete(SentryBootstrap::captureException(std::make_exception_ptr(std::runtime_error("x")), "m", ""));
  }
  runUntilComplete(sleepFor(std::chrono::milliseconds(20)));
  EXPECT_TRUE(service.envelopes.empty());
}

TEST(SentryBootstrap, CaptureSendsOneEnvelopeWithHint) {
  FakeReportingService service;
  SentryBootstrap::configure(service.dsn(), "lumora-toolbox@1.2.3");
  ASSERT_TRUE(SentryBootstrap::enabled());
  runUntilComplete(SentryBootstrap::captureException(std::make_exception_ptr(std::logic_error("broken invariant")),
                                                     "while loading", "frame-a\nframe-b\n"));
  runUntilComplete(SentryBootstrap::captureException(std::make_exception_ptr(std::runtime_error("plain")), "", ""));
  ASSERT_EQ(service.envelopes.size(), 2u);
  const auto& first = service.envelopes[0];
  EXPECT_NE(first.auth.find("sentry_key=publickey"), std::string::npos);
  EXPECT_EQ(first.item["type"], "event");
  EXPECT_EQ(first.event["event_id"], first.header["event_id"]);
  EXPECT_EQ(first.event["release"], "lumora-toolbox@1.2.3");
  EXPECT_EQ(first.event["exception"]["values"][0]["type"], "std::logic_error");
  EXPECT_EQ(first.event["exception"]["values"][0]["value"], "broken invariant");
  auto frames = first.event["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["function"], "frame-b");  // oldest first
  EXPECT_EQ(first.event["extra"]["qz_hint"], "while loading");
  EXPECT_FALSE(service.envelopes[1].event.contains("extra"));
}

TEST(SentryBootstrap, EveryStringOfAnEventIsMaskedBeforeItLeaves) {
  const std::vector<std::string> secrets = {"eyJhbGciOi.payload-part.sig_nature", "rt-0123456789abcdef",
                                            "plain-extra-secret"};
  const std::string leaky = "POST /oauth/token failed: Authorization: Bearer " + secrets[0] +
                            " body grant_type=refresh_token&refresh_token=" + secrets[1] + "&client_id=app";

  FakeReportingService service;
  SentryBootstrap::configure(service.dsn());
  runUntilComplete(SentryBootstrap::captureException(std::make_exception_ptr(std::runtime_error(leaky)), leaky,
                                                     "frame with " + leaky + "\nframe-b\n"));
  ASSERT_EQ(service.envelopes.size(), 1u);
  const auto& sent = service.envelopes[0];
  for (const auto& secret : {secrets[0], secrets[1]}) {
    EXPECT_EQ(sent.raw.find(secret), std::string::npos) << sent.raw;
  }
  const std::string value = sent.event["exception"]["values"][0]["value"];
  EXPECT_NE(value.find("Bearer [redacted]"), std::string::npos) << value;
  EXPECT_NE(value.find("refresh_token=[redacted]&client_id=app"), std::string::npos) << value;
  EXPECT_EQ(sent.event["extra"]["qz_hint"], value);
  EXPECT_EQ(sent.event["exception"]["values"][0]["type"], "std::runtime_error");

  // Fields the reporter may carry besides: a message, breadcrumbs, extra data of any depth.
  nlohmann::ordered_json event =
      SentryBootstrap::buildEvent(std::make_exception_ptr(std::runtime_error("x")), "", "f", "");
  event["message"] = {{"formatted", leaky}};
  event["breadcrumbs"] = {{"values", {{{"message", leaky}, {"data", {{"url", "https://h/cb?code=" + secrets[1]}}}}}}};
  event["extra"] = {{"refresh_token", secrets[2]}, {"nested", {{"lines", {leaky}}}}};
  const std::string envelope = SentryBootstrap::buildEnvelope(event);
  for (const auto& secret : secrets) {
    EXPECT_EQ(envelope.find(secret), std::string::npos) << envelope;
  }
  auto masked = SentryBootstrap::redactEvent(event);
  EXPECT_EQ(masked["extra"]["refresh_token"], "[redacted]");
  EXPECT_EQ(masked["breadcrumbs"]["values"][0]["data"]["url"], "https://h/cb?code=[redacted]");
  EXPECT_EQ(masked["message"]["formatted"], sent.event["exception"]["values"][0]["value"]);
  EXPECT_EQ(masked["event_id"], event["event_id"]);
}

TEST(SentryBootstrap, UnreachableServiceNeverFailsTheCaller) {
  SentryBootstrap::configure("http://k@127.0.0.1:1/5");
  EXPECT_NO_THROW(runUntilComplete(
      SentryBootstrap::captureException(std::make_exception_ptr(std::runtime_error("x")), "hint", "")));
}

TEST(SentryBootstrap, RunReportsDetachedFailuresAndLoggedErrorsThenChains) {
  FakeReportingService service;
  SentryBootstrap::configure(service.dsn());
  int previousCalls = 0;
  setUnhandledExceptionHandler([&](std::exception_ptr) { ++previousCalls; });
  runUntilComplete(SentryBootstrap::run([]() -> Task<void> {
    TaskScope scope;
    scope.spawn([]() -> Task<void> {
      co_await yieldToLoop();
      throw std::runtime_error("background failure");
    }());
    co_await scope.join();
    AppLogger::error("[main] Something failed", std::make_exception_ptr(std::runtime_error("logged failure")));
    AppLogger::error("[main] No error object");
  }));
  runUntilComplete(SentryBootstrap::flush());
  EXPECT_EQ(previousCalls, 1);
  ASSERT_EQ(service.envelopes.size(), 2u);
  std::vector<std::string> values;
  for (const auto& e : service.envelopes) values.push_back(e.event["exception"]["values"][0]["value"]);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"background failure", "logged failure"}));
}
