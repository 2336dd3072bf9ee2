// The response reader: framing by the grammar, literals, codes, and what it refuses.
#include "provider-imap/response.h"

#include <gtest/gtest.h>

#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

// A null result fails the running test but doesn't stop it: value_or then hands back an empty
// Untagged response, so callers can read its fields without dereferencing an empty optional. A
// ParseError isn't caught here and ends the test.
Response parse(std::string_view text) {
  auto response = parse_response(text);
  EXPECT_TRUE(response) << text;
  return response.value_or(Response{});
}

TEST(ResponseReader, StatusResponsesWithCodesAndText) {
  struct Case {
    std::string_view line;
    Response::Kind kind;
    std::string_view tag, name, code_name, code_arguments, text;
  };
  // The rows also fix the normalising rules: "a2 no" must come out with the name "NO", and the
  // PREAUTH line ends in a bare line feed, which has to end a response just as CR LF does.
  const Case cases[] = {
      {"a1 OK [READ-WRITE] Select completed.\r\n", Response::Kind::Tagged, "a1", "OK", "READ-WRITE",
       "", "Select completed."},
      {"* OK [UIDVALIDITY 1797311397] UIDs valid\r\n", Response::Kind::Untagged, "", "OK",
       "UIDVALIDITY", "1797311397", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n", Response::Kind::Untagged, "",
       "OK", "PERMANENTFLAGS", "(\\Seen \\*)", "Flags permitted."},
      {"a2 no [ALREADYEXISTS] Mailbox exists\r\n", Response::Kind::Tagged, "a2", "NO",
       "ALREADYEXISTS", "", "Mailbox exists"},
      {"a3 BAD\r\n", Response::Kind::Tagged, "a3", "BAD", "", "", ""},
      {"* BYE\r\n", Response::Kind::Untagged, "", "BYE", "", "", ""},
      // A status text that looks like a literal marker is text, not a literal.
      {"* OK ready {5}\r\n", Response::Kind::Untagged, "", "OK", "", "", "ready {5}"},
      // Brackets that don't close on the line are text too.
      {"* NO [oops never closed\r\n", Response::Kind::Untagged, "", "NO", "", "",
       "[oops never closed"},
      {"* BAD [BADCHARSET (\"a]b\")] no\r\n", Response::Kind::Untagged, "", "BAD", "BADCHARSET",
       "(\"a]b\")", "no"},
      {"* PREAUTH [CAPABILITY IMAP4rev1] hello\n", Response::Kind::Untagged, "", "PREAUTH",
       "CAPABILITY", "IMAP4rev1", "hello"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.tag, c.tag) << c.line;
    EXPECT_EQ(r.name, c.name) << c.line;
    EXPECT_TRUE(r.is_status()) << c.line;
    // A response without a code compares as empty strings, so rows that expect none leave both
    // code columns empty.
    EXPECT_EQ(r.code ? r.code->name : "", c.code_name) << c.line;
    EXPECT_EQ(r.code ? r.code->arguments : "", c.code_arguments) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  // The arguments stay text in the code; number() reads "6" as 6 on request.
  EXPECT_EQ(parse("* OK [UIDNEXT 6] x\r\n").code->number(), 6u);
  // Without arguments no space may be left before the closing bracket.
  EXPECT_EQ(parse("a NO [NONEXISTENT] gone\r\n").code->render(), "[NONEXISTENT]");
  EXPECT_EQ(parse("* OK [UIDNEXT 6] x\r\n").code->render(), "[UIDNEXT 6]");
}

// The text after "+ " must survive unparsed, since it can be base64 whose padding has to stay
// intact. A bare "+" and "+ " both mean empty text.
TEST(ResponseReader, ContinuationsKeepTheirTextWhole) {
  const auto r = parse("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
  EXPECT_EQ(r.kind, Response::Kind::Continuation);
  EXPECT_EQ(r.text, "eyJzdGF0dXMiOiI0MDEifQ==");
  EXPECT_EQ(parse("+\r\n").text, "");
  EXPECT_EQ(parse("+ \r\n").text, "");
}

TEST(ResponseReader, DataValues) {
  const auto list = parse("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"old\\\" \\\\ x\"\r\n");
  ASSERT_EQ(list.data.size(), 3u);
  EXPECT_TRUE(list.data[0].items[1].is_atom("\\sent"));
  EXPECT_EQ(list.data[1].text, "/");
  EXPECT_EQ(list.data[2].text, "Sent \"old\" \\ x");  // escapes undone once, and only once

  // The six literal bytes are a, b, a quote, c, CR and LF. The quote opens no string and the first
  // line end belongs to the value; the response ends at the second one.
  const auto literal_name = parse("* LIST () NIL {6}\r\nab\"c\r\n\r\n");
  EXPECT_TRUE(literal_name.data[1].is_nil());
  EXPECT_EQ(literal_name.data[2].kind, Value::Kind::String);
  EXPECT_EQ(literal_name.data[2].text, "ab\"c\r\n");

  const auto search = parse("* SEARCH 2 84 882 (MODSEQ 917162500)\r\n");
  ASSERT_EQ(search.data.size(), 4u);
  EXPECT_EQ(search.data[1].number(), 84u);
  EXPECT_TRUE(search.data[3].is_list());

  // A number ahead of the name goes into its own field, so data stays empty here.
  const auto exists = parse("* 23 EXISTS\r\n");
  EXPECT_EQ(exists.number, 23u);
  EXPECT_EQ(exists.name, "EXISTS");
  EXPECT_TRUE(exists.data.empty());

  // Six values: the TAG list, UID, COUNT, 3, ALL and 4:6. The range is a single atom, kept as
  // text.
  const auto esearch = parse("* ESEARCH (TAG \"a5\") UID COUNT 3 ALL 4:6\r\n");
  EXPECT_EQ(esearch.data.size(), 6u);
  EXPECT_EQ(esearch.data[5].text, "4:6");

  const auto capability = parse("* CAPABILITY IMAP4rev1 CONDSTORE X-GM-EXT-1 AUTH=PLAIN\r\n");
  EXPECT_EQ(capability.data.size(), 4u);
  EXPECT_EQ(capability.data[2].text, "X-GM-EXT-1");
}

TEST(ResponseReader, SectionNamesStayOneAtom) {
  // Spaces, parentheses and quotes inside the brackets belong to the item name. If they split it,
  // names and values would no longer alternate, and code that walks a FETCH list two items at a
  // time would pair them wrongly.
  const auto r = parse(
      "* 5 FETCH (BODY[HEADER.FIELDS (FROM \"X-A\")] {3}\r\nabc BODY[]<0> NIL "
      "X-GM-LABELS (\\Inbox \"[Gmail]/Sent Mail\" [Gmail]/Starred))\r\n");
  ASSERT_EQ(r.data.size(), 1u);
  const auto& items = r.data[0].items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].text, "BODY[HEADER.FIELDS (FROM \"X-A\")]");
  EXPECT_EQ(items[1].text, "abc");
  EXPECT_EQ(items[2].text, "BODY[]<0>");
  EXPECT_TRUE(items[3].is_nil());
  EXPECT_EQ(items[5].items[2].text, "[Gmail]/Starred");
}

