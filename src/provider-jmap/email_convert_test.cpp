// The Email/get request and the conversion of Emails into stored records, case by case.
#include "provider-jmap/email_convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail-safety/file_names.h"
#include "provider-jmap/mail_test_support.h"

namespace envelark::jmap {
namespace {

using core::json::Value;
using testing::parse;

// Feeds literal JSON or text to the pure conversion functions and compares what comes back, from
// the request's arguments to dates and trusted server ids. The conversion tests go through the
// helper below, which parses an Email and converts it; when no record comes back it notes a
// failure with the JSON and hands on a default record, so the caller's checks still run. Two of
// the case tables leave out the "id", without which an Email yields no record, and their loops
// splice it in before converting. The tests share no state and can run in any order.
store::IncomingMessage convert(const std::string& email) {
  auto converted = convert_jmap_email(parse(email));
  EXPECT_TRUE(converted.has_value()) << email;
  return converted ? *converted : store::IncomingMessage{};
}

TEST(EmailGetRequest, AsksForTheFixedPropertiesAndBodyValues) {
  const std::vector<std::string> ids{"M1", "M2"};
  // Written out and parsed back, so the checks see the JSON the server would get and not the
  // fields of GetArgs.
  const Value request = parse(json_text(email_get_args("A1", ids)));
  EXPECT_EQ(*core::json::find(request, "accountId").value->string(), "A1");
  const auto& properties = *core::json::find(request, "properties").value->array();
  // Asserted, since the indexes below would run past the end of a shorter list. They are fixed
  // positions: a property added ahead of index 19 moves both later ones, and the numbers here have
  // to move with it.
  ASSERT_EQ(properties.size(), 30u);
  EXPECT_EQ(*properties[0].string(), "id");
  EXPECT_EQ(*properties[19].string(), "header:Authentication-Results:asText:all");
  EXPECT_EQ(*properties[22].string(), "header:List-Unsubscribe-Post");
  EXPECT_EQ(core::json::find(request, "ids").value->array()->size(), 2u);
  // The server leaves body values out unless asked for them; without these two flags "bodyValues"
  // would come back empty, and with it the text, the HTML and the snippet's first source.
  EXPECT_TRUE(*core::json::find(request, "fetchTextBodyValues").value->boolean());
  EXPECT_TRUE(*core::json::find(request, "fetchHTMLBodyValues").value->boolean());
  // The number is spelled out, not taken from kMaxBodyValueBytes, so a change of the constant
  // shows up here. std::get throws if the parser holds the number as another type than an unsigned
  // integer.
  EXPECT_EQ(std::get<std::uint64_t>(core::json::find(request, "maxBodyValueBytes").value->value),
            262'144u);
  // Left out of the request, which makes the server send its default properties for each body
  // part. Those include the partId, type, blobId and cid that the conversion reads.
  EXPECT_EQ(core::json::find(request, "bodyProperties").value, nullptr);
}

struct ConvertCase {
  const char* name;
  const char* email;  // the Email's members besides "id"
  // Each row brings a lambda of its own type, which std::function lets one table hold; a row
  // checks just the fields it is about.
  std::function<void(const store::IncomingMessage&)> check;
};

// A row gives only the properties it is about, so each one also runs the conversion with nearly
// everything else missing.
TEST(EmailConversion, FillsEachFieldFromItsProperty) {
  const std::vector<ConvertCase> cases = {
      {"no thread id: its own", R"({})",
       [](const auto& m) { EXPECT_EQ(m.message.thread_id, "E1"); }},
      {"thread id", R"({"threadId":"T9"})",
       [](const auto& m) { EXPECT_EQ(m.message.thread_id, "T9"); }},
      {"seen true", R"({"keywords":{"$seen":true}})",
       [](const auto& m) { EXPECT_FALSE(m.message.unread); }},
      {"seen false", R"({"keywords":{"$seen":false}})",
       [](const auto& m) { EXPECT_TRUE(m.message.unread); }},
      {"no keywords", R"({})", [](const auto& m) { EXPECT_TRUE(m.message.unread); }},
      {"seen in capitals doesn't count", R"({"keywords":{"$Seen":true}})",
       [](const auto& m) { EXPECT_TRUE(m.message.unread); }},
      {"flagged", R"({"keywords":{"$flagged":true}})",
       [](const auto& m) { EXPECT_TRUE(m.message.flagged); }},
      {"mailboxes set false are left out", R"({"mailboxIds":{"A":true,"B":false}})",
       [](const auto& m) { EXPECT_EQ(m.folders, std::vector<std::string>{"A"}); }},
      {"no from", R"({})",
       [](const auto& m) {
         // A missing sender is an empty address but no name at all: from_name is optional, and an
         // empty text in it would mean that a name was given and was empty.
         EXPECT_EQ(m.message.from_email, "");
         EXPECT_FALSE(m.message.from_name);
       }},
      {"two froms keep the first",
       R"({"from":[{"name":"Ann","email":"ann@x.org"},{"name":"Bo","email":"bo@x.org"}]})",
       [](const auto& m) {
         // One From header may list several authors, while the record has room for a single
         // sender.
         EXPECT_EQ(m.message.from_email, "ann@x.org");
         EXPECT_EQ(m.message.from_name, "Ann");
       }},
      // The plain properties carry the last copy of a header given twice; the first counts.
      {"of two from headers the first",
       R"({"from":[{"name":"Bo","email":"spoof@y.org"}],
           "header:From:asAddresses:all":[[{"name":"Ann","email":"ann@x.org"}],
                                          [{"name":"Bo","email":"spoof@y.org"}]]})",
       [](const auto& m) {
         // The outer list has one entry per header and the inner one an entry per address, so Ann
         // is the first address of the first header. The plain "from" names Bo, which shows that
         // the list of copies goes ahead of it.
         EXPECT_EQ(m.message.from_email, "ann@x.org");
         EXPECT_EQ(m.message.from_name, "Ann");
       }},
      {"of two to, cc and reply-to headers the first",
       R"({"to":[{"email":"t2@x.org"}],"cc":[{"email":"c2@x.org"}],"replyTo":[{"email":"r2@x.org"}],
           "header:To:asAddresses:all":[[{"email":"t1@x.org"}],[{"email":"t2@x.org"}]],
           "header:Cc:asAddresses:all":[[{"email":"c1@x.org"}],[{"email":"c2@x.org"}]],
           "header:Reply-To:asAddresses:all":[[{"email":"r1@x.org"}],[{"email":"r2@x.org"}]]})",
       [](const auto& m) {
         ASSERT_EQ(m.message.to.size(), 1u);
         EXPECT_EQ(m.message.to[0].email, "t1@x.org");
         ASSERT_EQ(m.message.cc.size(), 1u);
         EXPECT_EQ(m.message.cc[0].email, "c1@x.org");
         ASSERT_EQ(m.reply_to.size(), 1u);
         EXPECT_EQ(m.reply_to[0].email, "r1@x.org");
       }},
      {"of two subjects, message ids and references the first",
       R"({"subject":"Second","messageId":["m2@x"],"references":["r2@x"],
           "header:Subject:asText:all":["First","Second"],
           "header:Message-ID:asMessageIds:all":[["m1@x"],["m2@x"]],
           "header:References:asMessageIds:all":[["r1@x","r0@x"],["r2@x"]]})",
       [](const auto& m) {
         // The message id is the first id of the first header, while the references are that
         // header's whole list in its own order: r1@x and r0@x are kept, r2@x from the second
         // header isn't added.
         EXPECT_EQ(m.message.subject, "First");
         EXPECT_EQ(m.message.rfc_id, "m1@x");
         EXPECT_EQ(m.message.references, (std::vector<std::string>{"r1@x", "r0@x"}));
       }},
      {"a header absent: its empty copy list leaves the plain property",
       R"({"subject":"Only","header:Subject:asText:all":[]})",
       [](const auto& m) { EXPECT_EQ(m.message.subject, "Only"); }},
      {"an empty name stays empty", R"({"to":[{"name":"","email":"a@x.org"},{"email":"b@x.org"}]})",
       [](const auto& m) {
         // The first address gives its name as "" and the second gives none; the record keeps the
         // two apart.
         ASSERT_EQ(m.message.to.size(), 2u);
         EXPECT_EQ(m.message.to[0].name, std::optional<std::string>(""));
         EXPECT_FALSE(m.message.to[1].name);
       }},
      {"empty message id list", R"({"messageId":[]})",
       [](const auto& m) { EXPECT_FALSE(m.message.rfc_id); }},
      {"two message ids keep the first", R"({"messageId":["a@x","b@x"]})",
       [](const auto& m) { EXPECT_EQ(m.message.rfc_id, "a@x"); }},
      {"empty references win over in-reply-to", R"({"references":[],"inReplyTo":["p@x"]})",
       [](const auto& m) { EXPECT_TRUE(m.message.references.empty()); }},
      {"in-reply-to without references", R"({"inReplyTo":["p@x"]})",
       [](const auto& m) { EXPECT_EQ(m.message.references, std::vector<std::string>{"p@x"}); }},
      {"html only: no text",
       R"({"textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
           "bodyValues":{"1":{"value":"<p>hi</p>"}}})",
       [](const auto& m) {
         // JMAP lists a lone HTML part under textBody as well as htmlBody. The part's type
         // decides, not the list it is in, or the markup would be stored as the plain text.
         EXPECT_FALSE(m.message.text);
         EXPECT_EQ(m.html, "<p>hi</p>");
       }},
      {"plain only: no html",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],"htmlBody":[{"partId":"1","type":"text/plain"}],
           "bodyValues":{"1":{"value":"hi"}}})",
       [](const auto& m) {
         // The same the other way round: a plain part listed under htmlBody must not become the
         // HTML.
         EXPECT_EQ(m.message.text, "hi");
         EXPECT_FALSE(m.html);
       }},
      {"two plain parts joined by a line feed",
       R"({"textBody":[{"partId":"1","type":"text/plain"},{"partId":"2","type":"text/plain"}],
           "bodyValues":{"1":{"value":"one"},"2":{"value":"two"}}})",
       [](const auto& m) { EXPECT_EQ(m.message.text, "one\ntwo"); }},
      {"a part without its value is skipped",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],"bodyValues":{}})",
       [](const auto& m) { EXPECT_FALSE(m.message.text); }},
      {"attachments: defaults, blob-less skipped, content ids",
       R"({"attachments":[{"type":"image/png","name":"a.png","size":5,"blobId":"B1","cid":"  <<c1>>  "},
                          {"name":"nob.txt"},
                          {"blobId":"B2","cid":"<>"},
                          {"blobId":"B3"}]})",
       [](const auto& m) {
         // Four entries give three records: "nob.txt" has no blobId to download it by, so B2 moves
         // up to index 1.
         const auto& a = m.message.attachments;
         ASSERT_EQ(a.size(), 3u);
         // White space and all the angle brackets around the content id go: "  <<c1>>  " is stored
         // as "c1".
         EXPECT_EQ(a[0], (store::IncomingAttachment{"a.png", "image/png", 5, "B1", "c1"}));
         // Name, type and size are missing and take their defaults. The content id "<>" was given,
         // so it ends as an empty text; B3 below gave none and has no value.
         EXPECT_EQ(a[1], (store::IncomingAttachment{"attachment", "application/octet-stream", 0,
                                                    "B2", ""}));
         EXPECT_FALSE(a[2].content_id);
       }},
      {"attachment names keep only their last component",
       R"({"attachments":[{"name":"../../whoa","blobId":"B1"},{"name":"/evil/filename","blobId":"B2"},
                          {"name":"..\\\\..\\\\x","blobId":"B3"},{"name":"..","blobId":"B4"}]})",
       [](const auto& m) {
         // Both kinds of slash end a component: the third name reaches the conversion with
         // backslashes and still comes down to "x". Of ".." nothing usable remains, so the default
         // name takes its place.
         std::vector<std::string> names;
         for (const auto& a : m.message.attachments) names.push_back(a.name);
         EXPECT_EQ(names, (std::vector<std::string>{"whoa", "filename", "x", "attachment"}));
       }},
      {"one authentication result as a text",
       R"({"header:Authentication-Results:asText:all":"mx.example; spf=pass"})",
       [](const auto& m) {
         // The property asks for every copy and so normally brings a list; a bare text is taken as
         // a list of one.
         EXPECT_EQ(m.authentication_results, std::vector<std::string>{"mx.example; spf=pass"});
       }},
      {"authentication results null", R"({"header:Authentication-Results:asText:all":null})",
       [](const auto& m) { EXPECT_TRUE(m.authentication_results.empty()); }},
      {"list headers",
       R"({"header:List-Id:asText":"News <news.x.org>",
           "header:List-Unsubscribe":" <https://x.org/u>",
           "header:List-Unsubscribe-Post":" List-Unsubscribe=One-Click"})",
       [](const auto& m) {
         EXPECT_EQ(m.list_id, "News <news.x.org>");
         // Asserted before the arrow below, which is undefined on an empty optional. The header
         // comes in its raw form with the space after the colon, and the address is what stands
         // between the angle brackets.
         ASSERT_TRUE(m.message.unsubscribe);
         EXPECT_EQ(m.message.unsubscribe->one_click, "https://x.org/u");
       }},
      {"received at", R"({"receivedAt":"2024-05-01T10:00:00Z","hasAttachment":true})",
       [](const auto& m) {
         // 2024-05-01 is day 19,844 since 1970: 19,844 × 86,400 s plus 36,000 s for ten o'clock
         // make 1,714,557,600.
         EXPECT_EQ(m.message.sent_at, 1714557600);
         // The flag comes from "hasAttachment" by itself; this Email lists no attachments.
         EXPECT_TRUE(m.message.has_attachments);
       }},
      {"wrong types read as absent",
       R"({"subject":5,"from":"ann","keywords":[],"mailboxIds":["A"],"preview":null})",
       [](const auto& m) {
         // A mistyped property costs only its own field: the number given as subject becomes an
         // empty text and the rest of the Email is still converted.
         EXPECT_EQ(m.message.subject, "");
         EXPECT_EQ(m.message.from_email, "");
         EXPECT_TRUE(m.folders.empty());
       }},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = c.email;
    // Goes in right after the opening brace. {"threadId":"T9"} becomes
    // {"id":"E1","threadId":"T9"}, while {} takes no comma, since {"id":"E1",} isn't JSON.
    email.insert(1, email.size() > 2 ? R"("id":"E1",)" : R"("id":"E1")");
    c.check(convert(email));
  }
}

