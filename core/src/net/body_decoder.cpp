/*
 * Works out how an HTTP body is delimited, then decodes it piece by piece. requestFraming and
 * responseFraming turn headers into a BodyFraming, which picks the BodyDecoder's starting state.
 * Input to feed may be split at any byte, because progress is kept in the members; finish reports
 * the peer's close. An error also moves the decoder to done, so complete() alone does not mean
 * success.
 */
#include "net/body_decoder.h"

#include <algorithm>
#include <limits>

namespace lumora::net {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Content-Length values: digits only, every copy the same, no overflow.
ParseError parseLength(const HeaderList& headers, bool& present, std::uint64_t& length) {
  auto values = headers.getAll("Content-Length");
  present = !values.empty();
  if (!present) return ParseError::none;
  for (auto value : values) {
    // Copies are compared as text, so "5" twice passes while "5" and "05" are refused.
    if (value != values.front()) return ParseError::ambiguousLength;
  }
  auto text = values.front();
  // The largest 19-digit number is below 2^64, so the loop below cannot overflow.
  if (text.empty() || text.size() > 19) return ParseError::ambiguousLength;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ParseError::ambiguousLength;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ParseError::none;
}

bool onlyChunked(const std::vector<std::string>& codings) {
  return codings.size() == 1 && equalsIgnoringCase(codings.front(), "chunked");
}

// Accepts "gzip, chunked" but not "chunked, gzip" or "chunked, chunked": chunk framing can mark
// the end only when it is applied once and last.
bool endsWithChunked(const std::vector<std::string>& codings) {
  if (codings.empty() || !equalsIgnoringCase(codings.back(), "chunked")) return false;
  return std::count_if(codings.begin(), codings.end(),
                       [](const std::string& c) { return equalsIgnoringCase(c, "chunked"); }) == 1;
}

}  // namespace

ParseError requestFraming(const RequestHead& head, BodyFraming& framing) {
  bool hasLength = false;
  std::uint64_t length = 0;
  if (auto error = parseLength(head.headers, hasLength, length); error != ParseError::none) return error;
  bool hasCoding = head.headers.contains("Transfer-Encoding");
  // Two headers could give two different ends for the same body, so neither is preferred.
  if (hasCoding && hasLength) return ParseError::ambiguousLength;
  if (hasCoding) {
    if (!onlyChunked(head.headers.tokens("Transfer-Encoding"))) return ParseError::unsupportedCoding;
    framing = {BodyFraming::Kind::chunked, 0};
  } else if (hasLength) {
    framing = {BodyFraming::Kind::length, length};
  } else {
    framing = {};
  }
  return ParseError::none;
}

ParseError responseFraming(const ResponseHead& head, std::string_view requestMethod, BodyFraming& framing) {
  framing = {};
  // These responses end at their head whatever the headers say, so a Content-Length on a HEAD
  // reply is not even parsed.
  if (equalsIgnoringCase(requestMethod, "HEAD") || head.status < 200 || head.status == 204 || head.status == 304) {
    return ParseError::none;
  }
  bool hasLength = false;
  std::uint64_t length = 0;
  if (auto error = parseLength(head.headers, hasLength, length); error != ParseError::none) return error;
  bool hasCoding = head.headers.contains("Transfer-Encoding");
  if (hasCoding && hasLength) return ParseError::ambiguousLength;
  if (hasCoding) {
    // Without chunked as the last coding nothing in the stream marks the end, so only the close
    // can.
    framing.kind = endsWithChunked(head.headers.tokens("Transfer-Encoding")) ? BodyFraming::Kind::chunked
                                                                             : BodyFraming::Kind::untilClose;
  } else if (hasLength) {
    framing = {BodyFraming::Kind::length, length};
  } else {
    framing.kind = BodyFraming::Kind::untilClose;
  }
  return ParseError::none;
}

BodyDecoder::BodyDecoder(BodyFraming framing, std::size_t maxTrailerBytes)
    : framing_(framing), maxTrailerBytes_(maxTrailerBytes) {
  switch (framing.kind) {
    case BodyFraming::Kind::none:
      state_ = State::done;
      break;
    case BodyFraming::Kind::length:
      remaining_ = framing.length;
      // A zero length is complete at once, before any feed.
      state_ = remaining_ == 0 ? State::done : State::length;
      break;
    case BodyFraming::Kind::chunked:
      state_ = State::chunkSize;
      break;
    case BodyFraming::Kind::untilClose:
      state_ = State::untilClose;
      break;
  }
}

