// Query text, the vector index and the similarity ranking of search by meaning.
#include "mail-ai/vectors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "mail-ai/text.h"
#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Prepares texts for embedding, keeps message vectors as signed bytes and ranks messages against a
// query vector. quantise_vector makes the bytes, replace_message_vectors files them under a
// message id, and rank_by_similarity scores the rows and keeps the best score of each message. ids
// and data run in parallel, one id per dimension bytes, and both index functions rely on that.
// fuse_rankings merges a keyword list and a meaning list, sharing total_order_key with
// sort_scored_hits.
constexpr float kLeastScore = 0.3f;
constexpr float kBelowBest = 0.12f;
constexpr std::size_t kMostHits = 60;

// A key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // Negative floats grow in magnitude as their bits grow, so flipping all but the sign bit
  // reverses them: -0.0 becomes -1, just below the 0 of +0.0.
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

std::string query_embedding_text(std::string_view query) {
  return "task: search result | query: " + std::string(core::trim_white_space(query));
}

std::string document_embedding_text(std::string_view chunk) {
  return "title: none | text: " + std::string(chunk);
}

std::int8_t quantise_component(float component) {
  const float scaled = std::round(component * 127.0f);  // halves away from zero
  // NaN has to leave before the clamp, which would let it through to a cast with no defined
  // result.
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int8_t>(std::clamp(scaled, -127.0f, 127.0f));
}

std::vector<std::int8_t> quantise_vector(std::span<const float> vector) {
  std::vector<std::int8_t> out(vector.size());
  std::transform(vector.begin(), vector.end(), out.begin(), quantise_component);
  return out;
}

void replace_message_vectors(std::optional<VectorIndex>& index, std::int64_t message_id,
                             std::span<const std::vector<std::int8_t>> vectors) {
  if (!index) return;
  const std::size_t dimension = index->dimension;
  // Compacts in place: kept never passes i, so a row moves only towards the front, over slots
  // already dealt with.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < index->ids.size(); ++i) {
    if (index->ids[i] == message_id) continue;
    if (kept != i) {
      index->ids[kept] = index->ids[i];
      std::copy_n(index->data.begin() + static_cast<std::ptrdiff_t>(i * dimension), dimension,
                  index->data.begin() + static_cast<std::ptrdiff_t>(kept * dimension));
    }
    ++kept;
  }
  index->ids.resize(kept);
  index->data.resize(kept * dimension);
  for (const std::vector<std::int8_t>& vector : vectors) {
    // A row of another length would shift every later row away from its id.
    if (vector.size() != dimension) continue;
    index->ids.push_back(message_id);
    index->data.insert(index->data.end(), vector.begin(), vector.end());
  }
}

void sort_scored_hits(std::vector<ScoredHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredHit& a, const ScoredHit& b) {
    const std::int32_t ka = total_order_key(a.score);
    const std::int32_t kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.message_id > b.message_id;
  });
}

std::vector<std::int64_t> rank_by_similarity(const std::optional<VectorIndex>& index,
                                             std::span<const float> query) {
  // The zero check also guards the division by dimension below.
  if (!index || index->dimension == 0 || query.size() != index->dimension) return {};
  const std::size_t dimension = index->dimension;
  std::vector<float> scaled(dimension);
  for (std::size_t k = 0; k < dimension; ++k) scaled[k] = query[k] / 127.0f;

  std::vector<ScoredHit> hits;
  std::unordered_map<std::int64_t, std::size_t> hit_of;
  const std::size_t count = std::min(index->ids.size(), index->data.size() / dimension);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int8_t* stored = index->data.data() + i * dimension;
    float score = 0.0f;
    for (std::size_t k = 0; k < dimension; ++k) score += scaled[k] * static_cast<float>(stored[k]);
    // Written as a negation so that a NaN score is dropped too.
    if (!(score > kLeastScore)) continue;
    // Maps the id to the place its hit is about to take; a later chunk of the same message finds
    // that place and can only raise the score.
    const auto [at, added] = hit_of.try_emplace(index->ids[i], hits.size());
    if (added) {
      hits.push_back({index->ids[i], score});
    } else {
      hits[at->second].score = std::max(hits[at->second].score, score);
    }
  }
  sort_scored_hits(hits);
  if (hits.size() > kMostHits) hits.resize(kMostHits);
  std::vector<std::int64_t> ids;
  if (hits.empty()) return ids;
  // Needs the sorted order, as the front is the best: from 0.8 the floor is 0.68, so 0.69 stays
  // and 0.67 goes.
  const float floor = hits.front().score - kBelowBest;
  for (const ScoredHit& hit : hits) {
    if (hit.score >= floor) ids.push_back(hit.message_id);
  }
  return ids;
}

namespace {
constexpr std::size_t kPieceBytes = 1600;
constexpr int kMostPieces = 3;
constexpr float kFusionRank = 60.0f;
}  // namespace

std::vector<std::string> message_embedding_texts(std::string_view subject, std::string_view body) {
  // Owns the bytes that rest and each piece look into, so it must live through the loop.
  const std::string words = cut_quoted_text(body);
  std::string_view rest = words;
  const std::string_view title = core::trim_white_space(subject);
  std::vector<std::string> texts;
  for (int taken = 0; taken < kMostPieces; ++taken) {
    const std::string_view piece = shorten_at_word(rest, kPieceBytes);
    std::string text;
    if (taken == 0 && !title.empty()) {
      text = std::string(title) + "\n\n" + std::string(piece);
    } else {
      text = std::string(piece);
    }
    if (!core::trim_white_space(text).empty()) texts.push_back(document_embedding_text(text));
    rest.remove_prefix(piece.size());
    const std::string_view trimmed_rest = core::trim_white_space(rest);
    // Only leading white space goes: what follows the piece is kept to its end.
    if (trimmed_rest.empty()) break;
    // trimmed_rest looks into rest, so the pointer difference is the count of leading white-space
    // bytes.
    rest.remove_prefix(static_cast<std::size_t>(trimmed_rest.data() - rest.data()));
  }
  return texts;
}

std::vector<std::int64_t> fuse_rankings(std::span<const std::int64_t> keyword,
                                        std::span<const std::int64_t> meaning) {
  struct Entry {
    std::int64_t id;
    float score;
    std::size_t best_rank;
  };
  std::vector<Entry> entries;
  for (std::span<const std::int64_t> list : {keyword, meaning}) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      // An id second in one list and first in the other gets 1/62 + 1/61, about 0.0325, ahead of
      // 0.0164 for one first place alone.
      const float contribution = 1.0f / (static_cast<float>(j) + kFusionRank + 1.0f);
      auto found = std::ranges::find(entries, list[j], &Entry::id);
      if (found == entries.end()) {
        entries.push_back({list[j], contribution, j});
      } else {
        found->score += contribution;
        found->best_rank = std::min(found->best_rank, j);
      }
    }
  }
  // Entries stand in order of first appearance, keyword list first; only a stable sort keeps that
  // for full ties.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.best_rank < b.best_rank;
  });
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const Entry& entry : entries) ids.push_back(entry.id);
  return ids;
}

}  // namespace envelark::ai