// A snippet is shown as text, so it must be text: the part's own words for plain text, the text
// of the HTML for HTML. A server's preview may be the HTML's source, whose entities the page
// would then show as written ("&lt;doko@…" where the message says "<doko@…").
TEST(EmailConversion, TheSnippetIsTheTextOfTheFirstBodyPart) {
  struct Case {
    const char* name;
    // A std::string and not a literal, because the last row builds its 300 letters when the test
    // runs.
    std::string email;  // the Email's members besides "id"
    std::string snippet;
  };
  // Entities are decoded in a single pass: "&amp;lt;y" gives "&lt;y", where a second pass would
  // give "<y". In plain text they aren't decoded at all. Runs of white space become one space, so
  // "wrote:\r\n> hi\r\n" ends as "wrote: > hi". The 300 letters are cut to 253 and three dots, 256
  // characters in all.
  const Case cases[] = {
      {"html only, previewed as its source",
       R"({"preview":"<p>Mat &lt;doko@lists.example&gt; wrote</p>",
           "textBody":[{"partId":"1","type":"text/html"}],"htmlBody":[{"partId":"1","type":"text/html"}],
           "bodyValues":{"1":{"value":"<p>Mat &lt;doko@lists.example&gt; wrote</p>"}}})",
       "Mat <doko@lists.example> wrote"},
      {"html entities read once",
       R"({"htmlBody":[{"partId":"1","type":"text/html"}],
           "bodyValues":{"1":{"value":"Tom&nbsp;&amp;&nbsp;Jerry &#60;x&#x3E; &amp;lt;y&amp;gt; &copy;"}}})",
       "Tom & Jerry <x> &lt;y&gt; ©"},
      {"plain text keeps its angle brackets",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],
           "bodyValues":{"1":{"value":"Mat Sender <doko@lists.example> wrote:\r\n> hi\r\n"}}})",
       "Mat Sender <doko@lists.example> wrote: > hi"},
      {"an entity written in plain text is what it says",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],
           "bodyValues":{"1":{"value":"write &lt;doko@lists.example&gt; &amp; <b>not bold</b>"}}})",
       "write &lt;doko@lists.example&gt; &amp; <b>not bold</b>"},
      {"plain text wins over its html alternative",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],
           "htmlBody":[{"partId":"2","type":"text/html"}],
           "bodyValues":{"1":{"value":"the plain one"},"2":{"value":"<p>the html one</p>"}}})",
       "the plain one"},
      {"a part without a value is passed over",
       R"({"textBody":[{"partId":"1","type":"image/png"},{"partId":"2","type":"text/plain"}],
           "bodyValues":{"2":{"value":"under the picture"}}})",
       "under the picture"},
      {"no body value: the server's preview",
       R"({"preview":"the server's line","textBody":[{"partId":"1","type":"text/plain"}],"bodyValues":{}})",
       "the server's line"},
      {"a long text is cut",
       R"({"textBody":[{"partId":"1","type":"text/plain"}],"bodyValues":{"1":{"value":")" +
           std::string(300, 'a') + R"("}}})",
       std::string(253, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = c.email;
    // The comma is always added here, so a row needs at least one member of its own.
    email.insert(1, R"("id":"E1",)");
    EXPECT_EQ(convert(email).message.snippet, c.snippet);
  }
}

