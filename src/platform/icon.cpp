// Drawing the envelope icon and writing it as a PNG (zlib's deflate and CRC).
#include "platform/icon.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace envelark::platform {

namespace {

// Channels run from 0 to 255 but are doubles, so that sums over samples keep their precision until
// the final rounding.
struct Colour {
  double r, g, b, a;
};

constexpr Colour kBlue{0x25, 0x63, 0xeb, 255};
constexpr Colour kWhite{255, 255, 255, 255};
constexpr Colour kClear{0, 0, 0, 0};

// Projects the point onto the line and clamps t to the segment, so beyond an end the distance is
// to that end. The two ends must differ, or the division is by zero.
double segment_distance(double x, double y, double x1, double y1, double x2, double y2) {
  double dx = x2 - x1, dy = y2 - y1;
  double t = std::clamp(((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (x1 + t * dx), y - (y1 + t * dy));
}

// The colour at a point of the unit square.
Colour colour_at(double x, double y) {
  constexpr double kRadius = 0.22;
  // The nearest point of the inner square serves as the corner circle's centre. For (0, 0) that is
  // (0.22, 0.22), about 0.31 away, so clear; (0, 0.5) is exactly 0.22 away and stays blue.
  double cx = std::clamp(x, kRadius, 1 - kRadius), cy = std::clamp(y, kRadius, 1 - kRadius);
  if (std::hypot(x - cx, y - cy) > kRadius) return kClear;
  bool in_envelope = x >= 0.2 && x <= 0.8 && y >= 0.3 && y <= 0.7;
  if (!in_envelope) return kBlue;
  constexpr double kStroke = 0.035;
  // The flap is a V from the top corners down to (0.5, 0.53). kStroke is half the line's width, as
  // it is measured to either side.
  if (segment_distance(x, y, 0.2, 0.3, 0.5, 0.53) < kStroke ||
      segment_distance(x, y, 0.8, 0.3, 0.5, 0.53) < kStroke)
    return kBlue;
  return kWhite;
}

// Most significant byte first, as PNG requires.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The length counts the data alone, while the CRC also covers the type, which must have four
// characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::vector<std::uint8_t> envelope_icon_rgba(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Colour c =
              colour_at((px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size);
          // Weighting by alpha keeps clear samples from darkening the edges: 8 blue and 8 clear
          // samples still give red 37, with alpha 127.5 rounded to 128.
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      // Straight (not premultiplied) alpha, as PNG and the tray want it.
      out[0] = a ? static_cast<std::uint8_t>(std::lround(r / a)) : 0;
      out[1] = a ? static_cast<std::uint8_t>(std::lround(g / a)) : 0;
      out[2] = a ? static_cast<std::uint8_t>(std::lround(b / a)) : 0;
      out[3] = static_cast<std::uint8_t>(std::lround(a / (kSamples * kSamples)));
    }
  }
  return pixels;
}

std::string envelope_icon_png(int size) {
  std::vector<std::uint8_t> pixels = envelope_icon_rgba(size);
  std::string raw;
  for (int y = 0; y < size; ++y) {
    // Each row starts with its filter byte, so a size of 32 gives 32 * 129 = 4128 bytes.
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&pixels[static_cast<std::size_t>(y) * size * 4]),
               static_cast<std::size_t>(size) * 4);
  }
  // Goes in as the buffer's capacity; compress2 replaces it with the length written, to which
  // packed is then cut.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  packed.resize(packed_size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace envelark::platform
