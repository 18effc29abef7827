#include "runtime/text_decoding.h"

#include <glib.h>

namespace lumora::runtime {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Walks the bytes in valid runs; GLib's validator stops at NUL, which we treat as text.
// `onInvalid` receives each byte that is neither NUL nor part of a valid character.
template <typename OnValid, typename OnInvalid>
void walkUtf8(std::string_view bytes, OnValid onValid, OnInvalid onInvalid) {
  const char* at = bytes.data();
  const char* stop = bytes.data() + bytes.size();
  while (at < stop) {
    const gchar* end = nullptr;
    g_utf8_validate_len(at, static_cast<gsize>(stop - at), &end);
    onValid(std::string_view(at, static_cast<std::size_t>(end - at)));
    if (end == stop) return;
    if (*end == '\0') {
      onValid(std::string_view(end, 1));
    } else {
      onInvalid(static_cast<unsigned char>(*end));
    }
    at = end + 1;
  }
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  bool valid = true;
  walkUtf8(
      bytes, [](std::string_view) {}, [&](unsigned char) { valid = false; });
  return valid;
}

std::string decodeProcessOutput(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

std::string decodeUtf8Lenient(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  walkUtf8(
      bytes, [&](std::string_view valid) { text.append(valid); },
      [&](unsigned char) { text.append(kReplacementCharacter); });
  return text;
}

}  // namespace lumora::runtime