// An unknown name falls back to plain text when its data doesn't parse. FETCH is a known name, so
// the same kind of unclosed quote is an error there.
TEST(ResponseReader, UnknownResponsesMayCarryFreeText) {
  const auto r = parse("* XSTRANGE some \"unbalanced ( text\r\n");
  EXPECT_EQ(r.name, "XSTRANGE");
  EXPECT_EQ(r.text, "some \"unbalanced ( text");
  EXPECT_THROW(parse_response("* FETCH 1 (UID \"unbalanced\r\n"), ParseError);
}

TEST(ResponseReader, RefusesBrokenGrammarAndLimits) {
  // In order: nothing after the star, a number beyond 32 bits, a list closed twice, a list left
  // open, a literal size that isn't a number, a tag without a status, and a literal glued to an
  // atom.
  for (std::string_view bad :
       {"*\r\n", "* 99999999999 EXISTS\r\n", "* 1 FETCH (UID 1))\r\n", "* LIST (\\A\r\n",
        "* 1 FETCH (X {abc}\r\n)\r\n", "a1\r\n", "* 1 FETCH (X abc{3}\r\nabc)\r\n"}) {
    EXPECT_THROW(parse_response(bad), ParseError) << bad;
  }
  ReaderLimits small;
  small.max_response_bytes = 100;
  small.max_depth = 3;
  EXPECT_THROW(parse_response("* 1 FETCH (X {1000}\r\n" + std::string(1000, 'x') + ")\r\n", small),
               ParseError);
  // The depth limit is inclusive, counting the outer FETCH list: four nested lists break a limit
  // of 3, while three still parse.
  EXPECT_THROW(parse_response("* 1 FETCH ((((1))))\r\n", small), ParseError);
  EXPECT_TRUE(parse_response("* 1 FETCH (((1)))\r\n", small));
}

