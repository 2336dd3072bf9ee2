// Storing and reading message vectors.
#include "mail-store/embeddings.h"

namespace envelark::store {

// Keeps the search model's vectors in the embeddings table, one row per chunk of a message.
// unembedded_messages offers messages without such rows, store_embeddings writes their vectors or
// a marker, which takes them off that list, and read_search_vectors streams the vectors back. The
// last functions drop other models' rows and count progress.
void store_embeddings(Connection& connection, std::span<const MessageVectors> items) {
  with_transaction(connection, [&] {
    Statement exists = connection.prepare("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1)");
    Statement remove =
        connection.prepare("DELETE FROM embeddings WHERE model = ?1 AND message_id = ?2");
    Statement insert = connection.prepare(
        "INSERT INTO embeddings (model, message_id, chunk, vector) VALUES (?1, ?2, ?3, ?4)");
    auto add = [&](std::int64_t message_id, std::int64_t chunk, const Bytes& vector) {
      // SQLite takes new bindings only on a statement that has been reset, and this one is reused
      // for each chunk.
      insert.reset();
      insert.bind_all(kSearchModel, message_id, chunk, vector).run();
    };
    for (const MessageVectors& item : items) {
      exists.reset();
      exists.bind(1, item.message_id);
      exists.step();
      // Checked inside the transaction, so the message can't vanish between this test and its
      // inserts.
      if (!exists.column_bool(0)) continue;
      exists.reset();
      remove.reset();
      // Removing the old rows first matters when the list shrinks: going from three chunks to one
      // would otherwise leave chunks 1 and 2 behind, and a former marker would stay beside real
      // vectors.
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

void read_search_vectors(Connection& connection, const std::function<void(VectorRow&&)>& take) {
  Statement rows = connection.cached(
      "SELECT message_id, vector FROM embeddings WHERE model = ?1 AND chunk >= 0 "
      "ORDER BY message_id, chunk");
  rows.bind(1, kSearchModel);
  while (rows.step()) take(read_vector_row(rows));
}

std::vector<UnembeddedRow> unembedded_messages(Connection& connection, std::int64_t limit) {
  // The left join keeps messages without a stored body; they come with a NULL text and can be
  // indexed by subject alone.
  Statement select = connection.cached(
      "SELECT m.id, m.subject, b.text FROM messages m LEFT JOIN bodies b ON b.message_id = "
      "m.id\n"
      "             WHERE NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.model = ?1 AND "
      "e.message_id = m.id)\n"
      "             ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2");
  select.bind_all(kSearchModel, limit);
  std::vector<UnembeddedRow> rows;
  while (select.step()) rows.push_back(read_unembedded_row(select));
  return rows;
}

void delete_embeddings_except(Connection& connection, std::optional<std::string_view> keep) {
  // NULL needs its own test, because comparing a model with NULL gives NULL and would delete
  // nothing.
  connection.cached("DELETE FROM embeddings WHERE ?1 IS NULL OR model <> ?1").bind(1, keep).run();
}

std::int64_t prune_other_model_embeddings(Connection& connection, std::int64_t limit) {
  // The subquery carries the limit because SQLite accepts LIMIT on DELETE itself only when built
  // with that option. With 250 such rows and a limit of 100, successive calls return 100, 100 and
  // 50.
  Statement prune = connection.cached(
      "DELETE FROM embeddings WHERE (model, message_id, chunk) IN\n"
      "                 (SELECT model, message_id, chunk FROM embeddings WHERE model <> ?1 "
      "LIMIT ?2)");
  prune.bind_all(kSearchModel, limit);
  prune.run();
  return connection.changes();
}

IndexProgress index_progress(Connection& connection) {
  // DISTINCT counts a message with three chunks once. Marker rows count too, so messages with
  // nothing to index don't hold progress below the total.
  Statement count = connection.cached(
      "SELECT (SELECT COUNT(DISTINCT message_id) FROM embeddings WHERE model = ?1), "
      "(SELECT COUNT(*) FROM messages)");
  count.bind(1, kSearchModel);
  if (!count.step()) throw no_rows_error();
  return {count.column_int(0), count.column_int(1)};
}

}  // namespace envelark::store
