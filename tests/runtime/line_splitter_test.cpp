#include "runtime/line_splitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/text_decoding.h"

using namespace lumora::runtime;

namespace {

using Lines = std::vector<std::string>;

// Everything a splitter produces for the chunks, including the flush at end of stream.
Lines splitChunks(const std::vector<std::string_view>& chunks) {
  LineSplitter splitter;
  Lines lines;
  for (auto chunk : chunks) {
    for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
  }
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

// Cuts `bytes` at the given offsets.
std::vector<std::string_view> cutAt(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> chunks;
  std::size_t from = 0;
  for (auto cut : cuts) {
    chunks.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  chunks.push_back(bytes.substr(from));
  return chunks;
}

// CRLF, a lone CR, a three-byte character (U+20AC), an empty line and unterminated text.
constexpr std::string_view kStream =
    "ok\r\nbar\r\xE2\x82\xAC"
    "5\n\ntail";
const Lines kStreamLines = {"ok", "bar", "\u20AC5", "", "tail"};

}  // namespace

TEST(LineSplitter, ChunkBoundariesDoNotChangeTheLines) {
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  const std::vector<Case> cases = {
      {"one chunk", {}},
      {"CR and LF of one CRLF in different chunks", {3}},
      {"chunk ends on a lone CR", {8}},
      {"character cut after its first byte", {9}},
      {"character cut after its second byte", {10}},
      {"character cut into three chunks", {9, 10}},
      {"chunk holds only the LF of a CRLF", {3, 4}},
      {"empty chunks in between", {2, 2, 2, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitChunks(cutAt(kStream, c.cuts)), kStreamLines);
  }

  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kStream.size(); ++i) bytes.push_back(kStream.substr(i, 1));
  EXPECT_EQ(splitChunks(bytes), kStreamLines) << "one byte at a time";
}

TEST(LineSplitter, EveryPlaceForTwoCutsGivesTheSameLines) {
  for (std::size_t first = 0; first <= kStream.size(); ++first) {
    for (std::size_t second = first; second <= kStream.size(); ++second) {
      ASSERT_EQ(splitChunks(cutAt(kStream, {first, second})), kStreamLines) << "cuts at " << first << ", " << second;
    }
  }
}

TEST(LineSplitter, TerminatorsAndDecoding) {
  struct Case {
    std::string_view input;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n\r", {"a", ""}},
      {"a\r\r\n", {"a", ""}},
      {"\n\n", {"", ""}},
      {"a\r\nb", {"a", "b"}},
      {"bad\xFFone\n", {"bad\xEF\xBF\xBDone"}},
      // A character cut short by the end of the stream is flushed, not held back.
      {"cut\xE2\x82", {"cut\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitChunks({c.input}), c.lines) << "input: " << testing::PrintToString(std::string(c.input));
  }
}

TEST(LineSplitter, LinesComeOutAsSoonAsTheirTerminatorArrives) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("progress 10%\r"), Lines{"progress 10%"});
  EXPECT_EQ(splitter.feed("\nnext"), Lines{});
  EXPECT_EQ(splitter.feed(" part\n"), Lines{"next part"});
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(TextDecoding, ProcessOutputIsUtf8WhenValidElseLatin1) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII", "plain text\n", "plain text\n"},
      {"valid UTF-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC"},
      {"NUL inside UTF-8 text", std::string("a\0\xE2\x82\xAC", 5), std::string("a\0\xE2\x82\xAC", 5)},
      {"Latin-1",
       "Gr\xFC\xDF"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      // One stray byte decides for the whole output: every byte is then read as Latin-1.
      {"UTF-8 with one stray byte", "\xC3\xA9 \xE9", "\xC3\x83\xC2\xA9 \xC3\xA9"},
      {"truncated UTF-8 at the end", "x\xE2\x82", "x\xC3\xA2\xC2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.bytes == c.text);
    EXPECT_EQ(decodeProcessOutput(c.bytes), c.text);
  }
}

TEST(TextDecoding, LenientUtf8ReplacesEachMalformedByte) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"valid", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid byte",
       "a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"Latin-1 byte", "caf\xE9", "caf" + kReplacement},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"UTF-16 surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"lone continuation byte then valid", "\x80\xC3\xA9", kReplacement + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = decodeUtf8Lenient(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(isValidUtf8(text));
  }
}
