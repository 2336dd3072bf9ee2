// The ingest of fetched batches into a real store: what is stored per message, failures that stay
// inside one message, trusted Authentication-Results, and provisional verdicts.
#include "provider-imap/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail-safety/sanitise.h"
#include "mail-store/lookups.h"
#include "mail-store/safety.h"
#include "mail-store/test_support.h"
#include "net/base64.h"
#include "provider-imap/message.h"

namespace envelark::imap {
namespace {

using store::IncomingMessage;

// Hands batches built in memory to the ingest and reads the tables back with SQL, so no server
// takes part. The fixture supplies the folder map, a writer that notes the number of provisional
// rows at each hold of the lock, and readers for bodies, folder links and facts. Some tests swap
// in conversions that throw, to show that the damage stays with one message; two others start from
// raw message bytes and pass through imap_message_to_record first. An account is unsettled until
// its sync state is set, which only the re-scoring test does.
constexpr std::int64_t kAccount = 1;

class IngestTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(kAccount, "me@example.org");
    // Two names are known. Tests use "Gone" for a folder the map lacks.
    folders_ = {{"INBOX", add_folder(kAccount, "INBOX", store::Role::Inbox)},
                {"Archive", add_folder(kAccount, "Archive", store::Role::Archive)}};
  }

  // Counts the holds and checks that no two overlap and none is left held.
  IngestAccount account(bool gmail = false) {
    return {kAccount, gmail, [this](const std::function<void(store::Connection&)>& work) {
              // A hold that overlaps another fails the test here instead of waiting for it. The
              // lock ends with the scope, so it is released when `work` throws as well.
              std::unique_lock lock(writer_lock_, std::try_to_lock);
              ASSERT_TRUE(lock.owns_lock());
              // Counted before the work runs, so each entry shows what the hold before it left.
              provisional_at_hold_.push_back(provisional_rows());
              work(db_);
            }};
  }

  // Each remote id gets a thread id of its own, so messages don't join one conversation by it. The
  // snippet repeats the id, so a text that came from the snippet can be told by its words.
  static IncomingMessage incoming(const std::string& remote_id, std::int64_t sent_at = 100) {
    IncomingMessage m;
    m.message = message(0, remote_id, "thread-" + remote_id, sent_at);
    m.message.from_email = "ann@example.com";
    m.message.snippet = "snippet of " + remote_id;
    // Without a text of its own, a message shows what the ingest derives for it.
    m.message.text.reset();
    m.folders = {"INBOX"};
    return m;
  }

  // No HTML and empty HTML differ: a failed cleaning leaves null, while cleaning that removes
  // everything leaves "".
  struct Body {
    std::optional<std::string> text;
    std::optional<std::string> sanitised_html;
  };
  // None when the message has no body row.
  std::optional<Body> body(const std::string& remote_id) {
    auto select = db_.prepare("SELECT text, sanitised_html FROM bodies WHERE message_id = ?1");
    select.bind(1, message_id(kAccount, remote_id));
    if (!select.step()) return std::nullopt;
    return Body{select.column_opt_text(0), select.column_opt_text(1)};
  }

  // Sorted by id, so a caller must sort what it expects. A folder linked twice would show as a
  // repeated id.
  std::vector<std::int64_t> folder_links(const std::string& remote_id) {
    auto select =
        db_.prepare("SELECT folder_id FROM message_folders WHERE message_id = ?1 ORDER BY 1");
    select.bind(1, message_id(kAccount, remote_id));
    std::vector<std::int64_t> ids;
    while (select.step()) ids.push_back(select.column_int(0));
    return ids;
  }

  // The marker isn't JSON, so a missing row can't be taken for stored facts.
  std::string facts_text(const std::string& remote_id) {
    auto select = db_.prepare("SELECT facts FROM safety WHERE message_id = ?1");
    select.bind(1, message_id(kAccount, remote_id));
    return select.step() ? select.column_text(0) : "(no safety row)";
  }

