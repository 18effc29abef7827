/*
 * Forwards a handler's calls to the connection, which it shares ownership of; only readAll and
 * respond add steps of their own, built from the same calls.
 */
#include "net/server_exchange.h"

#include <stdexcept>
#include <utility>

#include "net/server_connection.h"

namespace lumora::net {

ServerExchange::ServerExchange(std::shared_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}

const RequestHead& ServerExchange::request() const { return connection_->request(); }
const std::string& ServerExchange::remoteAddress() const { return connection_->remoteAddress(); }
std::uint64_t ServerExchange::connectionId() const { return connection_->id(); }
bool ServerExchange::hasBody() const { return connection_->requestHasBody(); }
GCancellable* ServerExchange::cancellable() const { return connection_->cancellable(); }
bool ServerExchange::headSent() const { return connection_->headSent(); }

runtime::Task<std::optional<std::string>> ServerExchange::readBody() { return connection_->readBody(); }

// Collects pieces until readBody reports the end. The coroutine reaches connection_ through this,
// so the exchange has to outlive the task.
runtime::Task<std::string> ServerExchange::readAll(std::size_t limit) {
  std::string body;
  while (auto piece = co_await connection_->readBody()) {
    // Checked before appending, so a body of exactly limit bytes passes: with a limit of 10 and 8
    // held, a piece of 2 fits and one of 3 throws.
    if (body.size() + piece->size() > limit) throw std::length_error("request body too large");
    body.append(*piece);
  }
  co_return body;
}

runtime::Task<void> ServerExchange::writeHead(ResponseHead head) { return connection_->writeHead(std::move(head)); }
runtime::Task<void> ServerExchange::write(std::string data) { return connection_->write(std::move(data)); }
runtime::Task<void> ServerExchange::flush() { return connection_->flush(); }
runtime::Task<void> ServerExchange::end() { return connection_->end(); }

runtime::Task<void> ServerExchange::respond(ResponseHead head, std::string body) {
  // For HEAD the length still goes out while write drops the body; for 204 writeHead removes the
  // field again.
  head.headers.set("Content-Length", std::to_string(body.size()));
  co_await connection_->writeHead(std::move(head));
  co_await connection_->write(std::move(body));
  co_await connection_->end();
}

runtime::Task<void> ServerExchange::switchProtocols(ResponseHead head) {
  return connection_->switchProtocols(std::move(head));
}
Socket& ServerExchange::socket() { return connection_->socket(); }
std::string ServerExchange::takeBufferedInput() { return connection_->takeBufferedInput(); }

}  // namespace lumora::net
