// Tests of List-Unsubscribe reading and mailto: parsing.
#include "mail-core/unsubscribe.h"

#include <gtest/gtest.h>

#include <string>

namespace envelark::core {
namespace {

using Opt = std::optional<std::string>;
using List = std::vector<std::string>;

// The defaults let a case spell out only the fields it expects; msg() is a message with nothing in
// it. The order must follow the members of MailtoMessage, as the braces fill them by position.
MailtoMessage msg(List to = {}, List cc = {}, List bcc = {}, Opt subject = {}, Opt body = {}) {
  return {std::move(to), std::move(cc), std::move(bcc), std::move(subject), std::move(body)};
}

// `header` and `post` are views, so they must point at text that outlives the table, as string
// literals do. An absent `expected` means that no record may come back.
struct UnsubscribeCase {
  const char* name;
  std::optional<std::string_view> header;
  std::optional<std::string_view> post;
  std::optional<Unsubscribe> expected;
};

TEST(ParseListUnsubscribe, Table) {
  const std::string at_limit = "<https://" + std::string(2048 - 8, 'a') + ">";
  const std::string over_limit = "<https://" + std::string(2048 - 7, 'a') + ">";
  // The NUL case passes its length, 44, because a view made from a plain literal would end at the
  // NUL and lose the mailto entry. The cases with two links show that `web` follows header order
  // while one_click waits for https.
  const UnsubscribeCase cases[] = {
      {"no header, post given", std::nullopt, "List-Unsubscribe=One-Click", std::nullopt},
      {"bare url without brackets", "https://x.example/u", std::nullopt, std::nullopt},
      {"mailto then https", "<mailto:u@x.example>, <https://x.example/u>", std::nullopt,
       Unsubscribe{Opt{}, "mailto:u@x.example", "https://x.example/u"}},
      {"one-click in other case and padded", "<mailto:u@x.example>, <https://x.example/u>",
       "  list-unsubscribe=one-click\r\n",
       Unsubscribe{"https://x.example/u", "mailto:u@x.example", "https://x.example/u"}},
      {"spaces around = do not ask", "<https://x.example/u>", "List-Unsubscribe = One-Click",
       Unsubscribe{Opt{}, Opt{}, "https://x.example/u"}},
      {"http first then https", "<http://x.example/a>, <https://x.example/b>",
       "List-Unsubscribe=One-Click",
       Unsubscribe{"https://x.example/b", Opt{}, "http://x.example/a"}},
      {"only http with one-click", "<http://x.example/a>", "List-Unsubscribe=One-Click",
       Unsubscribe{Opt{}, Opt{}, "http://x.example/a"}},
      {"first mailto wins, bare scheme passed over",
       "<MAILTO:>, <mailto:a@x.example>, <mailto:b@x.example>", std::nullopt,
       Unsubscribe{Opt{}, "mailto:a@x.example", Opt{}}},
      {"capital scheme kept", "<HTTPS://X.example/U>", std::nullopt,
       Unsubscribe{Opt{}, Opt{}, "HTTPS://X.example/U"}},
      {"folded entry rejoined", "<https://x.example/\r\n   unsubscribe?id=1>", std::nullopt,
       Unsubscribe{Opt{}, Opt{}, "https://x.example/unsubscribe?id=1"}},
      {"nul skipped", std::string_view("<https://x.example/\0a>, <mailto:u@x.example>", 44),
       std::nullopt, Unsubscribe{Opt{}, "mailto:u@x.example", Opt{}}},
      {"del skipped", "<https://x.example/\x7F>", std::nullopt, std::nullopt},
      {"tab and U+0085 are removed, not refused", "<https://x.example/\ta\u0085b>", std::nullopt,
       Unsubscribe{Opt{}, Opt{}, "https://x.example/ab"}},
      {"unclosed candidate skipped", "<https://x.example/a <mailto:u@x.example>", std::nullopt,
       Unsubscribe{Opt{}, "mailto:u@x.example", Opt{}}},
      {"other schemes and empty entries dropped", "<ftp://x.example>, < >, <>", std::nullopt,
       std::nullopt},
      {"invalid UTF-8 entry skipped", "<https://x.example/\xFF>", std::nullopt, std::nullopt},
  };
  // The name is printed on a mismatch, since all cases share this one line.
  for (const UnsubscribeCase& c : cases) {
    EXPECT_EQ(parse_list_unsubscribe(c.header, c.post), c.expected) << c.name;
  }
  // Reading through both optionals relies on an entry of exactly 2048 bytes being accepted.
  EXPECT_EQ(parse_list_unsubscribe(at_limit, std::nullopt)->web->size(), 2048u);
  EXPECT_EQ(parse_list_unsubscribe(over_limit, std::nullopt), std::nullopt);
}

// `expected` separates a refused URL, which has no record, from one that is accepted but yields an
// empty message, such as "mailto:" alone.
struct MailtoCase {
  const char* name;
  std::string_view url;
  std::optional<MailtoMessage> expected;
};

TEST(MailtoToMessage, Table) {
  const MailtoCase cases[] = {
      {"scheme alone", "mailto:", msg()},
      {"scheme in any case", "MailTo:a@x.example", msg({"a@x.example"})},
      {"white space before the scheme", " mailto:a@x.example", std::nullopt},
      {"other scheme", "mailtx:a@x.example", std::nullopt},
      {"bad escape in path", "mailto:a%zz@x.example", std::nullopt},
      {"bad escape in a field skips it", "mailto:a@x.example?subject=%zz&cc=c@x.example",
       msg({"a@x.example"}, {"c@x.example"})},
      {"percent at the end is literal", "mailto:?subject=50%", msg({}, {}, {}, "50%")},
      {"percent second to last is literal", "mailto:?subject=5%5", msg({}, {}, {}, "5%5")},
      {"lone high byte fails", "mailto:?subject=%FF&body=ok", msg({}, {}, {}, Opt{}, "ok")},
      {"plus stays in path, becomes space in fields",
       "mailto:a+b@x.example?to=c+d@x.example&cc=e%2Bf@x.example",
       msg({"a+b@x.example"}, {"e+f@x.example"})},
      {"field names in any case, encoded name ignored",
       "mailto:?Subject=Hi&BCC=b@x.example&%73ubject=No", msg({}, {}, {"b@x.example"}, "Hi")},
      {"second subject wins", "mailto:?subject=one&subject=two", msg({}, {}, {}, "two")},
      {"empty second subject clears", "mailto:?subject=one&subject=+", msg()},
      {"bare subject clears", "mailto:?subject=one&&subject", msg()},
      {"subject kept untrimmed", "mailto:?subject=+hi+", msg({}, {}, {}, " hi ")},
      {"body line ends", "mailto:?body=a%0D%0Ab%0Dc%0Ad", msg({}, {}, {}, Opt{}, "a\nb\rc\nd")},
      {"address pieces", "mailto:Name%20%3Ca@x.example%3E,%20b@x.example%20,@,plain",
       msg({"b@x.example", "@"})},
      {"control characters cannot add header lines",
       "mailto:?subject=Hi%0D%0ABcc:%20v@x.example&body=a%00b%1B%09c",
       msg({}, {}, {}, "HiBcc: v@x.example", "ab\tc")},
  };
  // Whole messages are compared, so a value that lands in the wrong field fails the case too.
  for (const MailtoCase& c : cases) {
    EXPECT_EQ(mailto_to_message(c.url), c.expected) << c.name;
  }
}

TEST(MailtoToMessage, Limits) {
  std::string url = "mailto:p@x.example?to=";
  // With the path's address this makes 60, ten over the limit. The comma after the last one leaves
  // an empty piece, which adds no address.
  for (int i = 0; i < 59; ++i) url += "a" + std::to_string(i) + "@x.example,";
  const auto message = mailto_to_message(url);
  // Stops the test here if there is no record, before the lines below reach into it.
  ASSERT_TRUE(message);
  ASSERT_EQ(message->to.size(), 50u);
  EXPECT_EQ(message->to.front(), "p@x.example");
  // The path's address takes the first place, so a0 to a48 fill the other 49 and a49 to a58 are
  // cut.
  EXPECT_EQ(message->to.back(), "a48@x.example");

  // "mailto:?body=" is 13 bytes long, so the URL has exactly 65,536.
  std::string longest = "mailto:?body=" + std::string(65536 - 13, 'b');
  EXPECT_TRUE(mailto_to_message(longest));
  // One byte more refuses the whole URL, whereas too many addresses only shorten a list.
  EXPECT_FALSE(mailto_to_message(longest + "b"));
}

}  // namespace
}  // namespace envelark::core
