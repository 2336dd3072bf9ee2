// The reason phrases of HTTP statuses.
#include "net/http.h"

#include <gtest/gtest.h>

namespace envelark::net {
namespace {

// Codes without a phrase give an empty one. 306 and 299 lie in the usual range; 0, -200 and 1200
// lie outside it and must not pass for 200.
TEST(HttpReasonPhrase, NamesTheStandardStatusesAndNoOthers) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {302, "Found"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {429, "Too Many Requests"},
      {503, "Service Unavailable"},
      {306, ""},
      {299, ""},
      {0, ""},
      {-200, ""},
      {1200, ""},
  };
  for (auto [status, phrase] : cases) EXPECT_EQ(http_reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace envelark::net
