/*
 * Small text helpers that work on bytes and ASCII, with GLib used only for Unicode case folding.
 */
#include "runtime/text.h"

#include <glib.h>

namespace lumora::runtime {

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Steps over the line feed: "a\n\nb" gives "a", "" and "b", while "a\n" leaves start at the
    // size and ends the loop.
    start = end + 1;
  }
  return lines;
}

std::string foldCase(std::string_view text) {
  // The casefold call needs valid UTF-8. With an explicit length this validator also rejects NUL
  // bytes, so text containing one gets the ASCII folding too.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return toLowerAscii(text);
  gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  std::string out(folded);
  g_free(folded);
  return out;
}

}  // namespace lumora::runtime
