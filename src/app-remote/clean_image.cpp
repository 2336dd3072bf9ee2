// Decoding through gdk-pixbuf (and libwebp, which gdk-pixbuf here lacks) and encoding afresh.
#include "app-remote/clean_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace envelark::app {

namespace {

// The limit itself is allowed: 8000 × 5000 passes, one more row doesn't. The 64-bit type keeps the
// products compared with it from overflowing.
constexpr std::int64_t kMostPixels = 40'000'000;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// Carries the wanted size into the size-prepared handler and its refusal back out to decode.
struct Limits {
  bool too_large = false;
  int fit = 0;  // > 0: scale to fit this square
};

// Called by the loader once it knows the picture's size, which is the moment to choose another
// size for the pixels.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto& limits = *static_cast<Limits*>(data);
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(width) * height > kMostPixels) {
    // Decoding at 1 × 1 allocates nothing worth speaking of; the answer is refused anyway.
    limits.too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  if (limits.fit > 0) {
    // The longer side becomes exactly fit, upwards as well as downwards: 10 × 10 with 256 gives
    // 256 × 256, and 300 × 100 gives 256 × 85. Rounding 1000 × 1 would give a height of 0, hence
    // the minimum of 1.
    const double scale =
        static_cast<double>(limits.fit) / static_cast<double>(std::max(width, height));
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                               std::max(1, static_cast<int>(height * scale + 0.5)));
  }
}

std::optional<CleanImage> encode(GdkPixbuf* pixbuf, bool as_jpeg) {
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  // JPEG can't hold transparency, so a picture with an alpha channel is saved as PNG even when
  // JPEG was asked for. The content type below repeats the same condition and must change with it.
  const gboolean saved =
      as_jpeg && !gdk_pixbuf_get_has_alpha(pixbuf)
          ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "jpeg", &error, "quality", "90",
                                      nullptr)
          : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
  if (!saved) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  CleanImage out;
  out.content_type = as_jpeg && !gdk_pixbuf_get_has_alpha(pixbuf) ? "image/jpeg" : "image/png";
  const auto* bytes = reinterpret_cast<const std::byte*>(buffer);
  out.bytes.assign(bytes, bytes + length);
  g_free(buffer);
  return out;
}

// Decodes with the loader of `type`; the format's name and the pixels, or none.
std::optional<std::pair<std::string, GPtr<GdkPixbuf>>> decode(std::span<const std::byte> data,
                                                              const char* type, int fit) {
  GError* error = nullptr;
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  // The handler writes into this local, which stays alive through the write and close calls that
  // can trigger it.
  Limits limits{.too_large = false, .fit = fit};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &limits);
  const bool written =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(data.data()),
                              data.size(), &error) != FALSE;
  // GLib wants an empty error before the next call that may set it. The loader is closed even
  // after a failed write, as it must be before its last reference goes.
  if (!written && error) g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error) != FALSE;
  if (error) g_clear_error(&error);
  // too_large has to be checked on its own, because the 1 × 1 decoding may well succeed.
  if (!written || !closed || limits.too_large) return std::nullopt;
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!format || !pixbuf) return std::nullopt;
  gchar* name = gdk_pixbuf_format_get_name(format);
  std::string format_name = name ? name : "";
  g_free(name);
  // The loader owns the pixbuf, so a reference of our own keeps it alive when the loader is
  // released on return.
  return std::pair{std::move(format_name), GPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)))};
}

bool is_webp(std::span<const std::byte> data) {
  return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 &&
         std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

// Checks the header's size before WebPDecodeRGBA allocates four bytes for each pixel. The result
// is PNG, which keeps any transparency.
std::optional<CleanImage> clean_webp(std::span<const std::byte> data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(bytes, data.size(), &width, &height) || width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * height > kMostPixels) {
    return std::nullopt;
  }
  std::uint8_t* rgba = WebPDecodeRGBA(bytes, data.size(), &width, &height);
  if (!rgba) return std::nullopt;
  // The pixbuf uses the decoded buffer without copying and frees it through the callback; it is
  // freed by hand just when no pixbuf was made.
  GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
      [](guchar* pixels, gpointer) { WebPFree(pixels); }, nullptr));
  if (!pixbuf) {
    WebPFree(rgba);
    return std::nullopt;
  }
  return encode(pixbuf.get(), false);
}

