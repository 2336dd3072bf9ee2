// Mail from a real Dovecot through listing, fetching and the ingest into a real store, read back
// as the message list and the reader pane show it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "mail-store/accounts.h"
#include "mail-store/conversations.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"
#include "mail-store/test_support.h"
#include "peers.h"
#include "provider-imap/ingest.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

// Runs one scenario in two rounds: three messages are delivered and synced before the account has
// a sync state, then five more once it is set. The helpers build raw messages, the fixture puts
// them in a maildir with chosen arrival times and imitates the sync engine's loop, and the test
// reads the result through the store's own queries. Both rounds share the session, the database
// and the writer lock. Their order matters, because the verdicts on the second round rest on
// senders stored in the first.
constexpr std::int64_t kAccount = 1;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kFirstDay = 1796083200;  // 2026-12-01 00:00 UTC

// One message to deliver: its bytes as sent, and an arrival time in Unix seconds that becomes the
// modification time of its maildir file.
struct Mail {
  std::string raw;
  std::int64_t at = 0;  // when it arrived
};

// `more` is pasted in as whole header lines, so it must end with a CRLF of its own. The block
// stops short of the blank line that ends the headers; the caller adds the Content-Type and closes
// it. The Date is the same in each message, so it can't put them in order: the arrival times do
// that.
std::string headers(const std::string& from, const std::string& subject, const std::string& id,
                    const std::string& more = {}) {
  return "From: " + from + "\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + id + ">\r\nDate: Tue, 1 Dec 2026 09:00:00 +0000\r\n" + more +
         "MIME-Version: 1.0\r\n";
}