// The server hands over subjects and names with their encoded words decoded, so they can hold
// any character: one that became "...\r\nBcc: ..." must not carry the break into anything
// stored, shown, replied to or forwarded.
TEST(EmailConversion, DecodedHeaderTextsCarryNoControlCharacters) {
  struct Case {
    const char* name;
    // Escapes such as \r\n stay as written in the raw literal and become real control characters
    // only when the JSON is parsed, which is how they arrive from a server.
    const char* json;  // the text as a JSON string's contents
    std::string text;
  };
  // White space and line breaks, U+0085, U+2028 and U+2029 among them, turn into a space and a run
  // into just one; other control characters vanish without a gap. U+0085 and U+009B take two bytes
  // in UTF-8, so looking for single bytes below 0x20 would miss them.
  const Case cases[] = {
      {"a line break becomes a space", R"(Invoice\r\nBcc: x@evil.example)",
       "Invoice Bcc: x@evil.example"},
      {"lone line feeds and carriage returns", R"(a\nb\rc)", "a b c"},
      {"tabs, form feeds and vertical tabs", R"(a\tb\fc\u000Bd)", "a b c d"},
      {"other line breaks", R"(a\u0085b\u2028c\u2029d)", "a b c d"},
      {"other control characters go", R"(a\u0001b\u0007c\u001Bd\u007Fe\u009Bf)", "abcdef"},
      {"white space at the ends goes", R"( \r\n\tpadded\t )", "padded"},
      {"ordinary text stays", "Café — ok", "Café — ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("\"") + c.json + "\"";
    const std::string address = R"([{"name":)" + text + R"(,"email":"a@x.org"}])";
    // The same text goes into six fields at once, so a field that skips the cleaning fails under
    // the row's name.
    const auto m = convert(R"({"id":"E1","subject":)" + text + R"(,"from":)" + address +
                           R"(,"to":)" + address + R"(,"cc":)" + address + R"(,"replyTo":)" +
                           address + R"(,"attachments":[{"blobId":"B1","name":)" + text + "}]}");
    EXPECT_EQ(m.message.subject, c.text);
    EXPECT_EQ(m.message.from_name, c.text);
    ASSERT_EQ(m.message.to.size(), 1u);
    EXPECT_EQ(m.message.to[0].name, c.text);
    ASSERT_EQ(m.message.cc.size(), 1u);
    EXPECT_EQ(m.message.cc[0].name, c.text);
    ASSERT_EQ(m.reply_to.size(), 1u);
    EXPECT_EQ(m.reply_to[0].name, c.text);
    ASSERT_EQ(m.message.attachments.size(), 1u);
    // An attachment's name has to meet the rules for file names as well, so the expected one is
    // the cleaned text put through that function, not c.text as it stands.
    EXPECT_EQ(m.message.attachments[0].name, safety::safe_attachment_file_name(c.text));
  }
  // Nothing left of a name: a display name stays an empty one, an attachment is "attachment".
  const auto m = convert(
      R"({"id":"E1","from":[{"name":"\r\n","email":"a@x.org"}],
          "attachments":[{"blobId":"B1","name":"\u0007\t"}]})");
  EXPECT_EQ(m.message.from_name, std::optional<std::string>(""));
  ASSERT_EQ(m.message.attachments.size(), 1u);
  EXPECT_EQ(m.message.attachments[0].name, "attachment");
}

