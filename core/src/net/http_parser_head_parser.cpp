/*
 * Parses a message head in two stages: scan checks the raw bytes for line endings, folding and
 * size and finds where the head ends, then http_parser_execute gets just those bytes and reports
 * the pieces through static callbacks. The callbacks reach the object through parser_.data and
 * gather text in url_, reason_, field_ and value_, which storeField and finishHead check and move
 * into the request or response head. A caller feeds until complete() or an error, takes the head,
 * and calls reset before the next one.
 */
#include "net/http_parser_head_parser.h"

#include <utility>

namespace lumora::net {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper case onto lower case, so one range covers both: 'A' (0x41) becomes
  // 'a' (0x61), while '[' (0x5b) becomes 0x7b, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold visible ASCII, blanks, tabs and non-ASCII bytes; never control bytes.
bool isFieldValue(std::string_view text) {
  // The loop variable is unsigned because a plain char may be signed, and bytes from 0x80 up would
  // then be negative and fail the test below 0x20.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A target must be non-empty and hold no blank or control byte; non-ASCII bytes pass.
bool isTarget(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string trimmed(std::string text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (begin == 0 && end == text.size()) return text;
  return text.substr(begin, end - begin);
}

HttpParserHeadParser& self(http_parser* parser) { return *static_cast<HttpParserHeadParser*>(parser->data); }

}  // namespace

std::unique_ptr<HeadParser> makeRequestHeadParser(const HeadLimits& limits) {
  return std::make_unique<HttpParserHeadParser>(HTTP_REQUEST, limits);
}

std::unique_ptr<HeadParser> makeResponseHeadParser(const HeadLimits& limits) {
  return std::make_unique<HttpParserHeadParser>(HTTP_RESPONSE, limits);
}

HttpParserHeadParser::HttpParserHeadParser(http_parser_type type, HeadLimits limits) : type_(type), limits_(limits) {
  reset();
}

// One callback table serves every parser, as the callbacks are static and find their object
// through parser->data.
const http_parser_settings& HttpParserHeadParser::settings() {
  static const http_parser_settings value = [] {
    http_parser_settings s{};
    s.on_url = &HttpParserHeadParser::onUrl;
    s.on_status = &HttpParserHeadParser::onStatus;
    s.on_header_field = &HttpParserHeadParser::onHeaderField;
    s.on_header_value = &HttpParserHeadParser::onHeaderValue;
    s.on_headers_complete = &HttpParserHeadParser::onHeadersComplete;
    s.on_message_complete = &HttpParserHeadParser::onMessageComplete;
    return s;
  }();
  return value;
}

void HttpParserHeadParser::reset() {
  http_parser_init(&parser_, type_);
  // The callbacks cast this pointer back to the object, so the object must stay at one address
  // while it parses.
  parser_.data = this;
  headBytes_ = 0;
  lineLength_ = 0;
  sawStartLine_ = false;
  previousWasCr_ = false;
  headEndSeen_ = false;
  url_.clear();
  reason_.clear();
  field_.clear();
  value_.clear();
  inValue_ = false;
  fieldCount_ = 0;
  request_ = {};
  response_ = {};
  keepAlive_ = false;
  complete_ = false;
  error_ = ParseError::none;
}

// State is kept in members, so a head may be split at any byte, even between CR and LF. For "GET /
// HTTP/1.1" with CRLF CRLF, a run of 14 bytes and the first CRLF set sawStartLine_ and put
// lineLength_ back to 0; the second CRLF then sets headEndSeen_ and the result is 18.
std::size_t HttpParserHeadParser::scan(std::string_view bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && !headEndSeen_) {
    if (!previousWasCr_) {
      // Ordinary bytes up to the next CR or LF are taken as one run.
      std::size_t end = n;
      while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
      std::size_t run = end - n;
      if (run > 0) {
        // lineLength_ carries over between calls, so a blank that opens a new piece in mid-line is
        // not mistaken for a folded line.
        if (lineLength_ == 0 && sawStartLine_ && (bytes[n] == ' ' || bytes[n] == '\t')) {
          error_ = ParseError::badLineEnding;  // obsolete line folding
          return n + 1;
        }
        headBytes_ += run;
        lineLength_ += run;
        n = end;
        // The line's length leaves out its CRLF: with a limit of 8192, a line of 8192 bytes passes
        // and one of 8193 is refused. headBytes_ does count CR and LF, and empty lines before the
        // start line too.
        if (!sawStartLine_ && lineLength_ > limits_.maxStartLine) {
          error_ = ParseError::startLineTooLong;
          return n;
        }
        if (headBytes_ > limits_.maxHeadBytes) {
          error_ = sawStartLine_ ? ParseError::headTooLarge : ParseError::startLineTooLong;
          return n;
        }
        continue;
      }
    }
    // What arrives here is a CR, an LF, or whatever byte follows a CR; in the last case anything
    // but LF is refused.
    char c = bytes[n++];
    if (++headBytes_ > limits_.maxHeadBytes) {
      error_ = sawStartLine_ ? ParseError::headTooLarge : ParseError::startLineTooLong;
      return n;
    }
    if (previousWasCr_) {
      previousWasCr_ = false;
      if (c != '\n') {
        error_ = ParseError::badLineEnding;
        return n;
      }
      if (lineLength_ == 0) {
        // An empty line ends the head; before the start line it is tolerated noise.
        if (sawStartLine_) headEndSeen_ = true;
      } else {
        sawStartLine_ = true;
      }
      lineLength_ = 0;
    } else if (c == '\r') {
      previousWasCr_ = true;
    } else {
      error_ = ParseError::badLineEnding;  // a bare LF
      return n;
    }
  }
  return n;
}

std::size_t HttpParserHeadParser::feed(std::string_view bytes) {
  // After completion or an error nothing more is consumed until reset.
  if (complete_ || error_ != ParseError::none || bytes.empty()) return 0;
  std::size_t headPart = scan(bytes);
  if (error_ != ParseError::none) return headPart;
  // Only the head's bytes are passed on. If 18 bytes of head are followed by 5 of body, the
  // library sees 18, feed returns 18 and the caller keeps the 5.
  std::size_t parsed = http_parser_execute(&parser_, &settings(), bytes.data(), headPart);
  auto status = HTTP_PARSER_ERRNO(&parser_);
  // A callback that refuses the head has already set error_, so this check comes before the
  // general one, which would replace the precise reason with malformed. HPE_PAUSED is expected,
  // since onMessageComplete pauses the parser.
  if (error_ != ParseError::none) return headPart;
  if (status != HPE_OK && status != HPE_PAUSED) {
    error_ = ParseError::malformed;
    return headPart;
  }
  // The scan and the library must agree on where the head ends.
  if (headEndSeen_ != complete_ || parsed != headPart) {
    error_ = ParseError::malformed;
    return headPart;
  }
  return headPart;
}

int HttpParserHeadParser::onUrl(http_parser* parser, const char* at, std::size_t length) {
  self(parser).url_.append(at, length);
  return 0;
}

int HttpParserHeadParser::onStatus(http_parser* parser, const char* at, std::size_t length) {
  self(parser).reason_.append(at, length);
  return 0;
}

int HttpParserHeadParser::onHeaderField(http_parser* parser, const char* at, std::size_t length) {
  auto& me = self(parser);
  // The library may deliver a name or a value in several pieces, so both are appended. A name
  // piece arriving after a value means that the previous field is finished and can be stored.
  if (me.inValue_ && !me.storeField()) return 1;
  me.field_.append(at, length);
  return 0;
}

int HttpParserHeadParser::onHeaderValue(http_parser* parser, const char* at, std::size_t length) {
  auto& me = self(parser);
  me.inValue_ = true;
  me.value_.append(at, length);
  return 0;
}

bool HttpParserHeadParser::storeField() {
  // Counting comes before storing, so with a limit of 100 the 101st field is refused and never
  // added.
  if (++fieldCount_ > limits_.maxHeaders) {
    error_ = ParseError::tooManyHeaders;
    return false;
  }
  if (!isToken(field_) || !isFieldValue(value_)) {
    error_ = ParseError::badHeaderField;
    return false;
  }
  auto& headers = type_ == HTTP_REQUEST ? request_.headers : response_.headers;
  // std::exchange leaves field_ and value_ empty, ready for the next field's pieces to be
  // appended.
  headers.add(std::exchange(field_, {}), trimmed(std::exchange(value_, {})));
  inValue_ = false;
  return true;
}

bool HttpParserHeadParser::finishHead() {
  // The last field has no following name to trigger its storing, so that happens here; a head
  // without fields skips it.
  if ((inValue_ || !field_.empty()) && !storeField()) return false;
  // Only HTTP/1.0 and HTTP/1.1 get through, so versionMinor is 0 or 1.
  if (parser_.http_major != 1 || parser_.http_minor > 1) {
    error_ = ParseError::malformed;
    return false;
  }
  keepAlive_ = http_should_keep_alive(&parser_) != 0;
  if (type_ == HTTP_REQUEST) {
    if (!isTarget(url_)) {
      error_ = ParseError::malformed;
      return false;
    }
    request_.method = http_method_str(static_cast<http_method>(parser_.method));
    request_.target = std::move(url_);
    request_.versionMinor = parser_.http_minor;
  } else {
    if (parser_.status_code < 100 || parser_.status_code > 999 || !isFieldValue(reason_)) {
      error_ = ParseError::malformed;
      return false;
    }
    response_.status = static_cast<int>(parser_.status_code);
    response_.reason = std::move(reason_);
    response_.versionMinor = parser_.http_minor;
  }
  return true;
}

int HttpParserHeadParser::onHeadersComplete(http_parser* parser) {
  auto& me = self(parser);
  // finishHead has set error_ by now; the -1 makes the library stop with an error of its own.
  if (!me.finishHead()) return -1;
  // 1: no body as far as the library is concerned; BodyDecoder reads it with our rules.
  return 1;
}

int HttpParserHeadParser::onMessageComplete(http_parser* parser) {
  self(parser).complete_ = true;
  // Stop right after the head so the body and pipelined requests stay with the caller.
  http_parser_pause(parser, 1);
  return 0;
}

// Moves the head out, so it can be taken once per message.
RequestHead HttpParserHeadParser::takeRequestHead() { return std::move(request_); }

ResponseHead HttpParserHeadParser::takeResponseHead() { return std::move(response_); }

}  // namespace lumora::net
