// Message ingest and removal, conversation refresh and contacts.
#include "mail-store/ingest.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "mail-core/unicode.h"
#include "mail-store/json_columns.h"
#include "mail-store/lookups.h"
#include "mail-store/ops.h"
#include "mail-store/queue.h"

namespace envelark::store {

namespace {

// Stores fetched mail in SQLite and keeps three derived things in step with the message rows:
// conversation summaries, contact counts and the full-text index. A batch runs in one transaction:
// store_one writes each message, notes the conversations it touched and queues its full-text
// change in SearchRows; the touched conversations are then refreshed, and the queued full-text
// rows are written last. Removal follows the same order of rows, conversations, index. Helpers
// ending in `_now` open no transaction themselves, so settle_changes can join renames, removals
// and the new sync state into one.
constexpr std::int64_t kLowBits = 0xFFFFFF;

// ASCII letters compared without regard to case, as SQLite's NOCASE does.
bool equal_nocase(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so an address that is only a
  // prefix of the other is not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Only A to Z move; bytes of multi-byte characters pass through, so "Ö" and "ö" stay different
    // here, unlike in unicode_lower.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Unicode simple lower case through the C library's UTF-8 tables; bytes that are not UTF-8
// are copied unchanged.
std::string unicode_lower(std::string_view text) {
  // Created on the first call and kept for the life of the process. If the C library can't supply
  // the locale this is null, and non-ASCII bytes are then copied as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) gets
    // length 1, which the next check treats as not valid.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Keeps only the payload bits of the lead byte. For "Ö" (C3 96), 0xC3 & 0x1F is 3; the loop
    // then makes (3 << 6) | 0x16 = 0xD6, which is lowered to 0xF6, "ö".
    std::uint32_t cp = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
    // The length check comes before the loop, so a sequence cut off at the end of the text is
    // never read past its last byte.
    bool valid = length > 1 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Copies one byte and steps one byte, not the whole claimed length, so a valid character right
    // after a broken lead byte is still recognised.
    if (!valid || !utf8) {
      out += text[i];
      ++i;
      continue;
    }
    core::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    i += length;
  }
  return out;
}

// The `people` column of the full-text row: each address as "name " (when it has one) then
// "address ", sender first, then To, then Cc.
std::string people_text(const NewMessage& message) {
  std::string out;
  auto add = [&](const std::optional<std::string>& name, const std::string& email) {
    if (name && !name->empty()) {
      out += *name;
      out += ' ';
    }
    out += email;
    out += ' ';
  };
  add(message.from_name, message.from_email);
  for (const auto& address : message.to) add(address.name, address.email);
  for (const auto& address : message.cc) add(address.name, address.email);
  return out;
}

// An empty name becomes NULL, so that the coalesce in the contacts upsert keeps a stored name
// instead of blanking it.
std::optional<std::string> empty_as_none(const std::optional<std::string>& name) {
  if (name && name->empty()) return std::nullopt;
  return name;
}

// Binds the arguments, runs the statement to its end and makes it ready for the next use.
template <class... Args>
void run_with(Statement& statement, const Args&... args) {
  statement.bind_all(args...);
  statement.run();
  statement.reset();
}

// The statements of update_contacts, held for a whole batch.
class Contacts {
 public:
  // The upsert adds the counts and keeps the later date. The name changes only when the message is
  // at least as new as the contact's last_at or no name is stored, and a message without a name
  // never clears one. With "Pat" at 200, "Old Pat" at 100 and no name at 300, the contact ends as
  // "Pat" with last_at 300.
  explicit Contacts(Connection& connection)
      : account_address_(connection.cached("SELECT address FROM accounts WHERE id = ?1")),
        sent_folder_(connection.cached("SELECT 1 FROM folders WHERE id = ?1 AND role = ?2")),
        upsert_(connection.cached(
            "INSERT INTO contacts (account_id, email, name, received_count, sent_count, last_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT (account_id, email) DO UPDATE SET "
            "name = CASE WHEN excluded.last_at >= contacts.last_at OR contacts.name IS NULL "
            "THEN coalesce(excluded.name, contacts.name) ELSE contacts.name END, "
            "received_count = contacts.received_count + excluded.received_count, "
            "sent_count = contacts.sent_count + excluded.sent_count, "
            "last_at = max(contacts.last_at, excluded.last_at)")) {}

