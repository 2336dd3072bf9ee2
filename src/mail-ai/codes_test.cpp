// Tests of one-time code detection: codes in several languages and shapes, and the dates,
// amounts, phone numbers and references that must not be taken for codes.
#include "mail-ai/codes.h"

#include <gtest/gtest.h>

namespace envelark::ai {
namespace {

// The name is printed when a case fails, which tells the rows of a table apart.
struct Case {
  const char* name;
  std::string_view subject;
  std::string_view body;
  std::optional<OneTimeCode> want;
};

OneTimeCode code(std::string shown, std::string copied) {
  return {std::move(shown), std::move(copied)};
}
// For codes that are copied just as they are shown.
OneTimeCode code(std::string same) { return {same, same}; }

TEST(FindOneTimeCode, FindsCodesInTheirShapes) {
  // The shown and copied texts differ only where a space, a hyphen or a letter prefix is dropped.
  // The years 1899 and 2100 sit one outside the refused range on either side. In the row where the
  // code opens the body, the keyword stands in the subject alone.
  const Case cases[] = {
      {"plain number", "", "Your verification code is 123456", code("123456")},
      {"two groups", "", "Your code: 123 456", code("123 456", "123456")},
      {"hyphenated groups", "", "Your code: 123-456.", code("123-456", "123456")},
      {"letter prefix", "", "Use code G-482913 to sign in", code("G-482913", "482913")},
      {"mixed capitals and digits", "", "Here is your one-time passcode, it expires soon: A7K9Q2",
       code("A7K9Q2")},
      {"capital word right after code:", "", "Login code: QWERTY", code("QWERTY")},
      {"capital word after code is", "", "The code is WXYZAB", code("WXYZAB")},
      {"year 1899 is a code", "", "your code: 1899", code("1899")},
      {"year 2100 is a code", "", "your code: 2100", code("2100")},
      {"quoted and starred", "", "Your code is *\"884421\"*!", code("884421")},
      {"subject keyword, code opens the body", "Your sign-in code",
       "551203\n\nIt expires in 10 minutes.", code("551203")},
      {"code in the subject", "481516 is your Slack confirmation code", "", code("481516")},
      {"German", "", "Ihr Code lautet: 739201", code("739201")},
      {"French", "", "Votre code de v\u00e9rification : 650431", code("650431")},
      {"Spanish", "Tu c\u00f3digo", "Tu c\u00f3digo de acceso (access code) es 902114",
       code("902114")},
      {"Japanese", "", "\u8a8d\u8a3c\u30b3\u30fc\u30c9 (code): 318204", code("318204")},
      {"nearest to the keyword wins", "", "Ticket 998877 was filed. Your code is 112233 today.",
       code("112233")},
  };
  // Comparing the whole optional checks both texts of the code, and that one was found at all.
  for (const Case& c : cases) EXPECT_EQ(find_one_time_code(c.subject, c.body), c.want) << c.name;
}

TEST(FindOneTimeCode, LeavesDatesAmountsPhonesAndReferencesAlone) {
  // Nearly every row contains a keyword, so it is the rule under test that refuses the number, not
  // a missing keyword. For the phone number, "Call" rules out 0800, the digits before 123 prevent
  // a pair with 456, and three digits alone are too short. The last row puts more than 160 bytes
  // between keyword and number.
  const Case cases[] = {
      {"a year", "", "Your code for 2024 is ready", std::nullopt},
      {"order no.", "", "Your code was sent. Order no. 123456", std::nullopt},
      {"reference", "", "the code: Ref: 12345", std::nullopt},
      {"amount in dollars", "", "Use code $ 5000", std::nullopt},
      {"amount in pounds", "", "Your code \u00a3 2500", std::nullopt},
      {"discount before it", "", "Use code for a discount of 250000 now", std::nullopt},
      {"per cent after it", "", "your code 4500 % off", std::nullopt},
      {"hash-prefixed order", "", "Your code #448812", std::nullopt},
      {"phone number", "", "Questions about your code? Call 0800 123 456", std::nullopt},
      {"tel prefix", "", "your code, tel 55512345", std::nullopt},
      {"lower-case letters", "", "your code is abcdef", std::nullopt},
      {"capital word not right after keyword", "", "the code for HELLOS", std::nullopt},
      {"never-a-code words", "", "YOUR CODE: HERE NOTE BELOW", std::nullopt},
      {"no keyword", "Hello", "Meet at 123456 Main St, ABC123X", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"barcode is no keyword", "", "barcode 1234567", std::nullopt},
      {"too far from the keyword", "",
       std::string_view("Your code\n"
                        "                                    "
                        "                                    "
                        "                                    "
                        "                                    "
                        "                                    "
                        "839201"),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_one_time_code(c.subject, c.body), c.want) << c.name;
}

TEST(FindOneTimeCode, PromotionWordsCountOnlyBeforeTheCode) {
  // The same number and keyword in both calls; only the side on which "sale" stands changes the
  // outcome.
  EXPECT_EQ(find_one_time_code("", "your code 482910 for the sale"), code("482910"));
  EXPECT_EQ(find_one_time_code("", "sale! your code 482910"), std::nullopt);
}

TEST(FindOneTimeCode, TheThreeGroupsOfAPhoneNumberNeverPair) {
  // The last group may still stand alone.
  EXPECT_EQ(find_one_time_code("", "your code 123 456 7890"), code("7890"));
}

TEST(FindOneTimeCode, SubjectDistancesCountAQuarterButTheLimitComesFirst) {
  // The bare "code" starts at byte 5 and the number at 609, a distance of 604. A quarter of that
  // is 151, which would pass the limit of 160, so this fails if the division is ever done first.
  std::string far(600, ' ');
  EXPECT_EQ(find_one_time_code("your code" + far + "554433", ""), std::nullopt);
  // 95 bytes away in the subject scores 23, ahead of a body code 47 bytes away.
  std::string near(91, ' ');
  // Both distances run from the bare "code" at byte 5: the subject's number starts at 100, the
  // body's at 52.
  EXPECT_EQ(find_one_time_code("your code" + near + "111111",
                               "your code is" + std::string(40, ' ') + "222222"),
            code("111111"));
}

TEST(FindOneTimeCode, LooksAtTheFirst4000BytesOfTheBody) {
  // With 3990 bytes of filler the cut falls right after "your code", so the keyword survives and
  // the number, starting at 4004, is lost. Twenty bytes less put the number at 3984, wholly inside
  // the limit.
  const std::string filler(3990, 'x');
  EXPECT_EQ(find_one_time_code("", filler + " your code is 731902"), std::nullopt);
  EXPECT_EQ(find_one_time_code("", filler.substr(20) + " your code is 731902"), code("731902"));
}

}  // namespace
}  // namespace envelark::ai
