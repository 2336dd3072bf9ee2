// The message vectors of search by meaning.
//
// A vector is one signed byte per dimension (the component times 127, rounded half away from
// zero, limited to -127..127), stored under the search model's key. A message with nothing to
// index gets one marker row, chunk -1 with an empty vector, so it isn't offered again.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/connection.h"

namespace envelark::store {

// The key under which the search model's vectors are stored.
inline constexpr std::string_view kSearchModel = "embeddinggemma-300m-q8";
inline constexpr std::int64_t kNothingToIndexChunk = -1;

struct MessageVectors {
  std::int64_t message_id = 0;
  std::vector<Bytes> chunks;  // in chunk order; empty for a message with nothing to index
};

// Replaces each message's vectors under the search model, in one transaction; a message
// deleted meanwhile is skipped.
void store_embeddings(Connection& connection, std::span<const MessageVectors> items);

struct UnembeddedRow {
  std::int64_t message_id = 0;
  std::string subject;
  std::optional<std::string> body;
  friend bool operator==(const UnembeddedRow&, const UnembeddedRow&) = default;
};
// A row of message id, subject, body text or NULL.
UnembeddedRow read_unembedded_row(const Statement& row);

struct VectorRow {
  std::int64_t message_id = 0;
  Bytes vector;
  friend bool operator==(const VectorRow&, const VectorRow&) = default;
};
// A row of message id, vector BLOB (another type is an error).
VectorRow read_vector_row(const Statement& row);

// Hands over the search model's vectors one by one, by message and chunk, markers left out.
void read_search_vectors(Connection& connection, const std::function<void(VectorRow&&)>& take);

// Up to `limit` messages, newest first, that have nothing stored under the search model yet.
std::vector<UnembeddedRow> unembedded_messages(Connection& connection, std::int64_t limit);

// Deletes the vectors of every model but `keep` (all of them without one).
void delete_embeddings_except(Connection& connection, std::optional<std::string_view> keep);

// Deletes up to `limit` vectors of models other than the search model; returns how many went.
std::int64_t prune_other_model_embeddings(Connection& connection, std::int64_t limit);

struct IndexProgress {
  std::int64_t indexed = 0;   // messages with something stored under the search model
  std::int64_t messages = 0;  // all messages
};
IndexProgress index_progress(Connection& connection);

}  // namespace envelark::store
