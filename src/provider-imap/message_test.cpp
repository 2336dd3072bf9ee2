// Converting fetched messages: fixture messages field by field, attachment lists from body
// structures, Gmail folders, dates, size cuts and the decoding of fetched parts.
#include "provider-imap/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mail-core/unicode.h"
#include "mail-safety/file_names.h"
#include "provider-imap/gmime.h"
#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

using store::IncomingMessage;
using store::MessageAddress;
using Strings = std::vector<std::string>;

}  // namespace
}  // namespace envelark::imap

namespace envelark::store {
inline void PrintTo(const MessageAddress& address, std::ostream* out) {
  *out << (address.name ? "\"" + *address.name + "\" " : std::string()) << "<" << address.email
       << ">";
}
}  // namespace envelark::store

namespace envelark::imap {
namespace {

// The first four parameters share one type and are told apart by position alone: sent, drafts,
// trash, spam. Two swapped arguments would still compile and put messages in the wrong expected
// folder. The inbox is fixed as INBOX because both layouts below use that name.
FolderLayout layout_of(std::string sent, std::string drafts, std::string trash, std::string spam,
                       std::optional<std::string> all_mail, Strings sync_folders) {
  FolderLayout layout;
  layout.inbox = "INBOX";
  layout.sent = std::move(sent);
  layout.drafts = std::move(drafts);
  layout.trash = std::move(trash);
  layout.spam = std::move(spam);
  layout.all_mail = std::move(all_mail);
  layout.sync_folders = std::move(sync_folders);
  return layout;
}

// The all-mail folder is null here, as on a server that has none. Tests that go through convert
// use this layout with the Gmail flag off, so the folder a message was fetched from is the one
// folder its record names.
FolderLayout plain_layout() {
  return layout_of("Sent", "Drafts", "Trash", "Junk", std::nullopt, {"INBOX", "Archive"});
}

// The folder names here differ from the label names Gmail sends, for example "\Sent" against
// "[Gmail]/Sent Mail". A test can therefore tell a label that was mapped through the layout from
// one that was copied as it stood.
FolderLayout gmail_layout() {
  return layout_of("[Gmail]/Sent Mail", "[Gmail]/Drafts", "[Gmail]/Bin", "[Gmail]/Spam",
                   "[Gmail]/All Mail", {"[Gmail]/All Mail", "[Gmail]/Bin", "[Gmail]/Spam"});
}

// The FETCH items of a hand-written answer, e.g. "BODYSTRUCTURE (...)".
FetchedMessage fetched_items(const std::string& items) {
  // The items are wrapped as one untagged FETCH answer, parentheses and line end included, so
  // callers pass the bare list. Going through the real parser keeps the tests honest about
  // quoting: a backslash or quote inside an item has to be escaped as IMAP wants, on top of the
  // C++ escaping.
  auto response = parse_response("* 1 FETCH (" + items + ")\r\n");
  EXPECT_TRUE(response) << items;
  return read_fetched_message(response->data.front());
}

// Builds a record the way most tests here need it: fetched from INBOX, plain layout, no Gmail. The
// fixed reference 7.42.INBOX comes back in several places, as the remote id, as the thread id of a
// message without any ids, and at the end of attachment references such as b:2:7.42.INBOX.
IncomingMessage convert(std::string bytes, std::string internal_date = {},
                        const std::string& structure = {}) {
  // Without a structure the message has no body structure at all, so its record lists no
  // attachments whatever the bytes contain. The date is set after the items are read and replaces
  // an INTERNALDATE given among them; when it is left empty, the date falls back on the message's
  // Date header.
  FetchedMessage fetched = structure.empty() ? FetchedMessage{} : fetched_items(structure);
  fetched.body_prefix = std::move(bytes);
  if (!internal_date.empty()) fetched.internal_date = std::move(internal_date);
  return imap_message_to_record(std::move(fetched), "7.42.INBOX", "INBOX", plain_layout(), false);
}

// Reads a stored message and converts it without an INTERNALDATE, so sent_at in fixture tests
// comes from the Date header.
IncomingMessage fixture(const std::string& name, const std::string& structure = {}) {
  return convert(read_testdata("messages/" + name), {}, structure);
}

TEST(ConvertMessage, PlainMessageFieldByField) {
  const auto record = fixture("plain.eml");
  const auto& m = record.message;
  EXPECT_EQ(m.remote_id, "7.42.INBOX");
  // The first of two From headers counts.
  EXPECT_EQ(m.from_email, "ann@example.org");
  EXPECT_EQ(m.from_name, "Ann Example");
  // Addresses keep the order of the header. A missing display name is null rather than an empty
  // string, and a quoted name may hold a comma without splitting the list, as "Bob, Jr." shows.
  EXPECT_EQ(m.to, (std::vector<MessageAddress>{{"alice@example.net", std::nullopt},
                                               {"bob@example.net", "Bob, Jr."}}));
  EXPECT_TRUE(m.cc.empty());  // a group without members
  EXPECT_EQ(record.reply_to, (std::vector<MessageAddress>{{"replies@example.org", std::nullopt}}));
  EXPECT_EQ(m.subject, "Lunch on Friday?");
  EXPECT_EQ(m.sent_at, 1720186200);  // 2024-07-05 13:30:00 UTC from the Date header
  EXPECT_EQ(m.rfc_id, "lunch-1@example.org");
  EXPECT_EQ(m.references, Strings{"earlier@example.org"});  // In-Reply-To stands in
  // The thread id is the first reference, not the message's own id. A reply thus lands in the
  // conversation of the message it answers even when that message has not been seen.
  EXPECT_EQ(m.thread_id, "earlier@example.org");
  EXPECT_EQ(m.text, "Hello Alice,\r\n\r\nshall we have lunch on Friday?\r\n");
  EXPECT_EQ(record.html, std::nullopt);
  EXPECT_EQ(m.snippet, "Hello Alice, shall we have lunch on Friday?");
  // Unlike the headers a message carries once, repeated Authentication-Results are kept one by one
  // and in the order they stand, so a reader of the record can still tell which came first.
  EXPECT_EQ(record.authentication_results,
            (Strings{"mx.example.org; spf=pass smtp.mailfrom=example.org",
                     "mx.example.org; dkim=pass header.d=example.org"}));
  EXPECT_EQ(record.list_id, "Lunch club <lunch.example.org>");
  ASSERT_TRUE(m.unsubscribe);
  EXPECT_EQ(m.unsubscribe->mailto, "mailto:leave@example.org");
  EXPECT_EQ(m.unsubscribe->one_click, "https://example.org/leave");
  EXPECT_EQ(record.folders, Strings{"INBOX"});
  EXPECT_TRUE(m.unread);
  EXPECT_FALSE(m.flagged);
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_FALSE(m.has_attachments);
  // The conversion knows neither account nor folder ids: it names folders by their remote names in
  // record.folders and leaves these fields at their defaults. The HTML likewise travels in
  // record.html as it was read, with sanitised_html left null.
  EXPECT_EQ(m.account_id, 0);
  EXPECT_TRUE(m.folder_ids.empty());
  EXPECT_EQ(m.sanitised_html, std::nullopt);
}

// A null text or from_name is itself an expectation, that the field is absent. A null
// html_contains means that the record must have no HTML, while a given one is looked for as a
// fragment, so the fixtures' full markup need not be repeated here.
struct FixtureCase {
  const char* file;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html_contains;
  std::string snippet;
};

TEST(ConvertMessage, FixturesFieldByField) {
  const FixtureCase cases[] = {
      {"alternative.eml", "jose@example.org", "José", "Été plans", "Summer plans: café at noon.",
       "<b>café</b>", "Summer plans: café at noon."},
      // The attached message's own parts are not the body.
      {"nested.eml", "carol@example.org", "Carol", "Fwd: report", "See the forwarded message.",
       std::nullopt, "See the forwarded message."},
      // HTML only: no text, and the snippet from the HTML without its markup.
      {"rfc2231.eml", "eve@example.org", std::nullopt, "files", std::nullopt, "<i>HTML</i>",
       "Only HTML here & nothing else."},
      {"iso2022jp.eml", "taro@example.jp", std::nullopt, "会議のお知らせ",
       "明日の会議は十時からです。\r\n", std::nullopt, "明日の会議は十時からです。"},
      // The prefix stops inside the HTML alternative, with no closing boundaries.
      {"truncated.eml", "cut@example.org", std::nullopt, "cut short", "The whole plain part.",
       "<p>The HTML part, cut in the middle of a word", "The whole plain part."},
      {"windows1251.eml", "ivan@example.ru", "Иван", "Привет, мир", std::nullopt,
       "<p>Привет, мир</p>", "Привет, мир"},
  };
  for (const auto& c : cases) {
    // Names the fixture in each failure of this round, since the checks below are shared by all
    // cases and their line numbers alone would not tell which file failed.
    SCOPED_TRACE(c.file);
    const auto record = fixture(c.file);
    const auto& m = record.message;
    EXPECT_EQ(m.from_email, c.from_email);
    EXPECT_EQ(m.from_name, c.from_name);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.text, c.text);
    if (c.html_contains) {
      // Stops the test here when the HTML is missing, because the next line reads through the
      // optional. The cases after this one are then not run, so a first failure can hide later
      // ones.
      ASSERT_TRUE(record.html);
      EXPECT_NE(record.html->find(*c.html_contains), std::string::npos) << *record.html;
    } else {
      EXPECT_EQ(record.html, std::nullopt);
    }
    EXPECT_EQ(m.snippet, c.snippet);
  }
}

// The header's order is kept and its first id becomes the thread, so replies at different depths
// that list the same root share one conversation. With no INTERNALDATE given, 1704103200 is the
// Date header, 2024-01-01 10:00:00 UTC.
TEST(ConvertMessage, ReferencesWinOverInReplyToAndGiveTheThread) {
  const auto m = fixture("alternative.eml").message;
  EXPECT_EQ(m.references, (Strings{"root@example.org", "middle@example.org"}));
  EXPECT_EQ(m.thread_id, "root@example.org");
  EXPECT_EQ(m.sent_at, 1704103200);
}

// Headers a message carries once: of two copies the first counts, whichever comes where.
TEST(ConvertMessage, OfAHeaderGivenTwiceTheFirstCounts) {
  // One row per header: two values and a function that reads the field the header feeds.
  // In-Reply-To is read through the references, because it stands in for them when the message has
  // no References header.
  struct Case {
    std::string header;
    std::string first;
    std::string second;
    std::function<std::string(const IncomingMessage&)> read;
  };
  // Folds a list into one string, name and address of each entry, so that every row can compare
  // plain strings. An extra address taken from the second header would lengthen the string and
  // fail the comparison.
  const auto names = [](const std::vector<MessageAddress>& list) {
    std::string out;
    for (const auto& a : list) out += a.name.value_or("") + "<" + a.email + ">";
    return out;
  };
  const auto joined = [](const Strings& ids) {
    std::string out;
    for (const auto& id : ids) out += id + " ";
    return out;
  };
  const Case cases[] = {
      {"From", "Bank <alerts@bank.example>", "Other <spoof@other.example>",
       [](const IncomingMessage& r) { return r.message.from_email + " " + *r.message.from_name; }},
      {"To", "to-first@example.org", "to-second@example.org",
       [&](const IncomingMessage& r) { return names(r.message.to); }},
      {"Cc", "cc-first@example.org", "cc-second@example.org",
       [&](const IncomingMessage& r) { return names(r.message.cc); }},
      {"Reply-To", "reply-first@example.org", "reply-second@example.org",
       [&](const IncomingMessage& r) { return names(r.reply_to); }},
      {"Subject", "First subject", "Second subject",
       [](const IncomingMessage& r) { return r.message.subject; }},
      {"Date", "Mon, 01 Jan 2024 00:00:00 +0000", "Tue, 02 Jan 2024 00:00:00 +0000",
       [](const IncomingMessage& r) { return std::to_string(r.message.sent_at); }},
      {"Message-ID", "<first@example.org>", "<second@example.org>",
       [](const IncomingMessage& r) { return r.message.rfc_id.value_or(""); }},
      {"References", "<r1@example.org> <r2@example.org>", "<r3@example.org>",
       [&](const IncomingMessage& r) { return joined(r.message.references); }},
      {"In-Reply-To", "<p1@example.org>", "<p2@example.org>",
       [&](const IncomingMessage& r) { return joined(r.message.references); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The expected value is taken from the same message with a single copy of the header rather
    // than written out. The test thus says that the second copy leaves no trace in the field,
    // whatever form the conversion gives the value.
    const auto once = convert(c.header + ": " + c.first + "\r\n\r\nx\r\n");
    // The second copy both right after the first and further down the block.
    for (const std::string between : {"", "X-Other: 1\r\nReceived: by mx.example.org\r\n"}) {
      const auto twice = convert(c.header + ": " + c.first + "\r\n" + between + c.header + ": " +
                                 c.second + "\r\n\r\nx\r\n");
      EXPECT_EQ(c.read(twice), c.read(once));
    }
  }
}

// An id is normally written in angle brackets, which the record leaves off. One written without
// them has to give the same bare form, or replies that name it would not match.
TEST(ConvertMessage, MessageIdWithoutAngleBrackets) {
  EXPECT_EQ(convert("Message-ID: bare@example.org\r\n\r\nx\r\n").message.rfc_id,
            "bare@example.org");
}

TEST(ConvertMessage, BrokenEncodingsStillGiveValidText) {
  const auto record = fixture("broken.eml");
  const auto& m = record.message;
  EXPECT_EQ(m.from_email, "odd@example.org");
  // Zero is the value for a message with no usable date. No INTERNALDATE is passed here, so the
  // message's own headers had nothing readable to offer either.
  EXPECT_EQ(m.sent_at, 0);
  ASSERT_TRUE(m.text);
  // On failure the text is printed as a list of byte values, since a text that broke the
  // conversion may not be printable as a string.
  EXPECT_TRUE(m.text->starts_with("Hello "))
      << ::testing::PrintToString(std::vector<unsigned char>(m.text->begin(), m.text->end()));
  for (const std::string* text : {&m.subject, &*m.text, &m.snippet}) {
    EXPECT_TRUE(core::is_valid_utf8(*text)) << *text;
  }
  EXPECT_NE(m.subject.find("raw"), std::string::npos) << m.subject;
  EXPECT_EQ(m.thread_id, "7.42.INBOX");  // no ids at all: a conversation of its own
}

// Charsets converted by the system rather than read as UTF-8 can still carry code points no
// UTF-8 text may hold.
TEST(ConvertMessage, ConvertedTextsCarryOnlyValidUtf8) {
  // Both bodies put a number above U+10FFFF, the last code point, between two letters. The bytes
  // F5 BE 8A 8B follow the four-byte UTF-8 pattern and work out to 0x17E28B; the UCS-4BE case
  // holds 0x7F17E28B directly. That body needs its length of 12 spelled out, because its first
  // byte is a NUL and would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"utf-8\x1D", "a\xF5\xBE\x8A\x8B b"},  // a control character after the name
      {"UCS-4BE", std::string("\0\0\0a\x7F\x17\xE2\x8B\0\0\0b", 12)},
  };
  for (const auto& [charset, body] : cases) {
    const auto record = convert(
        "From: a@example.org\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=\"" +
        charset + "\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" + body);
    ASSERT_TRUE(record.message.text) << charset;
    EXPECT_TRUE(core::is_valid_utf8(*record.message.text)) << charset;
    // The bytes after the letter are U+FFFD. Comparing the start alone leaves open how many
    // replacement characters one bad sequence turns into, which may differ between the two
    // charsets.
    EXPECT_TRUE(record.message.text->starts_with("a\xEF\xBF\xBD")) << charset;
    EXPECT_TRUE(core::is_valid_utf8(record.message.snippet)) << charset;
  }
}

// A body the MIME rules can't split is read as RFC 2045 says: an unreadable Content-Type is
// text/plain, and a multipart without a usable boundary shows as its plain text (with the line
// ends the parser keeps of it).
TEST(ConvertMessage, BrokenMimeStillShowsItsText) {
  // A null text or html means that the field must be absent. Rows that fall back from an
  // unsplittable multipart expect bare line feeds, while single parts keep their CR LF, so the
  // line ends in the expected texts are deliberate.
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<std::string> text;
    std::optional<std::string> html;
  };
  // The boundary is the single letter b, so "--b" opens a part and "--b--" closes the multipart.
  // The line break before a delimiter belongs to the delimiter, which is why a part body
  // "inner\r\n" is expected as "inner".
  const std::string mixed = "multipart/mixed; boundary=\"b\"";
  const Case cases[] = {
      {"multipart without a boundary", "multipart/mixed", "Hello there\r\nsecond line\r\n",
       "Hello there\nsecond line\n", std::nullopt},
      {"multipart with an empty boundary", "multipart/alternative; boundary=\"\"", "Hello\r\n",
       "Hello\n", std::nullopt},
      {"a boundary that never occurs", "multipart/mixed; boundary=\"zz\"",
       "Hello there\r\n--yy\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n",
       "Hello there\n--yy\nContent-Type: text/html\n\n<p>x</p>\n", std::nullopt},
      {"only a closing delimiter", mixed, "Hello\r\n--b--\r\n", "Hello", std::nullopt},
      {"no subtype", "text/", "Hello there\r\n", "Hello there\r\n", std::nullopt},
      {"no type", "/html", "<p>Hello</p>\r\n", "<p>Hello</p>\r\n", std::nullopt},
      {"no type at all", "; charset=utf-8", "Caf\xC3\xA9\r\n", "Café\r\n", std::nullopt},
      {"a word after the subtype", "text/pl ain", "Hello\r\n", "Hello\r\n", std::nullopt},
      {"an unreadable part among readable ones", mixed,
       "--b\r\nContent-Type: text/\r\n\r\ninner\r\n--b\r\nContent-Type: text/html\r\n\r\n"
       "<p>x</p>\r\n--b--\r\n",
       "inner", "<p>x</p>"},
      {"a preamble before the first part is no body", mixed,
       "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--b--\r\n", "first",
       std::nullopt},
      // Readable types keep their meaning: a file without a name is still no text.
      {"a readable type with a comment", "text/plain (sure); charset=utf-8", "Hi\r\n", "Hi\r\n",
       std::nullopt},
      {"octet stream", "application/octet-stream", "Hello\r\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto record = convert(
        "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
        "Content-Type: " +
        c.content_type + "\r\n\r\n" + c.body);
    EXPECT_EQ(record.message.text, c.text) << c.name;
    EXPECT_EQ(record.html, c.html) << c.name;
    // A message that shows text must also have a preview of it. The row without text is left out
    // here, because an octet stream gives nothing to preview.
    if (c.text) {
      EXPECT_FALSE(record.message.snippet.empty()) << c.name;
    }
  }
}

// Text other readers show as the body: a header block, the message's or a part's, with no empty
// line after it, a message whose only text carries a file name, a multipart that never closes.
TEST(ConvertMessage, TextThatWouldGoMissingShowsAsTheBody) {
  // Holds what follows the From line, headers and body together, because several rows turn on
  // where the header block ends. A row that expects neither text nor HTML states that the content
  // stays a file and does not show as the body.
  struct Case {
    const char* name;
    std::string message;  // after the From line
    std::optional<std::string> text;
    std::optional<std::string> html;
  };
  // Ends with the empty line after the headers, so a row goes on directly with its first "--b". A
  // row that added its own empty line would put a preamble before that delimiter.
  const std::string mixed =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  const Case cases[] = {
      {"the body right after the headers", "Subject: s\r\nHello there.\r\nSecond line.\r\n",
       "Hello there.\r\nSecond line.\r\n", std::nullopt},
      {"a colon later in the first body line", "Subject: s\r\nSee you at 10:30.\r\n",
       "See you at 10:30.\r\n", std::nullopt},
      {"white space before a header's colon is still a header",
       "Subject : s\r\nTo: b@example.org\r\n\r\nBody.\r\n", "Body.\r\n", std::nullopt},
      {"a named text part with no disposition",
       "Content-Type: text/plain; name=\"note.txt\"\r\n\r\nNamed body.\r\n", "Named body.\r\n",
       std::nullopt},
      {"a file name on an inline text part",
       "Content-Disposition: inline; filename=note.txt\r\n\r\nInline body.\r\n", "Inline body.\r\n",
       std::nullopt},
      {"a named HTML part", "Content-Type: text/html; name=page.html\r\n\r\n<p>Page</p>\r\n",
       std::nullopt, "<p>Page</p>\r\n"},
      {"the first named text part of several",
       mixed + "--b\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nPDF\r\n"
               "--b\r\nContent-Type: text/plain; name=one.txt\r\n\r\nPart one.\r\n"
               "--b\r\nContent-Type: text/plain; name=two.txt\r\n\r\nPart two.\r\n--b--\r\n",
       "Part one.", std::nullopt},
      {"a text marked as an attachment stays a file",
       "Content-Disposition: attachment; filename=note.txt\r\n\r\nFile.\r\n", std::nullopt,
       std::nullopt},
      {"a multipart without its closing boundary keeps its last part",
       mixed + "--b\r\nContent-Type: text/plain\r\n\r\nPart one.\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nLast part, never closed.\r\n",
       "Part one.\nLast part, never closed.\r\n", std::nullopt},
      {"a part's headers running into its body",
       mixed + "--b\r\nContent-Type: text/plain; charset=utf-8\r\nThe part's text.\r\n"
               "Its second line.\r\n--b\r\nContent-Type: text/html\r\n<p>Its page.</p>\r\n"
               "--b--\r\n",
       "The part's text.\r\nIts second line.", "<p>Its page.</p>"},
      {"an inner part's headers running into its body",
       mixed + "--b\r\nContent-Type: multipart/alternative;\r\n boundary=\"c d\"\r\n\r\n"
               "--c d\r\nContent-Type: text/plain\r\nInner text.\r\n--c d--\r\n--b--\r\n",
       "Inner text.", std::nullopt},
      {"a part written without headers or the empty line before its text",
       mixed + "--b\r\nJust a line of text.\r\n--b--\r\n", "Just a line of text.",
       std::nullopt},
      {"an inner multipart left open",
       mixed + "--b\r\nContent-Type: multipart/alternative; boundary=\"c\"\r\n\r\n"
               "--c\r\nContent-Type: text/plain\r\n\r\nInner.\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nOuter.\r\n--b--\r\n",
       "Inner.\nOuter.", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto record = convert("From: a@example.org\r\n" + c.message);
    EXPECT_EQ(record.message.text, c.text) << c.name;
    EXPECT_EQ(record.html, c.html) << c.name;
    // The preview is empty exactly when the message has neither text nor HTML. This ties the two
    // together in both directions: text without a preview fails, and so does a preview for a
    // message that is only a file.
    EXPECT_EQ(record.message.snippet.empty(), !c.text && !c.html) << c.name;
  }
  // The named part shows as the body and is still listed, as the body structure says.
  const auto m = convert(
      "From: a@example.org\r\nContent-Type: text/plain; name=\"note.txt\"\r\n\r\nNamed.\r\n", {},
      "BODYSTRUCTURE (\"text\" \"plain\" (\"name\" \"note.txt\") NIL NIL \"7bit\" 8 1)");
  // The part carries a name and no disposition, so both rules hold at once: it is the message's
  // text, and being named it is an attachment too.
  EXPECT_EQ(m.message.text, "Named.\r\n");
  ASSERT_EQ(m.message.attachments.size(), 1u);
  EXPECT_EQ(m.message.attachments[0].name, "note.txt");
  // A message without a Subject header gets an empty subject, not a missing one.
  EXPECT_EQ(m.message.subject, "");
}

TEST(ConvertMessage, AByteOrderMarkIsNoPartOfTheBody) {
  // The three bytes are U+FEFF in UTF-8. They stay a string of their own because a hexadecimal
  // escape in C++ runs on as long as hexadecimal digits follow: "\xBF" written directly before the
  // "b" of the last check would be read as one longer escape.
  const std::string bom = "\xEF\xBB\xBF";
  const auto record = convert(
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
      "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      bom + "Hello\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + bom +
      "<p>Hello</p>\r\n--b--\r\n");
  // Each alternative begins with its own mark, and both must lose it. The preview is made from the
  // text, where a leftover mark would sit unseen in front of the first word.
  EXPECT_EQ(record.message.text, "Hello");
  EXPECT_EQ(record.html, "<p>Hello</p>");
  EXPECT_EQ(record.message.snippet, "Hello");
  const auto html_only = convert("Content-Type: text/html\r\n\r\n" + bom + "<p>Hi</p>");
  EXPECT_EQ(html_only.html, "<p>Hi</p>");
  EXPECT_EQ(html_only.message.snippet, "Hi");
  // One inside the text is the sender's own: only the start of a part loses it.
  EXPECT_EQ(convert("\r\na" + bom + "b").message.text, "a" + bom + "b");
}

TEST(ConvertMessage, UnreadablePrefixKeepsWhatTheServerSaid) {
  FetchedMessage fetched = fetched_items(
      "UID 42 FLAGS (\\Seen \\Flagged) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" X-GM-THRID 77 "
      "BODYSTRUCTURE (\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 1000)");
  // body_prefix is left empty, so whatever the record holds must come from the FETCH items: the
  // thread from X-GM-THRID, the date from INTERNALDATE, the read and flagged state from the flags
  // and the attachment from the body structure. Header fields come out empty or null rather than
  // failing the conversion.
  const auto record =
      imap_message_to_record(std::move(fetched), "123", "[Gmail]/All Mail", gmail_layout(), true);
  const auto& m = record.message;
  EXPECT_EQ(m.thread_id, "77");
  EXPECT_EQ(m.sent_at, 1704067200);
  EXPECT_FALSE(m.unread);
  EXPECT_TRUE(m.flagged);
  EXPECT_EQ(m.from_email, "");
  EXPECT_EQ(m.from_name, std::nullopt);
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.snippet, "");
  EXPECT_EQ(m.text, std::nullopt);
  EXPECT_EQ(m.rfc_id, std::nullopt);
  EXPECT_EQ(record.list_id, std::nullopt);
  EXPECT_EQ(m.unsubscribe, std::nullopt);
  // A Gmail message without labels stays in the folder it was fetched from.
  EXPECT_EQ(record.folders, Strings{"[Gmail]/All Mail"});
  ASSERT_EQ(m.attachments.size(), 1u);
  // The 1,000 octets are 12 lines of 78 and a rest of 64. Less the 24 bytes of line breaks, 976
  // characters remain, 244 groups of four, which make 732 bytes. The reference is put together
  // from the encoding letter, the section and the message's reference, so a later download knows
  // what to fetch and how to decode it.
  EXPECT_EQ(m.attachments[0],
            (store::IncomingAttachment{"a.pdf", "application/pdf", 732, "b:1:123", std::nullopt}));
  EXPECT_TRUE(m.has_attachments);
}

// A message of 5 MB keeps its first 393,216 bytes: the text is read as far as it goes and the
// attachment list still comes whole from the body structure.
TEST(ConvertMessage, TruncatedPrefixStillConverts) {
  std::string big =
      "From: big@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " of the text\r\n";
  big +=
      "--z\r\nContent-Type: application/zip; name=\"big.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  while (big.size() < 5'000'000) big += std::string(76, 'A') + "\r\n";
  big += "--z\r\nContent-Type: text/plain\r\n\r\nafter the attachment\r\n--z--\r\n";
  const std::string structure =
      "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 46000 2000)"
      "(\"application\" \"zip\" (\"name\" \"big.zip\") NIL NIL \"base64\" 4950000)"
      "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 22 1) \"mixed\")";
  // The structure describes all three parts while the bytes end within the second. The closing
  // text is therefore known to the server's answer alone, and must not show up in the record's
  // text.
  const auto record = convert(big.substr(0, 393'216), {}, structure);
  const auto& m = record.message;
  EXPECT_EQ(m.subject, "big");
  ASSERT_TRUE(m.text);
  EXPECT_TRUE(m.text->starts_with("line 0 of the text\r\n"));
  EXPECT_NE(m.text->find("line 1999 of the text"), std::string::npos);
  EXPECT_EQ(m.text->find("after the attachment"), std::string::npos);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "big.zip");
  EXPECT_EQ(m.attachments[0].blob_ref, "b:2:7.42.INBOX");
  // The 4,950,000 octets hold 63,461 full lines of 78. Without their 126,922 bytes of breaks
  // 4,823,078 characters remain, which is 1,205,769 whole groups of four at three bytes each; the
  // two characters left over count for nothing.
  EXPECT_EQ(m.attachments[0].size, 3'617'307u);  // worked out: the bytes were cut off
}

// Base64 takes four bytes for three and a line break after every 76 characters: the breaks are
// no data. A part whose bytes were all fetched is measured, others are worked out.
TEST(ConvertMessage, Base64AttachmentSizesLeaveTheLineBreaksOut) {
  const std::string data(3'001, 'x');  // not a multiple of three: the last group is padded
  // g_base64_encode hands over a buffer that the caller has to free, and GText holds it. The view
  // in the loop below points into that buffer, so encoded has to outlive it.
  GText encoded(g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size()));
  std::string lines;
  for (std::string_view rest = encoded.get(); !rest.empty();
       rest.remove_prefix(std::min<std::size_t>(76, rest.size()))) {
    if (!lines.empty()) lines += "\r\n";
    lines += rest.substr(0, 76);
  }
  // The encoding takes 1,001 groups of four for 3,001 bytes, 4,004 characters, and 53 lines have
  // 52 breaks between them. If this did not hold, the sizes expected below would rest on a wrong
  // layout.
  ASSERT_EQ(lines.size(), 4'004u + 2 * 52);  // 53 lines
  const std::string head =
      "From: a@example.org\r\nSubject: sizes\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"z\"\r\n\r\n--z\r\n"
      "Content-Type: text/plain\r\n\r\nsee attached\r\n--z\r\n"
      "Content-Type: application/octet-stream; name=\"x.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string message = head + lines + "\r\n--z--\r\n";
  const std::string structure =
      "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 12 1)(\"application\" "
      "\"octet-stream\" (\"name\" \"x.bin\") NIL NIL \"base64\" " +
      std::to_string(lines.size()) + ") \"mixed\")";
  // Gives 0 when no attachment is listed, so that a lost part shows as a wrong size instead of
  // reading past the end of an empty list.
  const auto size_of = [&](const std::string& bytes) {
    const auto m = convert(bytes, {}, structure).message;
    return m.attachments.empty() ? 0 : m.attachments[0].size;
  };
  // With the whole part at hand the padding is seen: the last group holds one byte, not three,
  // which gives 3,001 where the octet count alone would give 3,003.
  EXPECT_EQ(size_of(message), 3'001u);
  // Cut off inside the part: the breaks are taken out, the padding can't be known.
  EXPECT_EQ(size_of(message.substr(0, head.size() + 1'000)), 3'003u);
  // The bytes here have no part that matches the structure, so there is nothing to measure. The
  // size falls back on the same calculation as for a part cut short: 4,108 octets less 104 of
  // breaks, 1,001 groups, 3,003 bytes.
  EXPECT_EQ(size_of("From: a@example.org\r\n\r\nnot the message the server describes"), 3'003u);

  // A file of 2 MiB in lines of 76: within a byte of its size.
  std::vector<AttachmentPart> parts;
  // The fetched message is a temporary that lives until the end of this statement. That is enough,
  // since the parts own their strings and keep no view into the structure.
  list_attachment_parts(
      *fetched_items("BODYSTRUCTURE (\"application\" \"zip\" NIL NIL NIL \"base64\" 2869788)")
           .body_structures.begin(),
      parts);
  ASSERT_EQ(parts.size(), 1u);
  // From 2,869,788 octets, 36,792 full lines give up 73,584 bytes of breaks. The 2,796,204
  // characters left are 699,051 groups, or 2,097,153 bytes, one more than 2 MiB because the
  // padding does not show in a count.
  EXPECT_EQ(parts[0].size, 2'097'153u);
}

// A way of writing base64: padded or not, in lines of `width` characters, each followed by
// `line_tail` and, but for the last, `line_end`; `after` follows the last.
struct Base64Layout {
  const char* name;
  bool padded;
  std::size_t width;
  std::string line_end;
  std::string line_tail;
  std::string after;
};

// The first entry is also picked by its index in the test of sizes from both ends, which counts on
// its lines of 76 characters and CR LF. New layouts belong further down.
const Base64Layout kBase64Layouts[] = {
    {"padded, CR LF", true, 76, "\r\n", "", ""},
    {"unpadded, CR LF", false, 76, "\r\n", "", ""},
    {"padded, LF", true, 76, "\n", "", ""},
    {"unpadded, LF", false, 76, "\n", "", ""},
    {"lines of 72", true, 72, "\r\n", "", ""},
    {"lines of 64, LF", true, 64, "\n", "", ""},
    {"spaces at line ends", true, 76, "\r\n", "  ", ""},
    {"white space after the last line", true, 76, "\r\n", "", "\r\n \t\r\n"},
    {"unpadded, LF, white space", false, 76, "\n", " \t", "\n "},
};

// Since 7 shares no factor with 256, the values run through all 256 bytes before they repeat. The
// data thus holds NUL and high bytes, and a shifted or dropped byte shows when the decoded part is
// compared.
std::string sample_bytes(std::size_t length) {
  std::string data;
  for (std::size_t i = 0; i < length; ++i) data += static_cast<char>(i * 7 % 256);
  return data;
}

std::string base64_laid_out(std::string_view data, const Base64Layout& layout) {
  GText encoded(g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size()));
  std::string_view rest = encoded.get();
  // The character = occurs in base64 as padding alone, so cutting at the first one removes just
  // that. When there is none, find returns npos and the whole text stays.
  if (!layout.padded) rest = rest.substr(0, rest.find('='));
  std::string lines;
  // The step is held to what is left, because removing more characters than a view has is
  // undefined. The break goes in front of each line but the first, which leaves the last line with
  // its line_tail and no break; whatever is to follow it comes from after.
  for (; !rest.empty(); rest.remove_prefix(std::min(layout.width, rest.size()))) {
    if (!lines.empty()) lines += layout.line_end;
    lines += std::string(rest.substr(0, layout.width)) + layout.line_tail;
  }
  return lines + layout.after;
}

// A base64 part fetched whole measures as the bytes it decodes to, which are the bytes its
// download gives: for a last group of one, two or three bytes or a last line full, with its
// padding or without it, lines ending in CR LF or LF, white space at line ends or after them.
TEST(ConvertMessage, Base64PartsMeasureAsTheBytesTheyDecodeTo) {
  // The first three lengths leave a last group of three, one and two bytes. The fourth is for full
  // lines: 57 bytes make 76 characters, so in the layouts of that width the last of its 40 lines
  // is as long as the rest.
  for (const std::size_t length : {3'000u, 3'001u, 3'002u, 57u * 40}) {
    const std::string data = sample_bytes(length);
    for (const Base64Layout& l : kBase64Layouts) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + l.name);
      const std::string content = base64_laid_out(data, l);
      // The server counts every line end as CR LF.
      const std::size_t bare = l.line_end == "\n" ? std::ranges::count(content, '\n') : 0;
      // The octets passed here are those the server would report, so for LF layouts each bare line
      // feed adds one. Without that the announced size and the fetched bytes would disagree in a
      // way a real server's do not.
      const std::string structure =
          "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1)(\"application\" "
          "\"octet-stream\" (\"name\" \"x.bin\") NIL NIL \"base64\" " +
          std::to_string(content.size() + bare) + ") \"mixed\")";
      std::string message =
          "From: a@example.org\nSubject: sizes\nMIME-Version: 1.0\n"
          "Content-Type: multipart/mixed; boundary=\"z\"\n\n--z\nContent-Type: text/plain\n\n"
          "see\n--z\nContent-Type: application/octet-stream; name=\"x.bin\"\n"
          "Content-Transfer-Encoding: base64\n\n";
      // The frame is written with LF and converted as a whole before the content is added.
      // Converting afterwards would also touch the breaks inside the content, which are what the
      // layout is testing.
      if (l.line_end == "\r\n") message = core::replace_all(message, "\n", "\r\n");
      // The line end before the closing delimiter belongs to that delimiter and not to the part,
      // and so it is not among the octets counted in the structure.
      message += content + l.line_end + "--z--" + l.line_end;
      const auto m = convert(message, {}, structure).message;
      ASSERT_EQ(m.attachments.size(), 1u);
      EXPECT_EQ(m.attachments[0].size, length);
      // Decoding the same content must give back the original bytes, so the size shown for an
      // attachment and the length of its download agree.
      EXPECT_EQ(decode_part_bytes('b', content), data);
    }
  }
}

// A part past the fetched prefix is sized from its first and last kilobyte.
TEST(Base64SizeFromEnds, TheEndsOfLinesLaidOutAlikeTellTheBytes) {
  // Takes the ends as a fetch of 1,024 bytes from either side would give them. For a part shorter
  // than that, both ends are the whole part and overlap, and the head is simply counted.
  const auto from_ends = [](std::string_view part) {
    const std::size_t end = std::min<std::size_t>(1'024, part.size());
    return base64_size_from_ends(part.size(), part.substr(0, end), part.substr(part.size() - end));
  };
  // The lengths cover the three kinds of last group, a full last line (57 bytes make one line of
  // 76), and 700 bytes. These make 936 characters, which stay under 1,024 with their breaks and
  // white space in every layout, so the head holds the whole part.
  for (const std::size_t length : {30'000u, 30'001u, 30'002u, 57u * 500, 700u}) {
    const std::string data = sample_bytes(length);
    for (const Base64Layout& l : kBase64Layouts) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + l.name);
      EXPECT_EQ(from_ends(base64_laid_out(data, l)), length);
    }
  }
  const Base64Layout& plain = kBase64Layouts[0];
  const std::string part = base64_laid_out(sample_bytes(30'000), plain);
  // In the first row the missing character lies in the 201st line, out of sight of both ends, and
  // the arithmetic gives it away. The whole part has 41,052 octets: 526 lines of 78 and a last one
  // of 24. With one octet less, what stands before the last line no longer divides by 78. In the
  // second row 40,000 characters form a single line, so the head shows no break to measure by.
  const std::pair<const char*, std::string> untold[] = {
      {"a line short in the middle", std::string(part).erase(78 * 200 + 10, 1)},
      {"a line longer than the head",
       base64_laid_out(sample_bytes(30'000), {"one line", true, 50'000, "\r\n", "", ""})},
      {"data after the padding", base64_laid_out(sample_bytes(30'001), plain) + "\r\nQQ=="},
      {"text after the data", part + "\r\n-- \r\nsent from my phone"},
  };
  for (const auto& [name, broken] : untold) EXPECT_EQ(from_ends(broken), std::nullopt) << name;
}

TEST(ConvertMessage, BodiesAreCutOnCharacterBoundaries) {
  const std::string head = "From: a@example.org\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const auto ascii = convert(head + std::string(300'000, 'a')).message;
  ASSERT_TRUE(ascii.text);
  // The limits are in bytes, not characters, and the dots that mark a shortened preview count
  // towards its 256. The fuzz target stops on anything larger than these two.
  EXPECT_EQ(ascii.text->size(), 262'144u);
  EXPECT_EQ(ascii.snippet.size(), 256u);
  EXPECT_TRUE(ascii.snippet.ends_with("...")) << ascii.snippet;

  // "é" is two bytes: with 262,143 "a"s before it, it would straddle the limit.
  const auto straddling = convert(head + std::string(262'143, 'a') + "é and more").message;
  ASSERT_TRUE(straddling.text);
  EXPECT_EQ(straddling.text->size(), 262'143u);
}

TEST(ConvertMessage, LongHtmlGivesTheSnippetOfItsStart) {
  const std::string head = "From: a@example.org\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  std::string paragraphs;
  for (int i = 0; i < 20'000; ++i) paragraphs += "<p>word " + std::to_string(i) + "</p>\r\n";
  // A style sheet longer than the first share read for the preview holds no text at all.
  const std::string long_style = "<style>" + std::string(40'000, ' ') + "p { margin: 0 }</style>";
  // Both rounds expect the same preview, so the style sheet must change nothing: its content is no
  // text, and a first share made up of it alone must not end in an empty preview. The paragraphs
  // run to more than 262,144 bytes, which puts the HTML past what a record keeps.
  for (const std::string& style : {std::string(), long_style}) {
    const auto m = convert(head + "<html><head>" + style + "</head><body><p>Dear reader,</p>" +
                           paragraphs + "</body></html>")
                       .message;
    EXPECT_EQ(m.snippet.size(), 256u);
    EXPECT_TRUE(m.snippet.starts_with("Dear reader, word 0 word 1 word 2 ")) << m.snippet;
    EXPECT_TRUE(m.snippet.ends_with("...")) << m.snippet;
  }
}

// The break after "Hello" belongs to the delimiter that follows, so the parts arrive without one,
// and the line feed between the words is added in joining them. Without it the text would read
// "HelloWorld".
TEST(ConvertMessage, TwoPlainPartsAreJoinedWithALineFeed) {
  const auto m = convert(
                     "Content-Type: multipart/mixed; boundary=\"q\"\r\n\r\n--q\r\n"
                     "Content-Type: text/plain\r\n\r\nHello\r\n--q\r\n"
                     "Content-Type: text/plain\r\n\r\nWorld\r\n--q--\r\n")
                     .message;
  EXPECT_EQ(m.text, "Hello\nWorld");
}

TEST(ConvertMessage, InternalDateWinsOverTheDateHeader) {
  const std::string message = "Date: Fri, 1 Jan 1999 00:00:00 +0000\r\n\r\nx\r\n";
  // The three checks go down the order of preference: a readable INTERNALDATE, then the Date
  // header when the server's date does not read, as with a 32nd of January, and zero when there is
  // neither.
  EXPECT_EQ(convert(message, "01-Jan-2024 00:00:00 +0000").message.sent_at, 1704067200);
  EXPECT_EQ(convert(message, "32-Jan-2024 00:00:00 +0000").message.sent_at, 915148800);
  EXPECT_EQ(convert("\r\nx\r\n").message.sent_at, 0);
}

// The zone is subtracted: 14:05:09 +0200 is 12:05:09 UTC, and midnight at -0130 is 01:30 UTC the
// same day. One second before 1970 gives -1, a valid time, so failure has to be a null and cannot
// be a negative number. A day that the month lacks in that year, a zone of 24 hours and text left
// over at the end are refused.
TEST(ParseInternalDate, Table) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"7-Jul-2024 14:05:09 +0200", 1720353909},
      {" 7-Jul-2024 14:05:09 +0200", 1720353909},
      {"07-jul-2024 14:05:09 +0200", 1720353909},
      {"31-Dec-1969 23:59:59 +0000", -1},
      {"29-Feb-2024 00:00:00 -0130", 1709170200},
      {"29-Feb-2023 00:00:00 +0000", std::nullopt},
      {"7-Jul-2024 14:05:09 +0200 x", std::nullopt},
      {"7-Jux-2024 14:05:09 +0200", std::nullopt},
      {"7-Jul-2024 14:05:09 +2400", std::nullopt},
      {"7-Jul-2024 14:05:09", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_internal_date(text), expected) << text;
}

TEST(ConvertMessage, GmailLabelsPlaceTheMessage) {
  struct Case {
    std::string folder;
    Strings labels;
    Strings folders;
  };
  const std::string all = "[Gmail]/All Mail";
  // System labels turn into the layout's folders, while \Important and \Starred place a message
  // nowhere. A user's label alone, as with Receipts, leaves the message in All Mail as well; an
  // inbox, draft, sent or snoozed label takes that folder off the list. \Draft and \Drafts
  // together name the drafts folder twice, so the list may hold duplicates. In the bin the labels
  // do not count.
  const Case cases[] = {
      {all, {"\\Inbox", "\\Important", "Work"}, {"INBOX", "Work"}},
      {all, {}, {all}},
      {all, {"Receipts"}, {"Receipts", all}},
      {all, {"INBOX"}, {"INBOX"}},
      {all, {"\\Draft", "\\Drafts"}, {"[Gmail]/Drafts", "[Gmail]/Drafts"}},
      {all, {"\\Sent", "\\Starred"}, {"[Gmail]/Sent Mail"}},
      {all, {"SNOOZED"}, {"SNOOZED"}},
      {"[Gmail]/Bin", {"\\Inbox", "Work"}, {"[Gmail]/Bin"}},
  };
  for (const auto& c : cases) {
    FetchedMessage fetched;
    fetched.gmail_labels = c.labels;
    const auto record = imap_message_to_record(fetched, "1", c.folder, gmail_layout(), true);
    EXPECT_EQ(record.folders, c.folders) << ::testing::PrintToString(c.labels);
  }
  // Elsewhere the fetched folder alone, labels or not.
  FetchedMessage fetched;
  // The label is given while the Gmail flag is off: it is the flag, not the presence of labels,
  // that decides whether labels are looked at.
  fetched.gmail_labels = {"\\Inbox"};
  EXPECT_EQ(imap_message_to_record(fetched, "1.2.Lists/Team", "Lists/Team", plain_layout(), false)
                .folders,
            Strings{"Lists/Team"});
}

// An empty list of parts means that the structure has nothing to open or save. The comparison
// covers each field of a part and the order of the list.
struct PartsCase {
  const char* name;
  std::string structure;
  std::vector<AttachmentPart> parts;
};

TEST(ListAttachmentParts, Table) {
  // Two unnamed text leaves that count as the body. The rows put them beside other parts to move
  // the section numbers: with both inside an alternative, that multipart is part 1 and the image
  // after it is part 2.
  const std::string text = R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 10 1))";
  const std::string html = R"(("text" "html" NIL NIL NIL "7bit" 10 1))";
  const PartsCase cases[] = {
      {"single text part", R"(("text" "plain" NIL NIL NIL "7bit" 10 1))", {}},
      {"single text part as attachment",
       R"(("text" "plain" NIL NIL NIL "7bit" 10 1 NIL ("ATTACHMENT" NIL)))",
       {{"1", "text/plain", std::nullopt, std::nullopt, 10, 'n', false}}},
      {"mixed with a pdf",
       "(" + text + R"(("application" "PDF" ("name" "report.pdf") NIL NIL "base64" 1001) "mixed"))",
       {{"2", "application/pdf", "report.pdf", std::nullopt, 732, 'b', false}}},
      {"inline image beside alternatives",
       "((" + text + html +
           R"( "alternative")("image" "png" NIL " <<part2>> " NIL "base64" 1000) "mixed"))",
       {{"2", "image/png", std::nullopt, "part2", 732, 'b', true}}},
      {"related with inline image and attached pdf",
       "(" + html +
           R"(("image" "png" NIL "<img1>" NIL "base64" 8 NIL ("inline" NIL))("application" "pdf" NIL "<p>" NIL "quoted-printable" 9 NIL ("attachment" ("filename" "a.pdf"))) "related"))",
       {{"2", "image/png", std::nullopt, "img1", 6, 'b', true},
        {"3", "application/pdf", "a.pdf", "p", 9, 'q', false}}},
      {"calendar without a name is body",
       "(" + text + R"(("text" "calendar" NIL NIL NIL "7bit" 5 1) "mixed"))",
       {}},
      {"calendar with a name",
       "(" + text + R"(("text" "calendar" ("name" "invite.ics") NIL NIL "7bit" 5 1) "mixed"))",
       {{"2", "text/calendar", "invite.ics", std::nullopt, 5, 'n', false}}},
      // A Content-Type the server couldn't read comes as empty type and subtype: text/plain.
      {"unreadable type is text", R"(("" "" NIL NIL NIL "7bit" 13 1))", {}},
      {"missing type is text", R"((NIL NIL NIL NIL NIL "7bit" 13 1))", {}},
      {"unreadable part beside an image",
       R"((("" "" NIL NIL NIL "7bit" 5 1)("image" "png" NIL NIL NIL "base64" 8) "mixed"))",
       {{"2", "image/png", std::nullopt, std::nullopt, 6, 'b', false}}},
      {"half a type is text",
       R"(("" "html" ("name" "notes") NIL NIL "7bit" 5 1))",
       {{"1", "text/plain", "notes", std::nullopt, 5, 'n', false}}},
      {"attached message is not entered",
       "(" + text +
           R"(("message" "rfc822" NIL NIL NIL "7bit" 300 ("date" "subj" NIL NIL NIL NIL NIL NIL NIL "<m@x>") ()" +
           text +
           R"(("application" "pdf" ("name" "in.pdf") NIL NIL "base64" 8) "mixed") 9) "mixed"))",
       {{"2", "message/rfc822", std::nullopt, std::nullopt, 300, 'n', false}}},
  };
  for (const auto& c : cases) {
    // The sizes in the table depend on the encoding: base64 octets are worked out, so 8 give 6 and
    // both 1,000 and 1,001 give 732, while quoted-printable and plain parts keep the server's
    // count. Types come out in lower case, and a Content-ID loses its white space and all its
    // brackets.
    const auto fetched = fetched_items("BODYSTRUCTURE " + c.structure);
    ASSERT_EQ(fetched.body_structures.size(), 1u) << c.name;
    std::vector<AttachmentPart> parts;
    list_attachment_parts(fetched.body_structures[0], parts);
    EXPECT_EQ(parts, c.parts) << c.name;
  }
}

TEST(AttachmentPartName, DecodesAndPrefersTheDisposition) {
  struct Case {
    Parameters type;
    Parameters disposition;
    std::optional<std::string> name;
  };
  // Parameter names match in either case. The extended form wins over the plain one even across
  // headers, but a filename beats a name, so the last of the mixed rows takes "plain.txt" although
  // the type offers "name*". Numbered pieces are joined before use, with the charset of the first
  // applying to the escaped ones.
  const Case cases[] = {
      {{}, {{"filename*", "utf-8''Rapport%20%C3%A9t%C3%A9.pdf"}}, "Rapport été.pdf"},
      {{{"name", "=?UTF-8?B?w6l0w6kucGRm?="}}, {}, "été.pdf"},
      {{}, {{"FILENAME", "a\"b.txt"}}, "ab.txt"},
      {{{"name", "type.txt"}}, {{"filename", "disposition.txt"}}, "disposition.txt"},
      {{{"name*", "utf-8''star.txt"}}, {{"filename", "plain.txt"}}, "plain.txt"},
      {{{"charset", "utf-8"}}, {{"size", "3"}}, std::nullopt},
      // RFC 2231 continuations, with and without charsets.
      {{}, {{"filename*0*", "utf-8''R%C3%A9sum"}, {"filename*1*", "%C3%A9.pdf"}}, "Résumé.pdf"},
      {{}, {{"filename*0", "long name "}, {"filename*1", "in two.txt"}}, "long name in two.txt"},
      {{{"name*0*", "iso-8859-1''caf%E9"}, {"name*1", ".txt"}}, {}, "café.txt"},
      {{{"name", "=?UTF-8?B?w6l0w6k=?= =?UTF-8?B?LnBkZg==?="}}, {}, "été.pdf"},
      {{}, {{"filename", "\"\""}}, "\"\""},  // decodes to nothing: the value as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_part_name(c.type, c.disposition), c.name)
        << ::testing::PrintToString(c.disposition);
  }
}

// Encoded words as mailers fold and split them: over several lines, a character cut between two
// words, base64 padding in each word, and specials that would split an address list.
TEST(ConvertMessage, EncodedWordsOverFoldedLinesJoinAsOneText) {
  struct Case {
    const char* name;
    std::string encoded;  // as written in the header, folds included
    std::string text;
  };
  // White space between two encoded words is dropped, but it stays between a word and plain text.
  // The bytes of neighbouring words in one charset are joined before they are converted: C3 and A9
  // are no characters alone and together make "é". Words in different charsets have to be
  // converted one by one.
  const Case cases[] = {
      {"folded Q words",
       "=?UTF-8?Q?MySurvey.com:_You_have?=\r\n =?UTF-8?Q?_a_survey_waiting!?= 91123105",
       "MySurvey.com: You have a survey waiting! 91123105"},
      {"folded with a tab", "=?UTF-8?Q?one?=\r\n\t=?UTF-8?Q?two?=", "onetwo"},
      {"padded base64 words", "=?UTF-8?B?w6l0w6k=?=\r\n =?UTF-8?B?IGV0w6k=?=", "été eté"},
      {"base64 words without space", "=?UTF-8?B?w6k=?==?UTF-8?B?w6k=?=", "éé"},
      {"a character cut between words", "=?UTF-8?Q?caf=C3?=\r\n =?UTF-8?Q?=A9?= ok", "café ok"},
      {"another charset next", "=?UTF-8?Q?a?= =?ISO-8859-1?Q?=E9?=", "aé"},
      {"white space beside plain text stays", "Ann =?UTF-8?Q?Caf=C3=A9?= at noon",
       "Ann Café at noon"},
      {"a folded plain text", "Lunch\r\n on Friday", "Lunch on Friday"},
      {"a comma and a colon in a word", "=?UTF-8?Q?Doe,_John:?=", "Doe, John:"},
      {"angle brackets in a word", "=?UTF-8?Q?x_<evil@example.com>?=", "x <evil@example.com>"},
  };
  for (const Case& c : cases) {
    // The same text goes through the From, To and Subject headers and an attachment name. The
    // addresses must be split before the words are decoded, or the comma and brackets in the last
    // two rows would make up extra recipients. The line breaks are taken out for the structure
    // because a quoted IMAP string can't hold them.
    const auto record = convert(
        "From: " + c.encoded + " <sender@example.org>\r\nTo: " + c.encoded +
            " <to@example.org>, other@example.org\r\nSubject: " + c.encoded + "\r\n\r\nx\r\n",
        {},
        "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)(\"application\" \"pdf\" "
        "(\"name\" \"" +
            core::replace_all(c.encoded, "\r\n", "") + "\") NIL NIL \"base64\" 8) \"mixed\")");
    const auto& m = record.message;
    EXPECT_EQ(m.subject, c.text) << c.name;
    EXPECT_EQ(m.from_email, "sender@example.org") << c.name;
    EXPECT_EQ(m.from_name, c.text) << c.name;
    EXPECT_EQ(m.to, (std::vector<MessageAddress>{{"to@example.org", c.text},
                                                 {"other@example.org", std::nullopt}}))
        << c.name;
    ASSERT_EQ(m.attachments.size(), 1u);
    // Attachment names pass through one more step that makes them fit for a file. The expected
    // value goes through the same function, since characters such as a colon or angle brackets may
    // not come out as they are in the subject.
    EXPECT_EQ(m.attachments[0].name, safety::safe_attachment_file_name(c.text)) << c.name;
  }
}

// Encoded words can decode to any character: a subject or a name that became "...\r\nBcc: ..."
// must not carry the break into anything stored, shown, replied to or forwarded.
TEST(ConvertMessage, DecodedHeaderTextsCarryNoControlCharacters) {
  struct Case {
    const char* name;
    std::string encoded;  // RFC 2047 words, Q encoding
    std::string text;
  };
  // What separates words becomes a space, and a run of it a single one: CR and LF together give
  // one space in the first row. U+0085, U+2028 and U+2029 count as line breaks too. Other control
  // characters, U+009B among them, vanish without a space, so "a=01b" reads "ab".
  const Case cases[] = {
      {"a line break becomes a space", "Invoice=0D=0ABcc=3A_x=40evil.example",
       "Invoice Bcc: x@evil.example"},
      {"lone line feeds and carriage returns", "a=0Ab=0Dc", "a b c"},
      {"tabs, form feeds and vertical tabs", "a=09b=0Cc=0Bd", "a b c d"},
      {"other line breaks", "a=C2=85b=E2=80=A8c=E2=80=A9d", "a b c d"},
      {"other control characters go", "a=01b=07c=1Bd=7Fe=C2=9Bf", "abcdef"},
      {"ordinary text stays", "Caf=C3=A9_=E2=80=94_ok", "Café — ok"},
  };
  for (const Case& c : cases) {
    // The word is put into each field that holds decoded text, because names, subject and
    // attachment names could be cleaned at different places in the conversion and a gap in one
    // would not show in the others.
    const std::string word = "=?utf-8?q?" + c.encoded + "?=";
    const auto record =
        convert("From: " + word + " <a@example.org>\r\nTo: " + word +
                    " <b@example.org>\r\nCc: " + word + " <c@example.org>\r\nReply-To: " + word +
                    " <d@example.org>\r\nSubject: " + word + "\r\n\r\nx\r\n",
                {},
                "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)"
                "(\"application\" \"pdf\" (\"name\" \"" +
                    word + "\") NIL NIL \"base64\" 8) \"mixed\")");
    const auto& m = record.message;
    EXPECT_EQ(m.subject, c.text) << c.name;
    EXPECT_EQ(m.from_name, c.text) << c.name;
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0].name, c.text) << c.name;
    ASSERT_EQ(m.cc.size(), 1u);
    EXPECT_EQ(m.cc[0].name, c.text) << c.name;
    ASSERT_EQ(record.reply_to.size(), 1u);
    EXPECT_EQ(record.reply_to[0].name, c.text) << c.name;
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].name, safety::safe_attachment_file_name(c.text)) << c.name;
  }
  // A name made of nothing else is no name.
  EXPECT_EQ(convert("From: =?utf-8?q?=0D=0A?= <a@example.org>\r\n\r\nx").message.from_name,
            std::nullopt);
}

TEST(ConvertMessage, AttachmentsFromTheBodyStructureWithDecodedNames) {
  const auto m =
      fixture("rfc2231.eml",
              "BODYSTRUCTURE ((\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" "
              "60 1)(\"application\" \"pdf\" NIL NIL NIL \"base64\" 656 NIL "
              "(\"attachment\" (\"filename*\" \"utf-8''Rapport%20%C3%A9t%C3%A9.pdf\")))"
              "(\"image\" \"png\" (\"name\" \"=?UTF-8?B?w6l0w6kucG5n?=\") "
              "\"<logo@example.org>\" NIL \"base64\" 12) \"mixed\")")
          .message;
  ASSERT_EQ(m.attachments.size(), 2u);
  // The 656 octets are 640 characters and eight breaks, hence 480 bytes. The image in the next
  // check has 12 octets, which worked out would be 9 bytes; the 8 expected there is what the
  // fetched bytes hold once the padding is seen.
  EXPECT_EQ(m.attachments[0], (store::IncomingAttachment{"Rapport été.pdf", "application/pdf", 480,
                                                         "b:2:7.42.INBOX", std::nullopt}));
  EXPECT_EQ(m.attachments[1], (store::IncomingAttachment{"été.png", "image/png", 8,
                                                         "b:3:7.42.INBOX", "logo@example.org"}));
  EXPECT_TRUE(m.has_attachments);
}

// The name shown and saved is a file's, whatever folders the sender wrote into it.
TEST(ConvertMessage, AttachmentNamesKeepOnlyTheirLastComponent) {
  struct Case {
    std::string parameter;  // as the body structure gives it
    std::string name;
  };
  // The backslash separates folders as well as the slash, and the name is decoded before it is
  // cut: an encoded "=2F" or "%2F" must not bring a folder back in. A name of which nothing usable
  // is left, such as "..", becomes "attachment".
  const Case cases[] = {
      {"(\"name\" \"../../whoa\")", "whoa"},
      {"(\"name\" \"/evil/filename\")", "filename"},
      {"(\"name\" \"..\\\\..\\\\x\")", "x"},
      {"(\"name\" \"..\")", "attachment"},
      {"(\"name\" \"=?UTF-8?Q?..=2F..=2Fencoded.pdf?=\")", "encoded.pdf"},
      {"(\"name*\" \"utf-8''%2E%2E%2F%2E%2E%2Fextended.pdf\")", "extended.pdf"},
  };
  for (const Case& c : cases) {
    const auto m = convert("Subject: s\r\n\r\nx\r\n", {},
                           "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)"
                           "(\"application\" \"pdf\" " +
                               c.parameter + " NIL NIL \"base64\" 8) \"mixed\")")
                       .message;
    ASSERT_EQ(m.attachments.size(), 1u) << c.parameter;
    EXPECT_EQ(m.attachments[0].name, c.name) << c.parameter;
  }
}

TEST(ConvertMessage, InlineImagesAloneShowNoAttachmentMark) {
  const auto m = convert("Subject: logo\r\n\r\nx\r\n", {},
                         "BODYSTRUCTURE ((\"text\" \"html\" NIL NIL NIL \"7bit\" 60 1)"
                         "(\"image\" \"png\" NIL \"<logo>\" NIL \"base64\" 12) \"related\")")
                     .message;
  // The image is still listed, with its Content-ID free of brackets so that the HTML can refer to
  // it. It is left out of has_attachments because it belongs to the page and is no file the sender
  // added.
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].content_id, "logo");
  EXPECT_FALSE(m.has_attachments);
}

TEST(DecodePartBytes, Table) {
  // Line breaks within base64 are skipped. In quoted-printable an = at the end of a line joins it
  // to the next, so "caf=C3=A9=", a break and "!" give "café!". The letter x stands for an
  // encoding that is not known, whose bytes pass through unchanged.
  const std::tuple<char, std::string, std::string> cases[] = {
      {'b', "SGVsbG8=", "Hello"},        {'b', "SGVs\r\nbG8=\r\n", "Hello"},
      {'q', "caf=C3=A9=\r\n!", "café!"}, {'n', "=C3 as is", "=C3 as is"},
      {'x', "SGVsbG8=", "SGVsbG8="},
  };
  for (const auto& [encoding, input, output] : cases) {
    EXPECT_EQ(decode_part_bytes(encoding, input), output) << encoding << " " << input;
  }
}

// A fold of CR, LF and tab counts as one run and leaves one space. The stray byte FF can't occur
// in UTF-8 and turns into U+FFFD instead of being dropped, and white space alone gives an empty
// string.
TEST(CleanHeaderText, CollapsesWhiteSpaceAndRepairsBytes) {
  EXPECT_EQ(clean_header_text(" a\r\n\tb  c \r\n"), "a b c");
  EXPECT_EQ(clean_header_text("x\xff"), "x\xEF\xBF\xBD");
  EXPECT_EQ(clean_header_text(" \r\n "), "");
}

}  // namespace
}  // namespace envelark::imap
