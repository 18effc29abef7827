/*
 * Turns the program's own links into open-project requests for the main window. Links come from
 * the source in two ways, the launch link once and later ones through its signal, and both end in
 * handleUri. There a link is parsed, kept as the pending request and passed to the handler when
 * one is set. A link that does not parse is dropped and leaves an earlier pending request as it
 * was.
 */
#include "session/platform_deep_link_service.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "app/build_settings.h"
#include "runtime/glib_ptr.h"
#include "runtime/http_types.h"

namespace lumora::session {

namespace {

constexpr std::string_view kOpenProjectCommand = "open-project";

std::string lowerTrimmed(const char* text) {
  std::string value = app::trim(text != nullptr ? text : "");
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return value;
}

// The last value of a query parameter, as a web URI parser reads repeated keys.
std::string queryValue(const runtime::FormFields& query, std::string_view name) {
  std::string value;
  for (const auto& [key, fieldValue] : query) {
    if (key == name) value = fieldValue;
  }
  return value;
}

}  // namespace

PlatformDeepLinkService::PlatformDeepLinkService(std::shared_ptr<app::DeepLinkSource> source) : source_(std::move(source)) {}

PlatformDeepLinkService::~PlatformDeepLinkService() { subscription_.disconnect(); }

runtime::Task<void> PlatformDeepLinkService::initialize() {
  if (auto initial = source_->initialLink()) handleUri(*initial);
  // A second call must not subscribe again, or one link would reach the handler twice.
  if (!subscription_.connected()) {
    subscription_ = source_->signalLink().connect([this](std::string link) { handleUri(link); });
  }
  co_return;
}

std::optional<PlatformOpenProjectDeepLink> PlatformDeepLinkService::consumePendingOpenProject() {
  return std::exchange(pendingOpenProject_, std::nullopt);
}

void PlatformDeepLinkService::handleUri(const std::string& uri) {
  auto request = parsePlatformOpenProjectDeepLink(uri);
  if (!request) return;
  // Stored before the handler runs, so the handler can already take it with
  // consumePendingOpenProject. It stays pending until someone does.
  pendingOpenProject_ = *request;
  if (openProjectHandler_) openProjectHandler_(*request);
}

std::optional<PlatformOpenProjectDeepLink> PlatformDeepLinkService::parsePlatformOpenProjectDeepLink(
    std::string_view uri) {
  const std::string text(uri);
  // The query stays percent-encoded here because decodeForm has to split it first; an encoded
  // "%26" inside a value would otherwise read as a separator.
  runtime::GUriPtr parsed(g_uri_parse(
      text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_PARSE_RELAXED), nullptr));
  if (!parsed) return std::nullopt;

  const std::string scheme = lowerTrimmed(g_uri_get_scheme(parsed.get()));
  if (scheme != "lumora" && scheme != "corvane-platform") return std::nullopt;

  const std::string host = lowerTrimmed(g_uri_get_host(parsed.get()));
  const std::string path = lowerTrimmed(g_uri_get_path(parsed.get()));
  if (host != kOpenProjectCommand && path != "/open-project" && path != kOpenProjectCommand) return std::nullopt;

  const char* rawQuery = g_uri_get_query(parsed.get());
  const auto query = runtime::decodeForm(rawQuery != nullptr ? rawQuery : "");
  PlatformOpenProjectDeepLink request;
  request.projectId = app::trim(queryValue(query, "projectId"));
  if (request.projectId.empty()) return std::nullopt;
  std::string slug = app::trim(queryValue(query, "organizationSlug"));
  if (!slug.empty()) request.organizationSlug = std::move(slug);
  return request;
}

}  // namespace lumora::session
