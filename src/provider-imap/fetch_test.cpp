// FETCH answers as recorded from Dovecot, their body structures, and UID set text.
#include "provider-imap/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

// Checks UID set text and the reading of FETCH answers against tables of cases, hand-written
// response lines and recorded transcripts. A transcript is fed whole to a ResponseReader and
// drained until it gives no more responses, while a single line goes through parse_response;
// either way the first data element ends up in read_fetched_message. The set tests need no parser,
// and one of them feeds the output of uid_set_text back into uid_set_contains.
std::vector<Response> responses_of(const std::string& transcript) {
  ResponseReader reader;
  reader.feed(transcript);
  std::vector<Response> responses;
  while (auto r = reader.next()) responses.push_back(std::move(*r));
  return responses;
}

FetchedMessage fetched(std::string_view line) {
  auto response = parse_response(line);
  // The ASSERT macros return without a value, so they can't be used in a function that returns a
  // message; the line is printed to tell which call failed.
  EXPECT_TRUE(response && response->is("FETCH") && !response->data.empty()) << line;
  return read_fetched_message(response->data.front());
}

TEST(UidSetText, RunsAndSingles) {
  // The first case is unsorted and holds 4 twice. The last sits at the top of the 32-bit range,
  // where adding one to the larger UID would wrap to 0.
  const std::pair<std::vector<std::uint32_t>, std::string_view> cases[] = {
      {{7, 3, 4, 5, 9, 10, 4}, "3:5,7,9:10"},
      {{}, ""},
      {{42}, "42"},
      {{1, 2}, "1:2"},
      {{5, 5, 5}, "5"},
      {{4294967295u, 4294967294u}, "4294967294:4294967295"},
  };
  for (const auto& [uids, text] : cases) EXPECT_EQ(uid_set_text(uids), text);
}

TEST(UidSetContains, SetsAsCommandsWriteThem) {
  // The malformed sets ask for a UID that a lenient reader would let in: 3 is a good first item in
  // "3,,4" and "3,", 4 would fit "x:5" if x counted as 0, and 4294967296 cut to 32 bits is 0.
  const std::tuple<std::string_view, std::uint32_t, bool> cases[] = {
      {"5,9:10", 5, true},   {"5,9:10", 7, false}, {"5,9:10", 10, true},
      {"5,9:10", 11, false}, {"10:9", 9, true},    {"1:*", 4294967295u, true},
      {"100:*", 99, false},  {"100:*", 100, true}, {"*:100", 7000, true},
      {"*", 42, true},       {"", 1, false},       {"3,,4", 3, false},
      {"3,", 3, false},      {"x:5", 4, false},    {"4294967296", 0, false},
  };
  for (const auto& [set, uid, inside] : cases) {
    EXPECT_EQ(uid_set_contains(set, uid), inside) << set << " " << uid;
  }
  // What uid_set_text writes, it reads back.
  const std::vector<std::uint32_t> uids = {3, 4, 5, 7, 9, 10};
  // From 1 to 11 the loop covers the set "3:5,7,9:10", its gaps at 6 and 8, and UIDs beyond both
  // ends.
  for (std::uint32_t uid = 1; uid <= 11; ++uid) {
    EXPECT_EQ(uid_set_contains(uid_set_text(uids), uid), std::ranges::count(uids, uid) == 1) << uid;
  }
}

// What a UID FETCH of a set asked for, as against news of other messages the server sends.
TEST(AnswersUidIn, FetchAnswersNamingAUidOfTheSet) {
  // The set asked about is 10:12. UID is found after FLAGS as well as before it, and the 12 in
  // EXISTS and UIDNEXT lies in the set but isn't the UID of a FETCH answer.
  const std::pair<std::string_view, bool> cases[] = {
      {"* 3 FETCH (FLAGS () UID 12 BODY[] \"x\")\r\n", true},
      {"* 4 FETCH (UID 99 FLAGS (\\Seen))\r\n", false},
      {"* 3 FETCH (FLAGS (\\Seen))\r\n", false},
      {"* 12 EXISTS\r\n", false},
      {"* OK [UIDNEXT 12] still working\r\n", false},
  };
  for (const auto& [line, asked] : cases) {
    const auto response = parse_response(line);
    ASSERT_TRUE(response) << line;
    EXPECT_EQ(answers_uid_in(*response, "10:12"), asked) << line;
  }
  // An answer too large to keep still names its message.
  ResponseReader reader(ReaderLimits{.max_response_bytes = 64});
  // The 100-byte literal alone exceeds the limit of 64, and the UID stands before it.
  reader.feed("* 3 FETCH (UID 11 BODY[] {100}\r\n" + std::string(100, 'a') + ")\r\n");
  const auto unreadable = reader.next();
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->kind, Response::Kind::Unreadable);
  EXPECT_TRUE(answers_uid_in(*unreadable, "10:12"));
}

