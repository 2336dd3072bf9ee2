// Bytes written as lower-case hexadecimal, two digits a byte: digests, random names and keys.
#pragma once
#include <span>
#include <string>

namespace envelark {

inline std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace envelark