// An Email without an id is passed over and doesn't fail the reply: three entries give two
// records. "notFound" adds none.
TEST(EmailConversion, ReplyListsKeepOrderAndSkipEmailsWithoutId) {
  auto records = convert_email_get_reply(
      parse(R"({"list":[{"id":"A"},{"subject":"no id"},{"id":"B"}],"notFound":["C"]})"));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].message.remote_id, "A");
  EXPECT_EQ((*records)[1].message.remote_id, "B");
}

// No list, a list that is an object, and arguments that aren't an object. Each is an error and not
// an empty result, which would read as a server that knows none of the ids.
TEST(EmailConversion, AReplyWithoutListIsUnusable) {
  EXPECT_FALSE(convert_email_get_reply(parse(R"({"notFound":[]})")).has_value());
  EXPECT_FALSE(convert_email_get_reply(parse(R"({"list":{}})")).has_value());
  EXPECT_FALSE(convert_email_get_reply(parse(R"([])")).has_value());
}

TEST(DateTimes, ReadUtcAndOffsetsAndRefuseOthers) {
  // Noon at +02:00 is ten o'clock UTC, so both rows give the same number. The fraction .789 is
  // dropped, not rounded up to 1714557601. The 30th of February has the right shape but is no day,
  // and a time without "Z" or an offset names no moment.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T10:00:00.789Z", 1714557600},
      {"2024-05-01T12:00:00+02:00", 1714557600},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(unix_seconds_of_date_time(text), seconds) << text;
}

TEST(TrustedAuthServers, OnlyTheServiceDomainAndItsHosts) {
  const std::vector<std::string> service{std::string(kServiceAuthservId)};
  // The domain must be the whole host or follow a dot: "notfastmail.com" ends in it without one,
  // and "fastmail.com.evil.org" only begins with it. The port isn't part of the host, and a URL
  // without a host trusts nobody.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"https://api.fastmail.com/jmap/api/", service},
      {"https://API.FASTMAIL.COM:443/jmap/", service},
      {"https://fastmail.com/", service},
      {"https://notfastmail.com/jmap/", {}},
      {"https://fastmail.com.evil.org/", {}},
      {"/jmap/", {}},
      {"", {}},
  };
  for (const auto& [url, ids] : cases) EXPECT_EQ(trusted_auth_servers(url), ids) << url;
}

}  // namespace
}  // namespace envelark::jmap
