/*
 * Carries one HTTP/1.1 request and its answer over a single connection. The constructor settles
 * the body framing and serialises the head into an output buffer, which leaves with the first body
 * bytes or, for a request without a body, when the answer is awaited. Callers write the body, end
 * it, read the head and then read body pieces until none is left. Head parser and body decoder
 * consume the same input buffer, so body bytes that arrive together with the head are not lost.
 * Reading the body to its end gives the connection back to the pool or closes it.
 */
#include "net/upstream_exchange.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "net/body_decoder.h"
#include "net/connection_error.h"
#include "net/head_parser.h"
#include "net/wire_format.h"

namespace lumora::net {

namespace {

constexpr std::size_t kBufferSize = ConnectionPool::kBufferSize;

ConnectionError protocolError(const std::string& what) {
  return ConnectionError(ConnectionError::Kind::protocol, what);
}

}  // namespace

// The coroutines are members of State and hold its address, so the UpstreamExchange may be moved
// while one is suspended but must not be destroyed.
struct UpstreamExchange::State {
  std::shared_ptr<ConnectionPool> pool;
  Upstream upstream;
  std::string method;
  std::string headBytes;  // kept for the one retry
  std::unique_ptr<Socket> socket;
  bool reused = false;
  bool retryable = false;

  // Request body.
  BodyFraming requestFraming;
  // Declared Content-Length bytes not yet written; end() throws unless this has reached zero.
  std::uint64_t requestRemaining = 0;
  // Bytes that must go out before whatever is sent next: the head, a chunk's size line, or the
  // CRLF closing the previous chunk.
  std::string out;
  bool requestDone = false;

  // Response.
  std::unique_ptr<char[]> in;
  // Unread input is the range from inBegin up to inEnd.
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  std::unique_ptr<HeadParser> headParser;
  BodyDecoder body;
  std::string piece;
  bool keepAlive = false;
  bool headRead = false;

  // The buffer is borrowed on the first fill(), so an exchange that never read has none to return.
  ~State() {
    if (in) pool->returnBuffer(std::move(in));
  }

  std::string_view buffered() const { return {in.get() + inBegin, inEnd - inBegin}; }

  // Returns the number of bytes added, 0 once the peer has closed. Unread bytes move to the front
  // only when they touch the end of the buffer: 10 bytes left there go to offset 0 and reading
  // goes on at offset 10. Callers must consume input before a full buffer can take more.
  runtime::Task<std::size_t> fill(bool waitFirst = false) {
    if (!in) in = pool->takeBuffer();
    if (inBegin == inEnd) {
      inBegin = inEnd = 0;
    } else if (inEnd == kBufferSize) {
      std::memmove(in.get(), in.get() + inBegin, inEnd - inBegin);
      inEnd -= inBegin;
      inBegin = 0;
    }
    std::size_t n = co_await socket->readSome(in.get() + inEnd, kBufferSize - inEnd, waitFirst);
    inEnd += n;
    co_return n;
  }

  void checkUsable() const {
    if (!socket) throw ConnectionError(ConnectionError::Kind::aborted, "upstream connection already released");
  }

  runtime::Task<void> write(std::string data) {
    checkUsable();
    if (requestDone) throw std::logic_error("request body already ended");
    // An empty chunk would be written as size 0, which marks the end of a chunked body.
    if (data.empty()) co_return;
    if (requestFraming.kind == BodyFraming::Kind::length) {
      if (data.size() > requestRemaining) throw std::logic_error("request body longer than its Content-Length");
      requestRemaining -= data.size();
    } else if (requestFraming.kind == BodyFraming::Kind::chunked) {
      appendChunkSize(data.size(), out);
    } else {
      throw std::logic_error("request without a body");
    }
    // Both pieces stay put while the write waits: out belongs to State and data lives in this
    // coroutine's frame.
    co_await socket->writeAll(out, data);
    out.clear();
    // The CRLF after a chunk waits for the next send, which saves a write. Writing "hello" and
    // then "abc" sends "5\r\n" "hello", then "\r\n3\r\n" "abc", and end() sends "\r\n0\r\n\r\n".
    if (requestFraming.kind == BodyFraming::Kind::chunked) out.assign("\r\n");
  }

