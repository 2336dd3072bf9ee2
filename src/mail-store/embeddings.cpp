// Storing and reading message vectors.
#include "mail-store/embeddings.h"

namespace envelark::store {

void store_embeddings(Connection& connection, std::span<const MessageVectors> items) {
  with_transaction(connection, [&] {
    Statement exists = connection.prepare("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1)");
    Statement remove =
        connection.prepare("DELETE FROM embeddings WHERE model = ?1 AND message_id = ?2");
    Statement insert = connection.prepare(
        "INSERT INTO embeddings (model, message_id, chunk, vector) VALUES (?1, ?2, ?3, ?4)");
    auto add = [&](std::int64_t message_id, std::int64_t chunk, const Bytes& vector) {
      insert.reset();
      insert.bind_all(kSearchModel, message_id, chunk, vector).run();
    };
    for (const MessageVectors& item : items) {
      exists.reset();
      exists.bind(1, item.message_id);
      exists.step();
      if (!exists.column_bool(0)) continue;
      exists.reset();
      remove.reset();
      remove.bind_all(kSearchModel, item.message_id).run();
      if (item.chunks.empty()) add(item.message_id, kNothingToIndexChunk, Bytes{});
      for (std::size_t i = 0; i < item.chunks.size(); ++i)
        add(item.message_id, static_cast<std::int64_t>(i), item.chunks[i]);
    }
  });
}

UnembeddedRow read_unembedded_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1), row.column_opt_text(2)};
}

VectorRow read_vector_row(const Statement& row) { return {row.column_int(0), row.column_blob(1)}; }

}  // namespace envelark::store
