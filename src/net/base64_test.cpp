// Base64 round trips and the texts the decoder refuses.
#include "net/base64.h"

#include <gtest/gtest.h>

namespace envelark::net {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\x00\xff\x01", 3), "AP8B"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
  EXPECT_EQ(base64_decode("Zg"), "f");
}

TEST(Base64, RefusesWhatNoEncoderWrites) {
  for (std::string_view bad : {"Z", "Zg=a", "Zm9v!", "Zm 9v", "====", "Zg==="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64Url, UsesTheSafeAlphabetWithoutPadding) {
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_decode("-__-"), std::string("\xfb\xff\xfe", 3));
  EXPECT_EQ(base64url_decode("Zm8"), "fo");
  // Padding, the standard alphabet's own characters and stray low bits are all refused.
  for (std::string_view bad : {"Zm8=", "+//+", "Zm9", "Zh", "Z"}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace envelark::net
