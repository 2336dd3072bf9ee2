// The reading commands through the dispatcher over a hand-filled store: the row JSON, list
// arguments and views, the conversation record, folders, search and suggestions.
#include "app-mail/reading_commands.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "app/command_test_support.h"
#include "app/json_out.h"

namespace envelark::app {
namespace {

TEST(ConversationRowJson, WritesEveryKeyInOrderWithEscapes) {
  EXPECT_EQ(serialize_conversation_rows({}), "[]");
  store::ConversationRow plain;
  plain.id = 1;
  plain.account_id = -2;
  // The space after \x01 matters: a C++ hex escape takes in every hex digit that follows it, so a
  // letter such as b set directly behind it would change the character.
  plain.subject = "q\" b\\ t\t \x01 é 😀 /";
  plain.from = {std::nullopt, "a@b"};
  // Copied after the shared fields are set, so id, account and sender address repeat in the second
  // row and the differences in the JSON come from the lines below.
  store::ConversationRow branded = plain;
  branded.subject = "s";
  branded.from.name = "Ann";
  branded.flagged = true;
  branded.has_attachments = true;
  branded.message_count = 3;
  branded.brand = "shop.example";
  std::vector<store::ConversationRow> rows{plain, branded};
  EXPECT_EQ(serialize_conversation_rows(rows),
            R"([{"id":1,"accountId":-2,"subject":"q\" b\\ t\t \u0001 é 😀 /","snippet":"",)"
            R"("from":{"name":null,"email":"a@b"},"lastAt":0,"messageCount":0,"unreadCount":0,)"
            R"("flagged":false,"hasAttachments":false,"brand":null},)"
            R"({"id":1,"accountId":-2,"subject":"s","snippet":"",)"
            R"("from":{"name":"Ann","email":"a@b"},"lastAt":0,"messageCount":3,"unreadCount":0,)"
            R"("flagged":true,"hasAttachments":true,"brand":"shop.example"}])");
}

// Every test starts from these two accounts and seven folders. The last argument of message() is
// one of these folder ids, and the first is the account that owns the folder, so the two have to
// agree.
class ReadingCommands : public testing::CommandTest {
 protected:
  ReadingCommands() {
    // The names are picked for sorting and escaping: upper case, lower case and a non-ASCII letter
    // among account 1's custom folders, a role the reader doesn't know on folder 6, and quotes
    // plus a backslash in folder 7's name.
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@home.example', 'imap', 'h', 1, 0.1),"
        "(2, 'Work', 'me@work.example', 'imap', 'w', 1, 0.1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Trash', 'trash', 'Trash'),"
        "(3, 1, 'Aardvark', 'custom', 'Aardvark'), (4, 1, 'Z', 'custom', 'Zeta'),"
        "(5, 1, 'a', 'custom', 'alpha'), (6, 1, 'odd', 'weird', 'Ärger'),"
        "(7, 2, 'INBOX', 'inbox', 'Inbox \"2\"\\')");
  }
};

// A cursor has to be an array of exactly two 64-bit integers. The cases are one element, three
// elements, a string, a fraction, and 9223372036854775808, which is one more than the largest
// signed 64-bit value.
TEST_F(ReadingCommands, ListArgumentsAreRefusedBeforeTheStore) {
  const std::string prefix = "invalid args `before` for command `list_conversations`: ";
  for (std::string_view before :
       {"[1]", "[1,2,3]", "\"x\"", "[1.5,2]", "[9223372036854775808,1]"}) {
    // The rest of the arguments is valid, so the refusal can come from nothing but the cursor. The
    // detail behind the prefix differs by case and isn't compared.
    std::string json =
        R"({"view":{"kind":"flagged"},"unreadOnly":false,"before":)" + std::string(before) + "}";
    EXPECT_TRUE(failed("list_conversations", json).starts_with(prefix)) << before;
  }
  EXPECT_EQ(failed("list_conversations", R"({"view":{"kind":"flagged"}})"),
            "invalid args `unreadOnly` for command `list_conversations`: missing field "
            "`unreadOnly`");
  // The same call with unreadOnly succeeds without any cursor, which shows that before may be left
  // out while unreadOnly may not.
  EXPECT_EQ(ok("list_conversations", R"({"view":{"kind":"flagged"},"unreadOnly":false})"), "[]");
}

