// Tests of the conversation list pages, their brand column and the look-ups by id.
#include "mail-store/conversations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail-store/message_detail.h"
#include "mail-store/reader_test_support.h"

namespace envelark::store {
namespace {

std::vector<std::int64_t> ids_of(const std::vector<ConversationRow>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Every row strictly after the one before it in (last_at, id) descending order.
bool strictly_newest_first(const std::vector<ConversationRow>& rows) {
  // Looks for a neighbouring pair that is out of order; `<=` makes an equal pair count too, so a
  // row repeated side by side fails. Lists of no rows or one row pass, which is why callers check
  // the size or contents as well.
  return std::adjacent_find(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
           return std::pair(a.last_at, a.id) <= std::pair(b.last_at, b.id);
         }) == rows.end();
}

// Fixture for the list tests: two accounts with an inbox each, so that role pages have something
// to merge, and an archive in the first account for conversations that span folders.
class ConversationLists : public testing::ReaderTest {
 protected:
  void SetUp() override {
    add_account(1, "me@one.example");
    add_account(2, "me@two.example");
    inbox1_ = add_folder(1, "INBOX", Role::Inbox);
    inbox2_ = add_folder(2, "INBOX", Role::Inbox);
    archive1_ = add_folder(1, "Archive", Role::Archive);
  }

  // Follows the view page by page, each page starting after the last row of the one before,
  // until a page comes back short.
  std::vector<ConversationRow> walk(View view, std::uint32_t limit, bool unread_only = false) {
    ListRequest request{view, unread_only, std::nullopt, limit};
    std::vector<ConversationRow> all;
    // The bound of 100 pages ends the test even if a page fails to move past `before`. When the
    // rows divide evenly, the last page is empty: 12 rows at a limit of 3 take five requests.
    for (int pages = 0; pages < 100; ++pages) {
      auto page = list_conversations_page(db_, request);
      EXPECT_LE(page.size(), limit);
      all.insert(all.end(), page.begin(), page.end());
      if (page.size() < limit) break;
      request.before = ListPosition{page.back().last_at, page.back().id};
    }
    return all;
  }

  std::vector<ConversationRow> first_page(View view, bool unread_only = false) {
    return list_conversations_page(db_, ListRequest{view, unread_only, std::nullopt, 100});
  }

