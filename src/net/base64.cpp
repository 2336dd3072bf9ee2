// Base64 encoding and strict decoding.
#include "net/base64.h"

#include <array>
#include <cstdint>

namespace envelark::net {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time: 'A' maps to 0, '/' to 63, and bytes outside it to -1, so
// entries must stay signed.
constexpr std::array<std::int8_t, 256> reverse_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte becomes two characters and "==", two become three and "=". "f" (0x66) gives
  // indexes 25 and 32, so "Zg==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto kReverse = reverse_table();
  // Padding is stripped only from a text of full length, two at most; an '=' left over, as in
  // "Zg===", fails the table look-up below.
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = kReverse[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Old bits may shift out at the top: at most the low 12 are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover low bits are dropped unchecked, so "Zh" also decodes to "f"; base64url_decode tests
  // them itself.
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static constexpr auto kReverse = reverse_table();
  std::string standard(text);
  for (char& c : standard) {
    // Must precede the mapping, after which a '+' from the input would look like a mapped '-'.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The bits of the last character beyond the final byte must be zero.
  if (const std::size_t rest = standard.size() % 4; rest == 2 || rest == 3) {
    const int value = kReverse[static_cast<unsigned char>(standard.back())];
    // Two characters hold 12 bits, 4 of them spare; three hold 18, 2 spare. "Zh" ends in 33, and
    // 33 & 0x0F is 1, so it is refused.
    if (value < 0 || (value & (rest == 2 ? 0x0F : 0x03)) != 0) return std::nullopt;
  }
  return base64_decode(standard);
}

}  // namespace envelark::net