// The CRLF added after the body is part of the message, and the stored text of a plain message
// still ends with it.
std::string plain(const std::string& from, const std::string& subject, const std::string& id,
                  const std::string& body, const std::string& more = {}) {
  return headers(from, subject, id, more) + "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

std::string html_only(const std::string& from, const std::string& subject, const std::string& id,
                      const std::string& html, const std::string& more = {}) {
  return headers(from, subject, id, more) + "Content-Type: text/html; charset=utf-8\r\n\r\n" +
         html + "\r\n";
}

// Everything a newsletter might try to run or load behind the reader's back.
const std::string kHostileHtml =
    "<html><head><style>@import url(https://evil.example.com/x.css);"
    " body { background: url(https://tracker.example.com/bg.png); color: #333 }"
    " p { color: red }</style>"
    "<link rel=\"stylesheet\" href=\"https://evil.example.com/y.css\"></head>"
    "<body onload=\"track()\"><script>document.location='https://evil.example.com/'</script>"
    "<p style=\"background-image:url('https://tracker.example.com/p.png'); font-weight:bold\""
    " onmouseover=\"steal()\">Big sale today</p>"
    "<img src=\"https://tracker.example.com/open.gif\" width=\"1\" height=\"1\" onerror=\"x()\">"
    "<img srcset=\"https://tracker.example.com/a.png 2x\" src=\"cid:logo@shop\">"
    "<iframe src=\"https://evil.example.com/frame\"></iframe>"
    "<object data=\"https://evil.example.com/o.swf\"></object>"
    "<a href=\"https://brightshop.co.uk/sale\" onclick=\"steal()\">Shop now</a>"
    "<a href=\"javascript:steal()\">Settings</a>"
    "<table background=\"https://tracker.example.com/t.png\"><tr><td>Cell</td></tr></table>"
    "<svg><image href=\"https://tracker.example.com/s.png\"/></svg>"
    "<form action=\"https://evil.example.com/post\"><input name=\"pw\"></form>"
    "</body></html>";

// A text part and two attachments, one with an ordinary name and one whose last extension differs
// from the one before it, which the safety check must report by name.
std::string with_attachments() {
  return headers("Reports <reports@statementsonline.com>", "Your statement",
                 "statement@statementsonline.com") +
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYour statement is attached.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"statement.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"statement.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"invoice.pdf.exe\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n--b--\r\n";
}

class IngestFromDovecot : public store::testing::StoreTest {
 protected:
  // Only the account is made here. Its folders come from the server's own list in sync_round.
  void SetUp() override { add_account(kAccount, "alice@example.org"); }

  // Delivers the mail with the given arrival times, which the server reports as each
  // message's internal date.
  void deliver(const std::vector<Mail>& mails) {
    std::vector<std::string> raw;
    for (const Mail& mail : mails) raw.push_back(mail.raw);
    dovecot.deliver("alice", "INBOX", raw);
    std::vector<std::filesystem::path> files;
    // The entries come in no set order. Sorting by file name brings them back to the order of
    // delivery, which the pairing of files[i] with mails[i] below relies on.
    for (const auto& entry :
         std::filesystem::directory_iterator(dovecot.maildir("alice", "INBOX") + "/new"))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // The `new` directory may hold this delivery only. The server moves the messages of an earlier
    // round to `cur` when it opens the mailbox; any still here would be paired with the wrong
    // time.
    ASSERT_EQ(files.size(), mails.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The file clock may count from another epoch than the system clock, so the time is
      // converted, not cast. It has to be set before the next round lists the mailbox.
      const auto at = std::chrono::system_clock::from_time_t(mails[i].at);
      std::filesystem::last_write_time(files[i], std::chrono::file_clock::from_sys(at));
    }
  }

  // What the sync engine does in a round: the folders, then every message not stored yet,
  // fetched and ingested a page at a time.
  void sync_round() {
    auto folders = run_until_done(io, session_->list_remote_folders());
    ASSERT_TRUE(folders) << folders.error().text();
    // Maps the server's folder names to local row ids. A folder missing here would not fail the
    // ingest: its messages would be stored without the link, and the inbox view would not show
    // them.
    FolderMap map;
    for (const auto& folder : *folders) {
      map[folder.remote_name] =
          store::upsert_folder(db_, kAccount, folder.remote_name, folder.role, folder.display_name);
    }
    // The flag is passed on from the session, so the ingest trusts the server ids that fit the
    // server really connected to.
    IngestAccount account{kAccount, session_->gmail,
                          [this](const std::function<void(store::Connection&)>& work) {
                            // The lock is held for as long as `work` runs, and the connection is
                            // lent for that time only.
                            std::lock_guard lock(writer_lock_);
                            work(db_);
                          }};
    // Without a cursor the listing starts from the beginning, so the second round sees the old
    // messages too and has to leave them out itself. With at most four refs a page, eight messages
    // take two pages, and an empty third one ends the loop.
    std::optional<std::string> after;
    for (;;) {
      auto refs = run_until_done(io, session_->list_message_refs(after, 4));
      ASSERT_TRUE(refs) << refs.error().text();
      if (refs->empty()) break;
      // The cursor moves past all listed refs, stored or not. Taken from `wanted`, it would have
      // no value on a page where nothing is new.
      after = refs->back();
      // On a page of known messages this is empty, and the fetch and the ingest still run with
      // nothing to do.
      const auto wanted = store::unstored_remote_ids(db_, kAccount, *refs);
      auto fetched = run_until_done(io, session_->fetch_messages(wanted));
      ASSERT_TRUE(fetched) << fetched.error().text();
      // A message that was listed but not returned would otherwise just be missing from the store,
      // far from the cause.
      ASSERT_EQ(fetched->size(), wanted.size());
      ingest_imap_message(account, map, std::move(*fetched));
    }
  }

  // Dereferences the lookup unchecked, so a sync round must have stored the folders first.
  std::int64_t inbox() { return *store::get_role_folder_id(db_, kAccount, store::Role::Inbox); }

  // The reader pane's messages of the conversation listed with this subject.
  std::vector<store::MessageDetail> conversation(const std::vector<store::ConversationRow>& rows,
                                                 const std::string& subject) {
    // A conversation is listed under its newest subject here: "Re: Lunch?" finds the thread that
    // began with "Lunch?". An unlisted subject gives an empty vector, which the callers assert
    // against before they index it.
    const auto row = std::ranges::find(rows, subject, &store::ConversationRow::subject);
    if (row == rows.end()) return {};
    return store::read_conversation(db_, row->id);
  }

  std::int64_t count(const std::string& sql) { return store::testing::scalar_int(db_, sql); }

  // Members are destroyed in reverse order, so the session goes before the server it talks to and
  // before the io_context that its work runs on.
  asio::io_context io;
  peers::Dovecot dovecot;
  std::unique_ptr<ImapSession> session_;
  std::mutex writer_lock_;
};

TEST_F(IngestFromDovecot, MixedMailIsStoredCleanedAssessedAndReadBack) {
  // day(0) is the first day itself; day(3) is 1796083200 + 3 * 86400 = 1796342400.
  const auto day = [](int n) { return kFirstDay + n * kDay; };
  // The first sync: two receipts make paypal.com a domain the user knows, from the second on.
  deliver({
      {plain("PayPal <service@paypal.com>", "Receipt for your payment", "r1@paypal.com",
             "You paid 12.00 GBP."),
       day(0)},
      {plain("PayPal <service@paypal.com>", "Receipt for your payment to Ann", "r2@paypal.com",
             "You paid 30.00 GBP."),
       day(1)},
      {plain("Bob <bob@fernhill.net>", "Lunch?", "lunch@fernhill.net", "Thursday at one?"), day(2)},
  });
  auto session = run_until_done(
      io, open_imap_session(test_provider(dovecot.imaps_address(), dovecot.ca_file()), "secret"));
  ASSERT_TRUE(session) << session.error().text();
  session_ = std::move(*session);
  // With the flag off the ingest trusts no server id, so none of the verdicts below can rest on a
  // proven sender.
  ASSERT_FALSE(session_->gmail);
  sync_round();
  // No sync state yet: every verdict waits for the rest of the first sync.
  EXPECT_EQ(count("SELECT count(*) FROM safety WHERE provisional = 1"), 3);

  // The first sync is over; new mail arrives.
  store::set_sync_state(db_, kAccount, "{}");
  // Each of the five has its own point: a reply that must join a stored thread, HTML to clean, a
  // disguised attachment, a look-alike sender whose link text and target differ, and a mailing
  // list with two ways to leave.
  deliver({
      {plain("Bob <bob@fernhill.net>", "Re: Lunch?", "lunch-2@fernhill.net", "Or Friday?",
             "In-Reply-To: <lunch@fernhill.net>\r\nReferences: <lunch@fernhill.net>\r\n"),
       day(3)},
      {html_only("Bright Shop <news@brightshop.co.uk>", "Big sale", "sale@brightshop.co.uk",
                 kHostileHtml),
       day(4)},
      {with_attachments(), day(5)},
      {html_only("PayPal <service@paypa1.com>", "Your account is limited", "limit@paypa1.com",
                 "<p>Confirm your details: <a href=\"https://paypa1.com/login\">"
                 "https://www.paypal.com/login</a></p>"),
       day(6)},
      {plain("Weekly digest <weekly@lists.weeklydigest.net>", "This week",
             "week@lists.weeklydigest.net", "Ten things.",
             "List-Id: Weekly digest <weekly.lists.weeklydigest.net>\r\n"
             "List-Unsubscribe: <mailto:leave@lists.weeklydigest.net?subject=leave>,"
             " <https://lists.weeklydigest.net/leave/abc>\r\n"
             "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
       day(7)},
  });
  // The mailbox now lists eight messages and three are stored already, so five are fetched. An old
  // one stored twice would push the count past eight.
  sync_round();
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 8);
  // The first settled batch turned the first sync's verdicts into settled ones.
  EXPECT_EQ(count("SELECT count(*) FROM safety WHERE provisional = 1"), 0);
  // Still one row a message: settling the first three verdicts leaves no second row behind.
  EXPECT_EQ(count("SELECT count(*) FROM safety"), 8);

  // The message list: newest first, the folder and the role view alike.
  store::ListRequest request;
  request.view = store::FolderView{inbox()};
  const auto rows = store::list_conversations_page(db_, request);
  std::vector<std::string> subjects;
  for (const auto& row : rows) subjects.push_back(row.subject);
  // Seven rows for eight messages, because the two lunch messages share one. That row stands where
  // its reply of day 3 belongs, above the receipts, and not at day 2.
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"This week", "Your account is limited", "Your statement",
                                      "Big sale", "Re: Lunch?", "Receipt for your payment to Ann",
                                      "Receipt for your payment"}));
  // The comparison above records a failure and goes on; this one stops the test before rows[4] is
  // read from a shorter list.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[4].message_count, 2);
  EXPECT_EQ(rows[4].last_at, day(3));
  EXPECT_TRUE(rows[2].has_attachments);
  EXPECT_EQ(rows[4].from, (store::Person{"Bob", "bob@fernhill.net"}));
  // There is one account with one inbox, so the view across accounts must give the same rows,
  // field for field.
  request.view = store::RoleView{store::Role::Inbox};
  EXPECT_EQ(store::list_conversations_page(db_, request), rows);

  {
    SCOPED_TRACE("hostile HTML");
    const auto messages = conversation(rows, "Big sale");
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    ASSERT_TRUE(m.body_html);
    const std::string& html = *m.body_html;
    EXPECT_NE(html.find("Big sale today"), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"https://brightshop.co.uk/sale\""), std::string::npos) << html;
    // Plain substrings, wherever they might turn up: "url(" covers the style block and the style
    // attribute alike. The tracker's host is not in the list because one plain image may keep its
    // address there; the attribute check further down holds it to that one.
    for (const char* left :
         {"<script", "document.location", "url(", "@import", "<link", "<iframe", "<object", "<svg",
          "<image", "<form", "<input", "srcset", "background=", "javascript:", "evil.example"}) {
      EXPECT_EQ(html.find(left), std::string::npos) << left << " in " << html;
    }
    // The whitespace in front keeps words that merely contain "on" from matching. The pattern
    // covers the onload, onmouseover, onerror and onclick of the input, and others like them.
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)))
        << html;
    // Images keep an address only of their own: the reader loads remote ones through its
    // image proxy, message parts through their scheme. Nothing else carries one.
    const std::regex address(R"re(\s(src|href|action|data|background|poster)="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), address);
         it != std::sregex_iterator(); ++it) {
      // Group 1 is the attribute's name and group 2 its value. An href is not compared here, since
      // the shop link was checked above.
      const std::string attribute = (*it)[1], value = (*it)[2];
      EXPECT_TRUE(attribute == "href" || attribute == "src") << attribute << "=" << value;
      if (attribute == "src") {
        EXPECT_TRUE(value == "https://tracker.example.com/open.gif" || value == "cid:logo@shop")
            << value;
      }
    }
    // The text was read from the HTML as fetched, without its script.
    ASSERT_TRUE(m.body_text);
    // The link's words follow the paragraph's after one space: the images, the frame and the
    // object between them add no text.
    EXPECT_NE(m.body_text->find("Big sale today Shop now"), std::string::npos) << *m.body_text;
    EXPECT_EQ(m.body_text->find("document.location"), std::string::npos);
  }

  // Reasons are compared as whole sentences and in order, so a changed wording, a swapped pair or
  // an extra reason fails the case.
  struct Expected {
    std::string subject;
    store::SafetyTier tier;
    std::vector<std::string> reasons;
  };
  // A verdict looks only at mail that came earlier. The first receipt stays at Caution although
  // the second was stored by the time it was settled, and the second is Clean because the first
  // came a day before it.
  const std::vector<Expected> verdicts = {
      // Known only by the mail before it: none.
      {"Receipt for your payment", store::SafetyTier::Caution, {"First email from this address"}},
      {"Receipt for your payment to Ann", store::SafetyTier::Clean, {}},
      {"Re: Lunch?", store::SafetyTier::Clean, {}},
      {"Big sale", store::SafetyTier::Caution, {"First email from this address"}},
      {"Your statement",
       store::SafetyTier::Danger,
       {"invoice.pdf.exe is disguised as a different kind of file.",
        "First email from this address"}},
      {"Your account is limited",
       store::SafetyTier::Danger,
       {"Sent from paypa1.com, which swaps a letter for a one to look like paypal.com.",
        // The receipts made the one-word name known from paypal.com.
        "PayPal usually emails from service@paypal.com, not this address.",
        "A link says paypal.com but goes to paypa1.com.",
        "A link goes to paypa1.com, which swaps a letter for a one to look like paypal.com.",
        "First email from this address"}},
      {"This week", store::SafetyTier::Caution, {"First email from this address"}},
  };
  for (const Expected& expected : verdicts) {
    SCOPED_TRACE(expected.subject);
    const auto messages = conversation(rows, expected.subject);
    ASSERT_FALSE(messages.empty());
    // The newest message is the one the row's subject names. That matters for the lunch thread,
    // where the reply is judged and not the mail it answers.
    const auto& safety = messages.back().safety;
    ASSERT_TRUE(safety);
    EXPECT_EQ(safety->tier, expected.tier);
    EXPECT_EQ(safety->reasons, expected.reasons);
  }

  {
    SCOPED_TRACE("attachments");
    const auto messages = conversation(rows, "Your statement");
    ASSERT_EQ(messages.size(), 1u);
    // In MIME the line break before a boundary belongs to the boundary, so this text ends with its
    // full stop, unlike a plain message's.
    EXPECT_EQ(messages[0].body_text, "Your statement is attached.");
    ASSERT_EQ(messages[0].attachments.size(), 2u);
    EXPECT_EQ(messages[0].attachments[0].name, "statement.pdf");
    EXPECT_EQ(messages[0].attachments[0].mime_type, "application/pdf");
    EXPECT_EQ(messages[0].attachments[1].name, "invoice.pdf.exe");
  }
  {
    SCOPED_TRACE("look-alike");
    const auto messages = conversation(rows, "Your account is limited");
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].safety);
    // The host is where the link leads, not the one its text shows.
    ASSERT_EQ(messages[0].safety->link_checks.size(), 1u);
    EXPECT_EQ(messages[0].safety->link_checks[0].host, "paypa1.com");
    // The text keeps the address as displayed, so the real target appears only in the link check.
    EXPECT_EQ(messages[0].body_text, "Confirm your details: https://www.paypal.com/login");
  }
  {
    SCOPED_TRACE("mailing list");
    const auto messages = conversation(rows, "This week");
    ASSERT_EQ(messages.size(), 1u);
    // The header's value is stored whole, display name included.
    EXPECT_EQ(messages[0].list_id, "Weekly digest <weekly.lists.weeklydigest.net>");
    // The addresses are placed by scheme, not by their order in the header, which names the mailto
    // one first. The https one stands twice; the message also carries List-Unsubscribe-Post, which
    // offers leaving with one click.
    EXPECT_EQ(messages[0].unsubscribe,
              (store::Unsubscribe{"https://lists.weeklydigest.net/leave/abc",
                                  "mailto:leave@lists.weeklydigest.net?subject=leave",
                                  "https://lists.weeklydigest.net/leave/abc"}));
  }
  {
    SCOPED_TRACE("thread");
    const auto messages = conversation(rows, "Re: Lunch?");
    // The reply names the first message's id in In-Reply-To and References. The conversation is
    // read oldest first, so the original comes at index 0.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].subject, "Lunch?");
    EXPECT_EQ(messages[0].body_text, "Thursday at one?\r\n");
    // A message without an HTML part has no HTML at all, not an empty one.
    EXPECT_EQ(messages[1].body_html, std::nullopt);
  }
}

}  // namespace
}  // namespace envelark::imap