  std::int64_t inbox1_ = 0, inbox2_ = 0, archive1_ = 0;
};

TEST_F(ConversationLists, PagesLoseAndRepeatNothingAcrossTiesInLastAt) {
  // Several conversations share each time, within one folder and across the two accounts.
  const std::int64_t times[] = {500, 500, 500, 400, 400, 400, 400, 300, 300, 200, 200, 200};
  // Even indexes go to account 1 and odd ones to account 2, each message in its own thread.
  // Account 1's inbox thus holds six conversations, at 500, 500, 400, 400, 300 and 200, so ties
  // occur inside a single folder as well as between the accounts.
  std::vector<NewMessage> batch;
  for (int i = 0; i < 12; ++i) {
    std::int64_t account = i % 2 ? 2 : 1;
    auto m = message(account, "m" + std::to_string(i), "t" + std::to_string(i), times[i],
                     account == 1 ? inbox1_ : inbox2_);
    m.flagged = true;
    batch.push_back(m);
  }
  store(batch);
  std::vector<std::int64_t> account1, everyone;
  for (int i = 0; i < 12; ++i) {
    std::int64_t account = i % 2 ? 2 : 1;
    std::int64_t id = conversation_of(account, "m" + std::to_string(i));
    everyone.push_back(id);
    if (account == 1) account1.push_back(id);
  }

  struct Case {
    const char* name;
    View view;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {{"folder", FolderView{inbox1_}, account1},
                        {"role", RoleView{Role::Inbox}, everyone},
                        {"flagged", FlaggedView{}, everyone}};
  for (const Case& c : cases) {
    // A limit of 1 puts a page border between all tied rows, and 5 ends the first page of the
    // merged views after two of the four rows at 400. Paging by last_at alone would lose or repeat
    // rows there. A limit of 100 reads everything in one short page.
    for (std::uint32_t limit : {1u, 2u, 3u, 5u, 100u}) {
      SCOPED_TRACE(std::string(c.name) + " pages of " + std::to_string(limit));
      auto rows = walk(c.view, limit);
      EXPECT_TRUE(strictly_newest_first(rows));
      auto ids = ids_of(rows);
      // Sorting both sides leaves a comparison of contents, where a lost or repeated id shows up
      // as a difference; the order was already checked on the unsorted rows.
      std::sort(ids.begin(), ids.end());
      auto expected = c.expected;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ids, expected);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front().last_at, 500);
    }
  }
}

TEST_F(ConversationLists, RolePageMergesTwoAccountsAndKeepsTheNewestHundred) {
  // 100 conversations in each account's inbox; every time occurs once in each.
  std::vector<NewMessage> batch;
  // Both inboxes get the times 1000 to 1099, so each time belongs to two conversations that only
  // the id can order.
  for (int i = 0; i < 100; ++i) {
    batch.push_back(
        message(1, "a" + std::to_string(i), "a" + std::to_string(i), 1000 + i, inbox1_));
    batch.push_back(
        message(2, "b" + std::to_string(i), "b" + std::to_string(i), 1000 + i, inbox2_));
  }
  store(batch);

  auto first = first_page(RoleView{Role::Inbox});
  ASSERT_EQ(first.size(), 100u);
  EXPECT_TRUE(strictly_newest_first(first));
  EXPECT_EQ(first.front().last_at, 1099);
  // Two rows share each time, so 100 rows cover 50 times, 1099 down to 1050. The border falls
  // between two times, which is also why exactly half of the rows belong to account 2.
  EXPECT_EQ(first.back().last_at, 1050);
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](auto& r) { return r.account_id == 2; }),
            50);

  ListRequest next{RoleView{Role::Inbox}, false,
                   ListPosition{first.back().last_at, first.back().id}, 100};
  auto second = list_conversations_page(db_, next);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_TRUE(strictly_newest_first(second));
  // The second page must begin strictly below the position it was given; an equal pair would mean
  // that the border row was listed twice.
  EXPECT_LT(std::pair(second.front().last_at, second.front().id),
            std::pair(first.back().last_at, first.back().id));
  EXPECT_EQ(second.back().last_at, 1000);

  // The two pages used up all 200 conversations, so asking again after the last row gives an empty
  // page, not an error.
  next.before = ListPosition{second.back().last_at, second.back().id};
  EXPECT_TRUE(list_conversations_page(db_, next).empty());
}

TEST_F(ConversationLists, RolePageListsAConversationInTwoFoldersOfTheRoleOnce) {
  auto receipts = add_folder(1, "Receipts", Role::Custom);
  auto travel = add_folder(1, "Travel", Role::Custom);
  auto work = add_folder(2, "Work", Role::Custom);
  // The messages "r" and "t" share a thread but lie in two Custom folders, so both folder pages
  // return that conversation. Its newest message is from 200, which places it ahead of "work" at
  // 150; the inbox message must not appear.
  store({message(1, "r", "both", 100, receipts), message(1, "t", "both", 200, travel),
         message(2, "w", "work", 150, work), message(1, "i", "inbox", 300, inbox1_)});

  auto rows = first_page(RoleView{Role::Custom});
  EXPECT_EQ(ids_of(rows), (std::vector{conversation_of(1, "t"), conversation_of(2, "w")}));
  EXPECT_EQ(rows[0].message_count, 2);
  // No folder has the Spam role, so there is no folder page to merge and the result is empty.
  EXPECT_TRUE(first_page(RoleView{Role::Spam}).empty());
}

