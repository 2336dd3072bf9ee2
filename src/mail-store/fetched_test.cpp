// Tests of the assessment a first sync's batch leaves for later: worked out from the store as it
// stood when it began, and again under the writer when anyone else wrote meanwhile.
#include "mail-store/fetched.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <numeric>

#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

class LaterAssessments : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@home.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
  }

  // A batch of one message per sender; a sender without a domain is judged "unreadable".
  PreparedBatch batch(const std::vector<std::pair<std::string, std::string>>& remote_and_sender) {
    PreparedBatch prepared{1, {}, {}};
    for (const auto& [remote_id, sender] : remote_and_sender) {
      NewMessage m = message(1, remote_id, remote_id, 100, inbox_);
      m.from_email = sender;
      prepared.messages.push_back(std::move(m));
      safety::Facts facts;
      facts.from_email = sender;
      prepared.facts.push_back(std::move(facts));
    }
    return prepared;
  }

  std::string verdict(std::string_view remote_id) {
    Statement s = db_.prepare(
        "SELECT s.score || '|' || s.tier || '|' || s.provisional FROM safety s "
        "JOIN messages m ON m.id = s.message_id WHERE m.account_id = 1 AND m.remote_id = ?1");
    s.bind(1, remote_id);
    return s.step() ? s.column_text(0) : "<none>";
  }

  std::shared_ptr<BatchAssessor> assessor_ = std::make_shared<BatchAssessor>();
  std::mutex writer_lock_;
  StoreWriter writer_ = [this](const std::function<void(Connection&)>& work) {
    std::lock_guard hold(writer_lock_);
    work(db_);
  };
  std::int64_t inbox_ = 0;
};

TEST_F(LaterAssessments, TheVerdictsRestOnTheStoreAsItStoodWhenTheyBegan) {
  auto pending =
      store_prepared(assessor_, batch({{"a", "nobody"}, {"b", "pat@sender.example"}}), writer_);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(verdict("a"), "<none>");
  pending->begin();
  // The next batch is stored while this one is worked out; its own assessment waits its turn.
  auto next = store_prepared(assessor_, batch({{"c", "nobody"}}), writer_);
  ASSERT_NE(next, nullptr);
  pending->work();
  pending->finish();
  EXPECT_EQ(verdict("a"), "30|caution|1");
  EXPECT_EQ(verdict("b"), "0|clean|1");
  EXPECT_EQ(verdict("c"), "<none>");
  next->begin();
  next->work();
  next->finish();
  EXPECT_EQ(verdict("c"), "30|caution|1");
}

// A sender trusted while the verdicts were worked out: written as the trust makes them.
TEST_F(LaterAssessments, AWriteByAnyoneElseMeanwhileIsSeenInTheVerdicts) {
  auto pending = store_prepared(assessor_, batch({{"a", "nobody"}}), writer_);
  ASSERT_NE(pending, nullptr);
  pending->begin();
  db_.execute_batch(
      "INSERT INTO trusted_senders (email, trusted_at, despite_failed_auth) "
      "VALUES ('nobody', 5, 0)");
  pending->work();
  pending->finish();
  EXPECT_EQ(verdict("a"), "0|clean|1");
}

// Removed before the assessment began, or while it was worked out: no row, and no failure.
TEST_F(LaterAssessments, AMessageRemovedMeanwhileGetsNoVerdict) {
  auto pending = store_prepared(
      assessor_, batch({{"a", "nobody"}, {"b", "nobody"}, {"c", "nobody"}}), writer_);
  ASSERT_NE(pending, nullptr);
  const std::vector<std::string> first{"a"}, second{"b"};
  remove_message(db_, 1, first);
  pending->begin();
  remove_message(db_, 1, second);
  pending->work();
  pending->finish();
  EXPECT_EQ(verdict("c"), "30|caution|1");
  Statement rows = db_.prepare("SELECT count(*) FROM safety");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int(0), 1);
}

// Once the first sync is over, or when there is no file for a reader, all of it is done at once.
TEST_F(LaterAssessments, ASettledAccountOrAStoreWithoutAReaderIsAssessedAtOnce) {
  set_sync_state(db_, 1, "state");
  EXPECT_EQ(store_prepared(assessor_, batch({{"a", "nobody"}}), writer_), nullptr);
  EXPECT_EQ(verdict("a"), "55|caution|0");

  set_sync_state(db_, 1, std::nullopt);
  auto without_reader = std::make_shared<BatchAssessor>();
  without_reader->without_reader = true;
  EXPECT_EQ(store_prepared(without_reader, batch({{"b", "nobody"}}), writer_), nullptr);
  EXPECT_EQ(verdict("b"), "30|caution|1");
}

