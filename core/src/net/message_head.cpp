/*
 * Maps each ParseError to a fixed text and to the HTTP status for a refused request; both are
 * plain look-ups without state.
 */
#include "net/message_head.h"

namespace lumora::net {

// Returns string literals, so the caller never frees them. The switch has no default, which lets
// compilers warn when a new enumerator lacks a text.
const char* describeParseError(ParseError error) {
  switch (error) {
    case ParseError::none:
      return "no error";
    case ParseError::malformed:
      return "malformed message";
    case ParseError::startLineTooLong:
      return "start line too long";
    case ParseError::headTooLarge:
      return "header block too large";
    case ParseError::tooManyHeaders:
      return "too many header fields";
    case ParseError::badLineEnding:
      return "line ending other than CRLF";
    case ParseError::badHeaderField:
      return "invalid header field";
    case ParseError::ambiguousLength:
      return "ambiguous message length";
    case ParseError::unsupportedCoding:
      return "unsupported transfer coding";
    case ParseError::badChunk:
      return "invalid chunk";
    case ParseError::truncated:
      return "message truncated";
  }
  return "unknown";
}

int statusForParseError(ParseError error) {
  switch (error) {
    case ParseError::startLineTooLong:
      return 414;
    case ParseError::headTooLarge:
    case ParseError::tooManyHeaders:
      return 431;
    case ParseError::unsupportedCoding:
      return 501;
    // Syntax, line ending, length and chunk errors all end up here, and so does none, so callers
    // should check for an error first.
    default:
      return 400;
  }
}

}  // namespace lumora::net
