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

}  // namespace
}  // namespace envelark::net