  std::int64_t provisional_rows() {
    return store::testing::scalar_int(db_, "SELECT count(*) FROM safety WHERE provisional = 1");
  }

  FolderMap folders_;
  std::mutex writer_lock_;
  // One entry for each time the writer lock was taken, in order.
  std::vector<std::int64_t> provisional_at_hold_;
};

// The expected bodies are computed with the same cleaning functions the ingest uses by default, so
// this test pins which input goes to which column and not how the cleaning works.
TEST_F(IngestTest, CompletesEachMessageBeforeStoringIt) {
  const std::string html =
      "<p onclick=\"x()\">Hi &amp; welcome</p><script>steal()</script><title>T</title>";
  struct Case {
    std::string remote_id;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::vector<std::string> folders;
    std::optional<Body> body;  // expected
    std::vector<std::string> linked;
  };
  // The sender's own text wins over one read from the HTML, as in "both". "neither" gets no body
  // row although its snippet is set: the snippet stands in only for a message that had HTML.
  // "repeated" names the inbox twice and must get one link.
  const std::vector<Case> cases = {
      {"html-only",
       std::nullopt,
       html,
       {"INBOX"},
       Body{safety::html_to_text(html), safety::sanitise_html(html)},
       {"INBOX"}},
      {"both",
       "The sender's own text.",
       html,
       {"Archive", "INBOX"},
       Body{"The sender's own text.", safety::sanitise_html(html)},
       {"INBOX", "Archive"}},
      {"text-only", "Plain.", std::nullopt, {"INBOX"}, Body{"Plain.", std::nullopt}, {"INBOX"}},
      {"neither", std::nullopt, std::nullopt, {"INBOX"}, std::nullopt, {"INBOX"}},
      // A folder the map doesn't know costs only its link.
      {"elsewhere", "x", std::nullopt, {"Gone"}, Body{"x", std::nullopt}, {}},
      {"repeated",
       "x",
       std::nullopt,
       {"INBOX", "Gone", "INBOX"},
       Body{"x", std::nullopt},
       {"INBOX"}},
  };
  std::vector<IncomingMessage> batch;
  for (const Case& c : cases) {
    IncomingMessage m = incoming(c.remote_id);
    m.message.text = c.text;
    m.html = c.html;
    m.folders = c.folders;
    batch.push_back(std::move(m));
  }
  ingest_imap_message(account(), folders_, std::move(batch));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_id);
    const auto stored = body(c.remote_id);
    ASSERT_EQ(stored.has_value(), c.body.has_value());
    if (stored) {
      EXPECT_EQ(stored->text, c.body->text);
      EXPECT_EQ(stored->sanitised_html, c.body->sanitised_html);
    }
    std::vector<std::int64_t> expected_links;
    // at() throws for a name that isn't in the map, so a misspelt folder in the table can't pass
    // as an absent link.
    for (const auto& name : c.linked) expected_links.push_back(folders_.at(name));
    std::sort(expected_links.begin(), expected_links.end());
    EXPECT_EQ(folder_links(c.remote_id), expected_links);
    // This holds for the message without a body too: it is assessed like the others.
    EXPECT_NE(facts_text(c.remote_id), "(no safety row)");
  }
  // The sanitised HTML is what the facts saw: the stored text has no script left.
  EXPECT_EQ(body("html-only")->sanitised_html->find("script"), std::string::npos);
  EXPECT_EQ(provisional_at_hold_.size(), 1u);  // unsettled: one hold, no re-scoring
}

