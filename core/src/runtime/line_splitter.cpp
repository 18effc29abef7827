/*
 * Carries the unfinished line and a possibly split CRLF from one feed call to the next, until
 * finish hands out the remainder.
 */
#include "runtime/line_splitter.h"

#include "runtime/text_decoding.h"

namespace lumora::runtime {

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    // Feeding "a\r" returns "a"; feeding "\nb" next drops the LF and keeps "b" pending, with no
    // empty line between.
    if (afterCarriageReturn_ && chunk.front() == '\n') chunk.remove_prefix(1);
    afterCarriageReturn_ = false;
    auto end = chunk.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      break;
    }
    partial_.append(chunk.substr(0, end));
    lines.push_back(decodeUtf8Lenient(partial_));
    partial_.clear();
    afterCarriageReturn_ = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  afterCarriageReturn_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string line = decodeUtf8Lenient(partial_);
  partial_.clear();
  return line;
}

}  // namespace lumora::runtime
