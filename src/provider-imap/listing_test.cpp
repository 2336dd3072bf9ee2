// The Gmail download window: when it restarts, and when it refuses.
#include "provider-imap/listing.h"

#include <gtest/gtest.h>

namespace envelark::imap {
namespace {

using namespace std::chrono_literals;

// Each row starts with the count already at the limit, so a restarted window shows twice: nothing
// is refused and the count is back to 0.
TEST(DownloadBudget, WindowRestartsOnlyAfterMoreThanADay) {
  const Instant now = std::chrono::steady_clock::now();
  constexpr std::uint64_t kLimit = 2'097'152'000;
  struct Case {
    const char* name;
    std::optional<Instant> window_start;
    bool spent;
    std::uint64_t bytes_after;
  };
  // A start in the future has not aged past a day, so it keeps its bytes; a missing start drops
  // them.
  const Case cases[] = {
      {"a day ago exactly", now - 86'400s, true, kLimit},
      {"just over a day ago", now - 86'400s - 1ns, false, 0},
      {"a clock that went back", now + 1h, true, kLimit},
      {"no window yet", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    ImapSharedState shared;
    shared.downloaded_bytes = kLimit;
    shared.window_start = c.window_start;
    EXPECT_EQ(download_budget_spent(shared, kLimit, now), c.spent) << c.name;
    // Read after the check, because the check itself clears an expired window's count.
    EXPECT_EQ(shared.downloaded_bytes, c.bytes_after) << c.name;
  }
  ImapSharedState shared;
  count_downloaded(shared, 393'216, now);
  // Exactly 86'400 s later is still the same window, so 393'216 + 10 add up and the start stays
  // put.
  count_downloaded(shared, 10, now + 86'400s);
  EXPECT_EQ(shared.downloaded_bytes, 393'226u);
  EXPECT_EQ(shared.window_start, now);
  // One byte below the limit passes; reaching it exactly refuses.
  EXPECT_FALSE(download_budget_spent(shared, 393'227, now));
  EXPECT_TRUE(download_budget_spent(shared, 393'226, now));
}

}  // namespace
}  // namespace envelark::imap
