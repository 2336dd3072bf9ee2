// Registrable domains on the public-suffix list (libpsl) and IDNA by UTS #46 (ICU).
#include "mail-safety/domains.h"

#include <libpsl.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>

#include "mail-core/unicode.h"

namespace envelark::safety {
namespace {

const psl_ctx_t* suffix_list() {
  // The packaged list is newer than the one built into the library; both are read-only.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

const UCaseMap* root_case_map() {
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* made = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return map;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_ace_label(std::string_view lower) {
  for (std::size_t start = 0; start <= lower.size();) {
    std::size_t dot = lower.find('.', start);
    if (dot == std::string_view::npos) dot = lower.size();
    if (lower.substr(start, dot - start).starts_with("xn--")) return true;
    start = dot + 1;
  }
  return false;
}

// Runs an ICU UTF-8 function that writes into a buffer, growing the buffer once if needed.
template <typename Call>
std::optional<std::string> with_buffer(std::size_t guess, Call&& call) {
  std::string out(guess, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = call(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return core::ascii_lower(text);
  const std::string valid = core::repair_utf8(text);
  const UCaseMap* map = root_case_map();
  if (!map) return valid;
  auto lowered = with_buffer(valid.size() + 16, [&](char* dest, int32_t cap, UErrorCode* status) {
    return ucasemap_utf8ToLower(map, dest, cap, valid.data(), static_cast<int32_t>(valid.size()),
                                status);
  });
  return lowered ? std::move(*lowered) : valid;
}

// Neither hyphen placement nor DNS lengths are checked, so these are not errors here.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                                   UErrorCode*);

// One UTS #46 conversion of a name that holds non-ASCII text or an "xn--" label; none when
// ICU could not run it, else the text and whether it reported an error that counts here.
std::optional<UnicodeName> convert_name(std::string_view name, IdnaConversion convert) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  uint32_t errors = 0;
  auto text = with_buffer(name.size() * 3 + 16, [&](char* dest, int32_t cap, UErrorCode* status) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        convert(idna, name.data(), static_cast<int32_t>(name.size()), dest, cap, &info, status);
    errors = info.errors;
    return length;
  });
  if (!text) return std::nullopt;
  return UnicodeName{std::move(*text), (errors & ~kIgnoredIdnaErrors) != 0};
}

// The ASCII-lower-cased name when it needs no conversion (ASCII without "xn--" labels).
std::optional<std::string> plain_ascii(std::string_view name) {
  if (!is_ascii(name)) return std::nullopt;
  std::string lower = core::ascii_lower(name);
  if (has_ace_label(lower)) return std::nullopt;
  return lower;
}

UnicodeName domain_to_unicode_checked(std::string_view name) {
  if (std::optional<std::string> plain = plain_ascii(name)) return {std::move(*plain)};
  std::optional<UnicodeName> converted = convert_name(name, uidna_nameToUnicodeUTF8);
  return converted ? std::move(*converted) : UnicodeName{std::string(name), true};
}

std::optional<std::string> domain_to_ascii(std::string_view name) {
  if (std::optional<std::string> plain = plain_ascii(name)) return plain;
  std::optional<UnicodeName> converted = convert_name(name, uidna_nameToASCII_UTF8);
  if (!converted || converted->error) return std::nullopt;
  return std::move(converted->text);
}

// Shared hosting domains under which every customer gets a name of its own and the customer,
// not the host, writes the mail and the pages, yet which the public-suffix list leaves out: each
// tenant counts as a domain of its own, or every tenant would share the history of the others.
// Microsoft 365 gives each tenant NAME.onmicrosoft.com (its first mail domain) and
// NAME.sharepoint.com (its sites, where shared files are linked); help desks and issue trackers
// send each customer's mail from the customer's own name under theirs; and site builders and
// blob storage serve each customer's pages, phishing pages among them, under a name of its own.
constexpr std::string_view kSharedHostingSuffixes[] = {
    "onmicrosoft.com",       "sharepoint.com",    "zendesk.com",
    "freshdesk.com",         "atlassian.net",     "my.salesforce.com",
    "blob.core.windows.net", "000webhostapp.com", "weebly.com",
    "godaddysites.com",      "webflow.io",        "square.site",
    "mailchimpsites.com",    "zohosites.com",     "typeform.com"};

std::optional<std::size_t> shared_hosting_suffix(std::string_view host) {
  for (const std::string_view suffix : kSharedHostingSuffixes) {
    if (host == suffix || (host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.'))
      return suffix.size();
  }
  return std::nullopt;
}

PublicSuffix public_suffix(std::string_view host) {
  const psl_ctx_t* list = suffix_list();
  if (host.empty()) return {};
  if (const std::optional<std::size_t> shared = shared_hosting_suffix(host)) return {*shared, true};
  const std::string terminated(host);
  const char* suffix = list ? psl_unregistrable_domain(list, terminated.c_str()) : nullptr;
  if (!suffix) {
    // Without a list every host falls under the default rule.
    const std::size_t dot = host.rfind('.');
    return {dot == std::string_view::npos ? host.size() : host.size() - dot - 1, false};
  }
  const std::size_t length =
      terminated.size() - static_cast<std::size_t>(suffix - terminated.c_str());
  return {length, psl_is_public_suffix2(list, suffix, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0};
}

std::optional<DomainParts> registrable_domain(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode_lower(trimmed);
  if (core::has_white_space(lower) || lower.find_first_of("/@\\") != std::string::npos)
    return std::nullopt;

  DomainParts parts;
  parts.host = domain_to_ascii(lower).value_or(lower);
  const std::string& host = parts.host;
  const std::size_t n = public_suffix(host).length;

  if (n != 0 && host.size() >= n + 2) {
    const std::size_t dot = host.size() - n - 1;  // the dot in front of the suffix
    const std::size_t before = dot == 0 ? std::string::npos : host.rfind('.', dot - 1);
    parts.domain = host.substr(before == std::string::npos ? 0 : before + 1);
  } else {
    parts.domain = host;
  }
  if (n >= 1 && n <= host.size()) parts.suffix = host.substr(host.size() - n);
  std::string_view name = parts.domain;
  if (name.ends_with(parts.suffix)) name.remove_suffix(parts.suffix.size());
  while (name.ends_with('.')) name.remove_suffix(1);
  parts.name = std::string(name);
  return parts;
}

std::optional<DomainParts> address_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return registrable_domain(address.substr(at + 1));
}

}  // namespace envelark::safety
