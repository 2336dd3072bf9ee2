// The access-token cache: reuse within the margin, one refresh for many callers, the grant kept
// in step with the credential store, refused grants and forgotten tokens.
#include "mail-auth/token_cache.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mail-auth/test_support.h"

namespace envelark::auth {
namespace {

using namespace testing;

// Plays the credential store for the cache and records what it is told. Text in save_failure makes
// every save fail with that text until the test clears it; nullopt from grant_renewed means the
// grant was saved.
struct RecordingEvents final : GrantEvents {
  std::mutex mutex;
  std::vector<Grant> saved, rejected;
  std::optional<std::string> save_failure;

  asio::awaitable<std::optional<std::string>> grant_renewed(Grant grant) override {
    std::lock_guard lock(mutex);
    // A failed save returns before the push_back, so "saved" holds successful saves alone and its
    // size counts them.
    if (save_failure) co_return save_failure;
    saved.push_back(std::move(grant));
    co_return std::nullopt;
  }
  asio::awaitable<void> grant_rejected(Grant grant) override {
    std::lock_guard lock(mutex);
    rejected.push_back(std::move(grant));
    co_return;
  }
};

constexpr const char* kToken = "https://auth.test/token";

// The extra text goes in as it is, right after the expires_in number, so it must begin with a
// comma and consist of whole members.
std::string token_answer(const std::string& access, int life, const std::string& extra = "") {
  return R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":)" +
         std::to_string(life) + extra + "}";
}

struct CacheTest : ::testing::Test {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Read once, so time stands still during a test and a token has exactly the life the test gave
  // it. Each cache reads this member through a lambda holding "this", so a cache must not be used
  // after its fixture is gone.
  TokenClock::time_point now = TokenClock::now();
  const Grant grant{"client-1", "R1", "mail"};

  CacheTest() { server->script("GET", kFirstPath, {{200, good_metadata()}}); }

