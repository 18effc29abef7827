#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::runtime {

// Cuts a byte stream that arrives in arbitrary chunks into lines. LF, CR and CRLF each end
// a line, also when the CR and the LF come in different chunks; CR alone counts because
// progress output redraws a line with it. Splitting happens on bytes and each complete line
// is decoded afterwards (malformed UTF-8 becomes U+FFFD), so a character cut in two by a
// chunk boundary comes out whole.
class LineSplitter {
 public:
  // The lines this chunk completes, without their terminators.
  std::vector<std::string> feed(std::string_view chunk);

  // At end of stream: the text after the last terminator, if there is any.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  // The last line ended with CR; an LF that follows belongs to that same terminator.
  bool afterCarriageReturn_ = false;
};

}  // namespace lumora::runtime
