// Tests of reading a conversation's messages for the reader pane.
#include "mail-store/message_detail.h"

#include <gtest/gtest.h>

#include <functional>

#include "mail-store/reader_test_support.h"

namespace envelark::store {
namespace {

// Stores messages, verdicts, logos and masked addresses in a test database, reads them back with
// read_conversation and compares the result with expected values. The cases that loop use single()
// and read_single(): the first stores a message in a conversation of its own and gives it a
// verdict, then the test changes one column with raw SQL, and the second reads the conversation
// back. The order matters, because those updates find their row by the id that single() returns.
// The message helpers share the inbox made in SetUp, so each message here belongs to account 1.
class MessageDetails : public testing::ReaderTest {
 protected:
  // Account 2 gets no messages; it exists so that a masked address can belong to another account
  // and be shown not to match.
  void SetUp() override {
    add_account(1, "me@one.example");
    add_account(2, "me@two.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
  }

  // A conversation of one message with a clean, proven verdict; returns the message id.
  std::int64_t single(const std::string& remote_id) {
    // The remote id also serves as the conversation key, so each id gives a conversation of
    // exactly one message, which read_single() relies on.
    store({message(1, remote_id, remote_id, 100, inbox_)});
    std::int64_t id = message_id(1, remote_id);
    // Without this row the later "UPDATE safety" statements would match nothing and the tests
    // would check an unchanged message.
    add_verdict(id, "clean", facts_with_outcome("proven"));
    return id;
  }

  // The size check does not stop the test, since a fatal assertion needs a function returning
  // void. An empty result therefore falls back to a default detail instead of indexing an empty
  // vector.
  MessageDetail read_single(const std::string& remote_id) {
    auto details = read_conversation(db_, conversation_of(1, remote_id));
    EXPECT_EQ(details.size(), 1u);
    return details.empty() ? MessageDetail{} : details[0];
  }

  // Local id of account 1's inbox, set in SetUp and passed to every message stored here.
  std::int64_t inbox_ = 0;
};

TEST_F(MessageDetails, ReadsEveryFieldOldestFirst) {
  // "first" and "second" share a time, so their ids order them; "bare" is older still and
  // has neither body nor verdict.
  auto first = message(1, "first", "thread", 100, inbox_);
  // A stored address is (email, name), while the Person expected below is (name, email), so the
  // pairs look swapped there. The mixed-case address must still match the masked address, which is
  // stored in lower case.
  first.to = {{"me@one.example", std::nullopt}, {"Shop@Relay.example", "Me"}};
  first.cc = {{"carl@x.example", "Carl"}};
  first.text = "Hello";
  first.sanitised_html = "<p>Hello</p>";
  first.has_attachments = true;
  // The fourth value of each attachment has no counterpart in the expected attachments below.
  first.attachments = {{"report.pdf", "application/pdf", 1234, "b:2", std::nullopt},
                       {"logo.png", "image/png", 10, "b:3", "logo@x"}};
  first.unsubscribe =
      Unsubscribe{"https://sender.example/u", "mailto:leave@sender.example", std::nullopt};
  auto second = message(1, "second", "thread", 100, inbox_);
  second.from_email = "Pat@Sender.Example";
  second.unread = false;
  second.flagged = true;
  auto bare = message(1, "bare", "thread", 50, inbox_);
  bare.from_email = "ann@friend.example";
  bare.from_name.reset();
  bare.text.reset();
  // The oldest message is stored last, so a read that followed the order of storing would put it
  // at the end instead of at index 0.
  store({first, second, bare});
  std::int64_t first_id = message_id(1, "first");
  // Only this message gets a verdict. The reader takes the authentication, reply-to and list id
  // from the facts object, and the reasons and link checks from the two lists after it.
  add_verdict(first_id, "caution",
              R"({"from_name":"Pat Sender","from_email":"pat@sender.example",)"
              R"("auth":{"outcome":"proven","passed":["sender.example","relay.example"]},)"
              R"("reply_to":["r1@x.example","r2@y.example"],"list_id":"News.Sender.Example",)"
              R"("links":{"total":1}})",
              R"(["Looks unusual","Second reason"])",
              R"([{"url":"https://a.example/x","shown":"bank.example","host":"a.example"}])");
  add_logo("sender.example", "bimi");
  exec(
      "INSERT INTO masked_addresses (account_id, remote_id, email, state, description, "
      "for_domain) VALUES (1, 'm1', 'shop@relay.example', 'enabled', 'Shopping', "
      "'shop.example')");
  exec("INSERT INTO unsubscribed (sender, at) VALUES ('pat@sender.example', 5000)");

  auto details = read_conversation(db_, conversation_of(1, "first"));
  // Fatal, because the checks below index up to details[2].
  ASSERT_EQ(details.size(), 3u);

  // Fields left unset here must come back absent or empty: no body, safety, auth, brand or masked
  // name. Comparing the whole struct also catches a value leaking over from another message of the
  // conversation.
  MessageDetail expected_bare;
  expected_bare.id = message_id(1, "bare");
  expected_bare.from = {std::nullopt, "ann@friend.example"};
  expected_bare.to = {{std::nullopt, "me@home.example"}};
  expected_bare.subject = "Subject of bare";
  expected_bare.snippet = "snippet of bare";
  expected_bare.sent_at = 50;
  expected_bare.unread = true;
  EXPECT_EQ(details[0], expected_bare);

  MessageDetail expected_first;
  expected_first.id = first_id;
  expected_first.from = {"Pat Sender", "pat@sender.example"};
  expected_first.to = {{std::nullopt, "me@one.example"}, {"Me", "Shop@Relay.example"}};
  expected_first.cc = {{"Carl", "carl@x.example"}};
  expected_first.subject = "Subject of first";
  expected_first.snippet = "snippet of first";
  expected_first.sent_at = 100;
  expected_first.unread = true;
  expected_first.has_attachments = true;
  expected_first.body_text = "Hello";
  expected_first.body_html = "<p>Hello</p>";
  // Attachment ids are given by the database, so the test looks up the lowest one. The two
  // attachments were stored in order, which makes the logo's id pdf + 1.
  auto attachment = db_.prepare("SELECT min(id) FROM attachments");
  attachment.step();
  std::int64_t pdf = attachment.column_int(0);
  expected_first.attachments = {{pdf, "report.pdf", "application/pdf", 1234, std::nullopt},
                                {pdf + 1, "logo.png", "image/png", 10, "logo@x"}};
  // The description wins over for_domain, so the result is "Shopping" and not "shop.example".
  expected_first.masked_for = "Shopping";
  expected_first.safety = SafetySummary{SafetyTier::Caution,
                                        7,
                                        {"Looks unusual", "Second reason"},
                                        {{"https://a.example/x", "bank.example", "a.example"}}};
  expected_first.reply_to = {"r1@x.example", "r2@y.example"};
  expected_first.brand = "sender.example";
  expected_first.auth = AuthSummary{"proven", {"sender.example", "relay.example"}};
  expected_first.list_id = "News.Sender.Example";
  expected_first.unsubscribe = first.unsubscribe;
  expected_first.unsubscribed_at = 5000;
  EXPECT_EQ(details[1], expected_first);

  // The same sender in other letter case shares the time the user left the list.
  EXPECT_EQ(details[2].id, message_id(1, "second"));
  // The address keeps its stored spelling; case is ignored only when looking up the time the user
  // left.
  EXPECT_EQ(details[2].from.email, "Pat@Sender.Example");
  EXPECT_EQ(details[2].unsubscribed_at, 5000);
  EXPECT_EQ(details[2].body_text, "Body of second");
  EXPECT_EQ(details[2].body_html, std::nullopt);
  EXPECT_TRUE(details[2].flagged);
  EXPECT_FALSE(details[2].unread);
  EXPECT_EQ(details[2].safety, std::nullopt);
}

// Matching is exact, letter case included: "Clean" reads as Caution, so an unknown tier is never
// shown as Clean.
TEST_F(MessageDetails, AStoredTierOutsideTheThreeNamesReadsAsCaution) {
  const std::pair<const char*, SafetyTier> cases[] = {
      {"clean", SafetyTier::Clean},     {"caution", SafetyTier::Caution},
      {"danger", SafetyTier::Danger},   {"", SafetyTier::Caution},
      {"Clean", SafetyTier::Caution},   {"DANGER", SafetyTier::Caution},
      {"trusted", SafetyTier::Caution},
  };
  for (const auto& [stored, tier] : cases) {
    SCOPED_TRACE(stored);
    // The prefix keeps the remote id from being empty: the case with the empty tier is stored as
    // "m-".
    std::string remote = std::string("m-") + stored;
    std::int64_t id = single(remote);
    // The tested text is put straight into the column, replacing the "clean" that single() stored.
    exec("UPDATE safety SET tier = ?2 WHERE message_id = ?1", id, stored);
    auto detail = read_single(remote);
    ASSERT_TRUE(detail.safety);
    EXPECT_EQ(detail.safety->tier, tier);
  }
}

// Each case damages the columns named in its update and checks both the fallback and, where it
// matters, that neighbouring values survive.
TEST_F(MessageDetails, UnreadableStoredJsonFallsBackAndTheMessageIsStillRead) {
  using Check = std::function<void(const MessageDetail&)>;
  struct Case {
    const char* name;
    const char* update;  // ?1 is the message id
    Check check;
  };
  // One bad element empties its whole list: '["a",1]' gives no reasons at all, not just "a".
  const Case cases[] = {
      {"reasons not JSON", "UPDATE safety SET reasons = 'oops' WHERE message_id = ?1",
       [](const MessageDetail& d) {
         ASSERT_TRUE(d.safety);
         EXPECT_TRUE(d.safety->reasons.empty());
       }},
      {"reasons with a number", R"(UPDATE safety SET reasons = '["a",1]' WHERE message_id = ?1)",
       [](const MessageDetail& d) { EXPECT_TRUE(d.safety->reasons.empty()); }},
      {"link check without host",
       R"(UPDATE safety SET link_checks = '[{"url":"u","shown":"s"}]' WHERE message_id = ?1)",
       [](const MessageDetail& d) { EXPECT_TRUE(d.safety->link_checks.empty()); }},
      {"recipients with null names",
       R"(UPDATE messages SET to_json = '[[null,"a@x"],[null,"b@x"]]' WHERE id = ?1)",
       [](const MessageDetail& d) {
         // A null name is valid input and becomes an absent name, so neither recipient is dropped.
         EXPECT_EQ(d.to, (std::vector<Person>{{std::nullopt, "a@x"}, {std::nullopt, "b@x"}}));
       }},
      {"recipients not JSON", "UPDATE messages SET to_json = '[[', cc_json = 'x' WHERE id = ?1",
       [](const MessageDetail& d) {
         EXPECT_TRUE(d.to.empty());
         EXPECT_TRUE(d.cc.empty());
       }},
      {"unsubscribe with no method", "UPDATE messages SET unsubscribe = '{}' WHERE id = ?1",
       [](const MessageDetail& d) { EXPECT_EQ(d.unsubscribe, Unsubscribe{}); }},
      {"unsubscribe web not a text",
       R"(UPDATE messages SET unsubscribe = '{"web":5}' WHERE id = ?1)",
       [](const MessageDetail& d) { EXPECT_EQ(d.unsubscribe, std::nullopt); }},
      {"facts not JSON", "UPDATE safety SET facts = '{\"auth\":' WHERE message_id = ?1",
       [](const MessageDetail& d) {
         // The tier has its own column and survives unreadable facts, while everything taken from
         // the facts falls back together.
         ASSERT_TRUE(d.safety);
         EXPECT_EQ(d.safety->tier, SafetyTier::Clean);
         EXPECT_EQ(d.auth, std::nullopt);
         EXPECT_EQ(d.list_id, std::nullopt);
         EXPECT_TRUE(d.reply_to.empty());
         // Absent although the sender's logo is stored, so a logo alone does not make a brand.
         EXPECT_EQ(d.brand, std::nullopt);
       }},
      {"reply-to with a number",
       R"(UPDATE safety SET facts = '{"auth":{"outcome":"proven"},"reply_to":["a@x",5]}')"
       " WHERE message_id = ?1",
       [](const MessageDetail& d) {
         // Inside readable facts the damage stays with one member: the list is lost because of the
         // 5, but the outcome beside it is kept.
         EXPECT_TRUE(d.reply_to.empty());
         ASSERT_TRUE(d.auth);
         EXPECT_EQ(d.auth->outcome, "proven");
       }},
      {"passed not a list and list id a number",
       R"(UPDATE safety SET facts = '{"auth":{"outcome":"failed","passed":"x"},"list_id":3}')"
       " WHERE message_id = ?1",
       [](const MessageDetail& d) {
         // A wrong "passed" becomes an empty list and does not take the outcome with it.
         EXPECT_EQ(d.auth, (AuthSummary{"failed", {}}));
         EXPECT_EQ(d.list_id, std::nullopt);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string remote = "m" + std::to_string(++n);
    std::int64_t id = single(remote);
    // Present in every case, so that a missing brand cannot be explained by a missing logo; it is
    // deleted after each round to let the next one add it again.
    add_logo("sender.example", "bimi");
    exec(c.update, id);
    c.check(read_single(remote));
    exec("DELETE FROM sender_logos");
  }
}

// The leniency ends at JSON: a text in the numeric score column makes the whole read throw, not
// just lose the score.
TEST_F(MessageDetails, AStoredColumnOfTheWrongTypeFailsTheRead) {
  std::int64_t id = single("m");
  exec("UPDATE safety SET score = 'high' WHERE message_id = ?1", id);
  EXPECT_THROW(read_conversation(db_, conversation_of(1, "m")), DbError);
}

// Recipients are tried in order, "to" before "cc", and only against the masked addresses of the
// message's own account.
TEST_F(MessageDetails, MaskedForNamesTheFirstMaskedRecipientOfTheAccount) {
  exec(
      "INSERT INTO masked_addresses (account_id, remote_id, email, state, description, "
      "for_domain) VALUES (1, 'a', 'shop@relay.example', 'enabled', 'Shopping', 'shop.example'), "
      "(1, 'b', 'news@relay.example', 'enabled', '', 'news.example'), "
      "(2, 'c', 'other@relay.example', 'enabled', 'Other', 'other.example')");
  struct Case {
    std::vector<MessageAddress> to, cc;
    std::optional<std::string> masked_for;
  };
  const Case cases[] = {
      {{{"SHOP@Relay.Example", std::nullopt}}, {}, "Shopping"},
      {{{"news@relay.example", std::nullopt}}, {}, "news.example"},
      {{{"me@one.example", std::nullopt}}, {{"shop@relay.example", std::nullopt}}, "Shopping"},
      {{{"news@relay.example", std::nullopt}},
       {{"shop@relay.example", std::nullopt}},
       "news.example"},
      {{{"other@relay.example", std::nullopt}}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string remote = "m" + std::to_string(++n);
    SCOPED_TRACE(remote);
    auto m = message(1, remote, remote, 100, inbox_);
    // Both lists are replaced, because message() supplies a recipient of its own and the last case
    // needs none at all.
    m.to = c.to;
    m.cc = c.cc;
    store({m});
    EXPECT_EQ(read_single(remote).masked_for, c.masked_for);
  }
}

// Unknown ids are an ordinary result, an empty list or nullopt, and not an error.
TEST_F(MessageDetails, UnknownIdsGiveNothing) {
  std::int64_t id = single("m");
  EXPECT_TRUE(read_conversation(db_, 999).empty());
  EXPECT_EQ(message_account_and_conversation(db_, 999), std::nullopt);
  EXPECT_EQ(message_account_and_conversation(db_, id),
            std::pair(std::int64_t{1}, conversation_of(1, "m")));
}

}  // namespace
}  // namespace envelark::store