TEST_F(ConversationLists, UnreadOnlyLooksAtTheWholeConversation) {
  // "split" has its only unread message in the archive; "read" has no unread message at all.
  auto split_read = message(1, "split-1", "split", 100, inbox1_);
  // The inbox message of "split" is read, so a filter that looked only at the messages of the
  // listed folder would drop the conversation. The unread message in the archive must keep it in
  // the inbox, role and flagged views.
  split_read.unread = false;
  split_read.flagged = true;
  auto split_unread = message(1, "split-2", "split", 90, archive1_);
  auto read = message(2, "read", "read", 200, inbox2_);
  read.unread = false;
  read.flagged = true;
  store({split_read, split_unread, read});
  std::vector<std::int64_t> split{conversation_of(1, "split-1")};

  EXPECT_EQ(ids_of(first_page(FolderView{inbox1_}, true)), split);
  EXPECT_EQ(ids_of(first_page(RoleView{Role::Inbox}, true)), split);
  EXPECT_EQ(ids_of(first_page(FlaggedView{}, true)), split);
  EXPECT_TRUE(first_page(FolderView{inbox2_}, true).empty());
  // Without the filter both flagged conversations are listed, which shows that it was the unread
  // filter that removed "read" above.
  EXPECT_EQ(first_page(FlaggedView{}, false).size(), 2u);
}

TEST_F(ConversationLists, RowsCarryTheConversationSummary) {
  // The two messages differ in what they contribute: the older one brings the attachment and the
  // only unread mark, the newer one the subject, snippet, sender and time.
  auto older = message(1, "old", "thread", 100, inbox1_);
  older.has_attachments = true;
  auto newer = message(1, "new", "thread", 200, inbox1_);
  newer.from_name.reset();
  newer.from_email = "ann@friend.example";
  newer.unread = false;
  store({older, newer});

  auto rows = first_page(FolderView{inbox1_});
  ASSERT_EQ(rows.size(), 1u);
  // The values follow the field order of ConversationRow: after the time 200 come two messages,
  // one unread, not flagged, with attachments. There is no brand, as neither a verdict nor a logo
  // was stored.
  ConversationRow expected{conversation_of(1, "new"),
                           1,
                           "Subject of new",
                           "snippet of new",
                           Person{std::nullopt, "ann@friend.example"},
                           200,
                           2,
                           1,
                           false,
                           true,
                           std::nullopt};
  EXPECT_EQ(rows[0], expected);
}

// Brand cases on a single-message conversation, checked on its list row and its detail.
TEST_F(ConversationLists, BrandNeedsProvenMailAndABrandLogoOrACleanVerdict) {
  struct Case {
    const char* tier;  // "" for no safety row
    std::string facts;
    const char* logo;  // "" for no logo row
    bool brand;
  };
  const std::string proven = facts_with_outcome("proven");
  // The cases vary the parts of the brand condition. A favicon counts only with a clean verdict, a
  // bimi logo also with caution; a danger tier or an outcome other than proven rules the brand out
  // whatever the logo.
  const Case cases[] = {
      {"clean", proven, "favicon", true},
      {"caution", proven, "bimi", true},
      {"caution", proven, "favicon", false},
      {"danger", proven, "bimi", false},
      {"clean", facts_with_outcome("unproven"), "bimi", false},
      {"clean", proven, "", false},
      {"", "", "bimi", false},
      // A tier that is none of the three names is treated like caution.
      {"bogus", proven, "bimi", true},
      {"bogus", proven, "favicon", false},
      // Damaged facts count as unproven; the page is still read.
      {"clean", "{\"auth\":", "bimi", false},
  };
  std::map<std::int64_t, std::string> domains;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case has a domain of its own, so a logo stored for one case can't give another its
    // brand. The same string is the brand expected where there should be one.
    std::string domain = "brand" + std::to_string(i) + ".example";
    auto m = message(1, "m" + std::to_string(i), "t" + std::to_string(i),
                     100 + static_cast<std::int64_t>(i), inbox1_);
    m.from_email = "news@" + domain;
    store({m});
    if (*cases[i].tier) add_verdict(message_id(1, m.remote_id), cases[i].tier, cases[i].facts);
    if (*cases[i].logo) add_logo(domain, cases[i].logo);
    domains[conversation_of(1, m.remote_id)] = domain;
  }
  std::map<std::int64_t, std::optional<std::string>> brands;
  // The page comes newest first, the reverse of the cases, so brands are looked up by conversation
  // id rather than by position.
  for (const auto& row : first_page(FolderView{inbox1_})) brands[row.id] = row.brand;
  // A row for each case, the one with damaged facts included: invalid JSON must cost only the
  // brand, not the row or the page.
  ASSERT_EQ(brands.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::int64_t conversation = conversation_of(1, "m" + std::to_string(i));
    SCOPED_TRACE(domains[conversation]);
    std::optional<std::string> expected;
    if (cases[i].brand) expected = domains[conversation];
    EXPECT_EQ(brands[conversation], expected);
    // The detail view has to reach the same verdict as the list, so that a conversation doesn't
    // gain or lose its logo when it is opened.
    auto detail = read_conversation(db_, conversation);
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].brand, expected);
  }
}

