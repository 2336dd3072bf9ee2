// Link extraction from cleaned HTML and the check of a link's text against its host.
#include "mail-safety/links.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"
#include "mail-safety/url.h"

namespace envelark::safety {
namespace {

// Both limits bound only the stored lists. `facts.total` goes on counting past them, so a message
// with 61 hosts reports 60 hosts and a total that still covers every web link.
constexpr std::size_t kMaxHosts = 60;
constexpr std::size_t kMaxChecks = 200;
// A longer text gives no domain at all; it is not cut to its first eight words.
constexpr std::size_t kMaxTextWords = 8;

// Top-level domains that let a bare word of link text count as a domain.
constexpr std::string_view kBareWordDomains[] = {"com", "org", "net", "edu", "gov", "biz", "info",
                                                 "uk",  "ie",  "de",  "fr",  "es",  "nl",  "eu",
                                                 "au",  "ca",  "us",  "co",  "io"};

// Soft hyphen, zero-width characters, word joiner, byte order mark and the marks that set text
// direction. A reader sees none of them, yet one inside "paypal.com" would stop the word from
// matching a domain.
constexpr bool is_invisible(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The full stop is in the set because trimming works from the ends only: "paypal.com." loses its
// last dot and keeps the inner one.
constexpr bool is_word_punctuation(char32_t c) {
  constexpr std::u32string_view kPunctuation = U"()[]<>{}\"'.,;:!?\u2018\u2019\u201C\u201D";
  return kPunctuation.find(c) != std::u32string_view::npos;
}

// The slash counts as a separator so that an end tag such as "/a" has the same first word as its
// start tag; `collect_links` then tells the two apart by the leading slash.
constexpr bool is_tag_separator(char c) {
  return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

struct RawLink {
  std::string href;
  std::string text;
};

std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_tag_separator(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_tag_separator(text[end])) ++end;
  return text.substr(start, end - start);
}

std::string_view last_word(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_tag_separator(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !is_tag_separator(text[start - 1])) --start;
  return text.substr(start, end - start);
}

// The quoted value of the tag's href attribute, undecoded.
std::optional<std::string_view> find_href(std::string_view tag) {
  // Each turn handles one attribute and resumes after its closing quote, so a "=" inside a value
  // is never taken for the start of another. In `a title="x=y" href="u"` the names read are
  // "title", then "href".
  for (std::size_t from = 0;;) {
    const std::size_t equals = tag.find('=', from);
    if (equals == std::string_view::npos || equals + 1 >= tag.size()) return std::nullopt;
    std::string_view before = tag.substr(from, equals - from);
    if (!before.empty() && is_tag_separator(before.back()) && before.back() != '/') {
      before.remove_suffix(1);  // one space before the "=" is allowed
    }
    const std::string_view name = last_word(before);
    const char quote = tag[equals + 1];
    // A value without a quote right after the "=" ends the search for the whole tag, even if a
    // quoted href follows.
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t close = tag.find(quote, equals + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (core::ascii_lower(name) == "href") return tag.substr(equals + 2, close - equals - 2);
    from = close + 1;
  }
}

// One pass over the markup with at most one link open at a time. An "a" tag, start or end, stores
// the open link; a start tag with a readable href then opens the next. Links come back in document
// order.
std::vector<RawLink> collect_links(std::string_view html) {
  std::vector<RawLink> kept;
  RawLink open;
  bool is_open = false;
  const auto close_open = [&] {
    if (is_open) kept.push_back(std::move(open));
    is_open = false;
  };
  for (std::size_t pos = 0;;) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (is_open) open.text.append(html.substr(pos, lt - pos));
    std::size_t end = lt + 1;
    // Quotes are tracked so that a ">" inside an attribute value does not end the tag.
    for (char quote = '\0'; end < html.size(); ++end) {
      const char c = html[end];
      if (quote) {
        if (c == quote) quote = '\0';
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // An unfinished tag ends the scan. A link open at that point is still stored by the last
    // `close_open`.
    if (end >= html.size()) break;
    const std::string_view tag = html.substr(lt + 1, end - lt - 1);
    pos = end + 1;

    const std::string_view name = first_word(tag);
    if (name == "a" || name == "A") {
      close_open();
      if (tag.starts_with('/')) continue;
      if (const auto href = find_href(tag)) {
        // The href is decoded here, once the tag's bounds and quotes are known: decoding earlier
        // would turn "&quot;" into a quote that ends the value too soon.
        open = RawLink{decode_basic_entities(*href), {}};
        is_open = true;
      }
    } else if (is_open) {
      // Any other tag separates words: "pay<b>pal.com</b>" is read as "pay" and "pal.com".
      open.text.push_back(' ');
    }
  }
  close_open();
  return kept;
}

std::string without_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::Decoded d = core::decode_utf8(text, i);
    if (!is_invisible(d.code)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string_view trim_punctuation(std::string_view word) {
  while (!word.empty()) {
    const core::Decoded d = core::decode_utf8(word, 0);
    if (!is_word_punctuation(d.code)) break;
    word.remove_prefix(d.length);
  }
  while (!word.empty()) {
    // Steps back over at most three continuation bytes to the start of the last character. The
    // closing quote U+201D, three bytes long, is found two steps before the last byte.
    std::size_t back = word.size() - 1;
    while (back > 0 && word.size() - back < 4 &&
           (static_cast<unsigned char>(word[back]) & 0xC0) == 0x80)
      --back;
    const core::Decoded d = core::decode_utf8(word, back);
    // The decoded character must reach exactly to the end of the word; a broken tail is left in
    // place.
    if (back + d.length != word.size() || !is_word_punctuation(d.code)) break;
    word.remove_suffix(d.length);
  }
  return word;
}

std::string_view cut_at_first(std::string_view text, std::string_view any_of) {
  return text.substr(0, text.find_first_of(any_of));
}

// The registrable domain that one word of link text names, if it names one.
std::optional<std::string> domain_of_word(std::string_view raw) {
  // Lower case comes before the prefix tests, which are written in lower case. `rest` is a view
  // into `word` throughout.
  std::string word = unicode_lower(trim_punctuation(raw));
  std::string_view rest = word;
  bool prefixed = false;
  if (rest.starts_with("https://") || rest.starts_with("http://")) {
    rest.remove_prefix(rest.find("//") + 2);
    prefixed = true;
  } else {
    prefixed = rest.starts_with("www.");
    if (rest.find('@') != std::string_view::npos) return std::nullopt;  // an e-mail address
  }
  rest = cut_at_first(rest, "/?#");
  rest = cut_at_first(rest, "@");
  rest = cut_at_first(rest, ":");
  if (rest.find('.') == std::string_view::npos) return std::nullopt;

  const auto parts = registrable_domain(rest);
  if (!parts || !public_suffix(parts->host).listed) return std::nullopt;
  if (!prefixed) {
    const std::string_view suffix = parts->suffix;
    // The last label of the suffix: "co.uk" gives "uk". For "com" `rfind` returns npos, and adding
    // one wraps to 0, which keeps the whole suffix.
    const std::string_view top = suffix.substr(suffix.rfind('.') + 1);
    if (std::ranges::find(kBareWordDomains, top) == std::end(kBareWordDomains)) return std::nullopt;
  }
  return parts->domain;
}

// The domain a link's text names: the first word that is one, among at most eight words.
std::optional<std::string> domain_named_by(std::string_view text) {
  // Must come before the split into words, and must outlive `words`, whose views point into it.
  const std::string visible = without_invisible(text);
  std::vector<std::string_view> words;
  core::for_each_word(visible, [&](std::string_view w) { words.push_back(w); });
  if (words.size() > kMaxTextWords) return std::nullopt;
  for (const std::string_view w : words) {
    if (auto domain = domain_of_word(w)) return domain;
  }
  return std::nullopt;
}

std::string_view without_www(std::string_view domain) {
  if (domain.starts_with("www.")) domain.remove_prefix(4);
  return domain;
}

}  // namespace

std::string decode_basic_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out = core::replace_all(text, "&nbsp;", "\u00A0");
  out = core::replace_all(out, "&lt;", "<");
  out = core::replace_all(out, "&gt;", ">");
  out = core::replace_all(out, "&quot;", "\"");
  // Last, so that only one level is decoded: "&amp;lt;" becomes "&lt;". Done first, it would make
  // an "&lt;" for a later step to turn into "<".
  return core::replace_all(out, "&amp;", "&");
}

LinkFacts extract_links(std::string_view cleaned_html) {
  std::vector<RawLink> links = collect_links(cleaned_html);
  // The text is decoded only after the tags have been scanned, so an "&lt;" in it cannot be taken
  // for the start of a tag.
  for (RawLink& link : links) link.text = decode_basic_entities(link.text);

  LinkFacts facts;
  // The sets only detect repeats; the vectors in `facts` keep the order of first appearance.
  std::unordered_set<std::string> hosts, hidden, checked_urls;
  for (const RawLink& link : links) {
    const auto url = parse_web_url(link.href);
    if (!url) continue;
    if (facts.total < std::numeric_limits<std::uint32_t>::max()) ++facts.total;
    if (facts.hosts.size() < kMaxHosts && hosts.insert(url->host).second) {
      facts.hosts.push_back(url->host);
    }
    // Hosts are listed once each. A password without a user name does not count.
    if (!url->username.empty() && hidden.insert(url->host).second) {
      facts.hidden.push_back(url->host);
    }

    const auto shown = domain_named_by(link.text);
    if (!shown) continue;
    const auto real = registrable_domain(url->host);
    // Registrable domains are compared, so "login.paypal.com" agrees with the text "paypal.com",
    // while "paypal.com.evil.example" does not. A host with no registrable domain cannot agree
    // with any text and goes on to the check.
    if (real && without_www(real->domain) == without_www(*shown)) continue;
    // Keyed by the decoded href, so the first text shown for a URL is the one reported. The size
    // test stands first, so nothing is inserted once the list is full.
    if (facts.checks.size() < kMaxChecks && checked_urls.insert(link.href).second) {
      facts.checks.push_back(LinkCheck{link.href, *shown, url->host});
    }
  }
  return facts;
}

}  // namespace envelark::safety
