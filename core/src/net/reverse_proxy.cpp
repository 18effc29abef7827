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

  // Connect, send the request with its body, read the answer's head.
  std::optional<UpstreamExchange> upstream;
  ResponseHead response;
  bool failed = false;
  try {
    Upstream target = shared->options.upstream;
    upstream.emplace(co_await shared->client->send(std::move(target), std::move(head)));
  } catch (const ConnectionError&) {
    failed = true;
  }
  if (failed) {
    auto refusal = badGateway();
    std::string message = "Upstream unreachable\n";
    co_await exchange.respond(std::move(refusal), std::move(message));
    co_return;
  }
  // A client that breaks off its body throws out of here; the upstream connection is
  // dropped with the exchange, which cancels the upstream's request.
  while (auto piece = co_await exchange.readBody()) co_await upstream->write(std::move(*piece));
  try {
    co_await upstream->end();
    response = co_await upstream->readHead();
  } catch (const ConnectionError&) {
    failed = true;
  }
  if (failed) {
    auto refusal = badGateway();
    std::string message = "Upstream failed\n";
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
    bool tooLarge = false;
    while (auto piece = co_await upstream->readBody()) {
      body.append(*piece);
      if (body.size() > shared->options.maxTransformedBody) {
        tooLarge = true;
        break;
      }
    }
    if (tooLarge) {
      upstream->abort();
      auto refusal = badGateway();
      std::string message = "Upstream answer too large\n";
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
