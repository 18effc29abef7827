#include "runtime/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

using namespace lumora::runtime;

namespace {

const std::string kMillionA(1000000, 'a');
const std::string kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

}  // namespace

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding no longer fits the first one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, kMillionADigest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256, StreamingInOddChunksMatchesOneShotAndHasherIsReusable) {
  Sha256 hasher;
  const std::array<std::size_t, 5> chunkSizes = {1, 63, 64, 65, 4097};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < kMillionA.size(); ++i) {
    std::size_t size = std::min(chunkSizes[i % chunkSizes.size()], kMillionA.size() - offset);
    hasher.update(std::string_view(kMillionA).substr(offset, size));
    offset += size;
  }
  EXPECT_EQ(hasher.finishHex(), kMillionADigest);
  // finish starts over: the next digest covers only what came after it.
  hasher.update("abc");
  EXPECT_EQ(hasher.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, RawDigestMakesThePkceChallenge) {
  // RFC 7636 appendix B: BASE64URL(SHA256(verifier)).
  EXPECT_EQ(base64UrlEncode(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Sha256, FileIsHashedAcrossChunkBoundariesAndMissingFileThrows) {
  lumora::test::TempDir dir;
  // Larger than one read chunk and not a multiple of it.
  std::string content = kMillionA + std::string("\0tail", 5);
  lumora::test::writeFile(dir.file("blob"), content);
  EXPECT_EQ(sha256FileHex(dir.file("blob")), sha256Hex(content));
  lumora::test::writeFile(dir.file("empty"), "");
  EXPECT_EQ(sha256FileHex(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  try {
    sha256FileHex(dir.file("missing"));
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("missing")), std::string::npos) << e.what();
  }
}

TEST(Base64Url, EncodesAndDecodesEveryTailLength) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // RFC 4648 section 10 vectors without padding, plus bytes that hit '-' and '_'.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(all.substr(0, length))), all.substr(0, length));
  }
}

TEST(Base64Url, RejectsMalformedText) {
  const std::vector<std::string> malformed = {
      "Z",       // a lone character cannot hold a byte
      "Zm9vY",   // nor can one past a full group
      "Zg==",    // padding
      "Zm8=",    //
      "Zm+v",    // standard alphabet
      "Zm/v",    //
      "Zm 9v",   // whitespace
      "Zm9v\n",  //
      "Zh",      // unused bits set: "Zg" is the one spelling of "f"
      "Zm9",     // unused bits set: "Zm8" is the one spelling of "fo"
      std::string("Zm\0v", 4),
      "Zm9v\xc3\xa9",
  };
  for (const auto& text : malformed) EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
}

TEST(Random, BytesDifferAndRandomStringUsesOnlyTheAlphabetUniformly) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  for (std::string alphabet :
       {std::string("x"), std::string("01"), std::string("abcdefghijklmnopqrstuvwxyz0123456789-._~")}) {
    std::string text = randomString(500, alphabet);
    ASSERT_EQ(text.size(), 500u);
    EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << alphabet;
  }

  // 160 symbols: taking bytes modulo 160 would give the first 96 symbols twice the odds of
  // the rest (about 1250 against 625 here). Uniform draws stay within 1000 +- 200, which
  // is over six standard deviations.
  std::string alphabet;
  for (int i = 0; i < 160; ++i) alphabet.push_back(static_cast<char>(i + 48));
  std::string text = randomString(160000, alphabet);
  std::array<int, 256> counts{};
  for (unsigned char c : text) ++counts[c];
  for (int i = 0; i < 160; ++i) {
    EXPECT_GT(counts[static_cast<std::size_t>(i + 48)], 800) << "symbol " << i;
    EXPECT_LT(counts[static_cast<std::size_t>(i + 48)], 1200) << "symbol " << i;
  }

  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  EXPECT_EQ(randomString(64, every).size(), 64u);
  EXPECT_THROW(randomString(4, ""), std::invalid_argument);
  EXPECT_THROW(randomString(4, every + "x"), std::invalid_argument);
}
