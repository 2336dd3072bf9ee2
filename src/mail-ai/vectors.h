// Search by meaning without the model: the text embedded for a query, the in-memory index of the
// stored message vectors, and the ranking of messages by their best-matching chunk.
//
// Plain data and functions; the local AI service holds the index under its own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::ai {

// The text embedded for a search: "task: search result | query: " and the trimmed query. It pairs
// with the text under which a message's chunks are embedded, "title: none | text: " and the chunk.
std::string query_embedding_text(std::string_view query);
std::string document_embedding_text(std::string_view chunk);

// A unit vector component as stored: times 127, rounded half away from zero, within -127..127.
std::int8_t quantise_component(float component);
std::vector<std::int8_t> quantise_vector(std::span<const float> vector);

// The stored vectors, dimension signed bytes each, back to back; one message id per vector
// (a message has one vector per chunk of its text).
struct VectorIndex {
  std::size_t dimension = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int8_t> data;
};

// Drops every vector of the message and appends the new ones in order; a vector of another
// length than the index's is skipped. Does nothing to an absent index.
void replace_message_vectors(std::optional<VectorIndex>& index, std::int64_t message_id,
                             std::span<const std::vector<std::int8_t>> vectors);

struct ScoredHit {
  std::int64_t message_id = 0;
  float score = 0;
};

// Best score first (IEEE total order), the larger id first on equal scores; stable.
void sort_scored_hits(std::vector<ScoredHit>& hits);

// The messages whose best chunk scores above 0.3 against the query, best first: at most 60, and
// none more than 0.12 below the best. Empty for an absent index or a query of another length.
std::vector<std::int64_t> rank_by_similarity(const std::optional<VectorIndex>& index,
                                             std::span<const float> query);

// The texts embedded for a stored message: up to three pieces of its own words (cut_quoted_text
// of the body) of at most 1600 bytes each, cut at word boundaries, the first one headed by the
// trimmed subject and a blank line; blank pieces are left out, so a message with neither subject
// nor body gives none. Each comes in the form of document_embedding_text.
std::vector<std::string> message_embedding_texts(std::string_view subject, std::string_view body);

// One list of conversations from the keyword ranking and the meaning ranking (each best first,
// without repeats), by reciprocal rank: position j adds 1 / (j + 61). Higher totals first, then
// the better single position, then first appearance (the keyword list first).
std::vector<std::int64_t> fuse_rankings(std::span<const std::int64_t> keyword,
                                        std::span<const std::int64_t> meaning);

}  // namespace envelark::ai