// Structures as deep as servers keep them read; each nested multipart is one more list.
TEST(ResponseReader, DeepStructuresWithinTheDefaultDepth) {
  // Depth 1 is the single text part, and each round wraps it in one more list. The FETCH list adds
  // another, so depth 200 makes 201 levels, within the default 256, and depth 300 makes 301,
  // beyond it.
  const auto nested = [](int depth) {
    std::string structure = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
    for (int i = 1; i < depth; ++i) structure = "(" + structure + " \"mixed\")";
    return "* 1 FETCH (UID 7 BODYSTRUCTURE " + structure + ")\r\n";
  };
  for (int depth : {63, 64, 65, 200}) {
    EXPECT_NO_THROW(parse_response(nested(depth))) << depth;
  }
  EXPECT_THROW(parse_response(nested(300)), ParseError);
}

// An answer that can't be read is skipped by its framing: the ones after it read as usual, and
// the unreadable one still tells which message it was about when it named its UID.
TEST(ResponseReader, UnreadableAnswersKeepTheStreamInStep) {
  ReaderLimits limits;
  limits.max_response_bytes = 4096;
  limits.max_depth = 8;
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> uid;
  };
  // The last two rows guard the UID lookup against lookalikes: "UID 99" sits in a quoted string
  // and must give nothing, and "UID 98" is part of a nine-byte literal, so the answer must be 16.
  // In the broken grammar row the literal after the closed list still has to be skipped as three
  // bytes.
  const Case cases[] = {
      {"too deep", "* 3 FETCH (UID 12 BODYSTRUCTURE ((((((((((1))))))))))\r\n", "12"},
      {"literal over the limit",
       "* 4 FETCH (UID 13 BODY[] {9000}\r\n" + std::string(9000, 'a') + " FLAGS ())\r\n", "13"},
      {"line over the limit", "* 5 FETCH (UID 14 X " + std::string(9000, 'b') + ")\r\n", "14"},
      {"broken grammar with a literal", "* 6 FETCH (UID 15 X) {3}\r\nabc)\r\n", "15"},
      {"UID only inside a string", "* 7 FETCH (X \"(UID 99\" ((((((((((1))))))))))\r\n", {}},
      {"UID after a literal that holds a UID",
       "* 8 FETCH (BODY[] {9}\r\n UID 98 ) UID 16 Y ((((((((((1))))))))))\r\n", "16"},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 5 cut through line ends and literal markers; 65536 is larger than any of
    // these streams and delivers each in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{65536}}) {
      ResponseReader reader(limits);
      const std::string stream = c.answer + "a1 OK done\r\n";
      std::vector<Response> got;
      for (std::size_t at = 0; at < stream.size(); at += step) {
        reader.feed(std::string_view(stream).substr(at, step));
        while (auto r = reader.next()) got.push_back(std::move(*r));
      }
      // Exactly two: a third would mean that leftovers of the broken answer were read as a
      // response of their own.
      ASSERT_EQ(got.size(), 2u) << c.name << " " << step;
      EXPECT_EQ(got[0].kind, Response::Kind::Unreadable) << c.name;
      EXPECT_EQ(got[0].name, "FETCH") << c.name;
      EXPECT_FALSE(got[0].text.empty()) << c.name;
      if (c.uid) {
        ASSERT_EQ(got[0].data.size(), 1u) << c.name;
        // The data holds the list (UID n), so the number is its second item.
        EXPECT_EQ(got[0].data[0].items.at(1).text, *c.uid) << c.name;
      } else {
        EXPECT_TRUE(got[0].data.empty()) << c.name;
      }
      EXPECT_EQ(got[1].kind, Response::Kind::Tagged) << c.name;
      EXPECT_EQ(got[1].tag, "a1") << c.name;
    }
  }
}

