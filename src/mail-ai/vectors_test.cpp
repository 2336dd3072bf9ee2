// Tests of the query text, the vector index and the similarity ranking.
#include "mail-ai/vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace envelark::ai {
namespace {

// An index of dimension 1: against the unit query [1] a stored byte b scores b / 127.
VectorIndex index_of(std::vector<std::pair<std::int64_t, std::int8_t>> rows) {
  VectorIndex index{1, {}, {}};
  for (auto [id, byte] : rows) {
    index.ids.push_back(id);
    index.data.push_back(byte);
  }
  return index;
}

std::vector<float> unit_query() { return {1.0f}; }

TEST(QueryEmbeddingText, TrimsTheQuery) {
  EXPECT_EQ(query_embedding_text(" \u00a0invoices from May \n"),
            "task: search result | query: invoices from May");
  EXPECT_EQ(document_embedding_text("x"), "title: none | text: x");
}

TEST(QuantiseComponent, RoundsHalvesAwayAndClamps) {
  EXPECT_EQ(quantise_vector(std::vector<float>{0.5f, -0.5f, 1.5f, -2.0f, 0.0f, 1.0f / 254.0f}),
            (std::vector<std::int8_t>{64, -64, 127, -127, 0, 1}));
}

TEST(RankBySimilarity, ScoresEachMessageByItsBestChunk) {
  // Bytes over 127 of a unit query: 32 → 0.252, 64 → 0.504, 51 → 0.4016.
  const std::optional<VectorIndex> index = index_of({{1, 32}, {1, 64}, {1, 51}, {2, 60}, {3, 38}});
  // Message 3 scores 38/127 ≈ 0.2992: not above 0.3.
  EXPECT_EQ(rank_by_similarity(index, unit_query()), (std::vector<std::int64_t>{1, 2}));
}

TEST(RankBySimilarity, KeepsSixtyAndNothingFarBelowTheBest) {
  std::vector<std::pair<std::int64_t, std::int8_t>> rows;
  for (int id = 0; id < 80; ++id) rows.push_back({id, 100});
  EXPECT_EQ(rank_by_similarity(index_of(rows), unit_query()).size(), 60u);

  VectorIndex spread{1, {1, 2, 3}, {}};
  // Each message matches one component of the query: scores 0.8, 0.69 and 0.67.
  spread.dimension = 3;
  spread.data = {127, 0, 0, 0, 127, 0, 0, 0, 127};
  const std::vector<float> query = {0.8f, 0.69f, 0.67f};
  EXPECT_EQ(rank_by_similarity(spread, query), (std::vector<std::int64_t>{1, 2}));
}

TEST(RankBySimilarity, NeedsAMatchingDimension) {
  EXPECT_TRUE(rank_by_similarity(index_of({{1, 127}}), std::vector<float>{1.0f, 0.0f}).empty());
  EXPECT_TRUE(rank_by_similarity(VectorIndex{}, std::vector<float>{}).empty());
  EXPECT_TRUE(rank_by_similarity(std::nullopt, unit_query()).empty());
}

TEST(SortScoredHits, OrdersByTotalOrderThenLargerId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ScoredHit> hits = {{1, 0.5f}, {2, 0.5f}, {3, -0.0f}, {4, 0.0f},
                                 {5, nan},  {6, -nan}, {7, 0.9f}};
  sort_scored_hits(hits);
  std::vector<std::int64_t> order;
  for (const ScoredHit& hit : hits) order.push_back(hit.message_id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 7, 2, 1, 4, 3, 6}));
}

TEST(ReplaceMessageVectors, KeepsTheOthersInOrder) {
  std::optional<VectorIndex> index = VectorIndex{2, {1, 2, 1, 3}, {1, 1, 2, 2, 3, 3, 4, 4}};
  const std::vector<std::vector<std::int8_t>> fresh = {{9, 9}, {7}, {8, 8}};
  replace_message_vectors(index, 1, fresh);
  EXPECT_EQ(index->ids, (std::vector<std::int64_t>{2, 3, 1, 1}));
  EXPECT_EQ(index->data, (std::vector<std::int8_t>{2, 2, 4, 4, 9, 9, 8, 8}));

  std::optional<VectorIndex> absent;
  replace_message_vectors(absent, 1, fresh);
  EXPECT_FALSE(absent.has_value());
}

TEST(MessageEmbeddingTexts, CutsTheOwnWordsIntoAtMostThreePieces) {
  // No white space at all: three pieces of 1600 bytes, the rest left out.
  const std::string long_word(5000, 'x');
  auto texts = message_embedding_texts("", long_word);
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text, document_embedding_text(std::string(1600, 'x')));
  }
  // The subject heads the first piece; a body of exactly 1600 bytes is one piece.
  texts = message_embedding_texts("  Hello ", std::string(1600, 'y'));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], document_embedding_text("Hello\n\n" + std::string(1600, 'y')));
  // White space at byte 900 (past half) ends the first piece there; the next starts after it.
  const std::string body = std::string(900, 'a') + " " + std::string(1000, 'b');
  texts = message_embedding_texts("", body);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], document_embedding_text(std::string(900, 'a')));
  EXPECT_EQ(texts[1], document_embedding_text(std::string(1000, 'b')));
  // A subject alone is one text; nothing at all is none.
  EXPECT_EQ(message_embedding_texts(" Hello ", ""),
            std::vector<std::string>{document_embedding_text("Hello\n\n")});
  EXPECT_TRUE(message_embedding_texts("  ", "").empty());
}

TEST(FuseRankings, AddsReciprocalRanksAndKeepsTheKeywordOrderOnTies) {
  struct Case {
    std::vector<std::int64_t> keyword, meaning, fused;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {2, 3}, {2, 1, 3}},  // B has 1/62 + 1/61
      {{1}, {3}, {1, 3}},           // equal scores and ranks: first appearance
      {{}, {7, 8}, {7, 8}},
      {{4, 5}, {}, {4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(fuse_rankings(c.keyword, c.meaning), c.fused);
}

}  // namespace
}  // namespace envelark::ai
