// Skeletons and script sets by ICU: the confusables data of its spoof checker, NFD, character
// properties and Script_Extensions.
#include "mail-safety/normalise.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <bitset>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"

namespace envelark::safety {
namespace {

constexpr std::array<std::string_view, 37> kRoleWords{
    "account",    "accounts",  "admin",      "alerts",        "and",       "at",     "billing",
    "customer",   "customers", "department", "desk",          "from",      "hello",  "help",
    "helpdesk",   "info",      "mail",       "mailer",        "marketing", "my",     "news",
    "newsletter", "no",        "noreply",    "notifications", "of",        "office", "reply",
    "sales",      "security",  "service",    "services",      "support",   "team",   "the",
    "updates",    "your"};

const USpoofChecker* spoof_checker() {
  static const USpoofChecker* const checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return checker;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* const normaliser = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return normaliser;
}

// One pass of the confusables fold. ICU's skeleton keeps default-ignorable code points (a soft
// hyphen or a zero-width space would keep two look-alike names apart), so they go first.
std::string skeleton(std::string_view text) {
  const icu::Normalizer2* normaliser = nfd();
  const USpoofChecker* checker = spoof_checker();
  const std::string valid = core::repair_utf8(text);
  if (!normaliser || !checker) return valid;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed =
      normaliser->normalize(icu::UnicodeString::fromUTF8(valid), status);
  if (U_FAILURE(status)) return valid;
  icu::UnicodeString visible;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) visible.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString folded;
  uspoof_getSkeletonUnicodeString(checker, 0, visible, folded, &status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// A code point's augmented script set: its Script_Extensions, with the writing systems that
// Han, kana, Hangul and Bopomofo belong to; all bits for Common and Inherited.
using ScriptSet = std::bitset<256>;

ScriptSet augmented_scripts(char32_t c) {
  ScriptSet set;
  std::array<UScriptCode, 32> codes{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uscript_getScriptExtensions(static_cast<UChar32>(c), codes.data(),
                                                static_cast<int32_t>(codes.size()), &status);
  if (U_FAILURE(status) || n <= 0) return set.set();
  if (n == 1 && (codes[0] == USCRIPT_COMMON || codes[0] == USCRIPT_INHERITED)) return set.set();
  for (int32_t i = 0; i < n; ++i) {
    const UScriptCode code = codes[static_cast<std::size_t>(i)];
    set.set(static_cast<std::size_t>(code));
    switch (code) {
      case USCRIPT_HAN:
        set.set(USCRIPT_HAN_WITH_BOPOMOFO).set(USCRIPT_JAPANESE).set(USCRIPT_KOREAN);
        break;
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA: set.set(USCRIPT_JAPANESE); break;
      case USCRIPT_HANGUL: set.set(USCRIPT_KOREAN); break;
      case USCRIPT_BOPOMOFO: set.set(USCRIPT_HAN_WITH_BOPOMOFO); break;
      default: break;
    }
  }
  return set;
}

}  // namespace

std::string confusable_skeleton(std::string_view text) {
  return unicode_lower(skeleton(unicode_lower(skeleton(text))));
}

std::u32string to_char_vec(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    out.push_back(d.code);
    i += d.length;
  }
  return out;
}

std::vector<std::string> alphanumeric_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    if (core::is_alphanumeric(d.code)) {
      core::append_utf8(current, d.code);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    i += d.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool is_role_word(std::string_view word) {
  return std::find(kRoleWords.begin(), kRoleWords.end(), word) != kRoleWords.end();
}

namespace {

// The words of a lower-cased display name: invisible characters such as a soft hyphen or a
// zero-width space split no word, and initials written apart ("J.P.", "U. S.") make one word,
// so that "J.P. Morgan" is "JP Morgan"; a lone single letter goes.
std::vector<std::string> name_words(std::string_view lower) {
  std::string visible;
  for (std::size_t i = 0; i < lower.size();) {
    const core::Decoded d = core::decode_utf8(lower, i);
    if (!u_hasBinaryProperty(static_cast<UChar32>(d.code), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
      core::append_utf8(visible, d.code);
    i += d.length;
  }
  std::vector<std::string> words;
  std::string initials;
  std::size_t initial_count = 0;
  const auto end_initials = [&] {
    if (initial_count >= 2) words.push_back(initials);
    initials.clear();
    initial_count = 0;
  };
  for (std::string& word : alphanumeric_words(visible)) {
    if (to_char_vec(word).size() == 1) {
      initials += word;
      ++initial_count;
      continue;
    }
    end_initials();
    words.push_back(std::move(word));
  }
  end_initials();
  return words;
}

}  // namespace

std::optional<std::string> display_name_key(std::string_view name) {
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words = name_words(unicode_lower(name));
  // One word is enough: a brand is often known by one ("PayPal"), and a name that gets a key
  // only with punctuation around it ("PayPal, Inc.") would be caught or missed by chance.
  if (words.empty()) return std::nullopt;
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_role_word(w); }))
    return std::nullopt;
  for (std::string& word : words) word = confusable_skeleton(word);
  std::sort(words.begin(), words.end());
  std::string key;
  for (const std::string& word : words) {
    if (!key.empty()) key.push_back(' ');
    key += word;
  }
  return key;
}

bool is_single_script(std::u32string_view text) {
  ScriptSet common;
  common.set();
  for (const char32_t c : text) {
    common &= augmented_scripts(c);
    if (common.none()) return false;
  }
  return true;
}

bool is_east_asian_writing(std::u32string_view text) {
  for (const std::size_t system : {USCRIPT_HAN_WITH_BOPOMOFO, USCRIPT_JAPANESE, USCRIPT_KOREAN}) {
    if (std::all_of(text.begin(), text.end(),
                    [&](char32_t c) { return augmented_scripts(c).test(system); }))
      return true;
  }
  return false;
}

}  // namespace envelark::safety
