// The migration steps of mail.db and the code that opens the file and runs them.
//
// A file records only how many steps it has run, so a step keeps its number and its text for
// ever; a change to the schema is always a new step at the end.
#include "mail-store/schema.h"

#include <sqlite3.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace envelark::store {

namespace {

// conversation_folders has last_at inside its primary key, so a folder's conversations can be read
// in time order from the key alone. The key would accept one conversation twice with two times, so
// a changed last_at means removing the old row as well as adding the new one. No foreign key ties
// messages_fts to messages: deleting a message cascades to its body, attachments and safety row,
// but its full-text row has to be deleted by rowid.
constexpr std::string_view kStep1 = R"sql(
-- The first schema.
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL,
  address TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  glyph TEXT NOT NULL,
  hue REAL NOT NULL,
  chroma REAL NOT NULL,
  sync_state TEXT
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  role TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (account_id, remote_id)
);
CREATE TABLE conversations (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_thread_id TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  from_name TEXT,
  from_email TEXT NOT NULL DEFAULT '',
  last_at INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, remote_thread_id)
);
CREATE INDEX conversations_unread ON conversations (id) WHERE unread_count > 0;
CREATE INDEX conversations_flagged ON conversations (last_at, id) WHERE flagged = 1;
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  from_name TEXT,
  from_email TEXT NOT NULL,
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL,
  snippet TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  search_key INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, remote_id)
);
CREATE INDEX messages_by_conversation ON messages (conversation_id, sent_at);
CREATE INDEX messages_by_search_key ON messages (search_key);
CREATE TABLE message_folders (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  PRIMARY KEY (message_id, folder_id)
) WITHOUT ROWID;
CREATE INDEX message_folders_by_folder ON message_folders (folder_id, message_id);
CREATE TABLE conversation_folders (
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  last_at INTEGER NOT NULL,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  PRIMARY KEY (folder_id, last_at, conversation_id)
) WITHOUT ROWID;
CREATE INDEX conversation_folders_by_conversation ON conversation_folders (conversation_id);
CREATE TABLE bodies (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text TEXT,
  sanitised_html TEXT,
  raw_blob_ref TEXT
);
CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  blob_ref TEXT
);
CREATE TABLE contacts (
  address TEXT PRIMARY KEY,
  name TEXT,
  photo_ref TEXT,
  first_seen INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE TABLE ops (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX ops_due ON ops (status, next_try_at);
CREATE TABLE safety (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  score INTEGER NOT NULL,
  tier TEXT NOT NULL,
  reasons TEXT NOT NULL DEFAULT '[]'
);
-- Contentless: the texts live in bodies; rowids are the messages' search keys.
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, people, body,
  content = '',
  contentless_delete = 1,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '3'
);
)sql";

// The rename comes first, so the UPDATE already uses the new column name. ELSE keeps every other
// value, so 'imap' stays 'imap'; without it the CASE would give NULL, which the NOT NULL column
// refuses, and the step would fail.
constexpr std::string_view kStep2 = R"sql(
-- Accounts name their mail service rather than a protocol.
ALTER TABLE accounts RENAME COLUMN provider TO service;
UPDATE accounts SET service = CASE service
  WHEN 'jmap' THEN 'fastmail'
  WHEN 'gmail-imap' THEN 'google'
  ELSE service END;
)sql";

// Clearing sync_state deletes no mail: the stored messages stay, and only the account's position
// is forgotten. The two new columns read NULL for accounts that already exist.
constexpr std::string_view kStep3 = R"sql(
-- A first sync can resume where it stopped; mail synced before HTML and attachments were kept
-- is fetched again.
ALTER TABLE accounts ADD COLUMN first_sync_position TEXT;
ALTER TABLE accounts ADD COLUMN first_sync_after TEXT;
UPDATE accounts SET sync_state = NULL;
)sql";

// SQLite adds a NOT NULL column only with a default that isn't NULL, so rows already stored read
// '[]' for rfc_references and NULL for rfc_id.
constexpr std::string_view kStep4 = R"sql(
-- Replies need the original's Message-ID and References; existing mail has neither.
ALTER TABLE messages ADD COLUMN rfc_id TEXT;
ALTER TABLE messages ADD COLUMN rfc_references TEXT NOT NULL DEFAULT '[]';
UPDATE accounts SET sync_state = NULL;
)sql";

