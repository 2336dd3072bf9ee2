// Sending, read, flag and move against Cyrus IMAP as the real JMAP server, with its submission
// relayed to the SMTP sink: one submission reaches the sink once, blind copies stay hidden from
// the other recipients, the message lands in Sent (an earlier try's unsent draft cleared away),
// and a retry sends nothing again. Messages synced from it are stored with their header texts on
// one line.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "cyrus_peer.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "net/test_support.h"
#include "peers.h"
#include "provider-jmap/email_apply.h"
#include "provider-jmap/email_fetch.h"
#include "provider-jmap/json_read.h"
#include "provider-jmap/mailboxes.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "dave@example.org";

class CyrusMail : public ::testing::Test {
 protected:
  CyrusMail() {
    JmapSettings settings{cyrus_.base_url(), std::nullopt, {}};
    settings.client.extra_ca_file = cyrus_.ca_file();
    settings.client.request_limit = 20s;
    auto connected = net::run_to_end(connect_jmap(std::move(settings), cyrus_.token(kUser)));
    if (!connected) throw std::runtime_error(connected.error().display_text());
    provider_ = std::move(*connected);
    auto folders = net::run_to_end(list_remote_folders(provider_));
    if (!folders) throw std::runtime_error(folders.error().display_text());
    for (const provider::RemoteFolder& folder : *folders) roles_[folder.role] = folder.remote_name;
  }

  // The ids of the Emails in a mailbox with this Message-ID (without brackets).
  std::vector<std::string> in_mailbox(const std::string& mailbox, const std::string& message_id) {
    const std::string calls = R"([["Email/query",{"accountId":")" + provider_.account_id +
                              R"(","filter":{"inMailbox":")" + mailbox +
                              R"("}},"0"],["Email/get",{"accountId":")" + provider_.account_id +
                              R"(","#ids":{"resultOf":"0","name":"Email/query","path":"/ids"},)"
                              R"("properties":["messageId","keywords"]},"1"]])";
    auto replied = net::run_to_end(
        jmap_call(provider_, {std::string(kCoreCapability), std::string(kMailCapability)}, calls));
    EXPECT_TRUE(replied);
    std::vector<std::string> ids;
    if (!replied || replied->size() < 2) return ids;
    const core::json::Value* arguments = method_arguments(*replied, 1, "Email/get");
    const auto* list = arguments ? array_member(*arguments, "list") : nullptr;
    for (const core::json::Value& email : list ? *list : core::json::Value::Array{}) {
      const auto* message_ids = array_member(email, "messageId");
      if (message_ids && !message_ids->empty() && *(*message_ids)[0].string() == message_id)
        ids.push_back(*text_member(email, "id"));
    }
    return ids;
  }

  peers::SmtpSink sink_{{peers::SmtpSink::Mode::Open, {}, "PLAIN"}};
  peers::Cyrus cyrus_{{{{kUser, "secret"}}, sink_.port()}};
  store::testing::TempDir dir_;
  JmapProvider provider_;
  std::map<provider::FolderRole, std::string> roles_;
};

TEST_F(CyrusMail, ASendIsSubmittedOnceWithBlindCopiesHiddenAndLandsInSent) {
  const std::string file = (dir_ / "plan.txt").string();
  std::ofstream(file) << "the plan\n";
  store::OutgoingMail mail;
  mail.message_id = "send-1@example.org";
  mail.from = {"Dave", kUser};
  mail.to = {{"Erin", "erin@example.net"}};
  mail.cc = {{std::nullopt, "carol@example.net"}};
  mail.bcc = {{"Secret", "hidden@example.com"}};
  mail.subject = "Plans";
  mail.text = "See the plan.";
  mail.html = "<p>See the plan.</p>";
  mail.attachments = {{"plan.txt", "text/plain", file}};
  mail.drafts = roles_.at(provider::FolderRole::Drafts);
  mail.sent = roles_.at(provider::FolderRole::Sent);

  // An earlier try made the draft but never submitted it: that draft is no sent copy.
  const std::string leftover =
      R"([["Email/set",{"accountId":")" + provider_.account_id + R"(","create":{"d":{)" +
      R"("mailboxIds":{")" + mail.drafts + R"(":true},"keywords":{"$draft":true},)" +
      R"("messageId":[")" + mail.message_id + R"("],"subject":"Plans",)" +
      R"("bodyValues":{"b":{"value":"x"}},"textBody":[{"partId":"b","type":"text/plain"}]}}},"0"]])";
  ASSERT_TRUE(net::run_to_end(jmap_call(
      provider_, {std::string(kCoreCapability), std::string(kMailCapability)}, leftover)));
  ASSERT_EQ(in_mailbox(mail.drafts, mail.message_id).size(), 1u);

  auto sent = net::run_to_end(send_via_jmap(provider_, mail));
  ASSERT_TRUE(sent) << sent.error().text();
  const auto messages = sink_.messages();
  ASSERT_EQ(messages.size(), 1u);
  // What every recipient receives names no blind copy; the envelope still reaches it.
  EXPECT_EQ(messages[0].find("hidden@example.com"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0].find("Secret"), std::string::npos);
  EXPECT_NE(messages[0].find("plan.txt"), std::string::npos);
  const std::string envelope = sink_.envelopes().at(0);
  for (const char* to : {"erin@example.net", "carol@example.net", "hidden@example.com"})
    EXPECT_NE(envelope.find(to), std::string::npos) << envelope;

  EXPECT_EQ(in_mailbox(mail.sent, mail.message_id).size(), 1u);
  EXPECT_TRUE(in_mailbox(mail.drafts, mail.message_id).empty());

  // The same queued send tried again (its answer lost, say) finds the sent copy.
  ASSERT_TRUE(net::run_to_end(send_via_jmap(provider_, mail)));
  EXPECT_EQ(sink_.messages().size(), 1u);
  EXPECT_EQ(in_mailbox(mail.sent, mail.message_id).size(), 1u);
}

