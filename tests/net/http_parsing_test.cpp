/*
 * Checks the HTTP/1 wire layer from the outside: head parsing, the choice of body framing, body
 * decoding and the writing of heads. Two helpers drive the incremental objects by feeding slices
 * and moving on by the count that feed returns, so the tests can vary the split and check exactly
 * where consumption stops. Framing and header tests build their heads directly instead of parsing
 * them, so a failure there does not involve the parser. Malformed input is expected to surface as
 * a ParseError when reading, but as an exception when writing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/body_decoder.h"
#include "net/head_parser.h"
#include "net/wire_format.h"

namespace lumora::net {
namespace {

// Snapshot taken once feeding stops. Input that runs out early leaves complete false and error at
// none, so a test has to look at both.
struct HeadOutcome {
  ParseError error = ParseError::none;
  bool complete = false;
  std::size_t consumed = 0;
};

// Feeds the bytes in pieces of `step` so every split point between reads is exercised.
HeadOutcome parseRequest(HeadParser& parser, std::string_view bytes, std::size_t step) {
  HeadOutcome outcome;
  // The next slice starts where the parser stopped, not where the last slice ended, so bytes it
  // declined are offered again. This relies on feed either taking something, completing or
  // reporting an error; a call that did none of these would loop forever.
  while (outcome.consumed < bytes.size() && !parser.complete() && parser.error() == ParseError::none) {
    auto piece = bytes.substr(outcome.consumed, step);
    outcome.consumed += parser.feed(piece);
  }
  outcome.error = parser.error();
  outcome.complete = parser.complete();
  return outcome;
}

TEST(HeadParser, ParsesARequestHeadInAnySplitAndStopsAtItsEnd) {
  // X-Multi appears twice in different case with uneven padding, which the lookup below must merge
  // into "a" and "b" in order.
  const std::string head =
      "POST /upload?x=1 HTTP/1.1\r\nHost: example\r\nX-Multi: a\r\nx-multi:  b \r\nContent-Length: 3\r\n\r\n";
  // One byte at a time splits inside every CRLF, seven cuts at arbitrary places, and 4096 exceeds
  // the input, so everything arrives in a single call.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    auto parser = makeRequestHeadParser({});
    // The suffix stands for the three body bytes and a following request. None of it may be
    // consumed, because those bytes belong to whoever reads after the head.
    auto outcome = parseRequest(*parser, head + "abcGET / HTTP/1.1\r\n\r\n", step);
    ASSERT_TRUE(outcome.complete) << step;
    EXPECT_EQ(outcome.consumed, head.size());
    auto request = parser->takeRequestHead();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/upload?x=1");
    EXPECT_EQ(request.versionMinor, 1);
    EXPECT_EQ(request.headers.getAll("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));
    // Asked after the head has been taken out, so the answer must not depend on the head still
    // being in the parser.
    EXPECT_TRUE(parser->keepAlive());
  }
}

TEST(HeadParser, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  // Without a Connection field, 1.1 persists and 1.0 closes; the other two rows show the field
  // overriding each default.
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\n\r\n", true},
           {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
           {"GET / HTTP/1.0\r\n\r\n", false},
           {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
       }) {
    auto parser = makeRequestHeadParser({});
    ASSERT_TRUE(parseRequest(*parser, c.head, 4096).complete) << c.head;
    EXPECT_EQ(parser->keepAlive(), c.keepAlive) << c.head;
  }
}

// Heads a lenient parser would accept and a front end and a back end could read differently.
TEST(HeadParser, RefusesAmbiguousOrOversizedHeads) {
  // Small limits keep the oversized cases short. The long request line is 114 bytes against 64,
  // the large head has a 600-byte value against 512, and five fields exceed 4. Each of these
  // inputs breaks just one limit, so the expected error is unambiguous.
  HeadLimits limits{64, 512, 4};
  struct Case {
    const char* name;
    std::string head;
    ParseError error;
  };
  const std::vector<Case> cases = {
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", ParseError::badLineEnding},
      {"bare LF inside the head", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", ParseError::badLineEnding},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", ParseError::badLineEnding},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", ParseError::badLineEnding},
      {"space before colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", ParseError::badHeaderField},
      {"control byte in value", std::string("GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n"), ParseError::malformed},
      {"request line too long", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", ParseError::startLineTooLong},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(600, 'a') + "\r\n\r\n", ParseError::headTooLarge},
      {"too many fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", ParseError::tooManyHeaders},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", ParseError::malformed},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", ParseError::malformed},
  };
  for (const auto& c : cases) {
    // The verdict must be the same whether the fault arrives byte by byte or in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      auto parser = makeRequestHeadParser(limits);
      auto outcome = parseRequest(*parser, c.head, step);
      EXPECT_EQ(outcome.error, c.error) << c.name << " step " << step;
      EXPECT_FALSE(outcome.complete) << c.name;
    }
  }
}

TEST(BodyFraming, RefusesConflictingLengthsAndCodings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    ParseError error;
    BodyFraming::Kind kind;
  };
  // Rows that expect an error leave the kind as {}, a filler that is not compared. The 20-digit
  // length is above 18446744073709551615, the largest 64-bit value, so it must be refused rather
  // than wrapped.
  const std::vector<Case> cases = {
      {{}, ParseError::none, BodyFraming::Kind::none},
      {{{"Content-Length", "5"}}, ParseError::none, BodyFraming::Kind::length},
      {{{"Transfer-Encoding", "chunked"}}, ParseError::none, BodyFraming::Kind::chunked},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, ParseError::ambiguousLength, {}},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, ParseError::ambiguousLength, {}},
      {{{"Content-Length", "+5"}}, ParseError::ambiguousLength, {}},
      {{{"Content-Length", "99999999999999999999"}}, ParseError::ambiguousLength, {}},
      {{{"Transfer-Encoding", "gzip, chunked"}}, ParseError::unsupportedCoding, {}},
      {{{"Transfer-Encoding", "chunked, identity"}}, ParseError::unsupportedCoding, {}},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, ParseError::unsupportedCoding, {}},
  };
  for (const auto& c : cases) {
    RequestHead head;
    for (const auto& [name, value] : c.fields) head.headers.add(name, value);
    BodyFraming framing;
    // The last field's value labels a failure; the empty row needs the guard because back() on an
    // empty vector is undefined.
    EXPECT_EQ(requestFraming(head, framing), c.error) << (c.fields.empty() ? "" : c.fields.back().second);
    if (c.error == ParseError::none) {
      EXPECT_EQ(framing.kind, c.kind);
    }
  }
}

TEST(BodyFraming, ResponsesToHeadAndBodilessStatusesHaveNoBody) {
  for (auto [status, method, kind] : std::vector<std::tuple<int, std::string, BodyFraming::Kind>>{
           {200, "HEAD", BodyFraming::Kind::none},
           {204, "GET", BodyFraming::Kind::none},
           {304, "GET", BodyFraming::Kind::none},
           {200, "GET", BodyFraming::Kind::untilClose},
       }) {
    ResponseHead head;
    head.status = status;
    head.headers.add("Content-Length", "12");
    // A length would decide the framing of an ordinary 200, so it is dropped for this row. The
    // other rows keep Content-Length: 12 to prove that the method or status outranks it.
    if (kind == BodyFraming::Kind::untilClose) head.headers.clear();
    BodyFraming framing;
    ASSERT_EQ(responseFraming(head, method, framing), ParseError::none);
    EXPECT_EQ(framing.kind, kind) << status << " " << method;
  }
}

// Collects the decoded bytes across all feeds and leaves the final state in the decoder for the
// caller to inspect. It does not call finish, so end of input has to be signalled separately.
std::string decodeAll(BodyDecoder& decoder, std::string_view bytes, std::size_t step, std::size_t* consumed = nullptr) {
  std::string out;
  std::size_t used = 0;
  while (used < bytes.size() && !decoder.complete() && decoder.error() == ParseError::none) {
    used += decoder.feed(bytes.substr(used, step), out);
  }
  if (consumed) *consumed = used;
  return out;
}

TEST(BodyDecoder, DecodesChunkedBodiesInAnySplitAndStopsAtTheirEnd) {
  // Sizes are hexadecimal, so A announces the ten digits. The extension and the trailer field are
  // consumed but must not reach the output, and the end lies after the blank line that follows the
  // trailer.
  const std::string body = "5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    BodyDecoder decoder({BodyFraming::Kind::chunked, 0});
    std::size_t consumed = 0;
    EXPECT_EQ(decodeAll(decoder, body + "NEXT", step, &consumed), "hello0123456789");
    EXPECT_TRUE(decoder.complete());
    EXPECT_EQ(consumed, body.size());
  }
}

TEST(BodyDecoder, RefusesInvalidChunks) {
  // Covers bad sizes, bare or mismatched line ends, and data running past its announced size.
  // Seventeen hex digits need more than 64 bits, so that size must fail instead of overflowing.
  for (std::string body :
       {"x\r\n", "\r\n", "5\nhello\r\n0\r\n\r\n", "5\rXhello\r\n0\r\n\r\n", "5\r\nhelloX\r\n", "5\r\nhello\n0\r\n\r\n",
        "11111111111111111\r\n", "5;a\nb\r\nhello\r\n", "-5\r\n", "0x5\r\nhello\r\n", "0\r\nX: y\n\r\n"}) {
    BodyDecoder decoder({BodyFraming::Kind::chunked, 0});
    decodeAll(decoder, body, 1);
    EXPECT_EQ(decoder.error(), ParseError::badChunk) << body;
  }
}

TEST(BodyDecoder, LengthAndCloseDelimitedBodies) {
  BodyDecoder sized({BodyFraming::Kind::length, 4});
  std::size_t consumed = 0;
  // With slices of three, the second is "dEX" and only its "d" may be taken, giving 4 consumed.
  EXPECT_EQ(decodeAll(sized, "abcdEXTRA", 3, &consumed), "abcd");
  EXPECT_TRUE(sized.complete());
  EXPECT_EQ(consumed, 4u);

  BodyDecoder cut({BodyFraming::Kind::length, 10});
  decodeAll(cut, "abc", 4096);
  // Three of ten bytes is merely incomplete while more could arrive; finish marks the end of input
  // and turns it into truncated.
  cut.finish();
  EXPECT_EQ(cut.error(), ParseError::truncated);

  BodyDecoder untilClose({BodyFraming::Kind::untilClose, 0});
  EXPECT_EQ(decodeAll(untilClose, "anything", 2), "anything");
  // No byte count ends this kind of body, so the same call that made the short body an error is
  // what completes this one.
  untilClose.finish();
  EXPECT_TRUE(untilClose.complete());
  EXPECT_EQ(untilClose.error(), ParseError::none);
}

TEST(WireFormat, HopByHopFieldsAreRemovedAndNamedOnesToo) {
  HeaderList headers;
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Connection", "keep-alive, X-Secret, Upgrade"},
                                                        {"X-Secret", "1"},
                                                        {"Keep-Alive", "timeout=5"},
                                                        {"Proxy-Authorization", "Basic x"},
                                                        {"TE", "trailers"},
                                                        {"Trailer", "X"},
                                                        {"Transfer-Encoding", "chunked"},
                                                        {"Upgrade", "websocket"},
                                                        {"Host", "a"},
                                                        {"Cookie", "c=1"}}) {
    headers.add(name, value);
  }
  // Copied first because the removal edits the list in place, and the second check needs the full
  // set.
  auto upgrading = headers;
  removeHopByHopHeaders(headers);
  std::vector<std::string> left;
  for (const auto& [name, value] : headers) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"Host", "Cookie"}));
  // Passing true retains Upgrade even though Connection names it, while X-Secret, named in the
  // same field, still goes.
  removeHopByHopHeaders(upgrading, true);
  EXPECT_TRUE(upgrading.contains("Upgrade"));
  EXPECT_FALSE(upgrading.contains("X-Secret"));
}

TEST(WireFormat, RefusesFieldsThatWouldSplitAMessage) {
  ResponseHead head;
  head.headers.add("X-Injected", "a\r\nSet-Cookie: b");
  std::string out;
  EXPECT_THROW(appendResponseHead(head, out), std::invalid_argument);
  RequestHead request;
  // Written verbatim, this target would end the request line early and turn the rest into a header
  // field of its own.
  request.target = "/ HTTP/1.1\r\nX: y";
  EXPECT_THROW(appendRequestHead(request, out), std::invalid_argument);
}

}  // namespace
}  // namespace lumora::net
