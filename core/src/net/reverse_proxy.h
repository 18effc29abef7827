#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/message_head.h"
#include "net/server_exchange.h"
#include "net/upstream.h"
#include "net/upstream_client.h"
#include "runtime/task.h"

namespace lumora::net {

// Why a request got a 502 instead of the upstream's answer.
struct ProxyFailure {
  enum class Kind {
    unreachable,     // no connection to the upstream
    brokenAnswer,    // the upstream closed or broke the protocol before its answer was complete
    answerTooLarge,  // a body collected for transformBody outgrew maxTransformedBody
  };
  Kind kind = Kind::unreachable;
  std::string detail;  // the error's text, for logs
};

// Where the owner of a proxy changes what passes through. The engine itself adds no
// forwarding fields: callers that want them add them in rewriteRequest.
struct ProxyHooks {
  // The request as it will go upstream (hop-by-hop fields already gone): path, fields.
  std::function<void(RequestHead& request)> rewriteRequest;
  // The response as it will go to the client (hop-by-hop fields already gone).
  std::function<void(const RequestHead& request, ResponseHead& response)> rewriteResponse;
  // A Location field's new value.
  std::function<std::string(std::string_view location)> rewriteLocation;
  // Whether this response's body is collected and passed through transformBody; every
  // other body streams.
  std::function<bool(const RequestHead& request, const ResponseHead& response)> wantsBodyTransform;
  std::function<std::string(std::string body)> transformBody;
  // Asked for a 301, 302, 303, 307 or 308 answer to a request without a body, with the
  // target it answered: the origin-form target to send the same request to on the same
  // upstream instead, or nothing to pass the redirect on. At most
  // ProxyOptions::maxRedirects per request.
  std::function<std::optional<std::string>(std::string_view sentTarget, const ResponseHead& response)> followRedirect;
  // Called before the client gets a 502 (the owner logs there); gives its text/plain body.
  // Unset, the engine says what went wrong in its own words.
  std::function<std::string(const ProxyFailure& failure)> badGatewayBody;
};

struct ProxyOptions {
  Upstream upstream;
  ProxyHooks hooks;
  // A body collected for transformBody may not grow beyond this (the client gets a 502).
  std::size_t maxTransformedBody = 16 * 1024 * 1024;
  // Redirects followed for one request; the one after the last is passed on.
  int maxRedirects = 5;
};

// Forwards requests to one upstream: hop-by-hop fields removed, bodies streamed with
// back-pressure both ways, and upgrade requests turned into a byte relay once the upstream
// has answered 101. An unreachable upstream or a broken answer before anything was sent
// gives the client a 502; a break after that cuts the client's connection, so it never
// takes a truncated body for a complete one. A proxy is cheap to make (one allocation), so
// an owner whose upstream or hooks differ per request makes one per request.
class ReverseProxy {
 public:
  ReverseProxy(std::shared_ptr<UpstreamClient> client, ProxyOptions options);

  // Serves one request; fits Server::Handler.
  runtime::Task<void> handle(ServerExchange exchange) const;

 private:
  struct Shared {
    std::shared_ptr<UpstreamClient> client;
    ProxyOptions options;
  };
  static runtime::Task<void> forward(std::shared_ptr<const Shared> shared, ServerExchange exchange);

  std::shared_ptr<const Shared> shared_;
};

}  // namespace lumora::net