  runtime::Task<void> end() {
    checkUsable();
    // A request without a body is done from construction; its head stays in out until
    // readHeadOnce() sends it.
    if (requestDone) co_return;
    if (requestFraming.kind == BodyFraming::Kind::chunked) out.append("0\r\n\r\n");
    if (requestFraming.kind == BodyFraming::Kind::length && requestRemaining > 0) {
      throw std::logic_error("request body shorter than its Content-Length");
    }
    requestDone = true;
    if (retryable) co_return;  // readHead sends it, so a retry can send it again
    co_await socket->writeAll(out);
    out.clear();
  }

  runtime::Task<ResponseHead> readHeadOnce() {
    if (!out.empty()) {
      co_await socket->writeAll(out);
      out.clear();
    }
    // The answer to what was just sent cannot be here yet.
    bool justSent = inBegin == inEnd;
    for (;;) {
      if (inBegin < inEnd) {
        // feed() returns how much it used; what follows the head stays buffered for readBody() or
        // takeBufferedInput().
        inBegin += headParser->feed(buffered());
        if (headParser->error() != ParseError::none) {
          throw protocolError(std::string("invalid upstream response: ") + describeParseError(headParser->error()));
        }
        if (headParser->complete()) {
          auto head = headParser->takeResponseHead();
          keepAlive = headParser->keepAlive();
          headParser->reset();
          // The final head may already be buffered behind an interim one, so the loop parses again
          // before it reads.
          if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
          BodyFraming framing;
          auto error = responseFraming(head, method, framing);
          if (error != ParseError::none) {
            throw protocolError(std::string("invalid upstream response: ") + describeParseError(error));
          }
          body = BodyDecoder(framing, pool->options().limits.maxHeadBytes);
          headRead = true;
          // After a 101 the connection no longer speaks HTTP, so it must not return to the pool.
          if (head.status == 101) keepAlive = false;
          co_return head;
        }
      }
      // Only the first read skips its immediate attempt; later ones may find data waiting.
      std::size_t n = co_await fill(std::exchange(justSent, false));
      if (n == 0) throw ConnectionError(ConnectionError::Kind::closed, "upstream closed before answering");
    }
  }

  runtime::Task<ResponseHead> readHead() {
    checkUsable();
    if (headRead) throw std::logic_error("response head already read");
    for (int attempt = 0;; ++attempt) {
      // C++ allows no co_await inside a catch handler, so the handler only sets this flag and the
      // reconnect happens after it.
      bool again = false;
      try {
        co_return co_await readHeadOnce();
      } catch (const ConnectionError& error) {
        // started() is needed besides inEnd because fill() rewinds inEnd to 0 once a partial head
        // has been consumed.
        bool answered = headParser->started() || inEnd > 0;
        if (!(retryable && reused && attempt == 0 && !answered && error.kind() != ConnectionError::Kind::protocol &&
              error.kind() != ConnectionError::Kind::aborted)) {
          throw;
        }
        again = true;
      }
      if (again) {
        // The pooled connection was dead (the upstream closed it while it sat idle).
        socket.reset();
        std::string address = upstream.address;
        // This runs outside the try block, so a failed reconnect goes straight to the caller.
        socket = co_await Socket::connect(std::move(address), upstream.port, pool->options().connectTimeout);
        pool->countOpened();
        reused = false;
        // The first attempt may have cleared out already, so the whole head is queued again.
        out = headBytes;
        inBegin = inEnd = 0;
        headParser->reset();
      }
    }
  }

  // Does nothing once the socket is gone, so it can be called repeatedly. A connection is pooled
  // only if neither direction has anything left over: unsent output or surplus input would spill
  // into the next exchange. If the answer completes before the request body has ended, the
  // connection is closed and a later write() throws.
  void release() {
    if (!socket) return;
    bool reusable = body.complete() && requestDone && out.empty() && keepAlive && inBegin == inEnd &&
                    body.framing().kind != BodyFraming::Kind::untilClose && !socket->failed();
    auto released = std::move(socket);
    if (reusable) pool->give(upstream.key(), std::move(released));
  }

