/*
 * Hashes bytes with SHA-256, converts between bytes and unpadded base64url text, and draws random
 * bytes and strings. The one-shot hash functions and the file hash all run through a Sha256
 * object: update takes any number of pieces, finish reads the digest, and finishHex spells that
 * digest out. Random output likewise has one source, fillRandom, which the two string functions
 * call. The functions share no mutable state, so each call stands alone.
 */
#include "runtime/crypto.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "runtime/errors.h"
#include "runtime/unique_fd.h"

namespace lumora::runtime {

namespace {

constexpr std::size_t kDigestSize = 32;
constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a base64url character, or -1 for anything else.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Sha256::Sha256() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {}

void Sha256::update(std::string_view bytes) {
  // g_checksum_update takes a signed length; feed huge inputs in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (!bytes.empty()) {
    auto slice = bytes.substr(0, kSlice);
    g_checksum_update(checksum_.get(), reinterpret_cast<const guchar*>(slice.data()),
                      static_cast<gssize>(slice.size()));
    bytes.remove_prefix(slice.size());
  }
}

std::string Sha256::finish() {
  std::array<guint8, kDigestSize> digest{};
  gsize length = digest.size();
  // GLib closes a checksum once its digest is read and refuses further updates, so the reset below
  // is what lets the same object hash another message. length goes in as the buffer size and comes
  // back as the bytes written.
  g_checksum_get_digest(checksum_.get(), digest.data(), &length);
  g_checksum_reset(checksum_.get());
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string Sha256::finishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = finish();
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    // High nibble first: the byte 0xA7 gives 'a' from index 10, then '7'. The loop variable is
    // unsigned, so a byte of 0x80 or more can't turn into a negative index.
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

std::string sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finishHex();
}

std::string sha256FileHex(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throwErrno(errno, "Cannot open " + path);
  Sha256 hasher;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal can interrupt read before data arrives, so the same read is tried again. Short
      // reads need no care, as only the bytes received are hashed.
      if (errno == EINTR) continue;
      throwErrno(errno, "Cannot read " + path);
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finishHex();
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Four thirds, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top. "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, so "TWFu".
    unsigned group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 6) & 63]);
    out.push_back(kBase64UrlAlphabet[group & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One leftover byte fills the top 8 of 24 bits, so its second character ends in four zero
    // bits: "M" becomes "TQ". Two leftover bytes leave two zero bits. The decoder insists on those
    // zeros.
    unsigned group = byteAt(i) << 16;
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 63]);
  } else if (rest == 2) {
    unsigned group = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
    out.push_back(kBase64UrlAlphabet[(group >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(group >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // A lone character past a full group carries only 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = base64UrlValue(c);
    if (value < 0) return std::nullopt;
    // Bits shifted out at the top were written earlier. Only the lowest `bits` bits still count,
    // and after each character that number runs through 6, 4, 2 and 0.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits and passes; "TR" would give the same byte "M" but leaves 0001 and
  // is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

void fillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "Cannot read random bytes");
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind what has been
    // filled.
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  fillRandom(bytes.data(), bytes.size());
  return bytes;
}

std::string randomString(std::size_t length, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    throw std::invalid_argument("randomString needs an alphabet of 1 to 256 characters");
  }
  // Bytes at or above the largest multiple of the alphabet size are drawn again; taking
  // them modulo the size would favour the first characters.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  // With 62 characters, 256 % 62 is 8 and the limit is 248: bytes 0 to 247 cover each character
  // four times, and 248 to 255 are dropped. A size of 256 gives a limit of 256, so no byte is
  // dropped.
  const unsigned limit = 256 - (256 % size);
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 256> pool{};
  // Starting at the pool's end makes the first pass fill it. For length 0 the loop never runs and
  // nothing is drawn.
  std::size_t used = pool.size();
  while (out.size() < length) {
    if (used == pool.size()) {
      fillRandom(pool.data(), pool.size());
      used = 0;
    }
    unsigned byte = pool[used++];
    if (byte < limit) out.push_back(alphabet[byte % size]);
  }
  return out;
}

}  // namespace lumora::runtime