// With 150 conversations at time 500 and pages of 100, the time alone can't say where the second
// page starts. A cursor that compared just the time would skip the remaining 50 or repeat the
// first ones.
TEST_F(ReadingCommands, ViewsPageAcrossTiesAndMergeRoles) {
  // 150 conversations in account 1's inbox at one time, two in account 2's, one flagged.
  std::vector<store::NewMessage> batch;
  for (int i = 0; i < 150; ++i)
    batch.push_back(message(1, "m" + std::to_string(i), "t" + std::to_string(i), 500, 1));
  // At 900 this one is newer than the 150 ties and must lead the merged inbox list; w2 at 100 is
  // older than them all and falls past the first page there.
  batch.push_back(message(2, "w1", "w1", 900, 7));
  batch.push_back(message(2, "w2", "w2", 100, 7));
  // Marks w2, so it has to come right after that message is added and before the batch is moved
  // into the store.
  batch.back().flagged = true;
  store(std::move(batch));
  // The before text is pasted in as raw JSON: null asks for the first page, and a pair such as
  // [500,51] asks for what follows that row.
  const auto page = [&](std::string_view view, std::string_view before) {
    return parse_json(ok("list_conversations", R"({"view":)" + std::string(view) +
                                                   R"(,"unreadOnly":false,"before":)" +
                                                   std::string(before) + "}"));
  };
  std::set<std::int64_t> seen;
  Json first = page(R"({"kind":"folder","id":1})", "null");
  ASSERT_EQ(first.array()->size(), 100u);
  // Refers into first, which therefore has to stay unchanged until the cursor text is built.
  const Json& last = first.array()->back();
  const std::string cursor =
      "[" + std::to_string(json_to_i64(*core::json::find(last, "lastAt").value)) + "," +
      std::to_string(json_to_i64(*core::json::find(last, "id").value)) + "]";
  Json second = page(R"({"kind":"folder","id":1})", cursor);
  ASSERT_EQ(second.array()->size(), 50u);
  // The pages hold 100 and 50 rows and the set drops repeats, so 150 distinct ids prove that no
  // conversation was shown twice or lost between the pages.
  for (const Json* list : {&first, &second})
    for (const Json& row : *list->array())
      seen.insert(json_to_i64(*core::json::find(row, "id").value));
  EXPECT_EQ(seen.size(), 150u);

  Json role = page(R"({"kind":"role","role":"inbox"})", "null");
  ASSERT_EQ(role.array()->size(), 100u);
  EXPECT_EQ(json_to_i64(*core::json::find(role.array()->front(), "accountId").value), 2);
  // The flagged view names neither folder nor account, so it finds w2 although it belongs to
  // account 2 and is the oldest message.
  Json flagged = page(R"({"kind":"flagged"})", "null");
  ASSERT_EQ(flagged.array()->size(), 1u);
  EXPECT_EQ(*core::json::find(flagged.array()->front(), "subject").value->string(),
            "Subject of w2");
}

TEST_F(ReadingCommands, ConversationViewWritesTheWholeRecord) {
  // An id without a conversation answers an empty list, not an error.
  EXPECT_EQ(ok("get_conversation", R"({"id":99})"), "[]");
  store::NewMessage m = message(1, "r1", "t", 1000, 1);
  // The address comes first in this pair and the name second, while the JSON below writes the name
  // first.
  m.cc.push_back({"cc@x.example", "C"});
  m.attachments.push_back({"a.pdf", "application/pdf", 12, "b:2:r1", std::nullopt});
  m.has_attachments = true;
  m.unsubscribe = store::Unsubscribe{std::nullopt, "mailto:l@x.example", std::nullopt};
  // Stored before the rows below are added, because they refer to it as message 1, the first id in
  // a fresh store.
  store({m});
  // The stored facts change names on the way out: reply_to becomes replyTo, list_id becomes listId
  // and auth.passed becomes auth.verified. The link_checks text can't be parsed and must end as an
  // empty linkChecks list without costing the rest of the record. The unsubscribed row is tied to
  // the message by its sender's address.
  sql("INSERT INTO safety (message_id, score, tier, reasons, facts, link_checks) VALUES "
      "(1, 7, 'caution', '[\"new\"]', '{\"reply_to\":[\"r@x\"],\"list_id\":\"l.x\",\"auth\":"
      "{\"outcome\":\"proven\",\"passed\":[\"x\"]}}', 'not json');"
      "INSERT INTO unsubscribed (sender, at) VALUES ('pat@sender.example', 77)");
  EXPECT_EQ(
      ok("get_conversation", R"({"id":1})"),
      R"([{"id":1,"from":{"name":"Pat Sender","email":"pat@sender.example"},)"
      R"("to":[{"name":null,"email":"me@home.example"}],"cc":[{"name":"C","email":"cc@x.example"}],)"
      R"("subject":"Subject of r1","snippet":"snippet of r1","sentAt":1000,"unread":true,)"
      R"("flagged":false,"hasAttachments":true,"bodyText":"Body of r1","bodyHtml":null,)"
      R"("attachments":[{"id":1,"name":"a.pdf","mimeType":"application/pdf","size":12,)"
      R"("contentId":null}],"maskedFor":null,"safety":{"tier":"caution","score":7,)"
      R"("reasons":["new"],"linkChecks":[]},"replyTo":["r@x"],"brand":null,)"
      R"("auth":{"outcome":"proven","verified":["x"]},"listId":"l.x",)"
      R"("unsubscribe":{"mailto":"mailto:l@x.example"},"unsubscribedAt":77}])");
}