// The index takes over the column's NOCASE collation, so a lookup by email finds its rows whatever
// the case of the ASCII letters. It isn't unique: one email may stand under several remote ids of
// an account.
constexpr std::string_view kStep5 = R"sql(
-- Masked addresses, kept after the service deletes them so older mail can still say what its
-- address was for.
CREATE TABLE masked_addresses (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  email TEXT NOT NULL COLLATE NOCASE,
  state TEXT NOT NULL,
  description TEXT NOT NULL,
  for_domain TEXT NOT NULL,
  created_at TEXT,
  last_message_at TEXT,
  PRIMARY KEY (account_id, remote_id)
);
CREATE INDEX masked_addresses_by_email ON masked_addresses (account_id, email);
)sql";

// The text holds no statement, but the entry must stay. Steps are found by position, so without it
// number 7 would run the text of step 8, and a file at version 6 would never get step 7.
constexpr std::string_view kStep6 = R"sql(
-- Number 6 was never used.
)sql";

// Step 7 comes in three parts so that the contacts repair can run it again on a file whose
// safety table already has the columns it adds.
constexpr std::string_view kStep7Contacts = R"sql(
-- Contacts become per account and are worked out from stored mail.
DROP TABLE IF EXISTS contacts;
CREATE TABLE contacts (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  email TEXT NOT NULL COLLATE NOCASE,
  name TEXT,
  received_count INTEGER NOT NULL DEFAULT 0,
  sent_count INTEGER NOT NULL DEFAULT 0,
  last_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, email)
) WITHOUT ROWID;
CREATE INDEX contacts_by_email ON contacts (email);
-- The newest name wins: the greatest sent_at, then the name that sorts last.
INSERT INTO contacts (account_id, email, name, received_count, last_at)
SELECT m.account_id, m.from_email,
       substr(max(CASE WHEN m.from_name <> '' THEN printf('%020d', m.sent_at) || m.from_name END), 21),
       count(*), max(m.sent_at)
FROM messages m JOIN accounts a ON a.id = m.account_id
WHERE m.from_email <> '' AND m.from_email <> a.address COLLATE NOCASE
GROUP BY m.account_id, m.from_email COLLATE NOCASE;
-- Anyone can write the account's address into From: only its mail in Sent says whom the user
-- writes to.
INSERT INTO contacts (account_id, email, name, sent_count, last_at)
SELECT account_id, email,
       substr(max(CASE WHEN name <> '' THEN printf('%020d', sent_at) || name END), 21),
       count(DISTINCT message_id), max(sent_at)
FROM (
  SELECT m.account_id, m.id AS message_id, m.sent_at, a.address AS own,
         json_extract(m.to_json, r.fullkey || '[0]') AS name,
         json_extract(m.to_json, r.fullkey || '[1]') AS email
  FROM messages m JOIN accounts a ON a.id = m.account_id,
       json_each(CASE WHEN json_valid(m.to_json) THEN m.to_json ELSE '[]' END) r
  WHERE m.from_email = a.address COLLATE NOCASE AND m.id IN (
    SELECT mf.message_id FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
    WHERE f.role = 'sent')
  UNION ALL
  SELECT m.account_id, m.id, m.sent_at, a.address,
         json_extract(m.cc_json, r.fullkey || '[0]'),
         json_extract(m.cc_json, r.fullkey || '[1]')
  FROM messages m JOIN accounts a ON a.id = m.account_id,
       json_each(CASE WHEN json_valid(m.cc_json) THEN m.cc_json ELSE '[]' END) r
  WHERE m.from_email = a.address COLLATE NOCASE AND m.id IN (
    SELECT mf.message_id FROM message_folders mf JOIN folders f ON f.id = mf.folder_id
    WHERE f.role = 'sent')
)
WHERE typeof(email) = 'text' AND email <> '' AND email <> own COLLATE NOCASE
GROUP BY account_id, email COLLATE NOCASE
ON CONFLICT (account_id, email) DO UPDATE SET
  name = CASE WHEN contacts.name <> '' THEN contacts.name ELSE excluded.name END,
  sent_count = excluded.sent_count,
  last_at = max(contacts.last_at, excluded.last_at);
)sql";

