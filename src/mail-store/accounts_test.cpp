// Tests of the account and folder records.
#include "mail-store/accounts.h"

#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using Accounts = testing::StoreTest;

TEST_F(Accounts, AnEmptyTableGivesNoRows) { EXPECT_TRUE(list_accounts_rows(db_).empty()); }

// The store, not its caller, says what a taken address is: a write its rules refuse.
TEST_F(Accounts, AnAddressAddedAgainIsRefused) {
  insert_account(db_, "Work", "me@example.org", Service::Imap, "W", 245, 0.5);
  try {
    insert_account(db_, "Again", "me@example.org", Service::Imap, "A", 245, 0.5);
    // FAIL ends the test here, so a second insert that succeeds can't pass by never entering the
    // catch block.
    FAIL();
  } catch (const DbError& error) {
    // SQLite reports a taken unique value as the extended code 2067. failure_code_of_sqlite keeps
    // the low byte, 2067 & 0xff = 19, which is SQLITE_CONSTRAINT and so Refused.
    EXPECT_EQ(error.code(), FailureCode::Refused);
  }
  EXPECT_EQ(list_accounts_rows(db_).size(), 1U);
}

// Service text matches by exact case, and text that isn't recognised falls back to Fastmail, as
// "Google" and "jmap" do. Servers are all or nothing: a missing key or a number in place of text
// gives none, while an extra key does no harm. A bad value in either column costs neither the row
// nor the rest of the list.
TEST_F(Accounts, RowsReadServiceAndServersLeniently) {
  struct Case {
    std::string service;
    std::optional<std::string> servers;
    Service read_service;
    std::optional<MailServers> read_servers;
  } cases[] = {
      {"imap", R"({"imap":"i","smtp":"s","username":"u","extra":1})", Service::Imap,
       MailServers{"i", "s", "u"}},
      {"google", std::nullopt, Service::Google, std::nullopt},
      {"Google", std::nullopt, Service::Fastmail, std::nullopt},
      {"jmap", std::nullopt, Service::Fastmail, std::nullopt},
      {"imap", "{}", Service::Imap, std::nullopt},
      {"imap", R"({"imap":"i","smtp":"s"})", Service::Imap, std::nullopt},
      {"imap", R"({"imap":"i","smtp":"s","username":7})", Service::Imap, std::nullopt},
      {"imap", "not json", Service::Imap, std::nullopt},
  };
  // Each case takes the next id, which also goes into its address (a10, a11 and so on), as a
  // repeated address would be refused.
  std::int64_t id = 10;
  for (const auto& c : cases) {
    // Written as SQL because insert_account takes a Service and stores no servers, so it can't
    // produce the unreadable texts. An empty optional binds as NULL.
    db_.prepare(
           "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, servers) "
           "VALUES (?1, 'L', ?2, ?3, 'g', 245, 0.5, ?4)")
        .bind_all(id, "a" + std::to_string(id) + "@x.example", c.service, c.servers)
        .run();
    ++id;
  }
  auto rows = list_accounts_rows(db_);
  // Fatal on a mismatch, as the loop uses the row's index to read `cases`.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, 10 + static_cast<std::int64_t>(i));  // ascending ids
    EXPECT_EQ(rows[i].service, cases[i].read_service) << cases[i].service;
    EXPECT_EQ(rows[i].servers, cases[i].read_servers) << cases[i].servers.value_or("NULL");
    EXPECT_EQ(rows[i].hue, 245.0);  // an integer value reads as a real
    EXPECT_EQ(rows[i].chroma, 0.5);
  }
}

TEST_F(Accounts, AColumnOfAnotherTypeIsAnError) {
  add_account(1, "a@x.example");
  // SQLite stores the word as text whatever the column's declared number type, and the strict
  // column reader throws on it. Only service and servers are read leniently.
  db_.execute_batch("UPDATE accounts SET hue = 'warm'");
  EXPECT_THROW(list_accounts_rows(db_), DbError);
}

