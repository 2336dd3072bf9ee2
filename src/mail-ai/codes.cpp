// One-time code detection: keyword hits, tokens, the shapes a code takes, and the nearest one.
#include "mail-ai/codes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mail-ai/text.h"
#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Searched for in lower-cased text, so entries must be lower-case. The array size must equal the
// number of entries: a spare slot would hold an empty keyword, which find would match at the same
// place forever in keyword_hits. Plain "code" is left out because it needs the word-start test
// made there.
constexpr std::array<std::string_view, 30> kCodeKeywords = {"verification code",
                                                            "verify",
                                                            "one-time",
                                                            "one time",
                                                            "otp",
                                                            "passcode",
                                                            "pass code",
                                                            "security code",
                                                            "login code",
                                                            "log-in code",
                                                            "log in code",
                                                            "sign-in code",
                                                            "sign in code",
                                                            "authentication code",
                                                            "auth code",
                                                            "confirmation code",
                                                            "your code",
                                                            "the code",
                                                            "this code",
                                                            "code is",
                                                            "code:",
                                                            "2fa",
                                                            "two-factor",
                                                            "two factor",
                                                            "2-step",
                                                            "access code",
                                                            "single-use",
                                                            "temporary code",
                                                            "enter the code",
                                                            "use code"};

// Compared with a whole token, not a part of one: "order" counts and "orders" doesn't. A number
// directly after one of these is taken for a reference, a phone number or an amount. The currency
// signs work as entries because tokens_of doesn't strip them.
constexpr std::array<std::string_view, 28> kReferenceWords = {
    "order",  "invoice",  "ref",  "reference",    "account", "acct",     "no",
    "number", "tracking", "case", "ticket",       "booking", "customer", "member",
    "id",     "phone",    "call", "tel",          "fax",     "room",     "flight",
    "parcel", "\xC2\xA3", "$",    "\xE2\x82\xAC", "usd",     "gbp",      "eur"};

// Looked for as substrings in the text before a candidate, so "%" counts even when it is attached
// to a number, as in "20%".
constexpr std::array<std::string_view, 6> kPromoWords = {"promo",   "discount", "coupon",
                                                         "voucher", "%",        "sale"};

// Upper-case words that would otherwise pass as a code of capitals in a shouted message such as
// "YOUR CODE: HERE". They are compared exactly, since only tokens of capitals and digits get that
// far.
constexpr std::array<std::string_view, 5> kNeverCodes = {"CODE", "YOUR", "HERE", "NOTE", "BELOW"};

// This limit and the two below count bytes, not characters.
constexpr std::size_t kBodyLimit = 4000;
constexpr std::size_t kPromoWindow = 48;
// Measured from the start of a keyword to the start of the candidate, in either direction; a
// distance of exactly 160 still counts.
constexpr std::size_t kNearKeyword = 160;

// "#" and "$" are left out on purpose of the shape tests: "#448812" and "$5000" keep their sign
// and so fail to look like a plain number. "%" is missing from the closing set for the same effect
// on "4500%".
constexpr std::string_view kStripStart = "\"'(*<[";
constexpr std::string_view kStripEnd = ")]\"'*:>;,.!?";

