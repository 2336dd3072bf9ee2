// The schemes' frame and pure parts: responses, attachment ids, served part types, the proxy's
// signed URLs, photo keys, and the cleaning of pictures.
#include "app-remote/content_schemes.h"

#include <gtest/gtest.h>

#include "app-remote/clean_image.h"
#include "app-remote/content_test_support.h"
#include "net/base64.h"

namespace envelark::app {
namespace {

using testing::bytes_of;
using testing::picture;
using testing::text_of;

TEST(ImageResponse, CarriesTheFixedHeadersAndOnlyTheAppsOrigin) {
  const auto response = image_response("image/png", bytes_of("abc"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "image/png");
  ASSERT_EQ(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[0].value, "max-age=86400");
  EXPECT_EQ(response.headers[1].value, "nosniff");
  EXPECT_EQ(response.headers[2].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(response.headers[2].value, "app://local");
  EXPECT_EQ(text_of(response.body), "abc");

  EXPECT_EQ(image_response("image/png\nX: y", bytes_of("abc")).status, 404);
  EXPECT_TRUE(image_response("image/png\nX: y", bytes_of("abc")).body.empty());
  EXPECT_EQ(image_response("image/\xc3\xa9", {}).status, 200);
  EXPECT_EQ(image_response("image/png", {}).status, 200);
  EXPECT_TRUE(empty_404().headers.empty());
}

TEST(AttachmentId, ReadsSignedDecimalsWithinRange) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"42/", std::nullopt},
      {"%34%32", std::nullopt},
      {" 42", std::nullopt},
  };
  for (auto [text, id] : cases) EXPECT_EQ(parse_attachment_id(text), id) << text;
}

TEST(PartContentType, ServesPicturesMediaPdfAndTextButNeverSvg) {
  struct Case {
    std::string_view name, mime;
    std::optional<std::string> served;
  };
  const Case cases[] = {
      {"a.png", "image/svg+xml", std::nullopt},
      {"a.svg", "image/png", std::nullopt},
      {"a.png", "application/x-svgish", std::nullopt},
      {"a.png", " IMAGE/PNG ; name=a.png ", "image/png"},
      {"a.mp3", "audio/mpeg", "audio/mpeg"},
      {"a.PDF", "application/octet-stream", "application/pdf"},
      {"a.Md", "application/octet-stream", "text/plain; charset=utf-8"},
      {"a.png", "application/octet-stream", std::nullopt},
      {"a", "text/csv", "text/plain; charset=utf-8"},
      {"a.html", "text/html", std::nullopt},
      {".txt", "message/rfc822", "text/plain; charset=utf-8"},
      {"a.", "application/octet-stream", std::nullopt},
      {"a.txt ", "application/octet-stream", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_content_type(c.name, c.mime), c.served) << c.name << " " << c.mime;
  }
}

TEST(PartCacheName, NeverMeetsAnotherRowsFileUnderAReusedId) {
  const std::string first = part_cache_name(42, 1, "b:1:2", "a.pdf", "application/pdf");
  EXPECT_TRUE(first.starts_with("42-"));
  EXPECT_EQ(first, part_cache_name(42, 1, "b:1:2", "a.pdf", "application/pdf"));
  EXPECT_NE(first, part_cache_name(42, 1, "b:1:3", "a.pdf", "application/pdf"));
  EXPECT_NE(first, part_cache_name(42, 2, "b:1:2", "a.pdf", "application/pdf"));
  EXPECT_NE(part_cache_name(1, 1, "ab", "c", "d"), part_cache_name(1, 1, "a", "bc", "d"));
}

TEST(ProxiedImageUrl, SignsTheTextExactlyAsGiven) {
  RemoteSettings settings;
  settings.image_proxy_base_url = "https://proxy.example";
  settings.image_proxy_signing_key = "key";
  const auto url = proxied_image_url(settings, "https://example.com/a.png");
  ASSERT_TRUE(url);
  // The HMAC-SHA256 of the text under "key", cut to 22 base64url characters.
  EXPECT_EQ(*url, "https://proxy.example/" + url->substr(22, 22) + "/" +
                      net::base64url_encode("https://example.com/a.png"));
  EXPECT_EQ(url->substr(22, 22).size(), 22u);
  EXPECT_EQ(proxied_image_url(settings, "https://example.com/a.png"), url);
  EXPECT_NE(proxied_image_url(settings, "https://Example.com/a.png")->substr(22, 22),
            url->substr(22, 22));
  EXPECT_TRUE(proxied_image_url(settings, "")->ends_with("/"));
  settings.image_proxy_base_url.clear();
  EXPECT_FALSE(proxied_image_url(settings, "https://example.com/a.png"));
}

TEST(SenderPhotoKey, FoldsSpaceAndCaseFully) {
  EXPECT_EQ(sender_photo_key(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sender_photo_key("  Ann@Example.COM\t"), sender_photo_key("ann@example.com"));
  // Full lower-casing: a capital sigma ending a word becomes the final sigma.
  EXPECT_EQ(sender_photo_key("ΟΔΟΣ@x"), sender_photo_key("οδος@x"));
  EXPECT_EQ(sender_photo_key("a@x").size(), 64u);
}

TEST(CleanImage, KeepsOnlyThePixels) {
  const std::string png = picture(40, 30);
  const auto clean = clean_image(bytes_of(png + "<script>alert(1)</script>"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->content_type, "image/png");
  EXPECT_EQ(text_of(clean->bytes).find("<script>"), std::string::npos);
  const auto again = clean_image(clean->bytes);
  ASSERT_TRUE(again);

  const auto jpeg = clean_image(bytes_of(picture(20, 20, "jpeg")));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->content_type, "image/jpeg");

  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' "
      "height='10'/></svg>";
  for (const std::string& refused :
       {svg, std::string("GIF89a broken"), png.substr(0, 40), std::string(),
        std::string("<html><script>1</script></html>")}) {
    EXPECT_FALSE(clean_image(bytes_of(refused))) << refused.substr(0, 12);
  }
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(CleanImage, RefusesPicturesOfTooManyPixels) {
  // A small PNG whose header is made to announce 10000 × 10000 pixels.
  std::string big = picture(8, 8);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) big[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put32(16, 10000);
  put32(20, 10000);
  put32(29, crc32_of(std::string_view(big).substr(12, 17)));
  EXPECT_FALSE(clean_image(bytes_of(big)));
}

TEST(RasteriseSvg, DrawsWithinTheSquareAsPng) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10' width='20' height='10'>"
      "<rect width='20' height='10' fill='red'/></svg>";
  const auto drawn = rasterise_svg(bytes_of(svg), 128);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->content_type, "image/png");
  const auto clean = clean_image(drawn->bytes);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(rasterise_svg(bytes_of("<svg"), 128));
  EXPECT_FALSE(rasterise_svg(bytes_of(picture(4, 4)), 128));
}

}  // namespace
}  // namespace envelark::app
