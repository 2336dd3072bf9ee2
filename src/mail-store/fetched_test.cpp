// Tests of the assessment a first sync's batch leaves for later: worked out from the store as it
// stood when it began, and again under the writer when anyone else wrote meanwhile.
#include "mail-store/fetched.h"

#include <gtest/gtest.h>

#include <mutex>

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

}  // namespace
}  // namespace envelark::store
