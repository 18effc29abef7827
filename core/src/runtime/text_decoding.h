#pragma once

#include <string>
#include <string_view>

namespace lumora::runtime {

// True when the bytes are well-formed UTF-8. NUL bytes count as valid text: programs do
// print them, and they must not push a whole output onto the Latin-1 path.
bool isValidUtf8(std::string_view bytes);

// Text of a program's whole output: the bytes as they are when they are valid UTF-8, else
// each byte read as Latin-1. Old tools and some locales still write Latin-1, and reading
// it that way keeps every byte visible instead of turning accents into U+FFFD.
std::string decodeProcessOutput(std::string_view bytes);

// UTF-8 where each byte that cannot start or continue a well-formed character becomes
// U+FFFD; for output that arrives line by line and cannot be judged as a whole.
std::string decodeUtf8Lenient(std::string_view bytes);

}  // namespace lumora::runtime
