#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::runtime {

// Incremental SHA-256 over GLib's checksum code, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;

  void update(std::string_view bytes);
  // The 32 raw digest bytes; the hasher starts over afterwards.
  std::string finish();
  // Lower-case hex of the digest; the hasher starts over afterwards.
  std::string finishHex();

 private:
  struct Free {
    void operator()(GChecksum* checksum) const noexcept { g_checksum_free(checksum); }
  };
  std::unique_ptr<GChecksum, Free> checksum_;
};

std::string sha256(std::string_view bytes);     // raw 32 bytes
std::string sha256Hex(std::string_view bytes);  // lower-case hex
// Reads the file in chunks, so large downloads need no buffer of their size.
// Throws std::system_error naming the file when it cannot be read.
std::string sha256FileHex(const std::string& path);

// RFC 4648 base64url without padding.
std::string base64UrlEncode(std::string_view bytes);
// Strict: only the url-safe alphabet, no padding, no whitespace, and unused trailing bits
// must be zero, so every byte string has exactly one accepted text. Empty optional otherwise.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Bytes from the kernel's CSPRNG (getrandom). Throws std::system_error if it fails.
void fillRandom(void* buffer, std::size_t size);
std::string randomBytes(std::size_t count);
// `length` characters drawn uniformly from `alphabet` (1 to 256 distinct characters).
// Throws std::invalid_argument for an empty or oversized alphabet.
std::string randomString(std::size_t length, std::string_view alphabet);

}  // namespace lumora::runtime