TEST_F(Accounts, FolderUpsertKeepsTheId) {
  add_account(1, "me@x.example");
  std::int64_t first = upsert_folder(db_, 1, "INBOX", Role::Custom, "Old");
  // Same account and remote id as the row above, so this call changes the role and name in place.
  // A new id would cut the folder off from whatever refers to it.
  std::int64_t second = upsert_folder(db_, 1, "INBOX", Role::Inbox, "Inbox");
  EXPECT_EQ(first, second);
  auto folders = list_folder_rows(db_, 1);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], (Folder{first, 1, "INBOX", Role::Inbox, "Inbox", 0}));
}

TEST_F(Accounts, FolderListSortsByRoleThenNameAndCountsUnread) {
  add_account(1, "me@x.example");
  std::int64_t custom_b = upsert_folder(db_, 1, "b", Role::Custom, "B");
  std::int64_t trash = upsert_folder(db_, 1, "t", Role::Trash, "Trash");
  std::int64_t custom_a = upsert_folder(db_, 1, "a", Role::Custom, "A");
  std::int64_t inbox = upsert_folder(db_, 1, "INBOX", Role::Inbox, "Inbox");
  // Goes round upsert_folder, whose Role argument can't express a role text with a capital.
  db_.execute_batch(
      "INSERT INTO folders (account_id, remote_id, role, name) "
      "VALUES (1, 'odd', 'Inbox', 'Capital')");
  auto m1 = message(1, "m1", "t1", 100, inbox);
  auto m2 = message(1, "m2", "t2", 200, inbox);
  m2.unread = false;
  auto m3 = message(1, "m3", "t3", 300, custom_a);
  store_message(db_, std::vector{m1, m2, m3});
  auto folders = list_folder_rows(db_, 1);
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const Folder& f : folders) seen.emplace_back(f.name, f.unread);
  // Only t1 counts for Inbox, since t2 is read, and t3 counts for A. Role comes before name, so
  // Trash precedes A. Custom folders and the unknown role text share the last rank, where the
  // names decide: A, B, Capital.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"Inbox", 1}, {"Trash", 0}, {"A", 1}, {"B", 0}, {"Capital", 0}}));
  EXPECT_EQ(folders.back().role, Role::Custom);  // "Inbox" with a capital is custom
  (void)custom_b;
  (void)trash;
}

TEST_F(Accounts, RoleLookUps) {
  add_account(1, "me@x.example");
  add_account(2, "you@x.example");
  std::int64_t sent = upsert_folder(db_, 1, "Sent Items", Role::Sent, "Sent");
  db_.execute_batch(
      "INSERT INTO folders (account_id, remote_id, role, name) "
      "VALUES (1, 'odd', 'Inbox', 'Capital')");
  EXPECT_EQ(get_role_folder_id(db_, 1, Role::Sent), sent);
  EXPECT_EQ(get_role_folder_remote_id(db_, 1, Role::Sent), "Sent Items");
  // The look-up compares the stored text exactly, so the 'Inbox' row isn't found as an inbox.
  EXPECT_EQ(get_role_folder_id(db_, 1, Role::Inbox), std::nullopt);
  // Account 1 has a sent folder, which must not answer for account 2.
  EXPECT_EQ(get_role_folder_remote_id(db_, 2, Role::Sent), std::nullopt);
  EXPECT_EQ(get_role_folder_remote_id(db_, 1, Role::Drafts), std::nullopt);
}

TEST_F(Accounts, UnreadInboxCounts) {
  add_account(1, "me@x.example");
  add_account(2, "you@x.example");
  std::int64_t inbox = add_folder(1, "INBOX", Role::Inbox);
  std::int64_t inbox2 = add_folder(1, "INBOX2", Role::Inbox);
  std::int64_t other = add_folder(2, "Archive", Role::Archive);
  auto both = message(1, "m1", "t1", 100, inbox);
  both.folder_ids.push_back(inbox2);
  auto read = message(1, "m2", "t2", 100, inbox);
  read.unread = false;
  auto elsewhere = message(2, "m3", "t3", 100, other);
  store_message(db_, std::vector{both, read, elsewhere});
  // t1 is unread in both inbox folders and gives 2; t2 is read and adds nothing. Account 2 has
  // unread mail only in its archive, so it gets no entry rather than a zero.
  EXPECT_EQ(unread_inbox_counts(db_), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
}

}  // namespace
}  // namespace envelark::store
