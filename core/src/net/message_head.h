#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/header_list.h"

namespace lumora::net {

struct RequestHead {
  std::string method = "GET";
  std::string target = "/";  // as sent: origin-form path and query
  int versionMinor = 1;      // HTTP/1.x
  HeaderList headers;
};

struct ResponseHead {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  int versionMinor = 1;
  HeaderList headers;
};

// What a head may hold before it is refused; the defaults are the data path's.
struct HeadLimits {
  std::size_t maxStartLine = 8 * 1024;
  std::size_t maxHeadBytes = 64 * 1024;
  std::size_t maxHeaders = 100;
};

// How the body of a message is delimited on the wire.
struct BodyFraming {
  enum class Kind { none, length, chunked, untilClose };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length

  bool hasBody() const { return kind != Kind::none && !(kind == Kind::length && length == 0); }
};

// Why a message was refused. Everything but `none` ends the connection.
enum class ParseError {
  none,
  malformed,          // syntax the parser refuses
  startLineTooLong,   // 414 for requests
  headTooLarge,       // 431
  tooManyHeaders,     // 431
  badLineEnding,      // bare CR or LF, folded lines
  badHeaderField,     // name not a token, control bytes in a value
  ambiguousLength,    // Content-Length with Transfer-Encoding, differing lengths
  unsupportedCoding,  // a Transfer-Encoding other than chunked on a request
  badChunk,           // chunk size or chunk line endings
  truncated,          // the peer closed inside a message
};

const char* describeParseError(ParseError error);
// The status a server answers a refused request with.
int statusForParseError(ParseError error);

}  // namespace lumora::net