  // Must run once per message, since each call adds to the counts; store_one calls it only for
  // rows that weren't stored before. Incoming mail counts its sender as received, and mail from
  // the account's own address counts its recipients as sent.
  void count(const NewMessage& message) {
    const std::optional<std::string>& own = address_of(message.account_id);
    // An account id with no row gives no own address, so its mail is counted as incoming.
    const bool from_own = own && equal_nocase(*own, message.from_email);
    if (!from_own) {
      if (!message.from_email.empty())
        upsert(message.account_id, message.from_email, message.from_name, 1, 0, message.sent_at);
      return;
    }
    // Anyone can write the account's address into From: only mail in Sent (where the program's
    // own sent mail goes too) says whom the user writes to, which the safety checks trust.
    if (!in_sent_folder(message)) return;
    // Starts with the sender, which is the account itself at this point, so the user's own address
    // among the recipients is passed over like a repeat.
    std::unordered_set<std::string> seen{unicode_lower(message.from_email)};
    for (const auto* list : {&message.to, &message.cc}) {
      for (const MessageAddress& address : *list) {
        if (address.email.empty()) continue;
        // One set covers To and Cc, so an address in both counts once, with the spelling and name
        // of its first appearance.
        if (!seen.insert(unicode_lower(address.email)).second) continue;
        upsert(message.account_id, address.email, address.name, 0, 1, message.sent_at);
      }
    }
  }

 private:
  // One Sent folder among the message's folders is enough. A message without folders is not in
  // Sent.
  bool in_sent_folder(const NewMessage& message) {
    for (const std::int64_t folder : message.folder_ids) {
      // The early return below leaves the statement on its row, so it is reset before each binding
      // rather than after.
      sent_folder_.reset();
      sent_folder_.bind_all(folder, role_name(Role::Sent));
      if (sent_folder_.step()) return true;
    }
    return false;
  }

  // Looks up each account at most once per Contacts object. A missing account is remembered too,
  // as an empty optional, so it isn't queried again for every message.
  const std::optional<std::string>& address_of(std::int64_t account_id) {
    auto found = addresses_.find(account_id);
    if (found != addresses_.end()) return found->second;
    account_address_.reset();
    account_address_.bind(1, account_id);
    std::optional<std::string> address;
    if (account_address_.step()) address = account_address_.column_text(0);
    return addresses_.emplace(account_id, std::move(address)).first->second;
  }

  void upsert(std::int64_t account_id, const std::string& email,
              const std::optional<std::string>& name, int received, int sent,
              std::int64_t last_at) {
    run_with(upsert_, account_id, email, empty_as_none(name), received, sent, last_at);
  }