TEST_F(IngestTest, AConversionThatThrowsCostsOnlyItsOwnMessage) {
  IngestConversions conversions;
  // Two conversions are replaced and html_to_text keeps its default, so the failures hit separate
  // steps of two different messages.
  conversions.sanitise_html = [](std::string_view html) -> std::string {
    if (html.find("poison") != std::string_view::npos) throw std::runtime_error("parser broke");
    return safety::sanitise_html(html);
  };
  // The facts are made for the whole message, so the failing one is picked by its remote id, while
  // the cleaning sees only HTML and needs a word to go by.
  conversions.facts = [](const IncomingMessage& m, const std::vector<std::string>& trusted) {
    if (m.message.remote_id == "m7") throw std::runtime_error("facts broke");
    return store::facts_of_incoming(m, trusted);
  };
  std::vector<IncomingMessage> batch;
  // m3 fails in the cleaning and m7 in the facts. The other eight, before, between and after them,
  // must come through untouched.
  for (int i = 0; i < 10; ++i) {
    IncomingMessage m = incoming("m" + std::to_string(i));
    m.html = i == 3 ? "<p>poison</p>" : "<p>fine " + std::to_string(i) + "</p>";
    batch.push_back(std::move(m));
  }
  ingest_imap_message(account(), folders_, std::move(batch), conversions);

  for (int i = 0; i < 10; ++i) {
    const std::string id = "m" + std::to_string(i);
    SCOPED_TRACE(id);
    const auto stored = body(id);
    ASSERT_TRUE(stored);
    if (i == 3) {
      // The cleaned HTML is lost, but the text is read from the HTML as fetched, so it doesn't
      // depend on the cleaning.
      EXPECT_EQ(stored->sanitised_html, std::nullopt);
      EXPECT_EQ(stored->text, "poison");
    } else {
      EXPECT_EQ(stored->sanitised_html, "<p>fine " + std::to_string(i) + "</p>");
      EXPECT_EQ(stored->text, "fine " + std::to_string(i));
    }
  }
  // Assessed all the same, from facts that know nothing.
  EXPECT_EQ(facts_text("m7"), safety::write_facts_json({}).value());
  // Without this, the check above would also pass if all messages got empty facts.
  EXPECT_NE(facts_text("m6"), facts_text("m7"));
}

// Whatever becomes of the cleaning, a message whose HTML or snippet has words keeps them as text.
TEST_F(IngestTest, ABodyThatCantBeCleanedKeepsItsText) {
  // One tag with a thousand attributes and no closing bracket, 6894 bytes in all. It holds no
  // words, so its cleaning succeeds with an empty string and its text has to come from the
  // snippet.
  std::string cut_in_a_tag = "<div";
  for (int i = 0; i < 1000; ++i) cut_in_a_tag += " a" + std::to_string(i) + "=1";
  struct Case {
    std::string remote_id;
    std::optional<std::string> text;
    std::string html;
    bool cleaning_fails;
    bool text_fails;
    Body expected;
  };
  // The text is taken from the first source that has words: the sender's text, then the HTML, then
  // the snippet. Cleaning and text fail apart from each other, so "text fails" keeps its cleaned
  // HTML beside the snippet. In "only markup" the conversion works but yields no words, which
  // counts as having none.
  const std::vector<Case> cases = {
      {"cleaning fails", std::nullopt, "<p>Your statement</p>", true, false,
       Body{"Your statement", std::nullopt}},
      {"own text, cleaning fails", "Own text", "<p>a</p>", true, false,
       Body{"Own text", std::nullopt}},
      {"both fail", std::nullopt, "<p>b</p>", true, true,
       Body{"snippet of both fail", std::nullopt}},
      {"text fails", std::nullopt, "<p>c</p>", false, true,
       Body{"snippet of text fails", "<p>c</p>"}},
      // Broken off inside a tag at the size kept: the words came after it.
      {"no words before the cut", std::nullopt, cut_in_a_tag, false, false,
       Body{"snippet of no words before the cut", ""}},
      {"only markup", std::nullopt, "<p> <br> </p>", false, false,
       Body{"snippet of only markup", "<p> <br> </p>"}},
  };
  std::vector<IncomingMessage> batch;
  for (const Case& c : cases) {
    IncomingMessage m = incoming(c.remote_id);
    m.message.text = c.text;
    m.html = c.html;
    batch.push_back(std::move(m));
  }
  IngestConversions conversions;
  // A conversion is given the HTML and not the message, so a case is recognised by its HTML, which
  // must differ from case to case. The member pointer picks the flag to look at. Conversions run
  // on several threads at once, so `cases` must stay unchanged until the ingest returns.
  const auto failing = [&](std::string_view html, bool Case::*fails) {
    for (const Case& c : cases) {
      if (c.html == html && c.*fails) return true;
    }
    return false;
  };
  conversions.sanitise_html = [&](std::string_view html) {
    if (failing(html, &Case::cleaning_fails)) throw std::runtime_error("too slow");
    return safety::sanitise_html(html);
  };
  conversions.html_to_text = [&](std::string_view html) {
    if (failing(html, &Case::text_fails)) throw std::runtime_error("too slow");
    return safety::html_to_text(html);
  };
  ingest_imap_message(account(), folders_, std::move(batch), conversions);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_id);
    const auto stored = body(c.remote_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text, c.expected.text);
    EXPECT_EQ(stored->sanitised_html, c.expected.sanitised_html);
  }
}