TEST_F(CyrusMail, ReadFlagAndMoveReachTheServer) {
  cyrus_.append(kUser, "INBOX",
                "From: Erin <erin@example.net>\r\nTo: dave@example.org\r\nSubject: note\r\n"
                "Message-ID: <note@example.net>\r\n\r\nhello\r\n");
  auto refs = net::run_to_end(list_message_refs(provider_, std::nullopt, 10));
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  const std::string id = refs->front();
  const std::string inbox = roles_.at(provider::FolderRole::Inbox);
  const std::string archive = roles_.at(provider::FolderRole::Archive);

  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::SetRead{{id}, true})));
  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::SetFlagged{{id}, true})));
  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::Move{{id}, {inbox}, {archive}})));
  auto fetched = net::run_to_end(fetch_messages(provider_, {id}));
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_FALSE((*fetched)[0].message.unread);
  EXPECT_TRUE((*fetched)[0].message.flagged);
  EXPECT_EQ((*fetched)[0].folders, std::vector<std::string>{archive});

  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::SetRead{{id}, false})));
  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::SetFlagged{{id}, false})));
  // A message the server no longer has counts as done.
  ASSERT_TRUE(net::run_to_end(apply_jmap_op(provider_, store::SetRead{{"gone-id"}, true})));
  fetched = net::run_to_end(fetch_messages(provider_, {id}));
  ASSERT_TRUE(fetched);
  EXPECT_TRUE((*fetched)[0].message.unread);
  EXPECT_FALSE((*fetched)[0].message.flagged);
}

// Cyrus decodes the encoded words of a subject or a name into whatever they hold; a break
// stored with it would make a reply to the message one that can't be sent.
TEST_F(CyrusMail, ASyncedSubjectAndSenderNameAreStoredOnOneLine) {
  cyrus_.append(kUser, "INBOX",
                "From: =?UTF-8?Q?Erin=0D=0ABcc=3A_x=40evil=2Eexample?= <erin@example.net>\r\n"
                "To: dave@example.org\r\nSubject: =?UTF-8?Q?a=0D=0Ab=09c?=\r\n"
                "Message-ID: <broken@example.net>\r\n\r\nhello\r\n");
  auto refs = net::run_to_end(list_message_refs(provider_, std::nullopt, 10));
  ASSERT_TRUE(refs);
  auto fetched = net::run_to_end(fetch_messages(provider_, *refs));
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 1u);

  store::Connection db = std::move(store::open_store(dir_ / "mail.db").writer);
  db.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
      "(1, 'Dave', 'dave@example.org', 'fastmail', 'd', 1, 1)");
  const std::string inbox = roles_.at(provider::FolderRole::Inbox);
  {
    auto folder = db.prepare(
        "INSERT INTO folders (account_id, remote_id, role, name) "
        "VALUES (1, ?1, 'inbox', 'Inbox')");
    folder.bind(1, inbox);
    folder.step();
  }
  const store::FolderMap folders{{inbox, store::testing::scalar_int(db, "SELECT id FROM folders")}};
  const store::StoreWriter writer = [&db](const std::function<void(store::Connection&)>& work) {
    work(db);
  };
  ingest_jmap_message(provider_, 1, writer, folders, std::move(*fetched));

  auto stored = db.prepare("SELECT subject, from_name FROM messages");
  ASSERT_TRUE(stored.step());
  EXPECT_EQ(stored.column_text(0), "a b c");
  EXPECT_EQ(stored.column_text(1), "Erin Bcc: x@evil.example");
}

// Cyrus previews a message that has only HTML with the HTML's source; its snippet is still the
// text a reader sees, with "<" for "&lt;", while an entity typed into plain text stays as typed.
TEST_F(CyrusMail, SyncedSnippetsAreTheTextOfTheBody) {
  struct Case {
    const char* id;
    const char* type;
    const char* body;
    const char* snippet;
  };
  const Case cases[] = {
      {"html", "text/html", "<p>Mat &lt;doko@lists.example&gt; wrote</p>\r\n",
       "Mat <doko@lists.example> wrote"},
      {"html-escaped", "text/html", "<p>type &amp;lt;b&amp;gt; for bold</p>\r\n",
       "type &lt;b&gt; for bold"},
      {"plain", "text/plain", "Mat Sender <doko@lists.example> wrote:\r\n> hi\r\n",
       "Mat Sender <doko@lists.example> wrote: > hi"},
      {"plain-entity", "text/plain", "type &lt;b&gt; for bold\r\n", "type &lt;b&gt; for bold"},
  };
  for (const Case& c : cases) {
    cyrus_.append(kUser, "INBOX",
                  std::string("From: erin@example.net\r\nTo: dave@example.org\r\nSubject: s\r\n") +
                      "Message-ID: <" + c.id + "@example.net>\r\nContent-Type: " + c.type +
                      "; charset=utf-8\r\n\r\n" + c.body);
  }
  auto refs = net::run_to_end(list_message_refs(provider_, std::nullopt, 10));
  ASSERT_TRUE(refs);
  auto fetched = net::run_to_end(fetch_messages(provider_, *refs));
  ASSERT_TRUE(fetched) << fetched.error().text();
  std::map<std::string, std::string> snippets;
  for (const store::IncomingMessage& m : *fetched) {
    snippets[m.message.rfc_id.value_or("")] = m.message.snippet;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(snippets[std::string(c.id) + "@example.net"], c.snippet) << c.id;
  }
}

}  // namespace
}  // namespace envelark::jmap