  runtime::Task<std::optional<std::string>> readBody() {
    if (!headRead) throw std::logic_error("response body before its head");
    if (!piece.empty()) co_return std::exchange(piece, {});
    // Tested before checkUsable(), because the call that returned the last piece has already
    // released the socket and the end must still be reported.
    if (body.complete()) {
      release();
      co_return std::nullopt;
    }
    checkUsable();
    for (;;) {
      if (inBegin < inEnd) {
        inBegin += body.feed(buffered(), piece);
        if (body.error() != ParseError::none) {
          socket.reset();
          throw protocolError(std::string("invalid upstream body: ") + describeParseError(body.error()));
        }
        // Released before the last piece is handed out, so the connection is free for others while
        // the caller works on that piece.
        if (body.complete()) release();
        if (!piece.empty()) co_return std::exchange(piece, {});
        if (body.complete()) co_return std::nullopt;
      }
      std::size_t n = co_await fill();
      if (n == 0) {
        // A close is a normal end for a body framed by it; finish() leaves an error when the body
        // was cut short.
        body.finish();
        if (body.error() != ParseError::none) {
          socket.reset();
          throw ConnectionError(ConnectionError::Kind::closed, "upstream closed inside the response body");
        }
        release();
        co_return std::nullopt;
      }
    }
  }
};

UpstreamExchange::UpstreamExchange(std::shared_ptr<ConnectionPool> pool, Upstream upstream, RequestHead head,
                                   std::unique_ptr<Socket> socket, bool reused)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.pool = std::move(pool);
  s.upstream = std::move(upstream);
  s.socket = std::move(socket);
  s.reused = reused;
  s.method = head.method;
  s.headParser = makeResponseHeadParser(s.pool->options().limits);
  // Transfer-Encoding wins over Content-Length, and its value is rewritten because chunked is the
  // one coding write() produces. Sending both headers would leave the body's length ambiguous.
  if (head.headers.contains("Transfer-Encoding")) {
    head.headers.set("Transfer-Encoding", "chunked");
    head.headers.remove("Content-Length");
    s.requestFraming = {BodyFraming::Kind::chunked, 0};
  } else if (auto error = requestFraming(head, s.requestFraming); error != ParseError::none) {
    throw std::invalid_argument("invalid request framing");
  }
  s.requestRemaining = s.requestFraming.length;
  s.requestDone = !s.requestFraming.hasBody() && s.requestFraming.kind != BodyFraming::Kind::chunked;
  // Body bytes are not kept after sending, so only a request without a body can be repeated.
  s.retryable = isIdempotentMethod(head.method) && s.requestDone;
  head.versionMinor = 1;
  appendRequestHead(head, s.headBytes);
  s.out = s.headBytes;
}

UpstreamExchange::UpstreamExchange(UpstreamExchange&&) noexcept = default;
UpstreamExchange& UpstreamExchange::operator=(UpstreamExchange&&) noexcept = default;
UpstreamExchange::~UpstreamExchange() = default;

runtime::Task<void> UpstreamExchange::write(std::string data) { return state_->write(std::move(data)); }
runtime::Task<void> UpstreamExchange::end() { return state_->end(); }
runtime::Task<ResponseHead> UpstreamExchange::readHead() { return state_->readHead(); }
runtime::Task<std::optional<std::string>> UpstreamExchange::readBody() { return state_->readBody(); }

// A completed body counts too, since readBody() then reports the end without waiting.
bool UpstreamExchange::hasBufferedBody() const {
  return !state_->piece.empty() || state_->inBegin < state_->inEnd || state_->body.complete();
}

bool UpstreamExchange::reused() const { return state_->reused; }

// Afterwards write(), end() and readHead() throw, and release() has nothing to pool.
std::unique_ptr<Socket> UpstreamExchange::detachSocket() { return std::move(state_->socket); }

std::string UpstreamExchange::takeBufferedInput() {
  std::string bytes(state_->buffered());
  state_->inBegin = state_->inEnd = 0;
  return bytes;
}

// Destroys the socket at once, so no read or write may be waiting on it.
void UpstreamExchange::abort() { state_->socket.reset(); }

}  // namespace lumora::net