// Takes ASCII only: each character becomes two bytes, one of them zero, after a byte order mark.
// '<' gives 3C 00 in little endian and 00 3C in big endian.
std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    // The braces make a string of exactly two characters, so the zero byte is kept; as a C string
    // it would end the text.
    out += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// The addresses a picture would be fetched from once pictures are allowed.
std::vector<std::string> picture_addresses(const std::string& html) {
  std::vector<std::string> out;
  // Looks for the double-quoted form with a space in front, and goes on one character past each
  // match until there are no more.
  for (std::size_t at = html.find(" src=\""); at != std::string::npos;
       at = html.find(" src=\"", at + 1)) {
    // The six characters of ` src="` are skipped, so the address runs from here to the next quote.
    const std::size_t start = at + 6;
    out.push_back(html.substr(start, html.find('"', start) - start));
  }
  return out;
}

// However the HTML comes, it is cleaned as the body is: pictures only from the addresses the
// sender wrote, none built from the text after one.
TEST_F(IngestTest, EveryHtmlBodyIsCleanedOnceDecoded) {
  // The second picture's address carries the message's own words to another host. Its value is
  // unquoted, and &nbsp; holds it together where a plain space would end it. Only HTML that has
  // been decoded first shows its tags to the cleaner, so each encoding below must lose this
  // picture and keep the first.
  const std::string html =
      "<p>Your code is 123456</p><img src=\"https://img.example/logo.png\">"
      "<img src=https://evil.example/c?d=Your&nbsp;code&nbsp;is&nbsp;123456>";
  const std::string head = "From: Shop <shop@shop.example>\r\nSubject: Code\r\n";
  // Base64 carries the zero bytes of UTF-16 through the message unharmed. The result starts with
  // header lines, so it can follow the top headers directly or stand inside a multipart.
  const auto part = [](const std::string& type, const std::string& body) {
    return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           net::base64_encode(body) + "\r\n";
  };
  // In the first case the label and the bytes disagree, and the byte order mark has to win. The
  // last has a plain text part as well, and its HTML part must still be stored as cleaned HTML.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"utf-16 with a mark, labelled utf-8",
       head + part("text/html; charset=utf-8", utf16(html, true))},
      {"utf-16 with a mark, unlabelled", head + part("text/html", utf16(html, false))},
      {"utf-16 with a mark, labelled utf-16",
       head + part("text/html; charset=utf-16", utf16(html, false))},
      {"an inline html part beside the text",
       head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
           part("text/plain; charset=utf-8", "Your code is 123456") + "--b\r\n" +
           "Content-Disposition: inline\r\n" + part("text/html; charset=utf-8", html) +
           "--b--\r\n"},
  };
  FolderLayout layout;
  layout.inbox = "INBOX";
  std::vector<IncomingMessage> batch;
  for (const auto& c : cases) {
    FetchedMessage fetched;
    fetched.body_prefix = c.message;
    // The case's name serves as the remote id, which is how the row is found again below.
    batch.push_back(imap_message_to_record(std::move(fetched), c.name, "INBOX", layout, false));
  }
  ingest_imap_message(account(), folders_, std::move(batch));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = body(c.name);
    ASSERT_TRUE(stored && stored->sanitised_html);
    EXPECT_EQ(picture_addresses(*stored->sanitised_html),
              std::vector<std::string>{"https://img.example/logo.png"});
    EXPECT_NE(stored->sanitised_html->find("<p>Your code is 123456</p>"), std::string::npos);
    // Searched in the whole HTML, so the address can't survive in another attribute or as text
    // either.
    EXPECT_EQ(stored->sanitised_html->find("evil"), std::string::npos);
    EXPECT_NE(stored->text->find("Your code is 123456"), std::string::npos);
  }
}

