// Pictures that come from mail or from the internet reach the page only as pixels decoded here
// and encoded afresh, so that nothing but an image (no trailing bytes, no script, no SVG
// document) is ever served. Blocks for the length of the decoding: run it on the blocking pool.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace envelark::app {

struct CleanImage {
  std::string content_type;  // "image/png" or "image/jpeg"
  std::vector<std::byte> bytes;
};

// PNG, JPEG, GIF (its first frame), WebP, BMP and ICO; a photograph stays JPEG and everything
// else becomes PNG. None for anything else (SVG included), for a broken picture and for one of
// more than 40 million pixels.
std::optional<CleanImage> clean_image(std::span<const std::byte> data);

// An SVG document drawn as a PNG that fits in `size` × `size`, its aspect kept; none when it
// isn't a drawable SVG. The drawing reads nothing outside the document.
std::optional<CleanImage> rasterise_svg(std::span<const std::byte> svg, int size);

}  // namespace envelark::app
