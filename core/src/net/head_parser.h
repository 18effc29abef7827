#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "net/message_head.h"

namespace lumora::net {

// Turns the bytes of a message head into a RequestHead or ResponseHead. The body is not its
// business (BodyDecoder does that), so swapping the parser touches only this interface.
// The implementation applies the data path's strict rules: CRLF line endings only, no
// folded lines, header names that are tokens, and the size and count limits.
class HeadParser {
 public:
  virtual ~HeadParser() = default;

  // Consumes bytes up to the end of the head and no further; returns how many it took.
  // Check error() and complete() after each call.
  virtual std::size_t feed(std::string_view bytes) = 0;
  virtual bool complete() const = 0;
  virtual ParseError error() const = 0;
  // Whether any byte of the current head has been seen (a peer closing before is clean).
  virtual bool started() const = 0;

  // Valid once complete(); the request parser fills the first, the response parser the second.
  virtual RequestHead takeRequestHead() = 0;
  virtual ResponseHead takeResponseHead() = 0;
  // The message's own keep-alive decision (version and Connection field).
  virtual bool keepAlive() const = 0;

  // Ready for the next head on the same connection.
  virtual void reset() = 0;
};

std::unique_ptr<HeadParser> makeRequestHeadParser(const HeadLimits& limits);
std::unique_ptr<HeadParser> makeResponseHeadParser(const HeadLimits& limits);

}  // namespace lumora::net