// A half-open byte range in the lower-cased text. It is compared with token offsets from the
// original text, so lower-casing must not change the byte length.
struct Hit {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The text is a view into the input, and the offset is that of its first byte after stripping, not
// of the word it was cut from.
struct Token {
  std::size_t offset = 0;
  std::string_view text;
};

// Owns its strings, so it can outlive the tokens it was built from. The capital_word flag marks
// the weakest shape, which judge_input accepts only directly after a keyword; a short mix such as
// "AB12" carries it too.
struct Candidate {
  std::string shown;
  std::string copied;
  std::size_t offset = 0;
  bool capital_word = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// An empty text fails, although std::all_of alone would pass it.
bool all_of(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}
bool digits(std::string_view text) { return all_of(text, is_digit); }
bool digits(std::string_view text, std::size_t least, std::size_t most) {
  return text.size() >= least && text.size() <= most && digits(text);
}
bool capitals_or_digits(std::string_view text) {
  return all_of(text, [](char c) { return is_digit(c) || is_capital(c); });
}

// Hits come in keyword order, not text order, and may overlap: "your code" also yields a hit for
// "code" five bytes later. The callers don't mind, as they take the smallest distance or look for
// one hit that fits.
std::vector<Hit> keyword_hits(std::string_view lower) {
  std::vector<Hit> hits;
  for (std::string_view keyword : kCodeKeywords) {
    for (std::size_t at = lower.find(keyword); at != std::string_view::npos;
         at = lower.find(keyword, at + keyword.size())) {
      hits.push_back({at, at + keyword.size()});
    }
  }
  // "code" as a word or a word's start: "codes" counts, "barcode" doesn't.
  for (std::size_t at = lower.find("code"); at != std::string_view::npos;
       at = lower.find("code", at + 4)) {
    bool word_start = at == 0;
    if (!word_start) {
      // The byte before "code" may be the tail of a multi-byte character, so this steps back to
      // where that character starts before decoding it. An accented letter in front then counts as
      // a letter, not as a break.
      const std::size_t previous = character_boundary_at_or_before(lower, at - 1);
      word_start = !core::is_alphanumeric(core::decode_utf8(lower, previous).code);
    }
    if (word_start) hits.push_back({at, at + 4});
  }
  return hits;
}

// Splits the text into words and strips the punctuation around them. For *"884421"*! the two
// leading signs move the offset on by 2, and the three trailing ones are dropped.
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  core::for_each_word(text, [&](std::string_view word) {
    // The subtraction holds because each word is a view into the text itself, not a copy.
    std::size_t offset = static_cast<std::size_t>(word.data() - text.data());
    while (!word.empty() && kStripStart.find(word.front()) != std::string_view::npos) {
      word.remove_prefix(1);
      ++offset;
    }
    while (!word.empty() && kStripEnd.find(word.back()) != std::string_view::npos) {
      word.remove_suffix(1);
    }
    // A word of nothing but strippable signs vanishes, so in "Ref : 12345" the number's previous
    // token is still "Ref".
    if (!word.empty()) tokens.push_back({offset, word});
  });
  return tokens;
}

bool is_reference_word(std::string_view token) {
  std::string word = core::lower_case(token);
  // tokens_of has already taken a final "." or ":", but not "#"; this also reduces "No.#" to "no".
  while (!word.empty() && (word.back() == '#' || word.back() == '.' || word.back() == ':')) {
    word.pop_back();
  }
  return std::find(kReferenceWords.begin(), kReferenceWords.end(), word) != kReferenceWords.end();
}

// Expects digits only, as code_shape checks first; std::stoi would throw on four letters. Both
// bounds are inside the range, so 1900 and 2099 are years.
bool is_year(std::string_view token) {
  if (token.size() != 4) return false;
  const int value = std::stoi(std::string(token));
  return value >= 1900 && value <= 2099;
}

// Rules 4 and 5: a number, or a code with a hyphen or of capitals mixed with digits.
std::optional<Candidate> code_shape(std::string_view token) {
  // The year test applies to plain numbers of four digits: "2024" is refused here and no later
  // shape takes it.
  if (digits(token, 4, 8) && !is_year(token))
    return Candidate{std::string(token), std::string(token)};
  // Splits at the first hyphen, so a second one lands in the right part and fails the digit test:
  // "2024-05-12" leaves "05-12" and is no code.
  if (const std::size_t hyphen = token.find('-'); hyphen != std::string_view::npos) {
    const std::string_view left = token.substr(0, hyphen);
    const std::string_view right = token.substr(hyphen + 1);
    if (left.empty()) return std::nullopt;
    if (digits(left, 3, 4) && digits(right, 3, 4)) {
      return Candidate{std::string(token), std::string(left) + std::string(right)};
    }
    // The prefix is shown but not copied: "G-482913" puts "482913" on the clipboard.
    if (left.size() <= 3 && all_of(left, is_capital) && digits(right, 4, 8)) {
      return Candidate{std::string(token), std::string(right)};
    }
    return std::nullopt;
  }
  // All-digit tokens of this length have returned above. With fewer than two digits, as in
  // "ABCDE1", the token is left to the stricter capital-word rule in candidates_of.
  if (token.size() >= 6 && token.size() <= 8 && capitals_or_digits(token) &&
      std::count_if(token.begin(), token.end(), is_digit) >= 2 &&
      std::any_of(token.begin(), token.end(), is_capital)) {
    return Candidate{std::string(token), std::string(token)};
  }
  return std::nullopt;
}

// Judges each token together with its neighbours, since a number's meaning depends on the word
// before it and the digits around it. The result is in text order, which judge_input relies on for
// ties.
std::vector<Candidate> candidates_of(const std::vector<Token>& tokens) {
  std::vector<Candidate> found;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i].text;
    const std::string_view* previous = i > 0 ? &tokens[i - 1].text : nullptr;
    const std::string_view* next = i + 1 < tokens.size() ? &tokens[i + 1].text : nullptr;
    const std::string_view* after_next = i + 2 < tokens.size() ? &tokens[i + 2].text : nullptr;
    // Only the token right behind the word is skipped. The rest of "Call 0800 123 456" falls to
    // the neighbour checks below.
    if (previous && is_reference_word(*previous)) continue;

    std::optional<Candidate> candidate;
    const bool shapes = !(next && next->starts_with('%')) && !token.starts_with('#');
    // Joins "123 456" into one code only when no further digits stand on either side, so three
    // groups or more are never paired. Pairing comes before code_shape, which would take a
    // four-digit group as a code by itself.
    if (shapes && digits(token, 3, 4) && next && digits(*next, 3, 4) &&
        !(after_next && digits(*after_next)) && !(previous && digits(*previous))) {
      candidate = Candidate{std::string(token) + ' ' + std::string(*next),
                            std::string(token) + std::string(*next)};
      candidate->offset = tokens[i].offset;
      found.push_back(std::move(*candidate));
      ++i;  // the second group is used up
      continue;
    }
    if (shapes) candidate = code_shape(token);
    // The last resort, for tokens that no numeric shape fits: four to ten capitals or digits with
    // at least one capital.
    if (!candidate && token.size() >= 4 && token.size() <= 10 && capitals_or_digits(token) &&
        std::any_of(token.begin(), token.end(), is_capital) &&
        std::find(kNeverCodes.begin(), kNeverCodes.end(), token) == kNeverCodes.end()) {
      candidate = Candidate{std::string(token), std::string(token)};
      candidate->capital_word = true;
    }
    if (candidate) {
      candidate->offset = tokens[i].offset;
      found.push_back(std::move(*candidate));
    }
  }
  return found;
}

