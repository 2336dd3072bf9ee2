// List-Unsubscribe (with one-click) and mailto: parsing.
#include "mail-core/unsubscribe.h"

#include <cstddef>

#include "mail-core/unicode.h"

namespace envelark::core {
namespace {

// Measured after white space is removed from the entry, so folding doesn't count towards it.
constexpr std::size_t kMaxEntryBytes = 2048;
constexpr std::size_t kMaxMailtoBytes = 65536;
constexpr std::size_t kMaxAddresses = 50;

// Keeps the characters for which `keep` is true; invalid UTF-8 makes the whole text unusable.
template <typename Keep>
std::optional<std::string> filter_characters(std::string_view text, Keep&& keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!d.valid) return std::nullopt;
    if (keep(d.code)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

bool has_control(std::string_view text) {
  return any_character(text, [](char32_t c) { return is_control(c); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" with fewer than two bytes after it is an ordinary byte; otherwise it must start an escape.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "50%" and "5%5" fewer than two bytes follow the sign, so it stays literal, while "%zz"
    // fails the whole text.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // Checked only once all is decoded, because one character can span several escapes, as in
  // %C3%A9.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

void append_addresses(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  // The last piece ends at text.size(), which sets `start` one past it and ends the loop. An empty
  // text gives one empty piece, dropped for lack of an "@".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_white_space(text.substr(start, comma - start));
    if (piece.find('@') != std::string_view::npos && !has_white_space(piece) &&
        !has_control(piece) && piece.find_first_of("<>\"") == std::string_view::npos) {
      out.emplace_back(piece);
    }
    start = comma + 1;
  }
}

// Absent when nothing but white space is left.
std::optional<std::string> unless_blank(std::string text) {
  if (trim_white_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Unsubscribe> parse_list_unsubscribe(std::optional<std::string_view> list_unsubscribe,
                                                  std::optional<std::string_view> post) {
  if (!list_unsubscribe) return std::nullopt;
  const bool one_click_asked = post && [&] {
    const std::string_view value = trim_white_space(*post);
    // The expected text has 26 bytes, so size and prefix together compare the whole value. Spaces
    // around the "=" therefore don't ask for one-click.
    return value.size() == 26 && starts_with_ascii_caseless(value, "List-Unsubscribe=One-Click");
  }();

  Unsubscribe found;
  const std::string_view header = *list_unsubscribe;
  std::size_t open = header.find('<');
  while (open != std::string_view::npos) {
    // A piece ends at the next "<", so an entry without its ">" is skipped without swallowing the
    // one after it.
    const std::size_t next = header.find('<', open + 1);
    const std::string_view piece =
        header.substr(open + 1, next == std::string_view::npos ? header.npos : next - open - 1);
    // Moved on before the checks below, whose `continue` would otherwise repeat the same entry
    // forever.
    open = next;

    const std::size_t close = piece.find('>');
    if (close == std::string_view::npos) continue;
    const std::string_view trimmed = trim_white_space(piece.substr(0, close));
    if (trimmed.empty()) continue;
    // Removing white space rejoins entries folded across header lines.
    std::optional<std::string> entry =
        filter_characters(trimmed, [](char32_t c) { return !is_white_space(c); });
    // Tabs and line breaks went with the white space, so a control character still here, such as
    // NUL or DEL, refuses the entry.
    if (!entry || entry->empty() || entry->size() > kMaxEntryBytes || has_control(*entry)) continue;

    if (starts_with_ascii_caseless(*entry, "mailto:")) {
      if (!found.mailto && entry->size() > 7) found.mailto = std::move(*entry);
    } else if (entry->size() > 7 && starts_with_ascii_caseless(*entry, "https://")) {
      // one_click takes a copy because the next line may move the entry away. It can differ from
      // `web`: after an http entry, the first https one fills one_click alone.
      if (one_click_asked && !found.one_click) found.one_click = *entry;
      if (!found.web) found.web = std::move(*entry);
    } else if (starts_with_ascii_caseless(*entry, "http://")) {
      if (!found.web) found.web = std::move(*entry);
    }
  }
  if (!found.one_click && !found.mailto && !found.web) return std::nullopt;
  return found;
}

std::optional<MailtoMessage> mailto_to_message(std::string_view url) {
  if (url.size() > kMaxMailtoBytes || url.size() < 7 || !starts_with_ascii_caseless(url, "mailto:"))
    return std::nullopt;
  const std::string_view rest = url.substr(7);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  // Decoding comes before the split at commas, so %2C separates addresses too. "+" stays as it is
  // in the path, and a bad escape here rejects the whole URL.
  const std::optional<std::string> decoded_path = percent_decode(path);
  if (!decoded_path) return std::nullopt;
  MailtoMessage message;
  append_addresses(*decoded_path, message.to);

  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    // Set before the `continue` lines, so empty and undecodable fields are passed over.
    start = amp + 1;
    if (piece.empty()) continue;

    const std::size_t equals = piece.find('=');
    // Names aren't percent-decoded, so "%73ubject" matches no field. Without "=", the whole piece
    // is the name and its value is empty.
    const std::string name = ascii_lower(piece.substr(0, equals));
    const std::string_view raw =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    // Turning "+" into "%20" before decoding keeps an escaped plus: "c+d" becomes "c d", but
    // "e%2Bf" becomes "e+f".
    const std::optional<std::string> value = percent_decode(replace_all(raw, "+", "%20"));
    if (!value) continue;

    // Address fields add to what is there, while a later subject or body replaces the earlier one,
    // and a blank one clears it.
    if (name == "to") {
      append_addresses(*value, message.to);
    } else if (name == "cc") {
      append_addresses(*value, message.cc);
    } else if (name == "bcc") {
      append_addresses(*value, message.bcc);
    } else if (name == "subject") {
      // The subject becomes a header line: a CR or LF in it could add headers of its own.
      message.subject =
          unless_blank(*filter_characters(*value, [](char32_t c) { return !is_control(c); }));
    } else if (name == "body") {
      // The filter can't come back empty-handed, since percent_decode already proved the value
      // valid UTF-8. CR LF is joined first; a lone CR stays, so "a\r\nb\rc" becomes "a\nb\rc".
      message.body =
          unless_blank(*filter_characters(replace_all(*value, "\r\n", "\n"), [](char32_t c) {
            return !is_control(c) || c == '\n' || c == '\r' || c == '\t';
          }));
    }
  }
  // Cut only after all fields are read, so the first 50 of each list stay, with the path's
  // addresses ahead of those from "to" fields.
  for (auto* list : {&message.to, &message.cc, &message.bcc}) {
    if (list->size() > kMaxAddresses) list->resize(kMaxAddresses);
  }
  return message;
}

}  // namespace envelark::core