// Mail from a mix of senders, contacts, lists and authentication outcomes, stored and assessed
// provisionally in `db`, with the account's first sync then over.
void fill_provisional(Connection& db, std::size_t count) {
  db.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
      "VALUES (1, 'Me', 'me@home.example', 'imap', 'home', 245, 0.14);"
      "INSERT INTO folders (account_id, remote_id, role, name) VALUES (1, 'INBOX', 'inbox', "
      "'INBOX');"
      "INSERT INTO contacts (account_id, email, name, received_count, sent_count) VALUES "
      "(1, 'pat@known.example', 'Pat', 2, 0), (1, 'sam@known.example', 'Sam', 0, 3);");
  const std::int64_t inbox = db.last_insert_rowid();
  const std::vector<std::string> senders{
      "pat@known.example", "sam@known.example", "nobody",
      "lee@far.example",   "max@bank.example",  "ann@far.example"};
  std::vector<NewMessage> messages;
  std::vector<safety::Facts> facts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& sender = senders[(i * 7 + i / 5) % senders.size()];
    NewMessage m = testing::plain_message(1, "r" + std::to_string(i), "t" + std::to_string(i),
                                          static_cast<std::int64_t>(1000 + i), inbox);
    m.from_email = sender;
    messages.push_back(std::move(m));
    safety::Facts f;
    f.from_email = sender;
    f.from_name = i % 3 == 0 ? "Bank Support" : "";
    const safety::AuthOutcome outcomes[] = {
        safety::AuthOutcome::Proven, safety::AuthOutcome::Unknown, safety::AuthOutcome::Failed};
    f.auth.outcome = outcomes[i % 3];
    if (i % 4 == 0) f.list_id = "<news.far.example>";
    if (i % 5 == 0) f.reply_to = {"desk@elsewhere.example"};
    // Two messages of a list from first-time senders, which only the settled assessment rates
    // "danger", and in the next page one that the list's earlier messages vouch for while they
    // are not "danger".
    if (i == 10 || i == 11) {
      f = {};
      f.from_email = "once" + std::to_string(i) + "@far" + std::to_string(i) + ".example";
      f.list_id = "<news.list.example>";
      f.auth.outcome = safety::AuthOutcome::Failed;
      f.reply_to = {"desk@elsewhere.example"};
    } else if (i == 600) {
      f = {};
      f.from_email = "news@list.example";
      f.list_id = "<news.list.example>";
      f.auth.outcome = safety::AuthOutcome::FailedEnforced;
      f.auth.passed = {"list.example"};
    }
    messages.back().from_email = f.from_email;
    facts.push_back(std::move(f));
  }
  const std::vector<std::int64_t> ids = store_message(db, messages);
  std::vector<FactsItem> items;
  for (std::size_t i = 0; i < ids.size(); ++i) items.emplace_back(ids[i], facts[i]);
  assess_message(db, std::move(items), false);
  set_sync_state(db, 1, "state");
}

std::vector<std::string> all_verdicts(Connection& db) {
  std::vector<std::string> verdicts;
  Statement rows = db.prepare(
      "SELECT message_id || '|' || score || '|' || tier || '|' || provisional || '|' || reasons "
      "|| '|' || link_checks || '|' || coalesce(sender, '') || '|' || facts || '|' || "
      "passed_auth || '|' || failed_auth || '|' || coalesce(reply_domain, '') || '|' || "
      "coalesce(list_id, '') FROM safety ORDER BY message_id");
  while (rows.step()) verdicts.push_back(rows.column_text(0));
  return verdicts;
}

