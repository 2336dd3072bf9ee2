// Drafts and masked addresses.
#include "mail-store/drafts.h"

#include <array>

namespace envelark::store {

// Reads and writes the drafts and masked_addresses tables with SQL on the caller's connection.
// read_draft_row and read_masked_row turn rows into structs by column position, so a SELECT that
// feeds one must list its columns in the reader's order. Masked states are stored as text:
// masked_state_name gives the text on the way in, and read_masked_row maps it back on the way out.
// Replacing an account's whole list runs the single-row save for each row inside one transaction.
std::int64_t upsert_draft_row(Connection& connection, std::optional<std::int64_t> id,
                              std::int64_t account_id, std::string_view subject,
                              std::string_view recipients, std::string_view payload,
                              std::int64_t updated_at) {
  // Without an id SQLite picks one and the row is simply inserted. With an id the insert conflicts
  // with the existing row and becomes an update; if that row is gone, the draft is inserted again
  // under the same id.
  Statement upsert = connection.prepare(
      "INSERT INTO drafts (id, account_id, subject, recipients, payload, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET "
      "account_id = excluded.account_id, subject = excluded.subject, "
      "recipients = excluded.recipients, payload = excluded.payload, "
      "updated_at = excluded.updated_at");
  upsert.bind_all(id, account_id, subject, recipients, payload, updated_at).run();
  // The last insert rowid is meaningful only after a real insert; after an update it may still be
  // that of an earlier row.
  return id ? *id : connection.last_insert_rowid();
}

DraftRow read_draft_row(const Statement& row) {
  return {row.column_int(0),  row.column_int(1),  row.column_text(2),
          row.column_text(3), row.column_text(4), row.column_int(5)};
}

std::vector<DraftRow> list_draft_rows(Connection& connection) {
  Statement select = connection.cached(
      "SELECT id, account_id, subject, recipients, payload, updated_at FROM drafts "
      "ORDER BY updated_at DESC, id DESC");
  std::vector<DraftRow> rows;
  while (select.step()) rows.push_back(read_draft_row(select));
  return rows;
}

void delete_draft_row(Connection& connection, std::int64_t id) {
  connection.prepare("DELETE FROM drafts WHERE id = ?1").bind(1, id).run();
}

std::vector<std::string> staged_file_payloads(Connection& connection) {
  std::vector<std::string> texts;
  // UNION ALL keeps repeated payloads, which do no harm to a search and spare SQLite comparing
  // whole texts.
  Statement select = connection.prepare(
      "SELECT payload FROM ops WHERE kind = 'send' UNION ALL SELECT payload FROM drafts");
  while (select.step()) {
    if (auto text = select.column_opt_text(0)) texts.push_back(std::move(*text));
  }
  return texts;
}

std::string_view masked_state_name(MaskedState state) {
  // The state's number is the index, so the names must keep the enumerators' order: Disabled is 2
  // and gives "disabled". A new state also needs a case in read_masked_row, or it would read back
  // as disabled.
  constexpr std::array<std::string_view, 4> names{"pending", "enabled", "disabled", "deleted"};
  // The array is local, but its views point at string literals, which outlive the call.
  return names[static_cast<std::size_t>(state)];
}

std::vector<MaskedAddressRow> list_masked_addresses(Connection& connection,
                                                    std::int64_t account_id) {
  // SQLite sorts NULL below every other value, so descending order puts undated rows last. Dates
  // compare as text, so they sort by time only while they share one format.
  Statement select = connection.cached(
      "SELECT remote_id, email, state, description, for_domain, created_at, last_message_at "
      "FROM masked_addresses WHERE account_id = ?1 AND state != 'deleted' "
      "ORDER BY created_at DESC, email");
  select.bind(1, account_id);
  std::vector<MaskedAddressRow> rows;
  while (select.step()) rows.push_back(read_masked_row(select));
  return rows;
}

MaskedAddressRow read_masked_row(const Statement& row) {
  std::string state = row.column_text(2);
  // "disabled" has no test of its own and falls through with the unknown texts. Saving a row read
  // from an unknown text therefore stores "disabled" in its place.
  MaskedState read = state == "pending"   ? MaskedState::Pending
                     : state == "enabled" ? MaskedState::Enabled
                     : state == "deleted" ? MaskedState::Deleted
                                          : MaskedState::Disabled;
  return {row.column_text(0),    row.column_text(1), read,
          row.column_text(3),    row.column_text(4), row.column_opt_text(5),
          row.column_opt_text(6)};
}

void save_masked_address(Connection& connection, std::int64_t account_id,
                         const MaskedAddressRow& row) {
  // REPLACE removes the conflicting row and inserts a new one, so the caller must fill every
  // field, including the unchanged ones.
  Statement insert = connection.prepare(
      "INSERT OR REPLACE INTO masked_addresses (account_id, remote_id, email, state, "
      "description, for_domain, created_at, last_message_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert
      .bind_all(account_id, row.remote_id, row.email, masked_state_name(row.state), row.description,
                row.for_domain, row.created_at, row.last_message_at)
      .run();
}

void replace_masked_addresses(Connection& connection, std::int64_t account_id,
                              std::span<const MaskedAddressRow> rows) {
  // The delete and the inserts belong together: a failed save must not leave the account with an
  // empty or partial list. An empty span clears the list, and of two rows with one remote id the
  // later stays.
  with_transaction(connection, [&] {
    Statement remove = connection.prepare("DELETE FROM masked_addresses WHERE account_id = ?1");
    remove.bind(1, account_id);
    remove.run();
    for (const MaskedAddressRow& row : rows) save_masked_address(connection, account_id, row);
  });
}

void set_masked_address_state(Connection& connection, std::int64_t account_id,
                              std::string_view remote_id, MaskedState state) {
  // A remote id without a row changes nothing and raises no error. Setting Deleted keeps the row
  // but hides it from list_masked_addresses.
  Statement change = connection.prepare(
      "UPDATE masked_addresses SET state = ?3 WHERE account_id = ?1 AND remote_id = ?2");
  change.bind_all(account_id, remote_id, masked_state_name(state)).run();
}
}  // namespace envelark::store
