// The program's artwork, drawn at any size: a white envelope on a blue square with rounded
// corners. The same bytes every time, so that files written from it don't change.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace envelark::platform {

// `size` × `size` pixels, 8-bit RGBA, rows from the top.
std::vector<std::uint8_t> envelope_icon_rgba(int size);

// The icon as a PNG file's bytes.
std::string envelope_icon_png(int size);

}  // namespace envelark::platform