// Looks only at the text before the candidate, so a promotion word after it does no harm. Moving
// back to a character boundary can make the window a few bytes longer than kPromoWindow, never
// shorter.
bool promoted(std::string_view lower, std::size_t offset) {
  const std::size_t from =
      character_boundary_at_or_before(lower, offset < kPromoWindow ? 0 : offset - kPromoWindow);
  const std::string_view window = lower.substr(from, offset - from);
  return std::any_of(kPromoWords.begin(), kPromoWords.end(), [&](std::string_view word) {
    return window.find(word) != std::string_view::npos;
  });
}

std::string_view trim_separators(std::string_view text) {
  // Repeats because white space and signs can alternate, as in " : - ". Each pass shortens the
  // text or returns, so the loop ends.
  for (;;) {
    const std::string_view before = text;
    text = core::trim_white_space(text);
    while (!text.empty() && (text.front() == '-' || text.front() == ':' || text.front() == '=')) {
      text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '-' || text.back() == ':' || text.back() == '=')) {
      text.remove_suffix(1);
    }
    if (text == before) return text;
  }
}

// A capital word counts only right after a keyword ("code: ABCDEF", "code is ABCDEF").
bool right_after_keyword(std::string_view lower, const std::vector<Hit>& hits, std::size_t offset) {
  return std::any_of(hits.begin(), hits.end(), [&](const Hit& hit) {
    // A keyword that ends behind the candidate can't introduce it, and the unsigned subtraction
    // below would wrap around.
    if (hit.end > offset) return false;
    // For "code is WXYZAB" the hit on "code" leaves "is", which is then removed, so nothing
    // remains and the word counts. In "the code for HELLOS" the "for" remains and it doesn't.
    std::string_view between = trim_separators(lower.substr(hit.end, offset - hit.end));
    while (between.starts_with("is")) between.remove_prefix(2);
    return core::trim_white_space(between).empty();
  });
}

// The lowest score wins, and one Best is carried from the subject over to the body.
struct Best {
  Candidate candidate;
  std::size_t score = 0;
};

// Filters the candidates of one text and keeps the nearest in best, which may already hold a
// result from an earlier call.
void judge_input(std::string_view text, std::vector<Hit> hits, bool subject,
                 std::optional<Best>& best) {
  if (hits.empty()) return;
  const std::string lower = core::ascii_lower(text);
  for (Candidate& candidate : candidates_of(tokens_of(text))) {
    if (promoted(lower, candidate.offset)) continue;
    if (candidate.capital_word && !right_after_keyword(lower, hits, candidate.offset)) continue;
    // There is at least one hit at this point, so this start value is always replaced.
    std::size_t distance = SIZE_MAX;
    for (const Hit& hit : hits) {
      const std::size_t d = candidate.offset > hit.start ? candidate.offset - hit.start
                                                         : hit.start - candidate.offset;
      distance = std::min(distance, d);
    }
    // Tests the real distance, before the subject's quarter is taken; dividing first would stretch
    // the limit fourfold for subjects.
    if (distance > kNearKeyword) continue;
    const std::size_t score = subject ? distance / 4 : distance;
    // Strictly less, so on a tie the earlier candidate stays, and the subject's stays ahead of the
    // body's.
    if (!best || score < best->score) best = Best{std::move(candidate), score};
  }
}

}  // namespace

std::optional<OneTimeCode> find_one_time_code(std::string_view subject, std::string_view body) {
  // Cutting at a character boundary keeps the limit from leaving half a UTF-8 sequence at the end.
  body = body.substr(0, character_boundary_at_or_before(body, kBodyLimit));
  std::optional<Best> best;
  const std::vector<Hit> subject_hits = keyword_hits(core::ascii_lower(subject));
  // The subject goes first so that it wins ties.
  judge_input(subject, subject_hits, true, best);
  std::vector<Hit> body_hits = keyword_hits(core::ascii_lower(body));
  // A keyword in the subject makes the body's start count as near one.
  if (!subject_hits.empty()) body_hits.push_back({0, 0});
  // The added hit at 0 keeps the body from being dismissed for having no keyword, scores its
  // candidates by their offset, and lets a capital word that opens the body pass
  // right_after_keyword.
  judge_input(body, std::move(body_hits), false, best);
  if (!best) return std::nullopt;
  return OneTimeCode{std::move(best->candidate.shown), std::move(best->candidate.copied)};
}

}  // namespace envelark::ai