TEST_F(ReadingCommands, FoldersComeByRoleThenNameWithUnreadConversations) {
  // One unread message in folder 3, so that a single folder shows a count of 1.
  store({message(1, "u", "t", 10, 3)});
  EXPECT_EQ(ok("list_folders", R"({"accountId":42})"), "[]");
  std::string folders = ok("list_folders", R"({"accountId":1})");
  std::vector<std::string> names;
  const Json rows = parse_json(folders);
  for (const Json& row : *rows.array())
    names.push_back(*core::json::find(row, "name").value->string());
  // Inbox and trash lead by role, then the names follow in byte order: Z (0x5A) sorts before a
  // (0x61), and Ä, which starts with 0xC3 in UTF-8, comes last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Inbox", "Trash", "Aardvark", "Zeta", "alpha", "Ärger"}));
  EXPECT_NE(
      folders.find(
          R"({"id":3,"accountId":1,"remoteId":"Aardvark","role":"custom","name":"Aardvark","unread":1})"),
      std::string::npos);
  // The stored role 'weird' is written as custom, so the page meets no role it doesn't know.
  EXPECT_NE(folders.find(R"("role":"custom","name":"Ärger")"), std::string::npos);
  EXPECT_EQ(
      ok("list_folders", R"({"accountId":2})"),
      R"([{"id":7,"accountId":2,"remoteId":"INBOX","role":"inbox","name":"Inbox \"2\"\\","unread":0}])");
  EXPECT_TRUE(
      failed("list_folders", R"({"accountId":"1"})").starts_with("invalid args `accountId`"));
}

TEST_F(ReadingCommands, SearchUsesWordsOperatorsAndQuotes) {
  // The two messages differ in time, unread state and attachment, so each query below can tell
  // them apart. The newer subject contains OR and NEAR(, which are full-text query syntax when
  // they aren't taken as plain words.
  store::NewMessage old = message(1, "old", "a", 100, 1);
  old.subject = "quarterly budget";
  old.unread = false;
  store::NewMessage fresh = message(1, "new", "b", 200, 1);
  fresh.subject = "budget said \"OR\" NEAR(x)";
  fresh.attachments.push_back({"f", "text/plain", 1, "b:1:new", std::nullopt});
  fresh.has_attachments = true;
  store({old, fresh});
  // Quotes the query as JSON so that its own quote marks reach the command, and keeps the answer's
  // order, which makes the comparisons check the sorting too.
  const auto subjects = [&](std::string query) {
    std::vector<std::string> found;
    const Json rows = parse_json(ok("search", R"({"query":)" + core::json::quote(query) + "}"));
    for (const Json& row : *rows.array())
      found.push_back(*core::json::find(row, "subject").value->string());
    return found;
  };
  using Subjects = std::vector<std::string>;
  EXPECT_EQ(subjects("   "), Subjects{});
  // An operator without a value finds nothing, just like a blank query, instead of matching the
  // whole store.
  EXPECT_EQ(subjects("from:"), Subjects{});
  // The unfinished word matches budget in both subjects, and the message from time 200 comes
  // before the one from time 100.
  EXPECT_EQ(subjects("budg"), (Subjects{fresh.subject, old.subject}));
  EXPECT_EQ(subjects("budget IS:UNREAD"), Subjects{fresh.subject});
  EXPECT_EQ(subjects("Has:Attachment"), Subjects{fresh.subject});
  // The bracket is never closed. Handed over as query syntax this would be an error; as words it
  // finds the one subject that has them.
  EXPECT_EQ(subjects("\"OR\" NEAR(x"), Subjects{fresh.subject});
  // Both messages come from Pat, so the operator alone would find two and the second word narrows
  // them to one.
  EXPECT_EQ(subjects("FROM:pat quarterly"), Subjects{old.subject});
}

