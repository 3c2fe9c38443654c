// Helpers of the native tests: hex text to bytes and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/byte_vector.h"

namespace w8test {

// Works on whole pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab. A pair
// that does not start as a hex number makes stoi throw.
inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string toHex(const uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

inline std::string toHex(const w8::ByteVector& bytes) { return toHex(bytes.data(), bytes.size()); }

// The view does not own the bytes, so the vector must outlive it and keep its size.
inline w8::ByteView view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

template <std::size_t N>
void fill(uint8_t (&array)[N], const std::vector<uint8_t>& bytes) {
  // Throws if there are fewer than N bytes; extra ones are ignored.
  for (std::size_t i = 0; i < N; ++i) array[i] = bytes.at(i);
}

}  // namespace w8test