// What the reader holds while an answer is too large stays within the limit, however long the
// line or the literal goes on.
TEST(ResponseReader, HoldsNoMoreThanTheLimitWhileSkipping) {
  ReaderLimits limits;
  limits.max_response_bytes = 1000;
  ResponseReader reader(limits);
  reader.feed("* 1 FETCH (BODY[] {100000000}\r\n");
  const std::string chunk(65536, 'x');
  // The hundred chunks add up to 6,553,600 bytes, far short of the announced 100,000,000, so the
  // literal is still open afterwards and next() has nothing to give.
  for (int i = 0; i < 100; ++i) {
    reader.feed(chunk);
    EXPECT_LE(reader.pending(), limits.max_response_bytes);
  }
  EXPECT_FALSE(reader.next());
  // The same bound for an overlong line without a literal, where no announced size warns the
  // reader in advance.
  ResponseReader endless(limits);
  endless.feed("* 2 FETCH (");
  for (int i = 0; i < 100; ++i) {
    endless.feed(chunk);
    EXPECT_LE(endless.pending(), limits.max_response_bytes);
  }
  // One feed both ends the oversized answer and brings a whole new one; they must come out
  // separately and in order.
  endless.feed(")\r\n* 3 EXISTS\r\n");
  EXPECT_EQ(endless.next()->kind, Response::Kind::Unreadable);
  EXPECT_EQ(endless.next()->name, "EXISTS");
}

// The recorded answers, fed a few bytes at a time, come out as the same whole responses as
// when fed at once: a literal whose content ends in a literal marker or holds a tag-like line
// never ends a response early.
TEST(ResponseReader, DovecotTranscriptInAnySplit) {
  const std::string transcript =
      read_testdata("dovecot_fetch.txt") + read_testdata("dovecot_fetch_sections.txt");
  std::vector<Response> whole;
  {
    ResponseReader reader;
    reader.feed(transcript);
    while (auto r = reader.next()) whole.push_back(std::move(*r));
    // Nothing may be left over, which shows that the transcript ends on a response boundary.
    EXPECT_EQ(reader.pending(), 0u);
  }
  ASSERT_EQ(whole.size(), 8u);
  EXPECT_EQ(whole[5].tag, "a5");
  EXPECT_EQ(whole[6].number, 5u);
  for (std::size_t step : {1, 7, 100, 4096}) {
    // A fresh reader for each step size, so no state carries over from the previous split.
    ResponseReader reader;
    std::vector<Response> pieces;
    for (std::size_t at = 0; at < transcript.size(); at += step) {
      reader.feed(std::string_view(transcript).substr(at, step));
      while (auto r = reader.next()) pieces.push_back(std::move(*r));
    }
    // Stops here on a mismatch, because the loop below indexes both vectors by the same position.
    ASSERT_EQ(pieces.size(), whole.size()) << step;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      // Equality of values goes through nested lists too, comparing kind, text and items at each
      // level.
      EXPECT_EQ(pieces[i].data, whole[i].data) << step << " " << i;
      EXPECT_EQ(pieces[i].text, whole[i].text) << step << " " << i;
    }
  }
}

}  // namespace
}  // namespace envelark::imap