// Three pages of provisional rows assessed side by side come out as the pages one after the
// other, each under the writer, make them: also the page whose verdicts rest on rows that the
// page before it turned into "danger".
TEST(RescoreSideBySide, GivesTheVerdictsOfThePagesOneAfterTheOther) {
  testing::TempDir dir;
  auto side = open_store(dir / "side.db");
  auto one = open_store(dir / "one.db");
  fill_provisional(side.writer, 1'300);
  fill_provisional(one.writer, 1'300);
  std::mutex lock;
  auto writer_of = [&lock](Connection& db) -> StoreWriter {
    return [&lock, &db](const std::function<void(Connection&)>& work) {
      std::lock_guard hold(lock);
      work(db);
    };
  };
  EXPECT_EQ(store_prepared(std::make_shared<BatchAssessor>(), PreparedBatch{1, {}, {}},
                           writer_of(side.writer)),
            nullptr);
  write_prepared(PreparedBatch{1, {}, {}}, writer_of(one.writer));
  const std::vector<std::string> expected = all_verdicts(one.writer);
  ASSERT_EQ(expected.size(), 1'300u);
  EXPECT_EQ(all_verdicts(side.writer), expected);
  Statement left = side.writer.prepare("SELECT count(*) FROM safety WHERE provisional = 1");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.column_int(0), 0);
}

// A first sync stores the newest mail first, and its verdicts settle page by page in that
// order, a few pages at a time; each must still come out as when the mail arrives one message at
// a time in the order it was sent. Each sender's two messages lie pages apart, so the older one is settled after the
// newer one: still, only what was sent before it counts as known mail.
TEST(SettledInPages, GiveTheVerdictsOfTheMailArrivingOneByOne) {
  testing::TempDir dir;
  auto first_sync = open_store(dir / "first.db");
  auto one_by_one = open_store(dir / "one.db");
  constexpr std::size_t kSenders = 1'300;
  std::vector<NewMessage> messages;  // newest first
  std::vector<safety::Facts> facts;
  for (std::size_t i = 0; i < 2 * kSenders; ++i) {
    NewMessage m = testing::plain_message(1, "r" + std::to_string(i), "t" + std::to_string(i),
                                          static_cast<std::int64_t>(100'000 - i), 1);
    // Two domains of many senders each, and a few addresses of a consumer mail service.
    const std::size_t sender = i % kSenders;
    const char* domain = sender % 13 == 0 ? "gmail.com" : sender % 2 ? "far.example" : "near.example";
    m.from_email = "p" + std::to_string(sender) + "@" + domain;
    safety::Facts f;
    f.from_email = m.from_email;
    f.auth.outcome = i % 3 == 0 ? safety::AuthOutcome::Proven : safety::AuthOutcome::Unknown;
    messages.push_back(std::move(m));
    facts.push_back(std::move(f));
  }
  const std::string setup =
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
      "VALUES (1, 'Me', 'me@home.example', 'imap', 'home', 245, 0.14);"
      "INSERT INTO folders (id, account_id, remote_id, role, name) "
      "VALUES (1, 1, 'INBOX', 'inbox', 'INBOX')";
  first_sync.writer.execute_batch(setup);
  one_by_one.writer.execute_batch(setup);

  std::mutex lock;
  const auto writer_of = [&lock](Connection& db) -> StoreWriter {
    return [&lock, &db](const std::function<void(Connection&)>& work) {
      std::lock_guard hold(lock);
      work(db);
    };
  };
  // Batches of 200 taken from `order` of the messages' indices.
  const auto store_in_batches = [&](const std::vector<std::size_t>& order, const StoreWriter& writer,
                                    const std::shared_ptr<BatchAssessor>& assessor) {
    for (std::size_t at = 0; at < order.size(); at += 200) {
      PreparedBatch batch{1, {}, {}};
      for (std::size_t k = at; k < std::min(at + 200, order.size()); ++k) {
        batch.messages.push_back(messages[order[k]]);
        batch.facts.push_back(facts[order[k]]);
      }
      if (assessor) {
        write_prepared(std::move(batch), writer, assessor);
      } else {
        write_prepared(std::move(batch), writer);
      }
    }
  };
  std::vector<std::size_t> newest_first(messages.size());
  std::iota(newest_first.begin(), newest_first.end(), 0);
  const std::vector<std::size_t> oldest_first(newest_first.rbegin(), newest_first.rend());

  auto assessor = std::make_shared<BatchAssessor>();
  store_in_batches(newest_first, writer_of(first_sync.writer), assessor);
  set_sync_state(first_sync.writer, 1, "state");
  write_prepared(PreparedBatch{1, {}, {}}, writer_of(first_sync.writer), assessor);

  // Mail that arrives together is judged as if each message came on its own, in the order
  // they were sent: batches in that order stand for the messages one by one.
  set_sync_state(one_by_one.writer, 1, "state");
  store_in_batches(oldest_first, writer_of(one_by_one.writer), nullptr);

  const auto verdicts = [](Connection& db) {
    std::map<std::string, std::string> by_remote;
    Statement rows = db.prepare(
        "SELECT m.remote_id, s.score || '|' || s.tier || '|' || s.provisional || '|' || "
        "s.reasons FROM safety s JOIN messages m ON m.id = s.message_id");
    while (rows.step()) by_remote[rows.column_text(0)] = rows.column_text(1);
    return by_remote;
  };
  const std::map<std::string, std::string> expected = verdicts(one_by_one.writer);
  const std::map<std::string, std::string> settled = verdicts(first_sync.writer);
  ASSERT_EQ(expected.size(), messages.size());
  ASSERT_EQ(settled.size(), messages.size());
  std::size_t differing = 0;
  for (const auto& [remote_id, verdict] : expected) {
    if (settled.at(remote_id) == verdict) continue;
    if (++differing <= 3) ADD_FAILURE() << remote_id << ": " << settled.at(remote_id) << " vs " << verdict;
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace envelark::store
