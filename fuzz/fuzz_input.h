#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The first byte of an input chooses how the rest is cut into reads (and, for responses,
// the request method), so the fuzzer also explores every split point between reads.
struct FuzzInput {
  std::size_t step = 1;
  std::uint8_t flags = 0;
  std::string_view bytes;

  static FuzzInput from(const std::uint8_t* data, std::size_t size) {
    FuzzInput input;
    if (size == 0) return input;
    input.flags = data[0];
    input.step = 1 + (data[0] & 0x3f) * 7;
    input.bytes = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    return input;
  }
};