// The columns step 7 adds to `safety`, in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kStep7SafetyColumns{{
    {"sender", "TEXT NOT NULL DEFAULT '' COLLATE NOCASE"},
    {"facts", "TEXT NOT NULL DEFAULT '{}'"},
    {"link_checks", "TEXT NOT NULL DEFAULT '[]'"},
    {"passed_auth", "INTEGER NOT NULL DEFAULT 0"},
    {"failed_auth", "INTEGER NOT NULL DEFAULT 0"},
    {"reply_domain", "TEXT"},
    {"list_id", "TEXT"},
    {"provisional", "INTEGER NOT NULL DEFAULT 0"},
}};

// Runs after the safety columns exist, because its indexes name sender, list_id and provisional.
// IF NOT EXISTS lets the repair run it on a file that already has some or all of these. The sync
// positions are cleared again in that case too.
constexpr std::string_view kStep7Rest = R"sql(
CREATE INDEX IF NOT EXISTS safety_by_sender ON safety (sender);
CREATE INDEX IF NOT EXISTS safety_by_list ON safety (list_id) WHERE list_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS safety_provisional ON safety (message_id) WHERE provisional = 1;
CREATE INDEX IF NOT EXISTS safety_danger ON safety (sender) WHERE tier = 'danger';
CREATE TABLE IF NOT EXISTS trusted_senders (
  email TEXT PRIMARY KEY COLLATE NOCASE,
  trusted_at INTEGER NOT NULL,
  despite_failed_auth INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
-- Existing mail was stored without the headers the safety checks read.
UPDATE accounts SET sync_state = NULL;
)sql";

// Step 7 and the contacts repair both take their statements from here, so a repaired column has
// the same definition as a migrated one. Both arguments go into the SQL unquoted and must come
// from kStep7SafetyColumns.
std::string safety_column_sql(std::string_view name, std::string_view definition) {
  return fmt::format("ALTER TABLE safety ADD COLUMN {} {};\n", name, definition);
}

// Joins the three parts in the order they depend on each other: contacts, then the new safety
// columns, then the indexes over those columns.
std::string build_step7() {
  std::string text(kStep7Contacts);
  text += "-- What the safety checks need to compare a message with earlier mail.\n";
  // ADD COLUMN puts each column at the end of the table, so the order of the array is the order of
  // the columns in the file. Reordering it would make new files differ from those already
  // migrated.
  for (const auto& [name, definition] : kStep7SafetyColumns)
    text += safety_column_sql(name, definition);
  text += kStep7Rest;
  return text;
}

// kSteps keeps only a view of this string, so it must be defined above kSteps: objects at
// namespace scope in one source file are initialised from top to bottom, and a view taken earlier
// would not see the built text.
const std::string kStep7 = build_step7();

// IF NOT EXISTS isn't needed by the migration itself, which runs a step once; repair_drafts runs
// the same text again.
constexpr std::string_view kStep8 = R"sql(
-- Drafts stay on this machine, so a half-written message never reaches a server by accident.
CREATE TABLE IF NOT EXISTS drafts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  subject TEXT NOT NULL,
  recipients TEXT NOT NULL,
  payload TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// The value can't be NULL, so a setting without a value can only be a missing row.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// The image column is still called svg here and must stay so: step 18 renames it, and would fail
// on a table that already had the new name.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE sender_logos (
  domain TEXT PRIMARY KEY,
  svg BLOB NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// The model is part of the embeddings key, so vectors of several models can stand side by side for
// one message, while ai_details has room for one row per message. The key starts with the model
// and so can't find rows by message alone; embeddings_message does that, also for the cascade when
// a message is deleted.
constexpr std::string_view kStep11 = R"sql(
-- Vectors for search by meaning; chunk -1 with an empty vector marks a message with nothing
-- to index.
CREATE TABLE embeddings (
  model TEXT NOT NULL,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  chunk INTEGER NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (model, message_id, chunk)
) WITHOUT ROWID;
CREATE INDEX embeddings_message ON embeddings (message_id);
CREATE TABLE ai_details (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  details TEXT NOT NULL
);
CREATE INDEX messages_by_time ON messages (sent_at);
)sql";

