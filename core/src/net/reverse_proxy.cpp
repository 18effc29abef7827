#include "net/reverse_proxy.h"

#include <optional>
#include <utility>

#include "net/byte_relay.h"
#include "net/connection_error.h"
#include "net/wire_format.h"

namespace lumora::net {

namespace {

ResponseHead badGateway() {
  ResponseHead head;
  head.status = 502;
  head.headers.add("Content-Type", "text/plain; charset=utf-8");
  return head;
}

std::string badGatewayText(const ProxyHooks& hooks, ProxyFailure failure) {
  if (hooks.badGatewayBody) return hooks.badGatewayBody(failure);
  switch (failure.kind) {
    case ProxyFailure::Kind::unreachable:
      return "Upstream unreachable\n";
    case ProxyFailure::Kind::brokenAnswer:
      return "Upstream failed\n";
    case ProxyFailure::Kind::answerTooLarge:
      return "Upstream answer too large\n";
  }
  return "Upstream failed\n";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's own body is small; one that is not is not worth reading to keep the connection.
constexpr std::size_t kMaxDrainedRedirectBody = 64 * 1024;

RequestHead upstreamRequest(const ServerExchange& exchange, bool upgrade, const ProxyHooks& hooks) {
  RequestHead head = exchange.request();
  const auto upgradeTo = head.headers.get("Upgrade").value_or("");
  std::string protocol(upgradeTo);
  removeHopByHopHeaders(head.headers, upgrade);
  // 100-continue is settled between the client and us; the upstream gets the body at once.
  head.headers.remove("Expect");
  head.headers.remove("Content-Length");
  if (exchange.hasBody()) {
    const auto& original = exchange.request().headers;
    if (original.contains("Transfer-Encoding")) {
      head.headers.add("Transfer-Encoding", "chunked");
    } else {
      head.headers.add("Content-Length", std::string(*original.get("Content-Length")));
    }
  }
  head.versionMinor = 1;
  if (upgrade) {
    head.headers.set("Connection", "Upgrade");
    head.headers.set("Upgrade", protocol);
  }
  if (hooks.rewriteRequest) hooks.rewriteRequest(head);
  return head;
}

void prepareResponse(const RequestHead& request, ResponseHead& response, const ProxyHooks& hooks) {
  if (hooks.rewriteLocation) {
    if (auto location = response.headers.get("Location")) {
      response.headers.set("Location", hooks.rewriteLocation(*location));
    }
  }
  if (hooks.rewriteResponse) hooks.rewriteResponse(request, response);
}

}  // namespace

ReverseProxy::ReverseProxy(std::shared_ptr<UpstreamClient> client, ProxyOptions options)
    : shared_(std::make_shared<const Shared>(Shared{std::move(client), std::move(options)})) {}

runtime::Task<void> ReverseProxy::handle(ServerExchange exchange) const {
  return forward(shared_, std::move(exchange));
}

runtime::Task<void> ReverseProxy::forward(std::shared_ptr<const Shared> shared, ServerExchange exchange) {
  const auto& hooks = shared->options.hooks;
  const bool upgrade = isUpgradeRequest(exchange.request());
  RequestHead head = upstreamRequest(exchange, upgrade, hooks);
  // The connection keeps the request head until this handler returns.
  const RequestHead& clientRequest = exchange.request();
  // Only a request without a body can be sent again for a redirect.
  const bool mayFollow = hooks.followRedirect && !upgrade && !exchange.hasBody();
  std::string sentTarget;
  if (mayFollow) sentTarget = head.target;

  std::optional<UpstreamExchange> upstream;
  ResponseHead response;
  std::optional<ProxyFailure> failure;
  for (int redirects = 0;; ++redirects) {
    // Connect, send the request with its body, read the answer's head.
    try {
      Upstream target = shared->options.upstream;
      upstream.emplace(co_await shared->client->send(std::move(target), std::move(head)));
    } catch (const ConnectionError& error) {
      failure = ProxyFailure{ProxyFailure::Kind::unreachable, error.what()};
    }
    if (failure) break;
    // A client that breaks off its body throws out of here; the upstream connection is
    // dropped with the exchange, which cancels the upstream's request.
    while (auto piece = co_await exchange.readBody()) co_await upstream->write(std::move(*piece));
    try {
      co_await upstream->end();
      response = co_await upstream->readHead();
    } catch (const ConnectionError& error) {
      failure = ProxyFailure{ProxyFailure::Kind::brokenAnswer, error.what()};
    }
    if (failure || !mayFollow || redirects >= shared->options.maxRedirects || !isRedirect(response.status)) break;
    auto next = hooks.followRedirect(sentTarget, response);
    if (!next) break;
    std::size_t drained = 0;
    try {
      while (auto piece = co_await upstream->readBody()) {
        drained += piece->size();
        if (drained > kMaxDrainedRedirectBody) {
          upstream->abort();
          break;
        }
      }
    } catch (const ConnectionError&) {
      // The next request goes out on another connection.
    }
    upstream.reset();
    // The same request again (built afresh rather than kept, as redirects are rare).
    head = upstreamRequest(exchange, false, hooks);
    head.target = std::move(*next);
    sentTarget = head.target;
  }
  if (failure) {
    auto refusal = badGateway();
    auto message = badGatewayText(hooks, std::move(*failure));
    co_await exchange.respond(std::move(refusal), std::move(message));
    co_return;
  }

  if (upgrade && response.status == 101) {
    prepareResponse(clientRequest, response, hooks);
    co_await exchange.switchProtocols(std::move(response));
    auto upstreamSocket = upstream->detachSocket();
    auto fromUpstream = upstream->takeBufferedInput();
    auto fromClient = exchange.takeBufferedInput();
    co_await relayBytes(&exchange.socket(), upstreamSocket.get(), std::move(fromClient), std::move(fromUpstream));
    co_return;
  }

  removeHopByHopHeaders(response.headers);
  prepareResponse(clientRequest, response, hooks);

  if (hooks.wantsBodyTransform && hooks.transformBody && hooks.wantsBodyTransform(clientRequest, response)) {
    std::string body;
    try {
      while (auto piece = co_await upstream->readBody()) {
        body.append(*piece);
        if (body.size() > shared->options.maxTransformedBody) {
          failure = ProxyFailure{ProxyFailure::Kind::answerTooLarge, "body beyond the transform limit"};
          break;
        }
      }
    } catch (const ConnectionError& error) {
      // Nothing has reached the client yet, so it still gets a clear answer.
      failure = ProxyFailure{ProxyFailure::Kind::brokenAnswer, error.what()};
    }
    if (failure) {
      upstream->abort();
      auto refusal = badGateway();
      auto message = badGatewayText(hooks, std::move(*failure));
      co_await exchange.respond(std::move(refusal), std::move(message));
      co_return;
    }
    auto transformed = hooks.transformBody(std::move(body));
    response.headers.remove("Content-Length");
    co_await exchange.respond(std::move(response), std::move(transformed));
    co_return;
  }

  co_await exchange.writeHead(std::move(response));
  // A head whose body is not there yet (a long poll, an event stream) goes out now.
  if (!upstream->hasBufferedBody()) co_await exchange.flush();
  while (auto piece = co_await upstream->readBody()) co_await exchange.write(std::move(*piece));
  co_await exchange.end();
}

}  // namespace lumora::net