TEST_F(ConversationLists, BrandIsJudgedOnTheSendersNewestMessageAlone) {
  add_logo("shop.example", "bimi");
  const std::string proven = facts_with_outcome("proven");
  struct Message {
    const char* remote_id;
    const char* thread;
    std::int64_t sent_at;
    const char* from;
    const char* tier;  // "" for no verdict
  };
  // An older proven message never lends its brand to a newer one that has no verdict or a
  // dangerous one; a sender address in upper case finds the logo of its lower-cased domain.
  const Message messages[] = {
      {"one-old", "one", 100, "news@shop.example", "clean"},
      {"one-new", "one", 200, "news@shop.example", ""},
      {"two-old", "two", 100, "News@Shop.Example", "clean"},
      {"two-new", "two", 200, "News@Shop.Example", "danger"},
      {"three", "three", 300, "News@Shop.Example", "clean"},
  };
  // The threads share one logo row, so only the verdict on the newest message can make their
  // results differ. Each message is stored before its verdict is added, because the verdict needs
  // the message's id.
  for (const Message& m : messages) {
    auto stored = message(1, m.remote_id, m.thread, m.sent_at, inbox1_);
    stored.from_email = m.from;
    store({stored});
    if (*m.tier) add_verdict(message_id(1, m.remote_id), m.tier, proven);
  }
  auto rows = read_conversation_by_id(
      db_, std::vector{conversation_of(1, "one-new"), conversation_of(1, "two-new"),
                       conversation_of(1, "three")});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].brand, std::nullopt);
  EXPECT_EQ(rows[1].brand, std::nullopt);
  // The positive case gives the two empty results above their meaning: the logo can be found from
  // the upper-case address, so its absence there comes from the verdicts. The brand is the domain
  // as the logo row spells it.
  EXPECT_EQ(rows[2].brand, "shop.example");
}

TEST_F(ConversationLists, LookUpsByIdKeepTheGivenOrderAndSkipUnknownIds) {
  std::vector<NewMessage> batch;
  for (int i = 1; i <= 8; ++i)
    batch.push_back(message(1, "m" + std::to_string(i), "t" + std::to_string(i), 100 + i));
  store(batch);
  // Nine places for eight entries, so that index i matches "m" and "t" number i; index 0 stays
  // unused.
  std::vector<std::int64_t> conversation(9), message_of(9);
  for (int i = 1; i <= 8; ++i) {
    conversation[i] = conversation_of(1, "m" + std::to_string(i));
    message_of[i] = message_id(1, "m" + std::to_string(i));
  }
  // Has to be an id that neither a message nor a conversation in this test has, as it is passed to
  // both look-ups.
  std::int64_t unknown = 1000;

  auto rows = read_conversation_by_id(db_, std::vector{conversation[7], conversation[3], unknown});
  EXPECT_EQ(ids_of(rows), (std::vector{conversation[7], conversation[3]}));

  // Two more messages in conversation 5: messages of conversations [5, 5, 2, 5].
  store({message(1, "m5b", "t5", 300), message(1, "m5c", "t5", 301)});
  // The unknown id stands in the middle, so the look-up has to carry on after a miss. Conversation
  // 5 is met three times and listed once, at its first place, ahead of 2.
  EXPECT_EQ(conversations_of_messages(db_, std::vector{message_of[5], message_id(1, "m5b"), unknown,
                                                       message_of[2], message_id(1, "m5c")}),
            (std::vector{conversation[5], conversation[2]}));
}

}  // namespace
}  // namespace envelark::store