// The schedule has a table of its own, so a domain can have a next check without having a logo.
// Step 18 tells the two cases apart by that.
constexpr std::string_view kStep12 = R"sql(
-- Logos are checked by the program itself from now on; those a receiving server vouched for
-- are dropped and found again.
CREATE TABLE logo_checks (
  domain TEXT PRIMARY KEY,
  check_after INTEGER NOT NULL
) WITHOUT ROWID;
DELETE FROM sender_logos;
)sql";

// Unlike steps 3, 4 and 7 this one leaves sync_state alone; attachments already stored read NULL
// here.
constexpr std::string_view kStep13 = R"sql(
ALTER TABLE attachments ADD COLUMN content_id TEXT;
)sql";

constexpr std::string_view kStep14 = R"sql(
-- Where an account added by its server settings reads and sends mail.
ALTER TABLE accounts ADD COLUMN servers TEXT;
)sql";

// This table lasts only until step 17, which copies its rows and drops it. The step still has to
// create it, or step 17 would fail on a new file.
constexpr std::string_view kStep15 = R"sql(
CREATE TABLE photo_misses (
  sender TEXT PRIMARY KEY,
  checked_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// Both statements take effect or neither does: if the CREATE fails, the column added before it is
// rolled back too.
constexpr std::string_view kStep16 = R"sql(
ALTER TABLE messages ADD COLUMN unsubscribe TEXT;
CREATE TABLE unsubscribed (
  sender TEXT PRIMARY KEY,
  at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// The copy names only sender and checked_at, so content_type and image become NULL, which is how a
// miss is marked from here on. It has to come before the DROP.
constexpr std::string_view kStep17 = R"sql(
-- Photos are kept like logos; a row without an image is a sender the service had none for.
CREATE TABLE sender_photos (
  sender TEXT PRIMARY KEY,
  content_type TEXT,
  image BLOB,
  checked_at INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO sender_photos (sender, checked_at) SELECT sender, checked_at FROM photo_misses;
DROP TABLE photo_misses;
)sql";

// The defaults label the rows already stored: all of them become 'bimi' logos in SVG. The renamed
// column keeps its NOT NULL, so a sender_logos row always has an image, unlike one in
// sender_photos. The DELETE keeps the schedule of domains that have a logo.
constexpr std::string_view kStep18 = R"sql(
-- A domain without a brand logo may show its favicon; domains found without a logo are looked
-- at again for one.
ALTER TABLE sender_logos RENAME COLUMN svg TO image;
ALTER TABLE sender_logos ADD COLUMN kind TEXT NOT NULL DEFAULT 'bimi';
ALTER TABLE sender_logos ADD COLUMN content_type TEXT NOT NULL DEFAULT 'image/svg+xml';
DELETE FROM logo_checks WHERE domain NOT IN (SELECT domain FROM sender_logos);
)sql";

// The new column is dropped again by the next step; what lasts is that every favicon's schedule is
// forgotten, while domains with a 'bimi' logo keep theirs.
constexpr std::string_view kStep19 = R"sql(
ALTER TABLE sender_logos ADD COLUMN framed INTEGER NOT NULL DEFAULT 0;
DELETE FROM logo_checks WHERE domain IN (SELECT domain FROM sender_logos WHERE kind = 'favicon');
)sql";

// Steps 19 and 20 can't be struck out as a pair: a file left at version 19 has the column and
// needs this step to lose it.
constexpr std::string_view kStep20 = R"sql(
ALTER TABLE sender_logos DROP COLUMN framed;
)sql";

