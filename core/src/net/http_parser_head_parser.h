#pragma once

#include <http_parser.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "net/head_parser.h"

namespace lumora::net {

// HeadParser on libhttp-parser. The library is lenient in places (bare LF line ends,
// spaces in field names, folded lines), so every head byte is checked here before the
// library sees it, and the fields are checked again once the head is complete.
class HttpParserHeadParser final : public HeadParser {
 public:
  HttpParserHeadParser(http_parser_type type, HeadLimits limits);
  HttpParserHeadParser(const HttpParserHeadParser&) = delete;
  HttpParserHeadParser& operator=(const HttpParserHeadParser&) = delete;

  std::size_t feed(std::string_view bytes) override;
  bool complete() const override { return complete_; }
  ParseError error() const override { return error_; }
  bool started() const override { return headBytes_ > 0; }
  RequestHead takeRequestHead() override;
  ResponseHead takeResponseHead() override;
  bool keepAlive() const override { return keepAlive_; }
  void reset() override;

 private:
  static int onUrl(http_parser* parser, const char* at, std::size_t length);
  static int onStatus(http_parser* parser, const char* at, std::size_t length);
  static int onHeaderField(http_parser* parser, const char* at, std::size_t length);
  static int onHeaderValue(http_parser* parser, const char* at, std::size_t length);
  static int onHeadersComplete(http_parser* parser);
  static int onMessageComplete(http_parser* parser);
  static const http_parser_settings& settings();

  // Finds the end of the head in `bytes` while checking line endings and sizes; returns how
  // many bytes belong to the head (all of them when it does not end here).
  std::size_t scan(std::string_view bytes);
  bool storeField();
  bool finishHead();

  http_parser_type type_;
  HeadLimits limits_;
  http_parser parser_{};

  std::size_t headBytes_ = 0;
  std::size_t lineLength_ = 0;
  bool sawStartLine_ = false;
  bool previousWasCr_ = false;
  bool headEndSeen_ = false;

  std::string url_;
  std::string reason_;
  std::string field_;
  std::string value_;
  bool inValue_ = false;
  std::size_t fieldCount_ = 0;

  RequestHead request_;
  ResponseHead response_;
  bool keepAlive_ = false;
  bool complete_ = false;
  ParseError error_ = ParseError::none;
};

}  // namespace lumora::net