TEST_F(IngestTest, OnlyAGmailAccountTrustsGmailsAuthenticationResults) {
  const auto proven_mail = [](const std::string& remote_id) {
    IncomingMessage m = incoming(remote_id);
    // The server id stands before the first semicolon and comes from the same constant the ingest
    // trusts. The dkim, spf and dmarc results all name example.com, the domain of the message's
    // From address.
    m.authentication_results = {
        std::string(kGmailAuthservId) +
        "; dkim=pass header.i=@example.com; spf=pass smtp.mailfrom=ann@example.com; "
        "dmarc=pass (p=REJECT) header.from=example.com"};
    return m;
  };
  // The header is the same both times, so only the account's flag can explain the difference.
  for (const bool gmail : {true, false}) {
    SCOPED_TRACE(gmail);
    // Separate ids keep the second message from being taken for the first, which is already
    // stored.
    const std::string id = gmail ? "on-gmail" : "elsewhere";
    std::vector<IncomingMessage> batch;
    batch.push_back(proven_mail(id));
    ingest_imap_message(account(gmail), folders_, std::move(batch));
    const auto facts = safety::read_facts_json(facts_text(id));
    // An untrusted stamp counts as no information, not as a failed check.
    EXPECT_EQ(facts.auth.outcome,
              gmail ? safety::AuthOutcome::Proven : safety::AuthOutcome::Unknown);
  }
}

// A message with a second From: the reader, the conversation row, the contacts and the safety
// checks all see the first one, as the servers that checked the message did.
TEST_F(IngestTest, EveryConsumerSeesTheFirstOfTwoFromHeaders) {
  FetchedMessage fetched;
  // The two From lines differ in name and address, and the Subjects differ too, so a consumer that
  // read the second line or mixed the two would show it.
  fetched.body_prefix =
      "From: Real Bank <alerts@bank.example>\r\n"
      "From: Someone Else <spoof@elsewhere.example>\r\n"
      "Subject: Your statement\r\n"
      "Subject: Act now\r\n"
      "Message-ID: <two-froms@bank.example>\r\n"
      "\r\n"
      "Hello.\r\n";
  FolderLayout layout;
  layout.inbox = "INBOX";
  std::vector<IncomingMessage> batch;
  batch.push_back(imap_message_to_record(std::move(fetched), "1.5.INBOX", "INBOX", layout, false));
  ingest_imap_message(account(), folders_, std::move(batch));

  // Returns the first column of all rows, so comparing with a list of one also proves that there
  // is just one row.
  const auto texts = [&](const std::string& sql) {
    auto select = db_.prepare(sql);
    std::vector<std::string> out;
    while (select.step()) out.push_back(select.column_text(0));
    return out;
  };
  using Strings = std::vector<std::string>;
  EXPECT_EQ(texts("SELECT from_email || ' ' || from_name || ' / ' || subject FROM messages"),
            Strings{"alerts@bank.example Real Bank / Your statement"});
  EXPECT_EQ(texts("SELECT from_email || ' ' || from_name || ' / ' || subject FROM conversations"),
            Strings{"alerts@bank.example Real Bank / Your statement"});
  // The second sender must not become a contact.
  EXPECT_EQ(texts("SELECT email FROM contacts"), Strings{"alerts@bank.example"});
  const auto facts = safety::read_facts_json(facts_text("1.5.INBOX"));
  EXPECT_EQ(facts.from_email, "alerts@bank.example");
  EXPECT_EQ(facts.from_name, "Real Bank");
}