// ALTER TABLE can't add AUTOINCREMENT, so the table is built anew and its rows copied with their
// ids. The copy also sets the counter: with ids 3 and 7 copied, the next is 8 even if 7 is deleted
// first. Dropping the old table takes its index with it, so ops_due is created again. No table
// refers to ops, so the drop cascades to nothing.
constexpr std::string_view kStep21 = R"sql(
-- Operation ids are never given out twice, so an id the page still holds (the undo of a send,
-- a snooze record) can't cancel a newer, unrelated operation; and a try under way is marked
-- in its row (started_at) before the writer is let go, so a cancel racing a send sees it.
CREATE TABLE ops_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try_at INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER
);
INSERT INTO ops_new (id, account_id, kind, payload, status, attempts, next_try_at)
  SELECT id, account_id, kind, payload, status, attempts, next_try_at FROM ops;
DROP TABLE ops;
ALTER TABLE ops_new RENAME TO ops;
CREATE INDEX ops_due ON ops (status, next_try_at);
)sql";

// SQLite makes no index for the referring side of a foreign key by itself, so message_id needs one
// of its own.
constexpr std::string_view kStep22 = R"sql(
-- A message's attachments are read with its detail and deleted with it; without this every
-- one of those reads, and every cascade of a delete, scans all attachments of all mail.
CREATE INDEX attachments_by_message ON attachments (message_id);
)sql";

// SQLite uses a partial index only for a query whose own WHERE implies the index's condition, so a
// query has to state passed_auth = 1 or rule out NULL to gain from these.
constexpr std::string_view kStep23 = R"sql(
-- Each batch of new mail asks, per sender, whether another of its messages passed the
-- authentication checks or came with the same reply domain, and per list how many of its
-- messages are not "danger". Without these, every such question reads all of that sender's or
-- that list's rows, and a batch costs more with every message stored.
CREATE INDEX safety_passed_auth ON safety (sender) WHERE passed_auth = 1;
CREATE INDEX safety_by_reply_domain ON safety (sender, reply_domain) WHERE reply_domain IS NOT NULL;
CREATE INDEX safety_by_list_tier ON safety (list_id, tier) WHERE list_id IS NOT NULL;
)sql";

// An INSERT into the column named after the table is a command to FTS5, not a row, so nothing
// searchable is added. The hash size is in bytes: 8388608 is 8 * 1024 * 1024, or 8 MiB.
constexpr std::string_view kStep24 = R"sql(
-- A batch of new mail is one commit of the full-text index, and at the default settings each
-- commit flushed its pending terms in several pieces of 1 MiB and merged the index's segments
-- four at a time: during a first sync most of a batch's commit went into rewriting segments
-- written moments before. Sixteen at a time rewrites each term about half as often, at the
-- price of a few more segments for a query to look into. Both settings are kept in the index.
INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 16);
INSERT INTO messages_fts (messages_fts, rank) VALUES ('hashsize', 8388608);
)sql";

// Operations already queued read NULL, meaning no reason has been recorded.
constexpr std::string_view kStep25 = R"sql(
-- Why the last try of a queued op failed for now, so that a send that keeps failing can say so
-- in the list of mail not sent yet.
ALTER TABLE ops ADD COLUMN failure TEXT;
)sql";

// The index keeps its name, so the old one has to be dropped first. With sent_at still leading,
// queries by time alone are served as before.
constexpr std::string_view kStep26 = R"sql(
-- A message the server gave a new remote id (moved by another client, or in a rebuilt folder)
-- is recognised by its date and Message-ID together: mail imported in bulk shares one date.
DROP INDEX messages_by_time;
CREATE INDEX messages_by_time ON messages (sent_at, rfc_id);
)sql";

// The gap between 16, set in step 24, and 64 is where the gradual merging works: from 16 segments
// on a level it goes on in small pieces, and at 64 the level is merged at once. Either number must
// be changed with the other in mind.
constexpr std::string_view kStep27 = R"sql(
-- With the index's crisis merge at its default of 16, the count at which merging starts, every
-- level that reached it was merged whole inside the commit that filled it, and a first sync's
-- batches took turns paying for that; past it, merging goes on a little with every write.
-- About a seventh faster storing of 10,000 to 20,000 messages, the same from 50,000 on.
INSERT INTO messages_fts (messages_fts, rank) VALUES ('crisismerge', 64);
)sql";