TEST(ChangedSinceModifier, LeftOutWithoutAStoredModSequence) {
  EXPECT_EQ(changed_since_modifier(0), "");
  // The leading space belongs to the result, so it can be appended straight to a command.
  EXPECT_EQ(changed_since_modifier(9001), " (CHANGEDSINCE 9001)");
}

TEST(ReadFetchedMessage, DovecotAnswers) {
  const auto responses = responses_of(read_testdata("dovecot_fetch.txt"));
  // Must stop here on a wrong count, since the loop below indexes the responses. The sixth is only
  // counted.
  ASSERT_EQ(responses.size(), 6u);
  std::vector<FetchedMessage> messages;
  for (std::size_t i = 0; i < 5; ++i)
    messages.push_back(read_fetched_message(responses[i].data[0]));

  // Comparing an optional with a plain number also fails when the optional is empty, so no
  // separate check is needed.
  EXPECT_EQ(messages[0].uid, 1u);
  EXPECT_FALSE(messages[0].seen);
  EXPECT_EQ(messages[0].modseq, 6u);
  EXPECT_EQ(messages[0].internal_date, "15-Dec-2026 05:09:57 +0000");
  EXPECT_EQ(messages[0].body_prefix.size(), 148u);
  EXPECT_TRUE(messages[0].body_prefix.ends_with("Hello Bob.\r\n"));
  EXPECT_TRUE(messages[1].seen);
  EXPECT_TRUE(messages[1].flagged);
  EXPECT_TRUE(messages[2].seen);
  EXPECT_FALSE(messages[2].flagged);
  // The text part of message 5 ends a line with "{5}" inside the literal.
  EXPECT_EQ(messages[4].body_prefix.size(), 741u);
  // A literal is read by its byte count, so a "{5}" at a line end inside it must stay text and not
  // start another literal.
  EXPECT_NE(messages[4].body_prefix.find("\"quoted\" {5}\r\n"), std::string::npos);

  ASSERT_EQ(messages[0].body_structures.size(), 1u);
  const auto& single = messages[0].body_structures[0];
  EXPECT_FALSE(single.is_multipart());
  EXPECT_EQ(single.type, "text");
  EXPECT_EQ(single.parameters, (Parameters{{"charset", "us-ascii"}}));
  // "Hello Bob." is 10 characters, and CR and LF make 12, in one line.
  EXPECT_EQ(single.size, 12u);
  EXPECT_EQ(single.lines, 1u);

  const auto& report = messages[1].body_structures[0];
  ASSERT_EQ(report.parts.size(), 2u);
  EXPECT_EQ(report.subtype, "mixed");
  EXPECT_EQ(report.parameters, (Parameters{{"boundary", "b1"}}));
  EXPECT_EQ(report.parts[1].subtype, "pdf");
  EXPECT_EQ(report.parts[1].encoding, "base64");
  EXPECT_EQ(report.parts[1].size, 64u);
  // IMAP gives a line count for text and message/rfc822 parts, not for a pdf.
  EXPECT_EQ(report.parts[1].lines, std::nullopt);

  const auto& picture = messages[2].body_structures[0];
  ASSERT_EQ(picture.parts.size(), 2u);
  // The first part is a multipart itself, so this checks that parts nest.
  EXPECT_EQ(picture.parts[0].subtype, "alternative");
  EXPECT_EQ(picture.parts[0].parts.size(), 2u);
  // The trailing space is kept: ids aren't trimmed.
  EXPECT_EQ(picture.parts[1].id, "<part1.img> ");
  EXPECT_EQ(picture.parts[1].disposition, std::nullopt);

  const auto& forwarded = messages[3].body_structures[0];
  ASSERT_EQ(forwarded.parts.size(), 2u);
  const auto& attached = forwarded.parts[1];
  EXPECT_EQ(attached.type, "message");
  EXPECT_EQ(attached.size, 334u);
  EXPECT_EQ(attached.lines, 16u);
  ASSERT_TRUE(attached.message);
  // The attached mail has a structure of its own, and inner.zip is found in there, not among the
  // parts of the outer message.
  ASSERT_EQ(attached.message->parts.size(), 2u);
  EXPECT_EQ(attached.message->parts[1].disposition,
            (Disposition{"attachment", {{"filename", "inner.zip"}}}));
  EXPECT_EQ(attached.disposition, (Disposition{"ATTACHMENT", {}}));  // kept as written

  const auto& named = messages[4].body_structures[0];
  ASSERT_EQ(named.parts.size(), 3u);
  // Encoded words stay undecoded here, and so does the percent-encoded "filename*" below, whose
  // name keeps its asterisk.
  EXPECT_EQ(named.parts[1].parameters, (Parameters{{"name", "=?UTF-8?B?w6l0w6kucGRm?="}}));
  EXPECT_EQ(named.parts[1].disposition,
            (Disposition{"attachment", {{"filename*", "utf-8''Rapport%20%C3%A9t%C3%A9.pdf"}}}));
  EXPECT_EQ(named.parts[2].description, "An \"invite\"");
  EXPECT_EQ(named.parts[2].language, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(named.parts[2].location, "http://example.org/x.ics");
}

TEST(ReadFetchedMessage, OnlyTheWholeBodySetsThePrefix) {
  const auto responses = responses_of(read_testdata("dovecot_fetch_sections.txt"));
  const auto message = read_fetched_message(responses.at(0).data.at(0));
  // The UID shows that the answer was read, so the empty fields below mean its other items were
  // passed over.
  EXPECT_EQ(message.uid, 5u);
  EXPECT_TRUE(message.body_prefix.empty());
  EXPECT_TRUE(message.body_structures.empty());
  // {3} announces three bytes, so the closing parenthesis isn't part of the body.
  EXPECT_EQ(fetched("* 1 FETCH (BODY[] {3}\r\nabc)\r\n").body_prefix, "abc");
  // NIL must not end up as the text "NIL".
  EXPECT_EQ(fetched("* 1 FETCH (BODY[] NIL)\r\n").body_prefix, "");
}

TEST(ReadFetchedMessage, ItemsOfEachKind) {
  // Flag names match in either case, and the Gmail ids and the mod-sequence are all too large for
  // 32 bits.
  auto m = fetched(
      "* 1 FETCH (FLAGS (\\SEEN \\flagged) UID 9 X-GM-MSGID 1278455344230334865 "
      "X-GM-THRID 1266894439832287888 MODSEQ (12121231000))\r\n");
  EXPECT_TRUE(m.seen && m.flagged);
  EXPECT_EQ(m.uid, 9u);
  EXPECT_EQ(m.gmail_message_id, 1278455344230334865u);
  EXPECT_EQ(m.gmail_thread_id, 1266894439832287888u);
  EXPECT_EQ(m.modseq, 12121231000u);

  EXPECT_FALSE(fetched("* 1 FETCH (FLAGS ())\r\n").seen);
  // Each FLAGS item sets both anew.
  m = fetched("* 1 FETCH (FLAGS (\\Seen) FLAGS (\\Flagged))\r\n");
  EXPECT_FALSE(m.seen);
  EXPECT_TRUE(m.flagged);

  m = fetched("* 1 FETCH (X-GM-LABELS (\\Inbox \"say \\\"hi\\\"\" \"back\\\\slash\" Work))\r\n");
  // Quoted labels lose their escapes, while the backslash of \Inbox is part of the name and stays.
  EXPECT_EQ(m.gmail_labels,
            (std::vector<std::string>{"\\Inbox", "say \"hi\"", "back\\slash", "Work"}));

  EXPECT_EQ(fetched("* 1 FETCH (RFC822.SIZE 44)\r\n").uid, std::nullopt);
  // One above the largest 32-bit number: the UID has to be missing, not wrapped to 0.
  EXPECT_EQ(fetched("* 1 FETCH (UID 4294967296)\r\n").uid, std::nullopt);
}

}  // namespace
}  // namespace envelark::imap