// Moving to done stops the loop in feedChunked, and the stored error makes later feed calls
// consume nothing.
void BodyDecoder::fail(ParseError error) {
  error_ = error;
  state_ = State::done;
}

std::size_t BodyDecoder::feed(std::string_view bytes, std::string& out) {
  if (error_ != ParseError::none) return 0;
  switch (state_) {
    case State::done:
      return 0;
    case State::untilClose:
      out.append(bytes);
      return bytes.size();
    case State::length: {
      // The minimum is taken in 64 bits and never exceeds bytes.size(), so the cast loses nothing.
      // Bytes past the body stay unconsumed for the caller.
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      out.append(bytes.substr(0, take));
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::done;
      return take;
    }
    default:
      return feedChunked(bytes, out);
  }
}

// Returns the count of accepted bytes; on a framing error the offending byte is not included.
std::size_t BodyDecoder::feedChunked(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::done) {
    char c = bytes[i];
    switch (state_) {
      case State::chunkSize: {
        int digit = hexValue(c);
        if (digit >= 0) {
          // A value above 2^60 - 1 would lose its top bits in the shift. The digit cap also stops
          // an endless run of leading zeros. For "1a", remaining_ goes from 1 to 1 * 16 + 10 = 26.
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4) || ++sizeDigits_ > 16) {
            fail(ParseError::badChunk);
            return i;
          }
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
        } else if (sizeDigits_ > 0 && c == '\r') {
          state_ = State::chunkSizeLf;
        } else if (sizeDigits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::chunkExtension;
        } else {
          fail(ParseError::badChunk);
          return i;
        }
        ++i;
        break;
      }
      case State::chunkExtension: {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
          // Extension text is dropped, but control characters other than tab are refused, a bare
          // line feed among them.
          state_ = State::chunkSizeLf;
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
          fail(ParseError::badChunk);
          return i;
        }
        ++i;
        break;
      }
      case State::chunkSizeLf:
        if (c != '\n') {
          fail(ParseError::badChunk);
          return i;
        }
        ++i;
        sizeDigits_ = 0;
        // A size of zero marks the last chunk, after which trailers or the closing empty line
        // follow.
        state_ = remaining_ == 0 ? State::trailerStart : State::chunkData;
        break;
      case State::chunkData: {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        out.append(bytes.substr(i, take));
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) state_ = State::chunkDataCr;
        break;
      }
      case State::chunkDataCr:
      case State::trailerLf:
      case State::endLf: {
        // Three states share this check: the CR after chunk data, the LF after a trailer line and
        // the LF of the final empty line.
        char expected = state_ == State::chunkDataCr ? '\r' : '\n';
        if (c != expected) {
          fail(ParseError::badChunk);
          return i;
        }
        ++i;
        state_ = state_ == State::chunkDataCr ? State::chunkDataLf
                 : state_ == State::trailerLf ? State::trailerStart
                                              : State::done;
        break;
      }
      case State::chunkDataLf:
        if (c != '\n') {
          fail(ParseError::badChunk);
          return i;
        }
        ++i;
        // remaining_ has already counted down to zero with the chunk's data, so the next size
        // starts from zero.
        state_ = State::chunkSize;
        break;
      case State::trailerStart:
      case State::trailer:
        // The count runs over all trailer lines together and includes each CR but not the LF,
        // which other states consume.
        if (++trailerBytes_ > maxTrailerBytes_) {
          fail(ParseError::headTooLarge);
          return i;
        }
        if (c == '\r') {
          // A CR at the start of a line means the empty line that ends the body. "X: 1", CRLF,
          // CRLF passes through trailer, trailerLf, trailerStart and endLf to done.
          state_ = state_ == State::trailerStart ? State::endLf : State::trailerLf;
        } else if (c == '\n') {
          fail(ParseError::badChunk);
          return i;
        } else {
          state_ = State::trailer;
        }
        ++i;
        break;
      default:
        return i;
    }
  }
  return i;
}

void BodyDecoder::finish() {
  if (state_ == State::untilClose) {
    state_ = State::done;
  } else if (state_ != State::done) {
    // This includes a close after the zero-size chunk but before the final empty line. A decoder
    // already done keeps its state and any earlier error.
    fail(ParseError::truncated);
  }
}

}  // namespace lumora::net