// Step n is at index n - 1. A new step needs its text here and kSchemaVersion raised with it: one
// entry too many doesn't compile, but one too few does, leaving an empty text that would count as
// a step and do nothing.
const std::array<std::string_view, kSchemaVersion> kSteps{
    kStep1,  kStep2,  kStep3,  kStep4,  kStep5,  kStep6,  kStep7,  kStep8,  kStep9,
    kStep10, kStep11, kStep12, kStep13, kStep14, kStep15, kStep16, kStep17, kStep18,
    kStep19, kStep20, kStep21, kStep22, kStep23, kStep24, kStep25, kStep26, kStep27,
};

std::int64_t query_int(Connection& connection, std::string_view sql) {
  Statement statement = connection.prepare(sql);
  if (!statement.step()) throw no_rows_error();
  return statement.column_int(0);
}

// A file without a version reads 0, so all steps run on it. The number is signed in the file; as
// unsigned, -1 becomes 4294967295, which migrate_schema takes for a later program's file and
// leaves alone.
std::uint32_t user_version(Connection& connection) {
  return static_cast<std::uint32_t>(query_int(connection, "PRAGMA user_version"));
}

// The number must be from 1 to kSchemaVersion, as it indexes kSteps unchecked.
void run_step(Connection& writer, int number) {
  with_transaction(writer, [&] {
    writer.execute_batch(kSteps[static_cast<std::size_t>(number - 1)]);
    // The version is part of the transaction, so the step and its number are committed or rolled
    // back together. Set afterwards, a crash in between would make the next start run the step
    // again and fail on tables that exist.
    writer.execute_batch(fmt::format("PRAGMA user_version = {}", number));
  });
}

// Step 7 once more on a file without per-account contacts, adding only the safety columns that
// are missing: the file may have them from a step 7 whose contacts part was later undone.
void repair_contacts(Connection& writer) {
  // One transaction covers the whole repair; if a part fails, the old contacts table is still
  // there and the next start tries again.
  with_transaction(writer, [&] {
    // Drops whatever contacts table there is and counts a new one from the stored messages, so
    // nothing of the old table is kept.
    writer.execute_batch(kStep7Contacts);
    for (const auto& [name, definition] : kStep7SafetyColumns) {
      Statement has = writer.prepare(
          "SELECT EXISTS (SELECT 1 FROM pragma_table_info('safety') WHERE name = ?1)");
      has.bind(1, name);
      // EXISTS gives exactly one row, 0 or 1, so the result of step() tells nothing more.
      has.step();
      // ADD COLUMN has no IF NOT EXISTS and fails on a column that is there, hence the question
      // before each one.
      if (!has.column_bool(0)) writer.execute_batch(safety_column_sql(name, definition));
    }
    writer.execute_batch(kStep7Rest);
  });
}

// Uses the text of step 8 as it stands, which gives the current table only as long as no later
// step changes drafts. Such a step would have to be repeated here.
void repair_drafts(Connection& writer) {
  with_transaction(writer, [&] { writer.execute_batch(kStep8); });
}