TEST_F(ReadingCommands, SuggestionsMatchRankAndDropAutomaticSenders) {
  // joann and Joanne contain the letters only inside a word and must not match. The no-reply row
  // has high counts and a matching name, so just its address can keep it out. annie is stored
  // under both accounts with different names.
  sql("INSERT INTO contacts (account_id, email, name, received_count, sent_count, last_at) VALUES "
      "(1, 'ann.lee@x.example', NULL, 0, 1, 5),"
      "(1, 'annie@x.example', 'Annie', 4, 0, 9),"
      "(2, 'annie@x.example', 'Later Name', 1, 0, 20),"
      "(2, 'mary@x.example', 'Mary Ann', 50, 50, 1),"
      "(1, 'joann@x.example', 'Joanne', 9, 9, 1),"
      "(1, 'no-reply@ann.example', 'Ann Bot', 9, 9, 1),"
      "(1, 'a%b@x.example', NULL, 0, 0, 1),"
      "(1, 'axb@x.example', NULL, 0, 0, 1)");
  // Asking for account 1 puts its own contacts first: Mary Ann has counts of 50 and 50 but belongs
  // to account 2 and comes last. The query is trimmed and matched without regard to case.
  EXPECT_EQ(
      ok("suggest_people", R"({"query":" AnN ","accountId":1})"),
      R"([{"name":"Annie","email":"annie@x.example"},{"name":null,"email":"ann.lee@x.example"},)"
      R"({"name":"Mary Ann","email":"mary@x.example"}])");
  // Without an account the counts decide, and the latest name wins.
  EXPECT_EQ(
      ok("suggest_people", R"({"query":"ann","accountId":null})"),
      R"([{"name":"Mary Ann","email":"mary@x.example"},{"name":"Later Name","email":"annie@x.example"},)"
      R"({"name":null,"email":"ann.lee@x.example"}])");
  // The percent sign stands for itself. As an SQL wildcard it would bring in axb and the ann
  // addresses as well.
  EXPECT_EQ(ok("suggest_people", R"({"query":"a%"})"),
            R"([{"name":null,"email":"a%b@x.example"}])");
  EXPECT_EQ(ok("suggest_people", R"({"query":"  "})"), "[]");
  // Case doesn't matter, and bouncer counts as automatic along with bounces+abc. A plain reply, an
  // empty name before the @ and a text without @ do not.
  for (std::string_view automatic :
       {"no-reply@x", "NoReply@x", "do-not-reply@x", "MAILER-DAEMON@x", "postmaster@x",
        "bounces+abc@x", "bouncer@x", "notifications@x"})
    EXPECT_TRUE(is_automatic_sender(automatic)) << automatic;
  for (std::string_view person : {"reply@x", "info@x", "@x", "ann"})
    EXPECT_FALSE(is_automatic_sender(person)) << person;
}

// While first syncs' writes hold the writer, the workers' tasks that take it sit waiting for it
// and hold their threads: the page's reads answer all the same, and say what the store holds.
TEST_F(ReadingCommands, ReadsAnswerWhileEveryWorkerWaitsForTheWriter) {
  store({message(1, "r1", "t", 1000, 1)});
  const std::pair<std::string, std::string> reads[] = {
      {"get_conversation", R"({"id":1})"},
      {"list_conversations", R"({"view":{"kind":"role","role":"inbox"},"unreadOnly":false})"},
      {"list_folders", R"({"accountId":1})"},
      {"search", R"({"query":"r1"})"},
      {"suggest_people", R"({"query":"pat"})"},
      {"list_accounts", "{}"},
      {"list_drafts", "{}"},
      {"list_scheduled", "{}"},
  };
  std::atomic<unsigned> waiting{0};
  // Taken before the tasks are posted and held to the end of the test, so none of them can get
  // past its own lock while the reads run.
  auto writer = state_->writer->lock();
  // One task for each worker thread. The count goes up before the lock, since a task that is stuck
  // there couldn't report any more, and the loop below would spin for good.
  for (unsigned i = 0; i < Runtime::kWorkers; ++i) {
    asio::post(runtime_.io(), [this, &waiting] {
      ++waiting;
      auto held = state_->writer->lock();
    });
  }
  while (waiting < Runtime::kWorkers) std::this_thread::yield();
  for (const auto& [name, json] : reads) {
    // Shared, so that an answer coming only once the writer is let go finds it still there.
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answered = answer->get_future();
    ASSERT_TRUE(invoke_handler(Call(name, parse_json(json), &app_),
                               [answer](Answer a) { answer->set_value(std::move(a)); }));
    // Only so that a read stuck behind the writer fails instead of hanging the test.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << name << " waited for the writer";
    // The future is known to be ready here, so this doesn't block; get() may be called once, hence
    // the copy.
    const Answer got = answered.get();
    EXPECT_TRUE(got.ok) << name << ": " << got.text;
    // A bare success could hide an empty or outdated view, so the commands whose answers carry the
    // message must show it.
    if (name == "get_conversation" || name == "list_conversations" || name == "search")
      EXPECT_NE(got.text.find("Subject of r1"), std::string::npos) << name << ": " << got.text;
    if (name == "suggest_people")
      EXPECT_NE(got.text.find("pat@sender.example"), std::string::npos) << got.text;
  }
}

}  // namespace
}  // namespace envelark::app
