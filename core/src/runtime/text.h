#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::runtime {

// Without leading and trailing ASCII white space (blank, tab, CR, LF, FF, VT).
std::string trim(std::string_view text);

// ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string toLowerAscii(std::string_view text);

// For comparing without regard to letter case in any script ("Über" and "über" fold alike);
// invalid UTF-8 falls back to ASCII lower case.
std::string foldCase(std::string_view text);

// The pieces between line feeds; a last empty piece after a final line feed is dropped, so a
// non-empty text always has at least one line.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace lumora::runtime