bool is_pragma_name(std::string_view name) {
  // Without this the loop would have nothing to refuse and an empty name would pass.
  if (name.empty()) return false;
  // The cast is needed because islower is undefined for a negative char, which bytes above 127 are
  // where char is signed.
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// The span and the views in it point at data that lives as long as the program, so callers may
// keep them.
std::span<const std::string_view> migration_steps() { return kSteps; }

void set_pragma(Connection& connection, std::string_view name, std::string_view value) {
  // The name can't be a parameter; only fixed pragma names reach here, but never let one
  // carry more SQL than a name.
  if (!is_pragma_name(name)) throw DbError(SQLITE_MISUSE, fmt::format("bad pragma name: {}", name));
  // The value is always written as a quoted string, numbers too: SQLite reads '8192' as 8192.
  std::string literal = "'";
  for (char c : value) {
    literal += c;
    // A quote inside the value is doubled, so it can't end the string: a'b becomes 'a''b'.
    if (c == '\'') literal += '\'';
  }
  literal += "'";
  // SQLite ignores some settings without an error, such as a page size for a file that already has
  // pages, so returning normally doesn't prove that the value was taken.
  connection.execute_batch(fmt::format("PRAGMA {} = {}", name, literal));
}

void migrate_schema_to(Connection& writer, int version) {
  // Starts one past the recorded version: a file at 25 runs steps 26 and 27. A file already at
  // `version` or beyond runs none, and no step is ever undone.
  for (int step = static_cast<int>(user_version(writer)) + 1; step <= version; ++step) {
    run_step(writer, step);
  }
}

void migrate_schema(Connection& writer) {
  // A later program's file: its schema is not ours to change.
  if (user_version(writer) > static_cast<std::uint32_t>(kSchemaVersion)) return;
  migrate_schema_to(writer, kSchemaVersion);
  // Looks for the column and not just the table, because step 1 also made a table called contacts,
  // without account_id. The file's number can't tell: it may already be 27, in which case no step
  // runs and only this check notices.
  if (query_int(writer,
                "SELECT EXISTS (SELECT 1 FROM pragma_table_info('contacts') "
                "WHERE name = 'account_id')") == 0) {
    repair_contacts(writer);
  }
  if (query_int(writer,
                "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' "
                "AND name = 'drafts')") == 0) {
    repair_drafts(writer);
  }
}

void close_connection(Connection& connection) { connection.close(); }

Connection open_store_reader(const std::filesystem::path& file) {
  Connection reader = Connection::open(file, OpenMode::ReadOnly);
  // This setting belongs to the connection and isn't kept in the file, so the reader needs it as
  // well as the writer.
  set_pragma(reader, "temp_store", "MEMORY");
  return reader;
}

std::optional<Connection> open_reader_beside(Connection& writer) {
  const char* file = sqlite3_db_filename(writer.raw(), "main");
  // SQLite gives an empty name for a database in memory or a temporary one, which a second
  // connection couldn't open.
  if (file == nullptr || *file == '\0') return std::nullopt;
  try {
    return open_store_reader(file);
  } catch (const DbError& e) {
    std::fprintf(stderr, "store: no reader beside the writer: %s\n", e.what());
    return std::nullopt;
  }
}

StoreConnections open_store(const std::filesystem::path& file) {
  // Keeps the result code, so callers can still tell errors apart, and puts the file's path before
  // the message.
  auto with_file = [&](const DbError& error) {
    return DbError(error.result_code(), fmt::format("{}: {}", file.string(), error.what()));
  };
  // Opening has a try of its own, inside a lambda, because a failure here leaves no writer to
  // close; failures after this point do.
  Connection writer = [&] {
    try {
      return Connection::open(file, OpenMode::Writer);
    } catch (const DbError& error) {
      throw with_file(error);
    }
  }();
  try {
    // A new store gets pages of 8 KiB, twice SQLite's default: a first sync writes megabytes of
    // bodies a batch, and each page is a write of its own to the log and a link of a body's
    // overflow chain. An existing store keeps the page size it was made with.
    set_pragma(writer, "page_size", "8192");
    // Must follow page_size, which can no longer change once the write-ahead log is on.
    set_pragma(writer, "journal_mode", "WAL");
    // With the write-ahead log, NORMAL syncs at checkpoints rather than at every commit: a power
    // cut may lose the latest commits but doesn't corrupt the file.
    set_pragma(writer, "synchronous", "NORMAL");
    // Off by default in SQLite, set per connection and ignored inside a transaction, so it is
    // switched on before the first migration step begins one. Without it the ON DELETE CASCADE
    // clauses do nothing.
    set_pragma(writer, "foreign_keys", "ON");
    set_pragma(writer, "temp_store", "MEMORY");
    // 8 MiB of pages instead of SQLite's 2: a first sync's writes touch the indexes all over.
    // More bought no speed on a first sync of 20,000 messages (the pages not held come back
    // from the system's file cache) and was memory held for as long as the program runs.
    set_pragma(writer, "cache_size", "-8192");
    migrate_schema(writer);
    writer.checkpoint_in_background();
    // The reader is opened last because a read-only open can't create the file, and this way it
    // first sees the finished schema.
    return StoreConnections{std::move(writer), open_store_reader(file)};
  } catch (const DbError& error) {
    close_connection(writer);
    throw with_file(error);
  }
}

}  // namespace envelark::store