  Statement account_address_;
  Statement sent_folder_;
  Statement upsert_;
  // Account id to address; an empty optional means the account has no row.
  std::unordered_map<std::int64_t, std::optional<std::string>> addresses_;
};

// The per-message statements of store_message, held for a whole batch.
struct IngestStatements {
  // add_message and upsert_message take the same sixteen parameters in the same order, because
  // store_one binds whichever it picked with one call. A new column has to go into both
  // statements, the DO UPDATE list and that call. The upsert returns the id because
  // last_insert_rowid() doesn't change when the conflict branch updates an existing row.
  explicit IngestStatements(Connection& c)
      : connection(c),
        find_message(c.cached("SELECT id, search_key, conversation_id FROM messages "
                              "WHERE account_id = ?1 AND remote_id = ?2")),
        find_conversation(c.cached("SELECT id FROM conversations "
                                   "WHERE account_id = ?1 AND remote_thread_id = ?2")),
        add_conversation(
            c.cached("INSERT INTO conversations (account_id, remote_thread_id) VALUES (?1, ?2)")),
        add_message(c.cached(
            "INSERT INTO messages (conversation_id, account_id, remote_id, from_name, from_email, "
            "to_json, cc_json, subject, snippet, sent_at, unread, flagged, has_attachments, "
            "rfc_id, rfc_references, unsubscribe) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)")),
        upsert_message(c.cached(
            "INSERT INTO messages (conversation_id, account_id, remote_id, from_name, from_email, "
            "to_json, cc_json, subject, snippet, sent_at, unread, flagged, has_attachments, "
            "rfc_id, rfc_references, unsubscribe) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
            "ON CONFLICT (account_id, remote_id) DO UPDATE SET "
            "conversation_id = excluded.conversation_id, from_name = excluded.from_name, "
            "from_email = excluded.from_email, to_json = excluded.to_json, "
            "cc_json = excluded.cc_json, subject = excluded.subject, snippet = excluded.snippet, "
            "sent_at = excluded.sent_at, unread = excluded.unread, flagged = excluded.flagged, "
            "has_attachments = excluded.has_attachments, rfc_id = excluded.rfc_id, "
            "rfc_references = excluded.rfc_references, "
            "unsubscribe = coalesce(excluded.unsubscribe, messages.unsubscribe) "
            "RETURNING id")),
        clear_folders(c.cached("DELETE FROM message_folders WHERE message_id = ?1")),
        add_folder(c.cached("INSERT INTO message_folders (message_id, folder_id) VALUES (?1, ?2)")),
        add_body(
            c.cached("INSERT INTO bodies (message_id, text, sanitised_html) VALUES (?1, ?2, ?3)")),
        upsert_body(
            c.cached("INSERT INTO bodies (message_id, text, sanitised_html) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (message_id) DO UPDATE SET text = excluded.text, "
                     "sanitised_html = excluded.sanitised_html")),
        stored_text(c.cached("SELECT text FROM bodies WHERE message_id = ?1")),
        clear_attachments(c.cached("DELETE FROM attachments WHERE message_id = ?1")),
        add_attachment(c.cached(
            "INSERT INTO attachments (message_id, name, mime_type, size, blob_ref, content_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
        set_search_key(c.cached("UPDATE messages SET search_key = ?2 WHERE id = ?1")) {}

  // Kept for last_insert_rowid(), which store_one reads straight after a plain INSERT.
  Connection& connection;
  Statement find_message, find_conversation, add_conversation, add_message, upsert_message,
      clear_folders, add_folder, add_body, upsert_body, stored_text, clear_attachments,
      add_attachment, set_search_key;
};

// Runs a statement that yields one integer in its first row.
std::int64_t one_int(Statement& statement) {
  // No row is an error here, so callers pass statements that must yield one, such as SELECT EXISTS
  // or an upsert with RETURNING.
  if (!statement.step()) throw no_rows_error();
  std::int64_t value = statement.column_int(0);
  statement.reset();
  return value;
}

// The batch's full-text changes, written after every other statement of its transaction.
// FTS5 flushes its pending rows to disk whenever a later statement opens a statement savepoint
// (every upsert and cascading delete does), which interleaved writes would turn into one tiny
// index segment per message and most of the ingest time into merging them.
class SearchRows {
 public:
  explicit SearchRows(Connection& connection)
      : connection_(connection),
        on_disk_(connection.cached("SELECT EXISTS (SELECT 1 FROM messages_fts WHERE rowid = ?1)")) {
  }

  // The row under `key` goes (a row added earlier in the batch is simply dropped).
  void remove(std::int64_t key) {
    // erase returns 1 when the key was queued in this batch, and then nothing of that row is on
    // disk to delete. If the key had also replaced an older row on disk, it is still in removed_,
    // so that older row goes all the same.
    if (added_.erase(key) == 0) removed_.insert(key);
  }

  void add(std::int64_t key, std::string subject, std::string people, std::string body) {
    // emplace leaves an existing entry alone, so the key must come from free_key, which doesn't
    // return one that is already queued.
    added_.emplace(key, Row{std::move(subject), std::move(people), std::move(body)});
  }

  // The first free rowid from search_key(sent_at, id) on, moving through the same second's low
  // bits (and, should a second be full, on to the next second).
  std::int64_t free_key(std::int64_t sent_at, std::int64_t id) {
    std::int64_t second = std::clamp<std::int64_t>(sent_at, 0, kLastSearchSecond);
    for (;;) {
      for (std::int64_t step = 0; step <= kLowBits; ++step) {
        // The low bits wrap within the second: for an id whose low bits are 0xFFFFFF, step 0 tries
        // 0xFFFFFF and step 1 tries 0. All 2^24 values are tried before the second changes.
        std::int64_t key = (second << 24) | ((id + step) & kLowBits);
        if (!taken(key)) return key;
      }
      // After the last second the search goes round to 0, so the key never leaves the range that
      // fits a positive rowid.
      second = second == kLastSearchSecond ? 0 : second + 1;
    }
  }

  // Deletes go first because one key can be in both sets: a message stored again with the same
  // date gives up its rowid and takes it back. Inserting first would collide with the old row, or
  // the delete would take the new one.
  void write() {
    Statement remove = connection_.cached("DELETE FROM messages_fts WHERE rowid = ?1");
    for (std::int64_t key : removed_) run_with(remove, key);
    Statement insert = connection_.cached(
        "INSERT INTO messages_fts (rowid, subject, people, body) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& [key, row] : added_) run_with(insert, key, row.subject, row.people, row.body);
    removed_.clear();
    added_.clear();
  }

 private:
  struct Row {
    std::string subject, people, body;
  };

  bool taken(std::int64_t key) {
    // The order of these checks matters. A key both removed and added again is taken, so added_
    // comes first; a key only removed still has its row on disk until write(), so removed_ must
    // answer before the query does.
    if (added_.contains(key)) return true;
    if (removed_.contains(key)) return false;
    on_disk_.bind(1, key);
    return one_int(on_disk_) != 0;
  }

  Connection& connection_;
  Statement on_disk_;
  // Rowids on disk that write() deletes.
  std::set<std::int64_t> removed_;
  // Rows waiting for write(), which inserts them in ascending rowid order.
  std::map<std::int64_t, Row> added_;
};

// Writes one message and returns its row id. The steps depend on each other: the conversation must
// exist before the message, the message id before its links, body and attachments, and the id
// again before the full-text key. Must run inside a transaction, followed by a refresh of the
// conversations it collects and by search.write().
std::int64_t store_one(IngestStatements& s, Contacts& contacts, SearchRows& search,
                       const NewMessage& m, std::set<std::int64_t>& conversations) {
  std::optional<std::int64_t> old_key, old_conversation;
  s.find_message.reset();
  s.find_message.bind_all(m.account_id, m.remote_id);
  if (s.find_message.step()) {
    old_key = s.find_message.column_int(1);
    old_conversation = s.find_message.column_int(2);
  }
  s.find_message.reset();
  // A second copy of a message in the same batch is known as well, since the first copy's row is
  // already visible inside the transaction.
  bool known = old_key.has_value();

  // A row that is new is written by a plain INSERT: an upsert, or a statement that returns
  // rows, makes SQLite keep a journal of the statement's pages and a temporary table for what it
  // returns, for every message of a batch that is nearly always new mail.
  std::int64_t conversation_id = 0;
  s.find_conversation.bind_all(m.account_id, m.thread_id);
  if (s.find_conversation.step()) {
    conversation_id = s.find_conversation.column_int(0);
    s.find_conversation.reset();
  } else {
    s.find_conversation.reset();
    run_with(s.add_conversation, m.account_id, m.thread_id);
    // Read before any other insert on this connection, which would replace the value.
    conversation_id = s.connection.last_insert_rowid();
  }

  // Left empty when the message has no record, which binds NULL and lets the upsert's coalesce
  // keep the stored one.
  std::optional<std::string> unsubscribe;
  if (m.unsubscribe) unsubscribe = write_unsubscribe_json(*m.unsubscribe);
  Statement& write_message = known ? s.upsert_message : s.add_message;
  write_message.bind_all(conversation_id, m.account_id, m.remote_id, m.from_name, m.from_email,
                         write_address_list_json(m.to), write_address_list_json(m.cc), m.subject,
                         m.snippet, m.sent_at, m.unread, m.flagged, m.has_attachments, m.rfc_id,
                         write_string_list_json(m.references), unsubscribe);
  std::int64_t id = 0;
  if (known) {
    id = one_int(write_message);
  } else {
    write_message.run();
    write_message.reset();
    id = s.connection.last_insert_rowid();
  }

  // Only a known message can have old links. The inserts below are plain, so a folder listed twice
  // in one message fails the whole batch.
  if (known) run_with(s.clear_folders, id);
  for (std::int64_t folder_id : m.folder_ids) run_with(s.add_folder, id, folder_id);

  // What the full-text body indexes: the stored body's text, whichever copy brought it.
  std::optional<std::string> indexed_text = m.text;
  // Either part being present replaces both columns, so a copy with only text clears stored HTML.
  // With neither part, a new message gets no body row and a known one keeps its own.
  if (m.text || m.sanitised_html) {
    run_with(known ? s.upsert_body : s.add_body, id, m.text, m.sanitised_html);
  } else if (known) {
    s.stored_text.bind(1, id);
    // The stored text may be NULL, as for an HTML-only body; indexed_text then stays empty and the
    // snippet is indexed below.
    if (s.stored_text.step()) indexed_text = s.stored_text.column_opt_text(0);
    s.stored_text.reset();
  }

  // Attachments follow the latest copy completely, even when it lists none, unlike the body.
  if (known) run_with(s.clear_attachments, id);
  for (const IncomingAttachment& a : m.attachments)
    run_with(s.add_attachment, id, a.name, a.mime_type, static_cast<std::int64_t>(a.size),
             a.blob_ref, a.content_id);

  // Comes before free_key, so the message's own old rowid counts as free. A copy with an unchanged
  // date can then keep its key instead of drifting to the next one.
  if (known) search.remove(*old_key);
  std::int64_t key = search.free_key(m.sent_at, id);
  // The key depends on the row id, so it can only be filled in after the insert. This column is
  // the sole link from a message to its full-text row.
  run_with(s.set_search_key, id, key);
  search.add(key, m.subject, people_text(m), indexed_text ? std::move(*indexed_text) : m.snippet);

  if (!known) contacts.count(m);

  conversations.insert(conversation_id);
  // The conversation the message left needs a refresh too: it has lost a message, and is deleted
  // if that was its last.
  if (old_conversation && *old_conversation != conversation_id)
    conversations.insert(*old_conversation);
  return id;
}

}  // namespace

// Gives only the computed key and doesn't look at what is taken. free_key starts from this same
// value and may move on, so code that needs a stored message's full-text row must read
// messages.search_key instead of calling this.
std::int64_t search_key(std::int64_t sent_at, std::int64_t id) {
  return (std::clamp<std::int64_t>(sent_at, 0, kLastSearchSecond) << 24) | (id & kLowBits);
}

std::vector<std::int64_t> store_message(Connection& connection,
                                        std::span<const NewMessage> messages) {
  std::vector<std::int64_t> ids;
  ids.reserve(messages.size());
  with_transaction(connection, [&] {
    // Cleared inside the body, like the sets declared here, so the result holds only what the
    // latest run of the body stored.
    ids.clear();
    std::set<std::int64_t> conversations;
    SearchRows search(connection);
    {
      // These objects go at the end of the block, before the refreshes and the full-text writes.
      // Their lookups can leave a statement standing on a row, as in_sent_folder does.
      IngestStatements statements(connection);
      Contacts contacts(connection);
      for (const NewMessage& message : messages)
        ids.push_back(store_one(statements, contacts, search, message, conversations));
    }
    // Runs after the whole batch, so a thread that received ten messages is summarised once, with
    // all their folder links in place.
    for (std::int64_t id : conversations) refresh_conversation(connection, id);
    search.write();
  });
  return ids;
}

namespace {

// Works inside the caller's transaction. An id listed twice is found once: by the second lookup
// its row is gone, and it is skipped like any id that isn't stored.
void remove_messages_now(Connection& connection, std::int64_t account_id,
                         std::span<const std::string> remote_ids) {
  std::set<std::int64_t> conversations;
  SearchRows search(connection);
  {
    Statement find = connection.cached(
        "SELECT id, conversation_id, search_key FROM messages "
        "WHERE account_id = ?1 AND remote_id = ?2");
    Statement delete_message = connection.cached("DELETE FROM messages WHERE id = ?1");
    for (const std::string& remote_id : remote_ids) {
      find.reset();
      find.bind_all(account_id, remote_id);
      if (!find.step()) continue;
      std::int64_t id = find.column_int(0);
      std::int64_t conversation_id = find.column_int(1);
      std::int64_t key = find.column_int(2);
      find.reset();
      // The key is read from the row before the row goes, since nothing else leads to the
      // full-text entry.
      search.remove(key);
      run_with(delete_message, id);
      conversations.insert(conversation_id);
    }
  }
  for (std::int64_t id : conversations) refresh_conversation(connection, id);
  search.write();
}

// Pairs are applied one after another, so (a, b) followed by (b, c) takes a stored "a" to "c".
void rename_now(Connection& connection, std::int64_t account_id,
                std::span<const std::pair<std::string, std::string>> renames) {
  if (renames.empty()) return;
  // The NOT EXISTS keeps a pair whose new id is already stored from giving two rows of the account
  // the same remote id; the update then changes nothing and raises no error.
  Statement rename = connection.cached(
      "UPDATE messages SET remote_id = ?3 WHERE account_id = ?1 AND remote_id = ?2 "
      "AND NOT EXISTS (SELECT 1 FROM messages WHERE account_id = ?1 AND remote_id = ?3)");
  for (const auto& [old_id, new_id] : renames) {
    rename.reset();
    rename.bind_all(account_id, old_id, new_id);
    rename.run();
  }
  // An op queued under the old id would otherwise find nothing on the server, and count as done.
  rewrite_pending_ops(connection, account_id,
                      [&](MailOp& op) { return follow_renames(op, renames); });
}

}  // namespace

void remove_message(Connection& connection, std::int64_t account_id,
                    std::span<const std::string> remote_ids) {
  with_transaction(connection, [&] { remove_messages_now(connection, account_id, remote_ids); });
}

void rename_remote_ids(Connection& connection, std::int64_t account_id,
                       std::span<const std::pair<std::string, std::string>> renames) {
  if (renames.empty()) return;
  with_transaction(connection, [&] { rename_now(connection, account_id, renames); });
}

// Renames go before removals. If a move is reported as a rename from a to b plus a removal of a,
// the row is already called b when the removal looks for a, and it survives; the other order would
// delete it. The sync state shares the transaction, so a failure can't leave it ahead of the rows.
void settle_changes(Connection& connection, std::int64_t account_id,
                    std::span<const std::pair<std::string, std::string>> renames,
                    std::span<const std::string> removals, const std::string& sync_state) {
  with_transaction(connection, [&] {
    rename_now(connection, account_id, renames);
    remove_messages_now(connection, account_id, removals);
    set_sync_state(connection, account_id, sync_state);
  });
}

std::vector<std::pair<std::string, std::string>> same_message_candidates(
    Connection& connection, std::int64_t account_id, std::span<const MessageIdentity> messages) {
  // By date first: the time index narrows it to a handful of rows.
  Statement select = connection.cached(
      "SELECT remote_id FROM messages WHERE sent_at = ?2 AND account_id = ?1 AND rfc_id = ?3 "
      "AND remote_id <> ?4 ORDER BY id");
  // Checked first for each message, so one that is already stored under its listed id yields no
  // pairs.
  Statement stored = connection.cached(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE account_id = ?1 AND remote_id = ?2)");
  std::vector<std::pair<std::string, std::string>> candidates;
  const auto look_up = [&] {
    for (const MessageIdentity& message : messages) {
      if (!message.rfc_id || message.rfc_id->empty()) continue;
      stored.reset();
      stored.bind_all(account_id, message.remote_id);
      if (one_int(stored) != 0) continue;
      select.reset();
      // Binding goes by parameter number, not by place in the SQL: ?1 is the account and ?2 the
      // date, although the date is compared first.
      select.bind_all(account_id, message.sent_at, *message.rfc_id, message.remote_id);
      while (select.step()) candidates.emplace_back(message.remote_id, select.column_text(0));
    }
  };
  within_transaction(connection, look_up);
  return candidates;
}

std::vector<MessageIdentity> folder_identities(Connection& connection, std::int64_t folder_id) {
  Statement select = connection.cached(
      "SELECT m.remote_id, m.rfc_id, m.sent_at FROM message_folders mf "
      "JOIN messages m ON m.id = mf.message_id WHERE mf.folder_id = ?1 ORDER BY m.remote_id");
  select.bind(1, folder_id);
  std::vector<MessageIdentity> identities;
  while (select.step()) {
    // The column order of the SELECT must match the field order of MessageIdentity, which is
    // filled by position.
    identities.push_back({select.column_text(0), select.column_opt_text(1), select.column_int(2)});
  }
  return identities;
}

// Recomputes everything from the messages rather than adjusting the old values, so a second call
// changes nothing. Runs in the caller's transaction, after the message rows and their folder links
// are final.
void refresh_conversation(Connection& connection, std::int64_t conversation_id) {
  // Plain reads and writes by key: a statement that joins subqueries, returns rows or keeps
  // distinct values builds a temporary table for it, and a batch of new mail refreshes a couple
  // of hundred conversations.
  Statement newest = connection.cached(
      "SELECT subject, snippet, from_name, from_email, sent_at FROM messages "
      "WHERE conversation_id = ?1 ORDER BY sent_at DESC, id DESC LIMIT 1");
  newest.bind(1, conversation_id);
  if (!newest.step()) {
    Statement remove = connection.cached("DELETE FROM conversations WHERE id = ?1");
    remove.bind(1, conversation_id).run();
    return;
  }
  // Unread messages are counted, while the two flags are 1 as soon as one message has them: unread
  // values 1, 0, 1 give 2, and flagged values 0, 1, 0 give 1.
  Statement counts = connection.cached(
      "SELECT count(*), coalesce(sum(unread <> 0), 0), coalesce(max(flagged <> 0), 0), "
      "coalesce(max(has_attachments <> 0), 0) FROM messages WHERE conversation_id = ?1");
  counts.bind(1, conversation_id);
  counts.step();
  // Copied out now because the folder rows below need it after `newest` has been reset.
  const std::int64_t last_at = newest.column_int(4);
  Statement update = connection.cached(
      "UPDATE conversations SET subject = ?2, snippet = ?3, from_name = ?4, from_email = ?5, "
      "last_at = ?6, message_count = ?7, unread_count = ?8, flagged = ?9, has_attachments = ?10 "
      "WHERE id = ?1");
  update.bind_all(conversation_id, newest.column_text(0), newest.column_text(1),
                  newest.column_opt_text(2), newest.column_text(3), last_at, counts.column_int(0),
                  counts.column_int(1), counts.column_int(2), counts.column_int(3));
  newest.reset();
  counts.reset();
  update.run();

  // Each folder row carries a copy of last_at, so even when the folders are unchanged the rows
  // must be rebuilt once the newest message's date changes.
  Statement clear =
      connection.cached("DELETE FROM conversation_folders WHERE conversation_id = ?1");
  clear.bind(1, conversation_id).run();
  // The folder rows' key holds each folder once for the conversation, so a folder that holds
  // several of its messages is written once.
  Statement fill = connection.cached(
      "INSERT OR IGNORE INTO conversation_folders (folder_id, last_at, conversation_id) "
      "SELECT mf.folder_id, ?2, ?1 FROM messages m "
      "JOIN message_folders mf ON mf.message_id = m.id WHERE m.conversation_id = ?1");
  fill.bind_all(conversation_id, last_at).run();
}

// Only reads. An id listed twice and not stored is returned twice.
std::vector<std::string> unstored_remote_ids(Connection& connection, std::int64_t account_id,
                                             std::span<const std::string> remote_ids) {
  Statement exists = connection.cached(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE account_id = ?1 AND remote_id = ?2)");
  std::vector<std::string> unstored;
  for (const std::string& remote_id : remote_ids) {
    exists.reset();
    exists.bind_all(account_id, remote_id);
    if (one_int(exists) == 0) unstored.push_back(remote_id);
  }
  return unstored;
}

// Doesn't check whether the message is new: a second call for the same message counts it again.
// store_message already does this counting for the rows it inserts.
void update_contacts(Connection& connection, const NewMessage& message) {
  Contacts(connection).count(message);
}

// Must run while the account's messages still exist, because the subquery takes the rowids from
// them. With the messages gone it would match nothing and leave the index rows behind.
void remove_account_search_rows(Connection& connection, std::int64_t account_id) {
  Statement remove = connection.prepare(
      "DELETE FROM messages_fts WHERE rowid IN "
      "(SELECT search_key FROM messages WHERE account_id = ?1)");
  remove.bind(1, account_id).run();
}

}  // namespace envelark::store