  // Without a first token, the first access_token() call has to refresh. Caches made in one test
  // share the server and the events, so request counts add up across them.
  std::shared_ptr<TokenCache> cache(std::optional<BearerToken> first = std::nullopt) {
    return std::make_shared<TokenCache>(fake_client(test_provider(), server), events, grant,
                                        std::move(first), [this] { return now; });
  }
  provider::SyncResult<std::string> token(const std::shared_ptr<TokenCache>& cache) {
    return run_to_end(cache->access_token());
  }
};

// The margin is 120 seconds: a token with 121 left is reused without a request, while one with
// exactly 120 is no longer above the margin and is refreshed.
TEST_F(CacheTest, ReusesATokenOnlyWhileMoreThanTheMarginIsLeft) {
  server->script("POST", kToken, {{200, token_answer("NEW", 3600)}});
  auto fresh = cache(BearerToken{"OLD", now + std::chrono::seconds(121)});
  EXPECT_EQ(token(fresh), "OLD");
  EXPECT_EQ(server->count(kToken), 0u);
  auto stale = cache(BearerToken{"OLD", now + std::chrono::seconds(120)});
  EXPECT_EQ(token(stale), "NEW");
  EXPECT_EQ(token(stale), "NEW");
  EXPECT_EQ(server->count(kToken), 1u);
  const std::string body = server->sent().back().body;
  EXPECT_EQ(body, "client_id=client-1&grant_type=refresh_token&refresh_token=R1");

  // Tokens that never outlive the margin are refreshed on every call.
  server->script("POST", kToken, {{200, token_answer("SHORT", 120)}});
  auto short_lived = cache();
  EXPECT_EQ(token(short_lived), "SHORT");
  EXPECT_EQ(token(short_lived), "SHORT");
  // One request came from the stale cache and two from this one: with the clock still, a life of
  // 120 is exactly the margin at both calls.
  EXPECT_EQ(server->count(kToken), 3u);
}

// The second scripted answer exposes a second request: some caller would then get "TWO" and the
// count would be 2.
TEST_F(CacheTest, TenCallersAtOnceMakeOneRequest) {
  server->script("POST", kToken,
                 {{200, token_answer("ONE", 3600)}, {200, token_answer("TWO", 3600)}});
  auto shared = cache();
  // Both lambdas take the cache as a by-value parameter, not a capture, because a coroutine copies
  // its parameters into its own frame, while captures stay in the lambda object and die with it.
  // The five pairs of two make the ten concurrent calls.
  auto ten = [](std::shared_ptr<TokenCache> cache) -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = [](std::shared_ptr<TokenCache> cache) -> asio::awaitable<std::string> {
      auto [a, b] = co_await (cache->access_token() && cache->access_token());
      co_return a.value_or("x") + b.value_or("x");
    };
    auto [a, b, c, d, e] =
        co_await (pair(cache) && pair(cache) && pair(cache) && pair(cache) && pair(cache));
    co_return std::vector<std::string>{a, b, c, d, e};
  };
  auto all = ten(shared);
  for (const std::string& got : run_to_end(std::move(all))) EXPECT_EQ(got, "ONEONE");
  EXPECT_EQ(server->count(kToken), 1u);
}

// The first answer has neither refresh token nor scope, so the saved grant equals the old one. The
// second brings both, and only the client id is carried over.
TEST_F(CacheTest, ARenewedGrantKeepsWhatTheAnswerLeftOut) {
  server->script("POST", kToken,
                 {{200, token_answer("A", 3600)},
                  {200, token_answer("B", 3600, R"(,"refresh_token":"R2","scope":"mail more")")}});
  auto cached = cache();
  EXPECT_EQ(token(cached), "A");
  ASSERT_EQ(events->saved.size(), 1u);
  EXPECT_EQ(events->saved[0], grant);
  // "A" still has 3600 seconds left; without this call the next request for a token would return
  // it and the second answer would go unused.
  run_to_end(cached->forget_access_token());
  EXPECT_EQ(token(cached), "B");
  EXPECT_EQ(events->saved.back(), (Grant{"client-1", "R2", "mail more"}));
  EXPECT_EQ(run_to_end(cached->current_grant()).refresh_token, "R2");
  // The second refresh still sends R1, since R2 arrived only in its answer.
  EXPECT_EQ(server->sent().back().body,
            "client_id=client-1&grant_type=refresh_token&refresh_token=R1");
}

TEST_F(CacheTest, ARotatedTokenSurvivesAFailedSave) {
  // The server hands out R2 once and no longer takes R1: losing R2 would lose the account.
  server->script("POST", kToken,
                 {{200, token_answer("A", 3600, R"(,"refresh_token":"R2")")},
                  {400, R"({"error":"invalid_grant"})"}});
  events->save_failure = "The keyring is locked.";
  auto cached = cache();
  EXPECT_EQ(token(cached), std::unexpected(provider::SyncError::other("The keyring is locked.")));
  // The second call tries the save again instead of refreshing. A refresh here would use up the
  // invalid_grant answer and report a needed sign-in instead of the keyring text.
  EXPECT_EQ(token(cached), std::unexpected(provider::SyncError::other("The keyring is locked.")));
  EXPECT_EQ(run_to_end(cached->current_grant()).refresh_token, "R2");
  events->save_failure.reset();
  // Once the save succeeds, the token from the first answer is handed out, still on the single
  // request counted below.
  EXPECT_EQ(token(cached), "A");
  ASSERT_EQ(events->saved.size(), 1u);
  EXPECT_EQ(events->saved[0].refresh_token, "R2");
  EXPECT_EQ(server->count(kToken), 1u);
  EXPECT_TRUE(events->rejected.empty());
}

// A refusal is not remembered: each of the two calls asks the server again and reports the grant
// again, and the cache keeps that grant as its current one.
TEST_F(CacheTest, ARefusedGrantIsReportedWithTheGrantItWas) {
  server->script("POST", kToken, {{400, R"({"error":"invalid_grant"})"}});
  auto cached = cache();
  EXPECT_EQ(token(cached), std::unexpected(provider::SyncError::needs_sign_in()));
  EXPECT_EQ(token(cached), std::unexpected(provider::SyncError::needs_sign_in()));
  ASSERT_EQ(events->rejected.size(), 2u);
  EXPECT_EQ(events->rejected[0], grant);
  EXPECT_EQ(run_to_end(cached->current_grant()), grant);
}

TEST_F(CacheTest, OtherFailuresBecomeTheirSentenceAndLeaveTheCacheAlone) {
  server->script("POST", kToken,
                 {{503, ""}, {200, R"({"access_token":"A","token_type":"mac","expires_in":60})"}});
  // With 30 seconds left the token is inside the margin, so both calls must refresh, and neither
  // falls back to "OLD" when the refresh fails. The second answer is refused for its token type,
  // although its status is 200.
  auto cached = cache(BearerToken{"OLD", now + std::chrono::seconds(30)});
  // Each names the sign-in service's server, for the account's status.
  provider::SyncError trouble = provider::SyncError::other(
      "The sign-in service isn't working right now (503 Service Unavailable). Try again later.");
  EXPECT_EQ(token(cached), std::unexpected(trouble.at_host("auth.test")));
  EXPECT_EQ(token(cached),
            std::unexpected(provider::SyncError::other("Sign-in failed. Try again later.")));
  EXPECT_TRUE(events->saved.empty());
}

// An hour is far above the margin, so only the forgetting can cause the refresh. It drops the
// access token and leaves the cache able to fetch another.
TEST_F(CacheTest, AForgottenTokenIsRefreshedEvenWhenFresh) {
  server->script("POST", kToken, {{200, token_answer("NEW", 3600)}});
  auto cached = cache(BearerToken{"OLD", now + std::chrono::hours(1)});
  EXPECT_EQ(token(cached), "OLD");
  run_to_end(cached->forget_access_token());
  EXPECT_EQ(token(cached), "NEW");
}

}  // namespace
}  // namespace envelark::auth
