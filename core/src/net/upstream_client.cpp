/*
 * Sends requests over pooled or newly opened connections, either handing the caller an exchange
 * that streams the bodies or running that exchange to its end and collecting the answer in memory.
 */
#include "net/upstream_client.h"

#include <utility>

namespace lumora::net {

UpstreamClient::UpstreamClient(UpstreamClientOptions options)
    : pool_(std::make_shared<ConnectionPool>(std::move(options))) {}

runtime::Task<UpstreamExchange> UpstreamClient::send(Upstream upstream, RequestHead head) {
  // This reference keeps the pool alive while connect() waits and then moves into the exchange, so
  // nothing after this line touches the client.
  auto pool = pool_;
  auto socket = pool->take(upstream.key());
  bool reused = socket != nullptr;
  if (!socket) {
    std::string address = upstream.address;
    socket = co_await Socket::connect(std::move(address), upstream.port, pool->options().connectTimeout);
    pool->countOpened();
  }
  co_return UpstreamExchange(std::move(pool), std::move(upstream), std::move(head), std::move(socket), reused);
}

runtime::Task<BufferedResponse> UpstreamClient::fetch(Upstream upstream, RequestHead head, std::string body) {
  // An empty POST or PUT still states Content-Length: 0, while an empty GET goes out without the
  // header.
  if (!body.empty() || head.method == "POST" || head.method == "PUT") {
    head.headers.set("Content-Length", std::to_string(body.size()));
  }
  auto exchange = co_await send(std::move(upstream), std::move(head));
  if (!body.empty()) co_await exchange.write(std::move(body));
  co_await exchange.end();
  BufferedResponse response;
  response.head = co_await exchange.readHead();
  while (auto piece = co_await exchange.readBody()) response.body.append(*piece);
  co_return response;
}

std::size_t UpstreamClient::idleConnections(const Upstream& upstream) const { return pool_->idleCount(upstream.key()); }
std::size_t UpstreamClient::connectionsOpened() const { return pool_->opened(); }
void UpstreamClient::closeIdle() { pool_->clear(); }

}  // namespace lumora::net
