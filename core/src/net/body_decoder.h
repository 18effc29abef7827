#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/message_head.h"

namespace lumora::net {

// The framing of a request's body, or why the request must be refused (conflicting or
// repeated lengths, codings other than chunked).
ParseError requestFraming(const RequestHead& head, BodyFraming& framing);
// The framing of a response's body; HEAD requests, 1xx, 204 and 304 have none.
ParseError responseFraming(const ResponseHead& head, std::string_view requestMethod, BodyFraming& framing);

// Decodes one message body as it arrives: counts a length, strips chunk framing (with
// strict CRLF and size rules, trailers dropped) or takes everything until the peer closes.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  explicit BodyDecoder(BodyFraming framing, std::size_t maxTrailerBytes = 64 * 1024);

  // Appends the payload in `bytes` to `out` and stops at the end of the body; returns how
  // many bytes it consumed. Check error() and complete() after each call.
  std::size_t feed(std::string_view bytes, std::string& out);
  // The peer closed: completes a body that runs until the close, otherwise it is truncated.
  void finish();

  bool complete() const { return state_ == State::done; }
  ParseError error() const { return error_; }
  const BodyFraming& framing() const { return framing_; }

 private:
  enum class State {
    done,
    length,
    untilClose,
    chunkSize,
    chunkExtension,
    chunkSizeLf,
    chunkData,
    chunkDataCr,
    chunkDataLf,
    trailerStart,
    trailer,
    trailerLf,
    endLf,
  };

  std::size_t feedChunked(std::string_view bytes, std::string& out);
  void fail(ParseError error);

  BodyFraming framing_;
  State state_ = State::done;
  std::uint64_t remaining_ = 0;
  std::size_t sizeDigits_ = 0;
  std::size_t trailerBytes_ = 0;
  std::size_t maxTrailerBytes_ = 64 * 1024;
  ParseError error_ = ParseError::none;
};

}  // namespace lumora::net
