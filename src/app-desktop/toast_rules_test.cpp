// The notifications' forms: conversation or summary, the text rules, and the buttons' URLs.
#include "app-desktop/toast_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app-desktop/toasts.h"
#include "mail-store/test_support.h"

namespace envelark::app {
namespace {

// Drives the notification rules with made-up messages and explicit times, so no test waits on a
// clock. Most form tests keep one history across several build_toast_xml calls, which makes the
// order of calls part of the test: each result depends on what earlier batches left behind. Orders
// are compared as short strings, then the notification inside is examined. The last tests use a
// temporary directory to check what reaches the log file.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The defaults contain no one-time code, so a test that wants a copy button must supply its own
// subject and snippet.
NotificationCandidate message(std::int64_t conversation, std::string sender,
                              std::string subject = "Hello", std::string snippet = "Body text") {
  NotificationCandidate c;
  c.account_label = "Work";
  c.sender_name = std::move(sender);
  c.sender_address = "someone@example.com";
  c.subject = std::move(subject);
  c.snippet = std::move(snippet);
  c.conversation_id = conversation;
  return c;
}

// "show TAG" / "remove TAG" per entry, with " quiet" for a quiet show.
std::vector<std::string> orders(const std::vector<PendingToast>& toasts) {
  std::vector<std::string> out;
  for (const PendingToast& t : toasts) {
    if (const auto* show = std::get_if<ShowToast>(&t))
      out.push_back("show " + show->tag + (show->suppress_popup ? " quiet" : ""));
    else
      out.push_back("remove " + std::get<RemoveToast>(t).tag);
  }
  return out;
}

// Works only for a show entry; std::get throws std::bad_variant_access on a removal. The reference
// points into the passed entry, so the vector holding it must stay alive.
const platform::Notification& shown(const PendingToast& toast) {
  return std::get<ShowToast>(toast).notification;
}

// The expected texts show both sides of each rule: white space folds to single spaces and vanishes
// at the ends, direction characters disappear without leaving a gap, and text with nothing but
// blanks becomes empty.
TEST(ToastText, CleaningEscapingAndCutting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a\tb\n\nc  ", "a b c"},
      {"a\u202Eb\u200Cc\x01", "ab\u200Cc"},  // override gone, zero-width non-joiner kept
      {"x\u2066y\u2069\u200Ez", "xyz"},
      {"\u00A0\u3000", ""},
      {std::string(250, 'a'), std::string(200, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_toast_text(c.in), c.out) << c.in;
  // The accented letter takes two bytes, so a cut by bytes would split it.
  EXPECT_EQ(truncate_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(platform::xml_escape(R"(<a & "b" 'c'>)"),
            "&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;");
}

// Covers subject removal first, then the length cut. \"Lunchtime\" becomes \"time\" because a
// repeated subject needs no separator after it, and a snippet equal to the subject leaves no line
// at all.
TEST(ToastText, Snippets) {
  const std::string w110(110, 'w');
  struct Case {
    std::string snippet, subject, out;
  } cases[] = {
      {"Lunch — at noon?", "lunch", "at noon?"},
      {"LUNCH: lunch | x", "Lunch", "x"},
      {"Lunch", "Lunch", ""},
      {"Lunchtime", "Lunch", "time"},
      {w110, "s", w110},  // exactly 110: whole, no mark
      // 111 characters with a space at byte 60: cut there, trailing punctuation dropped.
      {std::string(59, 'a') + ". " + std::string(50, 'b'), "s", std::string(59, 'a') + "…"},
      // The last space too early: all 110 kept.
      {"a " + std::string(109, 'b'), "s", "a " + std::string(108, 'b') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(toast_snippet(c.snippet, c.subject), c.out) << c.snippet;
}

// The repeated \"A\" raises the count to 5 but not the sender list, which holds four names and
// therefore reads \"and 2 more\".
TEST(ToastText, SenderLinesAndTags) {
  EXPECT_EQ(sender_list_text({"A"}), "A");
  EXPECT_EQ(sender_list_text({"A", "B"}), "A, B");
  SummaryToast summary;
  for (const char* s : {"A", "B", "A", "C", "D"}) add_to_summary(summary, 1, s);
  EXPECT_EQ(sender_list_text(summary.senders), "A, B and 2 more");
  EXPECT_EQ(summary.count, 5u);
  // Signed numbers parse, so +7 and -3 are accepted. An empty rest, trailing letters, a number too
  // large for 64 bits and a tag without the prefix are all left out, and the rest keep tag order.
  EXPECT_EQ(conversation_ids_from_tags({"conversation-+7", "conversation--3", "conversation-",
                                        "conversation-12a", "summary",
                                        "conversation-99999999999999999999", "conversation-4"}),
            (std::vector<std::int64_t>{7, -3, 4}));
}

// The label's ampersand is expected back unchanged, as the notification holds plain text rather
// than markup.
TEST(ToastForms, OneConversationWithItsButtons) {
  ToastHistory history;
  auto c = message(42, "Pat", "Your code", "Your verification code is 123 456");
  c.account_label = "Home & Work";
  auto toasts = build_toast_xml(history, 1000, {c}, kKey);
  ASSERT_EQ(orders(toasts), std::vector<std::string>{"show conversation-42"});
  const platform::Notification& n = shown(toasts[0]);
  EXPECT_EQ(n.summary, "Pat");
  EXPECT_EQ(n.body_lines, (std::vector<std::string>{
                              "Your code", "Your verification code is 123 456", "Home & Work"}));
  EXPECT_EQ(n.launch, "envelark://open/42?k=" + std::string(kKey));
  // The copy button comes first when a code is found, so the positions of the other two depend on
  // it.
  ASSERT_EQ(n.buttons.size(), 3u);
  EXPECT_EQ(n.buttons[0].label, "Copy 123 456");
  EXPECT_EQ(n.buttons[0].url, "envelark://copy/42?k=" + std::string(kKey));
  EXPECT_EQ(n.buttons[1].label + " " + n.buttons[1].url,
            "Archive envelark://archive/42?k=" + std::string(kKey));
  EXPECT_EQ(n.buttons[2].label + " " + n.buttons[2].url,
            "Mark as read envelark://read/42?k=" + std::string(kKey));
  EXPECT_EQ(history.recent.size(), 1u);
}

// The text would yield a code, as in the test above, so the missing copy button can only come from
// the flag.
TEST(ToastForms, NoCodeIsOfferedFromMailTheVerdictFlags) {
  ToastHistory history;
  auto c = message(5, "Bank", "Your code", "Your verification code is 123456");
  c.flagged = true;
  auto toasts = build_toast_xml(history, 0, {c}, kKey);
  ASSERT_EQ(shown(toasts[0]).buttons.size(), 2u);
  EXPECT_EQ(shown(toasts[0]).buttons[0].label, "Archive");
}

// An empty name falls back to the address and a blank subject to the placeholder, while a blank
// snippet adds no line.
TEST(ToastForms, BlankNamesAndSubjects) {
  ToastHistory history;
  auto c = message(1, "", "   ", "   ");
  auto toasts = build_toast_xml(history, 0, {c}, kKey);
  EXPECT_EQ(shown(toasts[0]).summary, "someone@example.com");
  EXPECT_EQ(shown(toasts[0]).body_lines, (std::vector<std::string>{"(no subject)", "Work"}));
  c.sender_name = "   ";  // present: used, and cleans to nothing
  // The second batch reuses the history, but it names the same conversation, so the distinct count
  // stays at 1 and the conversation form is kept.
  toasts = build_toast_xml(history, 0, {c}, kKey);
  EXPECT_EQ(shown(toasts[0]).summary, "");
}

// Follows one history through both forms. Two conversations at 0 stay separate, a third at 10
// seconds makes the summary, and a message at 20 seconds joins it.
TEST(ToastForms, AThirdConversationWithinThirtySecondsFoldsIntoTheSummary) {
  ToastHistory history;
  EXPECT_EQ(build_toast_xml(history, 0, {}, kKey).size(), 0u);
  EXPECT_EQ(orders(build_toast_xml(history, 0, {message(1, "A"), message(2, "B")}, kKey)),
            (std::vector<std::string>{"show conversation-1", "show conversation-2"}));
  auto third = build_toast_xml(history, 10'000, {message(3, "C")}, kKey);
  // Conversation 3 is removed although it was never shown; the rule covers the whole batch.
  // Removals come in ascending id order, ahead of the summary.
  EXPECT_EQ(orders(third),
            (std::vector<std::string>{"remove conversation-1", "remove conversation-2",
                                      "remove conversation-3", "show summary"}));
  EXPECT_EQ(shown(third.back()).summary, "3 new messages");
  EXPECT_EQ(shown(third.back()).body_lines, std::vector<std::string>{"A, B and 1 more"});
  EXPECT_EQ(shown(third.back()).launch, "envelark://open");
  EXPECT_TRUE(shown(third.back()).buttons.empty());
  // Within 30 s of the summary: updated quietly.
  auto fourth = build_toast_xml(history, 20'000, {message(1, "A")}, kKey);
  EXPECT_EQ(orders(fourth),
            (std::vector<std::string>{"remove conversation-1", "show summary quiet"}));
  // Sender A and conversation 1 are already in the summary, yet the message still counts, giving 3
  // + 1 = 4.
  EXPECT_EQ(shown(fourth.back()).summary, "4 new messages");
  // Long after: conversation toasts again; the old summary stays untouched.
  EXPECT_EQ(orders(build_toast_xml(history, 60'000, {message(9, "Z")}, kKey)),
            std::vector<std::string>{"show conversation-9"});
  // The summary was last renewed at 20 seconds, so at 60 seconds it is 40 seconds old and the new
  // message does not join it.
  EXPECT_EQ(history.summary->count, 4u);
}

// Three messages in one conversation give one notification, taken from the last candidate, while
// the history keeps all three.
TEST(ToastForms, OneConversationsBurstShowsItsNewestAndCountsEveryMessage) {
  ToastHistory history;
  auto toasts = build_toast_xml(
      history, 0,
      {message(7, "A", "s", "one"), message(7, "B", "s", "two"), message(7, "C", "s", "three")},
      kKey);
  ASSERT_EQ(orders(toasts), std::vector<std::string>{"show conversation-7"});
  EXPECT_EQ(shown(toasts[0]).summary, "C");
  EXPECT_EQ(history.recent.size(), 3u);
  // A time stamp after now counts as age 0: still recent.
  auto later = build_toast_xml(history, -5, {message(8, "D"), message(9, "E")}, kKey);
  // The three remembered messages and the two new ones span conversations 7, 8 and 9, which
  // reaches the limit of three and gives a count of 3 + 2 = 5.
  EXPECT_EQ(shown(later.back()).summary, "5 new messages");
}

// The stub fails every show and accepts every removal, so only two of the three entries leave a
// line. The second line proves that the first failure did not stop the loop.
TEST(ToastForms, FailuresOfTheCentreAreLoggedPerEntry) {
  struct Failing : platform::NotificationCentre {
    std::expected<void, std::string> show(const std::string&, const platform::Notification&,
                                          bool) override {
      return std::unexpected(std::string("service gone"));
    }
    std::expected<void, std::string> remove(const std::string&) override { return {}; }
    std::expected<std::vector<std::string>, std::string> shown_tags() override { return {}; }
  } centre;
  store::testing::TempDir dir;
  show_pending_toast(centre, dir.path(),
                     {RemoveToast{"conversation-1"}, ShowToast{"summary", {}, false},
                      ShowToast{"conversation-2", {}, false}});
  std::ifstream log(dir.path() / "toasts.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "toast failed: service gone\ntoast failed: service gone\n");
}

// The size is checked before writing, so the file may grow past the limit by one entry before it
// is moved aside.
TEST(ToastLog, RotatesPastOneMebibyte) {
  store::testing::TempDir dir;
  const auto log = dir.path() / "toasts.log";
  const auto old = dir.path() / "toasts.old.log";
  append_toast_log(dir.path(), "");
  // An empty message still writes its line break, hence one byte.
  EXPECT_EQ(std::filesystem::file_size(log), 1u);
  std::filesystem::resize_file(log, 1'048'576);
  append_toast_log(dir.path(), "kept");  // exactly 1 MiB: appended to
  // 1,048,576 bytes plus \"kept\" and its line break make 1,048,581.
  EXPECT_EQ(std::filesystem::file_size(log), 1'048'581u);
  EXPECT_FALSE(std::filesystem::exists(old));
  // An earlier old log is put in place to show that rotation replaces it instead of failing or
  // appending.
  std::ofstream(old) << "earlier";
  append_toast_log(dir.path(), "fresh");
  EXPECT_EQ(std::filesystem::file_size(old), 1'048'581u);
  // The new log holds only \"fresh\" and its line break.
  EXPECT_EQ(std::filesystem::file_size(log), 6u);
  append_toast_log(dir.path() / "missing", "nowhere");  // no error reaches the caller
}

}  // namespace
}  // namespace envelark::app
