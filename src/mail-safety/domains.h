// Deciding whether text is a usable domain name and splitting it by the public-suffix list.
//
// The one place for domain comparisons: link checks, the scorer, sender history, brand logos
// and server discovery all call `registrable_domain`. Pure; any thread may call it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace envelark::safety {

// A domain split by the public-suffix list; lower case, ASCII (IDNA) form.
struct DomainParts {
  std::string host;    // the whole cleaned host
  std::string domain;  // the registrable domain: the suffix with the one label before it
  std::string name;    // `domain` without its suffix (empty when the host is a suffix)
  std::string suffix;  // the public suffix
  friend bool operator==(const DomainParts&, const DomainParts&) = default;
};

// None for empty text, text of dots only, and text with white space, "/", "@" or "\" inside
// (an address, a URL or a path is not a domain). A name IDNA cannot convert is used as it is.
std::optional<DomainParts> registrable_domain(std::string_view text);

// The domain of an address: `registrable_domain` of what follows its last "@"; none without one.
std::optional<DomainParts> address_domain(std::string_view address);

// The public suffix of a lower-case ASCII host without trailing dots: its length in bytes and
// whether a rule of the list names it (false when only the default rule applies, under which an
// unknown top-level label is its own suffix).
struct PublicSuffix {
  std::size_t length = 0;
  bool listed = false;
};
PublicSuffix public_suffix(std::string_view host);

// IDNA ToASCII by UTS #46, non-transitional, checking bidi and joiners but neither hyphens nor
// DNS lengths, refusing no ASCII character. An ASCII name without "xn--" labels is returned
// ASCII-lower-cased without consulting the tables. None when the conversion reports an error.
std::optional<std::string> domain_to_ascii(std::string_view name);

// IDNA ToUnicode by UTS #46 with the same options and ignored checks as `domain_to_ascii`: the
// converted text (punycode labels decoded) and whether the conversion reported an error.
struct UnicodeName {
  std::string text;
  bool error = false;
};
UnicodeName domain_to_unicode_checked(std::string_view name);
// The converted text alone, an error mark ignored.
inline std::string domain_to_unicode(std::string_view name) {
  return domain_to_unicode_checked(name).text;
}

// Full Unicode lower-casing (root locale); invalid UTF-8 is first repaired to U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace envelark::safety