TEST_F(IngestTest, FirstSyncIsProvisionalAndTheFirstSettledBatchRescoresInPages) {
  std::vector<IncomingMessage> first;
  // A thousand messages are two full pages for the later re-scoring, and all of them go in with
  // one call.
  for (int i = 0; i < 1000; ++i) first.push_back(incoming("first-" + std::to_string(i), i));
  ingest_imap_message(account(), folders_, std::move(first));
  EXPECT_EQ(provisional_rows(), 1000);
  EXPECT_EQ(provisional_at_hold_.size(), 1u);

  // An empty batch of a still unsettled account holds the lock once and changes nothing.
  ingest_imap_message(account(), folders_, {});
  EXPECT_EQ(provisional_at_hold_.size(), 2u);
  EXPECT_EQ(provisional_rows(), 1000);

  // From here on the account counts as settled.
  store::set_sync_state(db_, kAccount, "{}");
  // Cleared so that the list holds the next call's holds alone.
  provisional_at_hold_.clear();
  std::vector<IncomingMessage> next;
  next.push_back(incoming("settled", 5000));
  // Counts are taken as a hold begins. The first starts at 1000 and adds a verdict that is already
  // settled, so the second starts at 1000 too and settles 500. The third starts at 500 and settles
  // the rest, and the fourth finds 0 and ends the re-scoring.
  ingest_imap_message(account(), folders_, std::move(next));
  // One hold to store and assess, then 500, 500 and an empty page, each under its own hold.
  EXPECT_EQ(provisional_at_hold_, (std::vector<std::int64_t>{1000, 1000, 500, 0}));
  EXPECT_EQ(provisional_rows(), 0);
  // The thousand from the first sync and the new one: re-scoring adds no rows.
  EXPECT_EQ(store::testing::scalar_int(db_, "SELECT count(*) FROM safety"), 1001);

  // A settled account re-scores even after an empty batch.
  provisional_at_hold_.clear();
  ingest_imap_message(account(), folders_, {});
  // One hold for the empty write and one for a page that finds nothing left to settle.
  EXPECT_EQ(provisional_at_hold_, (std::vector<std::int64_t>{0, 0}));
}

TEST_F(IngestTest, AStoreFailureEndsTheCallWithTheLockReleasedAndNothingWritten) {
  // A copy with the same writer, so the failure happens inside a real hold of the lock.
  IngestAccount unknown = account();
  unknown.account_id = 42;  // no such account: the write breaks a foreign key
  std::vector<IncomingMessage> batch;
  batch.push_back(incoming("lost"));
  // The exception passes through the writer's callback to the caller, and leaving the callback
  // releases the lock.
  EXPECT_THROW(ingest_imap_message(unknown, folders_, std::move(batch)), store::DbError);
  EXPECT_TRUE(writer_lock_.try_lock());
  // Taken only to prove that it was free. A mutex must not be destroyed while it is held.
  writer_lock_.unlock();
  // The failed write leaves no part of the batch behind.
  EXPECT_EQ(store::testing::scalar_int(db_, "SELECT count(*) FROM messages"), 0);
}

}  // namespace
}  // namespace envelark::imap
