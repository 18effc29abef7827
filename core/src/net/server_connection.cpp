/*
 * Drives one HTTP/1.1 connection as a chain of coroutines: run calls serve, which loops over
 * reading a head, running the handler, draining what is left of the body and resetting for the
 * next request. Input goes through one buffer that the head parser and the body decoder consume in
 * turn, so bytes of a pipelined request wait there until the loop comes round. The handler calls
 * back into readBody, writeHead, write and end, and the flags these set tell serve and callHandler
 * how to go on. Failures that no answer can report end in run, which aborts the socket.
 */
#include "net/server_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "net/connection_error.h"
#include "net/server_exchange.h"
#include "net/wire_format.h"

namespace lumora::net {

namespace {

std::string plainResponse(int status, std::string_view text) {
  ResponseHead head;
  head.status = status;
  head.headers.add("Content-Type", "text/plain; charset=utf-8");
  head.headers.add("Content-Length", std::to_string(text.size()));
  head.headers.add("Connection", "close");
  std::string out;
  appendResponseHead(head, out);
  out.append(text);
  return out;
}

std::uint64_t nextConnectionId = 0;

// At most 19 digits are taken: the largest such number, 9999999999999999999, still fits in 64
// bits, so the loop cannot overflow. Signs, blanks and an empty text are refused.
bool parseContentLength(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// Registers the raw pointer and counts the peer; the destructor undoes both, so the entries last
// as long as the object.
ServerConnection::ServerConnection(std::shared_ptr<ServerState> server, std::unique_ptr<Socket> socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      remoteAddress_(socket_->peerAddress()),
      id_(++nextConnectionId),
      headParser_(makeRequestHeadParser(server_->options.limits)) {
  server_->connections.insert(this);
  ++server_->perPeer[remoteAddress_];
  // An answer the client stops reading ends the connection like an idle one.
  socket_->setSendTimeout(server_->options.idleTimeout);
}

ServerConnection::~ServerConnection() {
  server_->connections.erase(this);
  if (auto peer = server_->perPeer.find(remoteAddress_); peer != server_->perPeer.end() && --peer->second == 0) {
    server_->perPeer.erase(peer);
  }
}

// The coroutine frame holds self, which keeps the connection alive until serve has ended and the
// socket is aborted.
runtime::Task<void> ServerConnection::run(std::shared_ptr<ServerConnection> self) {
  try {
    co_await self->serve();
  } catch (...) {
    // A broken, timed-out or aborted connection simply ends.
  }
  self->cancel_.cancel();
  self->socket_->abort();
}

runtime::Task<void> ServerConnection::refuseBusy(std::shared_ptr<ServerState> server, std::unique_ptr<Socket> socket) {
  // Refusals are counted separately because no ServerConnection is registered for them. The catch
  // below swallows failures, so the decrement is reached on both paths.
  ++server->refusing;
  try {
    auto text = plainResponse(503, "Too many connections\n");
    socket->setDeadline(server->options.lingerTimeout);
    co_await socket->writeAll(text);
    socket->shutdownWrite();
    char scratch[4096];
    for (;;) {
      std::size_t n = co_await socket->readSome(scratch, sizeof scratch);
      if (n == 0) break;
    }
  } catch (...) {
    // The client went away or lingered too long; either way the socket closes now.
  }
  --server->refusing;
}

void ServerConnection::abortNow() {
  cancel_.cancel();
  socket_->abort();
}

// A connection in the middle of a request is left alone: readHead, writeHead and serve look at
// server_->stopping and close it after its answer.
void ServerConnection::beginGracefulStop() {
  if (idle_) socket_->abort();
}

// Moves unread bytes to the front only when the end of the buffer is reached. Callers feed the
// parser or decoder first, since a buffer full from offset 0 would leave a read of 0 bytes, which
// looks like the client's close.
runtime::Task<std::size_t> ServerConnection::fill(bool waitFirst) {
  if (!in_) in_.reset(new char[kBufferSize]);
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inEnd_ == kBufferSize) {
    std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  std::size_t n = co_await socket_->readSome(in_.get() + inEnd_, kBufferSize - inEnd_, waitFirst);
  inEnd_ += n;
  co_return n;
}

runtime::Task<void> ServerConnection::serve() {
  for (;;) {
    bool haveRequest = co_await readHead();
    if (!haveRequest) co_return;
    // Two Host fields leave open which site is meant.
    if (request_.headers.count("Host") > 1) {
      co_await refuse(400);
      co_return;
    }
    BodyFraming framing;
    auto framingError = requestFraming(request_, framing);
    if (framingError != ParseError::none) {
      co_await refuse(statusForParseError(framingError));
      co_return;
    }
    body_ = BodyDecoder(framing, server_->options.limits.maxHeadBytes);
    expectContinue_ =
        request_.versionMinor >= 1 && framing.hasBody() && request_.headers.hasToken("Expect", "100-continue");
    co_await callHandler();
    // After an upgrade the bytes are no longer HTTP, and an unfinished answer cannot be followed
    // by another; run aborts the socket in both cases.
    if (upgraded_ || !responseDone_) co_return;
    if (!keepAlive_ || server_->stopping) {
      co_await lingerAndClose();
      co_return;
    }
    bool drained = co_await drainBody();
    if (!drained) co_return;
    resetForNextRequest();
    answeredOne_ = true;
  }
}

// Leaves in_ and its offsets alone, as they may already hold the next request. keepAlive_ and
// idle_ are set anew by readHead.
void ServerConnection::resetForNextRequest() {
  headParser_->reset();
  request_ = {};
  body_ = BodyDecoder();
  bodyPiece_.clear();
  expectContinue_ = continueSent_ = bodyError_ = false;
  out_.clear();
  headSent_ = responseDone_ = noBody_ = chunked_ = false;
  remaining_.reset();
  bodyDeadline_.reset();
}

runtime::Task<bool> ServerConnection::readHead() {
  const auto& options = server_->options;
  idle_ = inBegin_ == inEnd_;
  socket_->setDeadline(idle_ ? options.idleTimeout : options.headerTimeout);
  // A client that waits for each answer has not sent its next request yet.
  bool waitFirst = idle_ && answeredOne_;
  for (;;) {
    if (inBegin_ < inEnd_) {
      bool wasIdle = idle_;
      inBegin_ += headParser_->feed(buffered());
      idle_ = false;
      // The header time-out starts at the first byte and is not renewed by later reads, so a head
      // sent a byte at a time still has to finish within it.
      if (wasIdle) socket_->setDeadline(options.headerTimeout);
      auto error = headParser_->error();
      if (error != ParseError::none) {
        co_await refuse(statusForParseError(error));
        co_return false;
      }
      if (headParser_->complete()) break;
    }
    if (idle_ && server_->stopping) co_return false;
    std::size_t n = co_await fill(std::exchange(waitFirst, false));
    if (n == 0) co_return false;
  }
  socket_->clearDeadline();
  request_ = headParser_->takeRequestHead();
  keepAlive_ = headParser_->keepAlive() && !server_->stopping;
  co_return true;
}

runtime::Task<void> ServerConnection::callHandler() {
  // co_await is not allowed inside a catch block, so the handlers there only note the failure and
  // the answer is sent afterwards.
  bool handlerFailed = false;
  try {
    ServerExchange exchange(shared_from_this());
    co_await server_->handler(std::move(exchange));
  } catch (const ConnectionError&) {
    // Without bodyError_ the connection is taken for broken and run ends it with no answer; a
    // malformed body goes on to the 400 below.
    if (!bodyError_) throw;
    handlerFailed = true;
  } catch (...) {
    handlerFailed = true;
  }
  if (bodyError_ && !headSent_) {
    co_await refuse(400);
    co_return;
  }
  if (handlerFailed || !headSent_) {
    // Nothing sent yet: the client gets a clear 500; after the head, only a cut connection
    // tells it the answer is broken.
    if (headSent_) throw ConnectionError(ConnectionError::Kind::aborted, "handler failed mid-response");
    co_await refuse(500);
    co_return;
  }
  if (!upgraded_ && !responseDone_) co_await end();
}

runtime::Task<bool> ServerConnection::drainBody() {
  if (body_.complete()) co_return true;
  // Without its 100 Continue the client may never send this body, so waiting for it could just run
  // into the time-out.
  if (expectContinue_ && !continueSent_) co_return false;
  std::size_t drained = 0;
  socket_->setDeadline(server_->options.headerTimeout);
  while (!body_.complete()) {
    if (inBegin_ < inEnd_) {
      bodyPiece_.clear();
      inBegin_ += body_.feed(buffered(), bodyPiece_);
      drained += bodyPiece_.size();
      if (body_.error() != ParseError::none || drained > server_->options.maxDrainBytes) co_return false;
      continue;
    }
    std::size_t n = co_await fill();
    if (n == 0) co_return false;
  }
  bodyPiece_.clear();
  socket_->clearDeadline();
  co_return true;
}

runtime::Task<void> ServerConnection::refuse(int status) {
  keepAlive_ = false;
  auto text = plainResponse(status, std::string(reasonPhrase(status)) + "\n");
  co_await socket_->writeAll(text);
  responseDone_ = true;
  co_await lingerAndClose();
}

runtime::Task<void> ServerConnection::lingerAndClose() {
  // Closing with unread input makes the kernel send a reset that can overtake our last
  // answer; half-close and read away what is still coming, for a bounded time.
  socket_->shutdownWrite();
  socket_->setDeadline(server_->options.lingerTimeout);
  std::size_t total = 0;
  char scratch[4096];
  // Bounded twice: by bytes here and by the single deadline above, whose expiry throws and is
  // swallowed in run.
  while (total < server_->options.maxDrainBytes) {
    std::size_t n = co_await socket_->readSome(scratch, sizeof scratch);
    if (n == 0) break;
    total += n;
  }
}

runtime::Task<std::optional<std::string>> ServerConnection::readBody() {
  if (bodyError_) throw ConnectionError(ConnectionError::Kind::protocol, "invalid request body");
  if (!bodyPiece_.empty()) co_return std::exchange(bodyPiece_, {});
  if (body_.complete()) co_return std::nullopt;
  if (expectContinue_ && !continueSent_ && !headSent_) {
    continueSent_ = true;
    co_await socket_->writeAll("HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (;;) {
    if (inBegin_ < inEnd_) {
      inBegin_ += body_.feed(buffered(), bodyPiece_);
      if (body_.error() != ParseError::none) {
        bodyError_ = true;
        keepAlive_ = false;
        throw ConnectionError(ConnectionError::Kind::protocol,
                              std::string("invalid request body: ") + describeParseError(body_.error()));
      }
      // The last piece is handed over before the end is reported: the next call finds the decoder
      // complete and returns nullopt.
      if (!bodyPiece_.empty()) co_return std::exchange(bodyPiece_, {});
      if (body_.complete()) co_return std::nullopt;
    }
    // Each read waits no longer than the idle time-out, and the whole body no longer than
    // its own limit, however slowly it trickles.
    const auto now = std::chrono::steady_clock::now();
    if (!bodyDeadline_) bodyDeadline_ = now + server_->options.bodyTimeout;
    if (now >= *bodyDeadline_) {
      keepAlive_ = false;
      throw ConnectionError(ConnectionError::Kind::timedOut, "the request body took too long");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*bodyDeadline_ - now);
    // With an idle time-out of 60 s and 30 s left of the body limit, the read waits 30 s. Less
    // than a millisecond left truncates to 0, so it is raised to 1 ms.
    socket_->setDeadline(std::min(server_->options.idleTimeout, std::max(left, std::chrono::milliseconds(1))));
    std::size_t n = co_await fill();
    socket_->clearDeadline();
    if (n == 0) {
      keepAlive_ = false;
      throw ConnectionError(ConnectionError::Kind::closed, "client closed the connection inside the request body");
    }
  }
}

runtime::Task<void> ServerConnection::writeHead(ResponseHead head) {
  if (headSent_) throw std::logic_error("response head already written");
  if (head.status == 101) throw std::logic_error("use switchProtocols for 101");
  if (head.status < 200) throw std::logic_error("interim responses are sent by the server itself");
  const bool headRequest = request_.method == "HEAD";
  noBody_ = headRequest || head.status == 204 || head.status == 304;
  head.headers.remove("Transfer-Encoding");
  if (head.status == 204) head.headers.remove("Content-Length");
  std::uint64_t length = 0;
  auto declared = head.headers.get("Content-Length");
  if (declared && !parseContentLength(*declared, length)) throw std::invalid_argument("invalid Content-Length");
  if (head.headers.count("Content-Length") > 1) throw std::invalid_argument("repeated Content-Length");
  // A declared length is counted down in remaining_, HTTP/1.1 without one gets chunks, and
  // HTTP/1.0, which has no chunks, gets a body ended by the close.
  if (!noBody_) {
    if (declared) {
      remaining_ = length;
    } else if (request_.versionMinor >= 1) {
      chunked_ = true;
      head.headers.add("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // the close ends the body
    }
  }
  if (head.headers.hasToken("Connection", "close") || server_->stopping) keepAlive_ = false;
  // A client told to wait for 100 Continue that never got it may or may not send the body.
  if (expectContinue_ && !continueSent_) keepAlive_ = false;
  // The handler's own Connection options stay; whether the connection lives on is ours.
  std::string connection;
  for (const auto& token : head.headers.tokens("Connection")) {
    if (equalsIgnoringCase(token, "close") || equalsIgnoringCase(token, "keep-alive")) continue;
    connection.append(connection.empty() ? "" : ", ").append(token);
  }
  // HTTP/1.1 persists by default and needs no token, while a 1.0 client needs keep-alive spelt
  // out. A handler's "upgrade, keep-alive" thus leaves as "upgrade" when a 1.1 connection lives
  // on.
  if (!keepAlive_) {
    connection.append(connection.empty() ? "" : ", ").append("close");
  } else if (request_.versionMinor == 0) {
    connection.append(connection.empty() ? "" : ", ").append("keep-alive");
  }
  head.headers.remove("Connection");
  if (!connection.empty()) head.headers.add("Connection", connection);
  head.versionMinor = 1;
  appendResponseHead(head, out_);
  headSent_ = true;
  co_return;
}

runtime::Task<void> ServerConnection::write(std::string data) {
  if (!headSent_) throw std::logic_error("response body before its head");
  // An empty piece must not reach the chunk framing, where a size of 0 ends the body.
  if (noBody_ || data.empty()) co_return;
  if (remaining_) {
    if (data.size() > *remaining_) {
      keepAlive_ = false;
      throw std::logic_error("response body longer than its Content-Length");
    }
    *remaining_ -= data.size();
  }
  // The line break that closes a chunk waits in out_ for the next send. Writing 5 bytes and then 3
  // sends the head, size 5 and data, then the line break, size 3 and data; end() sends the last
  // break.
  if (chunked_) appendChunkSize(data.size(), out_);
  co_await socket_->writeAll(out_, data);
  out_.clear();
  if (chunked_) out_.assign("\r\n");
}

runtime::Task<void> ServerConnection::flush() {
  if (out_.empty()) co_return;
  co_await socket_->writeAll(out_);
  out_.clear();
}

runtime::Task<void> ServerConnection::end() {
  if (!headSent_) throw std::logic_error("response ended before its head");
  if (responseDone_) co_return;
  if (chunked_) {
    out_.append("0\r\n\r\n");
  } else if (!noBody_ && remaining_ && *remaining_ > 0) {
    throw ConnectionError(ConnectionError::Kind::aborted, "response shorter than its Content-Length");
  }
  if (!out_.empty()) co_await socket_->writeAll(out_);
  out_.clear();
  responseDone_ = true;
}

// Skips writeHead's framing and its rewriting of Connection, so the handler supplies the upgrade
// fields itself. upgraded_ makes serve return once the handler is done.
runtime::Task<void> ServerConnection::switchProtocols(ResponseHead head) {
  if (headSent_) throw std::logic_error("response head already written");
  if (head.status != 101) throw std::logic_error("switching protocols needs a 101");
  head.versionMinor = 1;
  appendResponseHead(head, out_);
  headSent_ = true;
  upgraded_ = true;
  keepAlive_ = false;
  co_await socket_->writeAll(out_);
  out_.clear();
  responseDone_ = true;
}

// Decoded body bytes come before the raw ones, in order of arrival. Both stores are empty
// afterwards, so a second call without new input returns nothing.
std::string ServerConnection::takeBufferedInput() {
  std::string bytes = std::exchange(bodyPiece_, {});
  bytes.append(buffered());
  inBegin_ = inEnd_ = 0;
  return bytes;
}

}  // namespace lumora::net