// The loader for the picture's own signature: no other of gdk-pixbuf's loaders ever sees
// outside bytes.
const char* loader_for(std::span<const std::byte> data) {
  auto starts = [&](std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts("\xff\xd8\xff"sv)) return "jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "gif";
  if (starts("BM"sv)) return "bmp";
  // The sv suffix keeps the length of 4; as a plain C string this would end at its first zero byte
  // and match everything.
  if (starts("\0\0\1\0"sv)) return "ico";
  return nullptr;
}

// The caller must have checked that the bytes are there, and may ask for 4 at most. The bytes 01
// 2C give 300.
std::uint32_t big_endian(std::span<const std::byte> data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | std::to_integer<std::uint32_t>(data[at + i]);
  return value;
}

// Starts at the last byte, the most significant one: 2C 01 gives 300.
std::uint32_t little_endian(std::span<const std::byte> data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | std::to_integer<std::uint32_t>(data[at + i]);
  return value;
}

// The size a picture's header announces, read before any decoder allocates for it; none when
// the header can't be read. Some decoders allocate the full size whatever size is asked for.
std::optional<std::pair<std::uint64_t, std::uint64_t>> announced_size(
    std::string_view type, std::span<const std::byte> data) {
  if (type == "png" && data.size() >= 24)
    return std::pair{big_endian(data, 16, 4), big_endian(data, 20, 4)};
  if (type == "gif" && data.size() >= 10)
    return std::pair{little_endian(data, 6, 2), little_endian(data, 8, 2)};
  if (type == "bmp" && data.size() >= 26) {
    // A negative height marks a bitmap stored from the top down. It is widened to 64 bits before
    // the sign is turned, since the lowest 32-bit value has no positive counterpart.
    const auto height = static_cast<std::int32_t>(little_endian(data, 22, 4));
    return std::pair{
        std::uint64_t{little_endian(data, 18, 4)},
        static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height)};
  }
  if (type == "ico") return std::pair{256, 256};  // an icon's entries are at most 256 × 256
  if (type == "jpeg") {
    // The frame header (SOF0 to SOF15 but DHT, JPG and DAC) after the segments before it.
    for (std::size_t at = 2; at + 9 <= data.size();) {
      if (std::to_integer<int>(data[at]) != 0xFF) return std::nullopt;
      const int marker = std::to_integer<int>(data[at + 1]);
      // Extra FF bytes may pad the space before a marker, so step over one and look again.
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // The frame header holds the height before the width. The loop's check of 9 bytes covers
        // the last one read, at + 8.
        return std::pair{big_endian(data, at + 7, 2), big_endian(data, at + 5, 2)};
      }
      // A segment's length counts its own two bytes but not the marker's: from 2, a length of 16
      // leads to 20.
      at += 2 + big_endian(data, at + 2, 2);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CleanImage> clean_image(std::span<const std::byte> data) {
  if (is_webp(data)) return clean_webp(data);
  const char* type = loader_for(data);
  if (!type) return std::nullopt;
  const auto size = announced_size(type, data);
  // Two sizes of up to 32 bits each can't overflow the 64-bit product.
  if (!size || size->first == 0 || size->second == 0 ||
      size->first * size->second > static_cast<std::uint64_t>(kMostPixels)) {
    return std::nullopt;
  }
  auto decoded = decode(data, type, 0);
  if (!decoded) return std::nullopt;
  // A JPEG is encoded as JPEG again, and every other format becomes PNG.
  return encode(decoded->second.get(), std::string_view(type) == "jpeg");
}

// Goes straight to the SVG loader, without a signature or announced size to check first; the pixel
// limit is applied in on_size_prepared. The longer side of the drawing becomes size.
std::optional<CleanImage> rasterise_svg(std::span<const std::byte> svg, int size) {
  if (svg.empty() || size <= 0) return std::nullopt;
  auto decoded = decode(svg, "svg", size);
  if (!decoded) return std::nullopt;
  return encode(decoded->second.get(), false);
}

}  // namespace envelark::app
