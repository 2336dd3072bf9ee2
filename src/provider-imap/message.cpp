// The attachment list of a body structure and the conversion of a fetched message, over GMime.
#include "provider-imap/message.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>

#include "mail-core/unicode.h"
#include "mail-core/unsubscribe.h"
#include "mail-safety/file_names.h"
#include "mail-safety/sanitise.h"
#include "provider-imap/gmime.h"
#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

constexpr std::size_t kBodyLimit = 262'144;
constexpr std::size_t kMaxDepth = 64;  // deeper MIME nesting is not read as body

// A decoded display name; none when nothing is left of it.
std::optional<std::string> display_name(const char* decoded) {
  if (decoded == nullptr) return std::nullopt;
  std::string name(
      core::trim_white_space(core::without_control_characters(core::repair_utf8(decoded))));
  if (name.empty()) return std::nullopt;
  return name;
}

const std::string* parameter(const Parameters& parameters, std::string_view name) {
  for (const auto& [key, value] : parameters) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

char encoding_letter(std::string_view encoding) {
  if (ascii_iequals(encoding, "base64")) return 'b';
  if (ascii_iequals(encoding, "quoted-printable")) return 'q';
  return 'n';
}

std::string content_id_of(std::string_view raw) {
  std::string text = core::repair_utf8(raw);
  std::string_view id = core::trim_white_space(text);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

// RFC 2045's token: printable ASCII but for space and the special characters.
bool is_token(std::string_view text) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return c > 0x20 && c < 0x7F && kSpecials.find(c) == std::string_view::npos;
  });
}

// Base64 takes four characters for three bytes, and mailers break its lines after 76 (RFC 2045's
// most), CR LF between lines: the breaks are no data. The padding of the last group can't be
// known, so the estimate may be up to two bytes over.
std::uint64_t base64_size_estimate(std::uint64_t encoded) {
  constexpr std::uint64_t kLine = 76 + 2;
  const std::uint64_t lines = (encoded + 2 + kLine - 1) / kLine;
  return (encoded - 2 * (lines - 1)) / 4 * 3;
}

// The decoded size of the leaf at an IMAP section, when the fetched bytes hold all of it.
using MeasuredSize =
    std::function<std::optional<std::uint64_t>(const std::string& section, std::uint64_t encoded)>;

void walk_structure(const BodyStructure& node, const std::string& number,
                    std::vector<AttachmentPart>& parts, std::size_t depth,
                    const MeasuredSize& measured) {
  if (node.is_multipart() || ascii_iequals(node.type, "multipart")) {
    if (depth >= kMaxDepth) return;
    for (std::size_t i = 0; i < node.parts.size(); ++i) {
      const std::string position = std::to_string(i + 1);
      walk_structure(node.parts[i], number.empty() ? position : number + "." + position, parts,
                     depth + 1, measured);
    }
    return;
  }
  // A type the server couldn't read (it leaves type or subtype empty) is text/plain, as
  // RFC 2045 reads an unreadable Content-Type.
  const bool readable = is_token(node.type) && is_token(node.subtype);
  const std::string_view type = readable ? std::string_view(node.type) : "text";
  const std::string_view subtype = readable ? std::string_view(node.subtype) : "plain";
  const std::string disposition =
      node.disposition ? ascii_lower(node.disposition->type) : std::string();
  const Parameters none;
  auto name =
      attachment_part_name(node.parameters, node.disposition ? node.disposition->parameters : none);
  const bool attachment = disposition == "attachment";
  if (!attachment && !name && ascii_iequals(type, "text")) return;
  AttachmentPart part;
  part.section = number.empty() ? "1" : number;
  part.mime_type = ascii_lower(std::string(type) + "/" + std::string(subtype));
  part.name = std::move(name);
  if (node.id) part.content_id = content_id_of(*node.id);
  part.encoding = encoding_letter(node.encoding);
  std::uint64_t size = node.size;
  if (part.encoding == 'b') {
    const std::optional<std::uint64_t> fetched =
        measured ? measured(part.section, node.size) : std::nullopt;
    size = fetched.value_or(base64_size_estimate(node.size));
  }
  part.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
  part.inline_part = node.id.has_value() && !attachment;
  parts.push_back(std::move(part));
}

// The text of a part decoded from `charset`; an unknown or missing charset reads as UTF-8, and
// bytes that don't convert each become U+FFFD.
std::string to_utf8(std::string_view bytes, const char* charset) {
  if (charset == nullptr) return core::repair_utf8(bytes);
  const char* name = g_mime_charset_iconv_name(charset);
  if (name == nullptr || ascii_iequals(name, "UTF-8") || ascii_iequals(name, "US-ASCII")) {
    return core::repair_utf8(bytes);
  }
  GIConv converter = g_iconv_open("UTF-8", name);
  if (converter == reinterpret_cast<GIConv>(-1)) return core::repair_utf8(bytes);
  g_iconv_close(converter);
  std::string out;
  while (!bytes.empty()) {
    gsize read = 0, written = 0;
    GError* error = nullptr;
    GText converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", name, &read,
                              &written, &error));
    if (converted) {
      out.append(converted.get(), written);
      break;
    }
    const bool bad_byte = error && (error->code == G_CONVERT_ERROR_ILLEGAL_SEQUENCE ||
                                    error->code == G_CONVERT_ERROR_PARTIAL_INPUT);
    g_clear_error(&error);
    if (!bad_byte) {
      out += core::repair_utf8(bytes);
      break;
    }
    // Convert the good stretch before the bad byte, mark the byte and carry on after it.
    if (read > 0) {
      GText good(g_convert(bytes.data(), static_cast<gssize>(read), "UTF-8", name, nullptr,
                           &written, nullptr));
      if (good) out.append(good.get(), written);
    }
    core::append_utf8(out, 0xFFFD);
    bytes.remove_prefix(std::min(bytes.size(), static_cast<std::size_t>(read) + 1));
  }
  // The system's converters let code points past U+10FFFF through (UTF-8 under its other names,
  // UCS-4), written as byte sequences no UTF-8 reader accepts.
  if (!core::is_valid_utf8(out)) out = core::repair_utf8(out);
  return out;
}

// One RFC 2047 encoded word at `at` ("=?charset?B|Q?text?="): its charset, the bytes it
// stands for and where it ends; none when the text there is no such word.
struct EncodedWord {
  std::string charset;
  std::string bytes;
  std::size_t end = 0;
};

constexpr auto kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

// The bytes of base64 text as MIME reads it (RFC 2045): what lies outside the alphabet, line
// breaks and white space among it, is no data, and "=" ends a group of four. A last group
// without its padding gives its bytes as well.
template <class Emit>
void for_each_base64_byte(std::string_view text, Emit&& emit) {
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      count = 0;  // the bits short of a byte are padding
      continue;
    }
    const int value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if ((count += 6) >= 8) {
      count -= 8;
      emit(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<EncodedWord> encoded_word_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "=?") return std::nullopt;
  const std::size_t charset_end = text.find('?', at + 2);
  if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
      text[charset_end + 2] != '?')
    return std::nullopt;
  const char encoding = static_cast<char>(text[charset_end + 1] | 0x20);
  const std::size_t data = charset_end + 3;
  const std::size_t close = text.find("?=", data);
  if (close == std::string_view::npos || (encoding != 'b' && encoding != 'q')) return std::nullopt;
  std::string_view charset = text.substr(at + 2, charset_end - at - 2);
  charset = charset.substr(0, charset.find('*'));  // RFC 2231's language
  const std::string_view encoded = text.substr(data, close - data);
  if (charset.empty() || std::ranges::any_of(charset, [](char c) { return c <= ' '; }) ||
      std::ranges::any_of(encoded, [](char c) { return c == ' ' || c == '\t'; }))
    return std::nullopt;
  EncodedWord word{std::string(charset), {}, close + 2};
  if (encoding == 'q') {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      const bool escape = encoded[i] == '=' && i + 2 < encoded.size() &&
                          hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0;
      if (escape) {
        word.bytes += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
        i += 2;
      } else {
        word.bytes += encoded[i] == '_' ? ' ' : encoded[i];
      }
    }
  } else {
    // Each word's base64 stands alone: its padding ends it, not the words after it.
    for_each_base64_byte(encoded, [&](char byte) { word.bytes += byte; });
  }
  return word;
}

// A header's text with its encoded words decoded, as RFC 2047 reads them: folded lines are
// unfolded first, white space between two encoded words goes (elsewhere it stays), and the
// bytes of neighbouring words in one charset are converted together, so a character split
// between two words comes out whole. `quote` is written around each run of words and before
// every backslash and double quote in it (for address headers, where the decoded text must stay
// one phrase whatever it holds).
std::string decode_encoded_words(std::string_view raw, bool quote = false) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const bool line_end = raw[i] == '\r' || raw[i] == '\n';
    const std::size_t next =
        raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? i + 2 : i + 1;
    if (line_end && next < raw.size() && (raw[next] == ' ' || raw[next] == '\t')) {
      i = next - 1;  // the fold's line break goes, its white space stays
      continue;
    }
    text += raw[i];
  }
  std::string out;
  bool in_quotes = false;
  int angle = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (quote) {
      // Addresses and quoted phrases are left to the address parser.
      const char c = text[i];
      if (c == '"' && (i == 0 || text[i - 1] != '\\')) in_quotes = !in_quotes;
      if (!in_quotes && c == '<') ++angle;
      if (!in_quotes && c == '>' && angle > 0) --angle;
    }
    std::optional<EncodedWord> word =
        in_quotes || angle > 0 ? std::nullopt : encoded_word_at(text, i);
    if (!word) {
      out += text[i++];
      continue;
    }
    std::string run;
    for (;;) {
      std::string bytes = std::move(word->bytes);
      const std::string charset = word->charset;
      i = word->end;
      // Words in the same charset, with only white space between them, are one text.
      for (;;) {
        std::size_t after = i;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
        word = encoded_word_at(text, after);
        if (!word || !ascii_iequals(word->charset, charset)) break;
        bytes += word->bytes;
        i = word->end;
      }
      run += to_utf8(bytes, charset.c_str());
      if (!word) break;  // else a word in another charset follows, white space between
    }
    if (quote) {
      out += '"';
      for (const char c : run) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += run;
    }
  }
  return out;
}

// The decoded text of a body entry: a part's content, or the whole content of a multipart
// whose boundary never split it. A byte-order mark in front says how the text is written and
// is no part of it.
std::string decoded_body_text(GMimeObject* object) {
  std::string text;
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  if (GMIME_IS_MULTIPART(object)) {
    const char* content = g_mime_multipart_get_prologue(GMIME_MULTIPART(object));
    if (content) text = to_utf8(content, charset);
  } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
    std::optional<std::string> marked = core::decode_by_byte_order_mark(raw);
    text = marked ? std::move(*marked) : to_utf8(raw, charset);
  }
  if (text.starts_with("\uFEFF")) text.erase(0, 3);
  return text;
}

// White space and (nested) comments, as they may stand around the parts of a Content-Type.
std::size_t skip_space_and_comments(std::string_view text, std::size_t at) {
  int depth = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      break;
    }
  }
  return at;
}

// Whether a Content-Type value begins with "type/subtype"; RFC 2045 reads any other one as
// text/plain. No header at all is readable: the parser's default applies.
bool readable_content_type(const char* value) {
  if (value == nullptr) return true;
  const std::string_view text(value);
  constexpr std::string_view kEnd = " \t\r\n()/;";
  std::size_t at = skip_space_and_comments(text, 0);
  const std::size_t type_end = std::min(text.find_first_of(kEnd, at), text.size());
  if (!is_token(text.substr(at, type_end - at))) return false;
  at = skip_space_and_comments(text, type_end);
  if (at >= text.size() || text[at] != '/') return false;
  at = skip_space_and_comments(text, at + 1);
  const std::size_t subtype_end = std::min(text.find_first_of(kEnd, at), text.size());
  if (!is_token(text.substr(at, subtype_end - at))) return false;
  at = skip_space_and_comments(text, subtype_end);
  return at == text.size() || text[at] == ';';
}

enum class BodyKind { Plain, Html };

struct BodyEntry {
  BodyKind kind;
  GMimeObject* part;  // a leaf, or a multipart read whole
};

struct BodyLists {
  std::vector<BodyEntry> text;  // what shows as plain text
  std::vector<BodyEntry> html;  // what shows as HTML
};

bool has_kind(const std::vector<BodyEntry>& entries, BodyKind kind) {
  return std::ranges::any_of(entries, [kind](const BodyEntry& e) { return e.kind == kind; });
}

void append(std::vector<BodyEntry>& to, const std::vector<BodyEntry>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The body of a MIME tree: the leaves a reader shows, per reading. Of alternatives, the plain
// reading takes the first with plain text and the HTML reading the last with HTML; either falls
// back to any alternative that has something. Attachments, attached messages and parts of
// other types are no body.
void collect_bodies(GMimeObject* object, BodyLists& out, std::size_t depth) {
  if (object == nullptr || depth > kMaxDepth) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    if (count <= 0) {
      // No usable boundary (none given, an empty one, or one that never occurs): the parser
      // kept the whole content unsplit, and it shows as plain text.
      out.text.push_back({BodyKind::Plain, object});
      out.html.push_back({BodyKind::Plain, object});
      return;
    }
    std::vector<BodyLists> children(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      collect_bodies(g_mime_multipart_get_part(multipart, i), children[i], depth + 1);
    }
    const bool alternative = type && g_mime_content_type_is_type(type, "multipart", "alternative");
    const bool root_only = type && (g_mime_content_type_is_type(type, "multipart", "related") ||
                                    g_mime_content_type_is_type(type, "multipart", "signed"));
    if (alternative) {
      const BodyLists* text = nullptr;
      const BodyLists* html = nullptr;
      for (const auto& child : children) {
        if (!text && has_kind(child.text, BodyKind::Plain)) text = &child;
        if (has_kind(child.html, BodyKind::Html)) html = &child;
      }
      for (const auto& child : children) {
        if (!text && !child.text.empty()) text = &child;
        if (!html && !child.html.empty()) html = &child;
      }
      if (text) append(out.text, text->text);
      if (html) append(out.html, html->html);
      return;
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (root_only && i > 0) break;
      append(out.text, children[i].text);
      append(out.html, children[i].html);
    }
    return;
  }
  if (!GMIME_IS_PART(object) || type == nullptr) return;
  // A part marked as an attachment, or named without being marked inline, is a file.
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition && g_mime_content_disposition_is_attachment(disposition)) return;
  if (!disposition && g_mime_part_get_filename(GMIME_PART(object)) != nullptr) return;
  BodyKind kind;
  if (!readable_content_type(g_mime_object_get_header(object, "Content-Type")) ||
      g_mime_content_type_is_type(type, "text", "plain")) {
    kind = BodyKind::Plain;
  } else if (g_mime_content_type_is_type(type, "text", "html")) {
    kind = BodyKind::Html;
  } else {
    return;
  }
  out.text.push_back({kind, object});
  out.html.push_back({kind, object});
}

// The first plain-text or HTML leaf not marked as an attachment, named or not, outside attached
// messages: what shows when the rules above find no body at all.
GMimeObject* first_unmarked_text(GMimeObject* object, std::size_t depth) {
  if (object == nullptr || depth > kMaxDepth) return nullptr;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      if (GMimeObject* found =
              first_unmarked_text(g_mime_multipart_get_part(multipart, i), depth + 1))
        return found;
    }
    return nullptr;
  }
  if (!GMIME_IS_PART(object)) return nullptr;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition && g_mime_content_disposition_is_attachment(disposition)) return nullptr;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return nullptr;
  const bool text = g_mime_content_type_is_type(type, "text", "plain") ||
                    g_mime_content_type_is_type(type, "text", "html");
  return text ? object : nullptr;
}

// A field name is printable ASCII but for the colon (RFC 5322), and a header line is one followed
// by a colon or the continuation of one.
bool is_header_line(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return true;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Old mailers write white space before the colon.
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7F; });
}

// The boundary a header block's Content-Type names, if it names one; `block` is the block's
// lines as written.
std::optional<std::string> named_boundary(std::string_view block) {
  std::string value;
  bool in_type = false;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find('\n', at), block.size());
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (in_type) value.append(line);
      continue;
    }
    if (in_type) break;  // the first Content-Type counts, as the parser takes it
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (colon != std::string_view::npos && core::ascii_lower(name) == "content-type") {
      in_type = true;
      value.assign(line.substr(colon + 1));
    }
  }
  if (!in_type) return std::nullopt;
  GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, value.c_str()));
  if (!type || !g_mime_content_type_is_type(type.get(), "multipart", "*")) return std::nullopt;
  const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
  if (boundary == nullptr || *boundary == '\0') return std::nullopt;
  return std::string(boundary);
}

// Whether a line is the delimiter before a part of one of the open multiparts (the closing one,
// with "--" after the boundary, starts no part).
bool opens_part(std::string_view line, const std::vector<std::string>& boundaries) {
  if (!line.starts_with("--")) return false;
  for (const std::string& boundary : boundaries) {
    if (!line.substr(2).starts_with(boundary)) continue;
    std::string_view rest = line.substr(2 + boundary.size());
    if (rest.starts_with("--")) return false;
    return std::ranges::all_of(rest, [](char c) { return c == ' ' || c == '\t'; });
  }
  return false;
}

// The message with an empty line put in wherever a header block, the message's own or a part's,
// runs into its body: the parser would take the rest of the text for more (broken) headers, and
// show nothing of it. None when every block ends as it should.
std::optional<std::string> mend_header_blocks(std::string_view bytes) {
  std::vector<std::size_t> breaks;
  std::vector<std::string> boundaries;
  bool in_headers = true;
  std::size_t block_start = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    std::string_view line = bytes.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_headers && (line.empty() || !is_header_line(line))) {
      // A part may have no headers at all; a message whose first line is none is no message.
      if (!line.empty() && at != 0) breaks.push_back(at);
      if (auto boundary = named_boundary(bytes.substr(block_start, at - block_start)))
        boundaries.push_back(std::move(*boundary));
      in_headers = false;
    }
    at = end + 1;
    if (!in_headers && opens_part(line, boundaries)) {
      in_headers = true;
      block_start = at;
    }
  }
  if (breaks.empty()) return std::nullopt;
  std::string mended;
  mended.reserve(bytes.size() + 2 * breaks.size());
  std::size_t from = 0;
  for (const std::size_t at : breaks) {
    mended.append(bytes.substr(from, at - from)).append("\r\n");
    from = at;
  }
  mended.append(bytes.substr(from));
  return mended;
}

// The parsed prefix and the decoded texts of its body parts, each decoded once.
class ParsedMessage {
 public:
  explicit ParsedMessage(std::string_view bytes) {
    ensure_gmime();
    if (bytes.empty()) return;
    const std::optional<std::string> mended = mend_header_blocks(bytes);
    if (mended) bytes = *mended;
    GPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.data(), static_cast<gsize>(bytes.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message_) return;
    GMimeObject* root = g_mime_message_get_mime_part(message_.get());
    collect_bodies(root, bodies_, 0);
    // A message whose only text carries a file name still shows that text rather than nothing;
    // it stays in the attachment list as well.
    if (bodies_.text.empty() && bodies_.html.empty()) {
      if (GMimeObject* text = first_unmarked_text(root, 0)) {
        GMimeContentType* type = g_mime_object_get_content_type(text);
        const BodyKind kind =
            g_mime_content_type_is_type(type, "text", "html") ? BodyKind::Html : BodyKind::Plain;
        bodies_.text.push_back({kind, text});
        bodies_.html.push_back({kind, text});
      }
    }
  }

  bool readable() const { return message_ != nullptr; }
  const BodyLists& bodies() const { return bodies_; }

  const std::string& text_of(GMimeObject* part) {
    auto found = decoded_.find(part);
    if (found == decoded_.end()) found = decoded_.emplace(part, decoded_body_text(part)).first;
    return found->second;
  }

  // The decoded size of the leaf at an IMAP section ("1" is the message's one part when it has
  // no others), when all of its content was fetched: counted with CR LF line ends, as the
  // server counts, it is as long as the server says (give or take the line end before the
  // next boundary). A prefix cut inside the part, or a tree read otherwise, gives none.
  std::optional<std::uint64_t> decoded_size(std::string_view section, std::uint64_t encoded) const {
    if (!message_) return std::nullopt;
    GMimeObject* const root = g_mime_message_get_mime_part(message_.get());
    GMimeObject* object = root;
    for (std::size_t start = 0; object != nullptr;) {
      const std::size_t dot = section.find('.', start);
      const std::string_view piece = section.substr(start, dot - start);
      int n = 0;
      for (const char c : piece) {
        if (c < '0' || c > '9' || n > 100'000) return std::nullopt;
        n = n * 10 + (c - '0');
      }
      if (GMIME_IS_MULTIPART(object)) {
        if (n < 1 || n > g_mime_multipart_get_count(GMIME_MULTIPART(object))) return std::nullopt;
        object = g_mime_multipart_get_part(GMIME_MULTIPART(object), n - 1);
      } else if (object != root || n != 1) {
        return std::nullopt;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (object == nullptr || !GMIME_IS_PART(object)) return std::nullopt;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return std::nullopt;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
    GPtr<GMimeStream> copy(g_mime_stream_mem_new());
    g_mime_stream_reset(raw);
    g_mime_stream_write_to_stream(raw, copy.get());
    g_mime_stream_reset(raw);
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy.get()));
    std::uint64_t length = bytes->len;
    for (guint i = 0; i < bytes->len; ++i) {
      if (bytes->data[i] == '\n' && (i == 0 || bytes->data[i - 1] != '\r')) ++length;
    }
    if (length + 2 < encoded || length > encoded + 2) return std::nullopt;
    // Counted as a download decodes it.
    std::uint64_t decoded = 0;
    for_each_base64_byte(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len),
                         [&](char) { ++decoded; });
    return decoded;
  }

  // Each header of the message's own block whose name matches, in order, as raw value bytes.
  std::vector<std::string_view> raw_values(std::string_view name) const {
    std::vector<std::string_view> values;
    if (!message_) return values;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message_.get()));
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* header_name = g_mime_header_get_name(header);
      const char* raw = g_mime_header_get_raw_value(header);
      if (header_name && ascii_iequals(header_name, name)) values.emplace_back(raw ? raw : "");
    }
    return values;
  }

  std::optional<std::string> last_header_raw(std::string_view name) const {
    const auto values = raw_values(name);
    if (values.empty()) return std::nullopt;
    return std::string(values.back());
  }

  // For the headers a message carries once (From, To, Subject, Date, the ids): a second copy is
  // how a message shows its reader one sender and its checks another, and mail servers and
  // most readers take the first.
  std::optional<std::string> first_header_raw(std::string_view name) const {
    const auto values = raw_values(name);
    if (values.empty()) return std::nullopt;
    return std::string(values.front());
  }

 private:
  GPtr<GMimeMessage> message_;
  BodyLists bodies_;
  std::map<GMimeObject*, std::string> decoded_;
};

using store::MessageAddress;

void add_addresses(InternetAddressList* list, std::vector<MessageAddress>& out, int depth) {
  if (list == nullptr || depth > 4) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out,
                    depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (addr == nullptr || *addr == '\0') continue;
    out.push_back({core::repair_utf8(addr), display_name(internet_address_get_name(address))});
  }
}

std::vector<MessageAddress> collect_addresses(const std::optional<std::string>& raw) {
  std::vector<MessageAddress> addresses;
  if (!raw) return addresses;
  // Decoded ahead of the parser, each run of words as one quoted phrase: a word may hold the
  // characters that split addresses (":", ",", "<"), and the parser would break the name there.
  const std::string phrases = decode_encoded_words(*raw, true);
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, phrases.c_str()));
  add_addresses(list.get(), addresses, 0);
  return addresses;
}

std::vector<std::string> message_ids(const std::optional<std::string>& raw) {
  std::vector<std::string> ids;
  if (!raw) return ids;
  GMimeReferences* references = g_mime_references_parse(nullptr, raw->c_str());
  if (references == nullptr) return ids;
  const int count = g_mime_references_length(references);
  for (int i = 0; i < count; ++i) {
    if (const char* id = g_mime_references_get_message_id(references, i); id && *id) {
      ids.push_back(core::repair_utf8(id));
    }
  }
  g_mime_references_free(references);
  return ids;
}

std::string decoded_subject(const std::optional<std::string>& raw) {
  if (!raw) return {};
  const std::string decoded = decode_encoded_words(*raw);
  return std::string(
      core::trim_white_space(core::without_control_characters(core::repair_utf8(decoded))));
}

std::optional<std::int64_t> header_date(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  GDateTime* date = g_mime_utils_header_decode_date(raw->c_str());
  if (date == nullptr) return std::nullopt;
  const std::int64_t seconds = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return seconds;
}

std::optional<std::string> message_body(ParsedMessage& parsed, BodyKind kind) {
  const auto& entries = kind == BodyKind::Plain ? parsed.bodies().text : parsed.bodies().html;
  std::optional<std::string> joined;
  for (const auto& entry : entries) {
    if (entry.kind != kind) continue;
    if (joined) {
      *joined += '\n';
    } else {
      joined.emplace();
    }
    *joined += parsed.text_of(entry.part);
    if (joined->size() > kBodyLimit) break;  // the rest would be cut away
  }
  if (joined && joined->size() > kBodyLimit)
    joined->resize(core::cut_at_character(*joined, kBodyLimit).size());
  return joined;
}

std::string snippet_of(ParsedMessage& parsed) {
  const auto& bodies = parsed.bodies();
  const BodyEntry* entry = !bodies.text.empty()   ? &bodies.text.front()
                           : !bodies.html.empty() ? &bodies.html.front()
                                                  : nullptr;
  if (entry == nullptr) return {};
  const std::string& content = parsed.text_of(entry->part);
  return entry->kind == BodyKind::Plain ? safety::plain_text_snippet(content)
                                        : safety::html_snippet(content);
}

std::vector<std::string> message_folders(const FetchedMessage& fetched, std::string_view folder,
                                         const FolderLayout& layout, bool gmail) {
  const bool own_folder =
      (layout.trash && *layout.trash == folder) || (layout.spam && *layout.spam == folder);
  if (!gmail || own_folder) return {std::string(folder)};
  std::vector<std::string> folders;
  bool keep_fetched = true;
  for (const auto& label : fetched.gmail_labels) {
    const std::string lower = ascii_lower(label);
    if (lower == "inbox" || lower == "\\inbox") {
      folders.push_back(layout.inbox);
      keep_fetched = false;
    } else if (lower == "\\sent") {
      folders.push_back(layout.sent);
      keep_fetched = false;
    } else if (lower == "\\draft" || lower == "\\drafts") {
      folders.push_back(layout.drafts);
      keep_fetched = false;
    } else if (lower.starts_with('\\')) {
      // other system labels (\Important, \Starred) place the message nowhere
    } else {
      folders.push_back(label);
      if (lower == "snoozed") keep_fetched = false;
    }
  }
  if (keep_fetched) folders.emplace_back(folder);
  return folders;
}

std::optional<store::Unsubscribe> unsubscribe_of(const ParsedMessage& parsed) {
  const auto header = parsed.last_header_raw("List-Unsubscribe");
  const auto post = parsed.last_header_raw("List-Unsubscribe-Post");
  std::optional<std::string> header_text, post_text;
  if (header) header_text = clean_header_text(*header);
  if (post) post_text = clean_header_text(*post);
  return core::parse_list_unsubscribe(header_text, post_text);
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// A value split over RFC 2231 continuations ("filename*0*", "filename*1"...), as the parameter
// text that joins them again ("*0*=...; filename*1=\"...\""), numbered from 0 without a gap;
// none when there is no first piece. `wanted` is the name with its star ("filename*").
std::optional<std::string> continuations(const Parameters& parameters, std::string_view wanted) {
  std::string text;
  for (int n = 0; n < 1000; ++n) {
    const std::string piece = std::string(wanted) + std::to_string(n);
    const std::string* value = parameter(parameters, piece + "*");
    const bool extended = value != nullptr;
    if (!value) value = parameter(parameters, piece);
    if (!value) break;
    std::string quoted = *value;
    std::erase(quoted, '"');
    if (n > 0) text += "; filename";
    text += "*" + std::to_string(n) + (extended ? "*=" + *value : "=\"" + quoted + "\"");
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> attachment_part_name(const Parameters& type_parameters,
                                                const Parameters& disposition_parameters) {
  ensure_gmime();
  for (const std::string_view wanted : {"filename*", "filename", "name*", "name"}) {
    const std::string* value = parameter(disposition_parameters, wanted);
    if (!value) value = parameter(type_parameters, wanted);
    std::string header = "attachment; filename";
    std::optional<std::string> continued;
    if (!value && wanted.ends_with('*')) {
      continued = continuations(disposition_parameters, wanted);
      if (!continued) continued = continuations(type_parameters, wanted);
      if (!continued) continue;
      value = &*continued;
    }
    if (!value) continue;
    if (continued) {
      header += *continued;
    } else if (wanted.ends_with('*')) {
      header += "*=" + *value;
    } else {
      std::string unquoted = *value;
      std::erase(unquoted, '"');
      // Encoded words are read here, where folding and neighbouring words are handled alike
      // for names, subjects and display names.
      if (unquoted.find("=?") != std::string::npos) {
        unquoted = decode_encoded_words(unquoted);
        std::erase(unquoted, '"');
      }
      header += "=\"" + unquoted + "\"";
    }
    std::optional<std::string> decoded;
    if (header.find('\0') == std::string::npos) {
      GPtr<GMimeContentDisposition> disposition(
          g_mime_content_disposition_parse(nullptr, header.c_str()));
      if (disposition) {
        const char* name = g_mime_content_disposition_get_parameter(disposition.get(), "filename");
        if (name && *name) decoded = core::repair_utf8(name);
      }
    }
    std::string name = core::without_control_characters(decoded ? *decoded : *value);
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

void list_attachment_parts(const BodyStructure& structure, std::vector<AttachmentPart>& parts) {
  walk_structure(structure, "", parts, 0, nullptr);
}

std::vector<std::pair<std::string, std::uint64_t>> base64_leaves(const BodyStructure& structure) {
  std::vector<std::pair<std::string, std::uint64_t>> leaves;
  std::vector<AttachmentPart> parts;
  walk_structure(structure, "", parts, 0, [&](const std::string& section, std::uint64_t octets) {
    leaves.emplace_back(section, octets);
    return std::optional<std::uint64_t>();
  });
  return leaves;
}

std::optional<std::uint64_t> base64_size_from_ends(std::uint64_t octets, std::string_view head,
                                                   std::string_view tail) {
  const auto count = [](std::string_view text) {
    std::uint64_t bytes = 0;
    for_each_base64_byte(text, [&](char) { ++bytes; });
    return bytes;
  };
  if (head.size() >= octets) return count(head.substr(0, octets));
  if (tail.size() > octets) return std::nullopt;
  const auto in_alphabet = [](char c) { return kBase64Values[static_cast<unsigned char>(c)] >= 0; };
  const auto alike = [&](char a, char b) { return a == b || (in_alphabet(a) && in_alphabet(b)); };
  const std::size_t first_end = head.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, first_end + 1);
  if (line.find('=') != std::string_view::npos) return std::nullopt;
  const std::uint64_t per_line =
      static_cast<std::uint64_t>(std::ranges::count_if(line, in_alphabet));
  for (std::size_t i = line.size(); i < head.size(); ++i) {
    if (!alike(head[i], line[i % line.size()])) return std::nullopt;
  }
  // The data ends at the tail's last character of the alphabet or padding, on the last line.
  std::size_t last = tail.size();
  while (last > 0 && !in_alphabet(tail[last - 1]) && tail[last - 1] != '=') --last;
  if (last == 0) return std::nullopt;
  const std::size_t last_break = tail.rfind('\n', last - 1);
  if (last_break == std::string_view::npos) return std::nullopt;
  const std::uint64_t tail_start = octets - tail.size();
  const std::uint64_t last_line = tail_start + last_break + 1;
  if (last_line % line.size() != 0) return std::nullopt;
  for (std::size_t i = 0; i <= last_break; ++i) {
    if (!alike(tail[i], line[(tail_start + i) % line.size()])) return std::nullopt;
  }
  std::uint64_t characters = last_line / line.size() * per_line;
  bool padded = false;
  for (const char c : tail.substr(last_break + 1)) {
    if (c == '=') {
      padded = true;
    } else if (in_alphabet(c)) {
      if (padded) return std::nullopt;  // data after the padding: not one run to count
      ++characters;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return std::nullopt;
    }
  }
  return characters * 6 / 8;
}

std::string clean_header_text(std::string_view raw) {
  return core::collapse_white_space(core::repair_utf8(raw));
}

std::optional<std::int64_t> parse_internal_date(std::string_view raw) {
  std::string_view text = core::trim_white_space(raw);
  std::size_t at = 0;
  auto digits = [&](std::size_t least, std::size_t most) -> std::optional<int> {
    std::size_t count = 0;
    int value = 0;
    while (at < text.size() && count < most && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at++] - '0');
      ++count;
    }
    if (count < least) return std::nullopt;
    return value;
  };
  auto expect = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const auto day = digits(1, 2);
  if (!day || !expect('-') || at + 3 > text.size()) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month_name = ascii_lower(text.substr(at, 3));
  const auto month = std::ranges::find(kMonths, month_name);
  if (month == kMonths.end()) return std::nullopt;
  at += 3;
  if (!expect('-')) return std::nullopt;
  const auto year = digits(4, 4);
  if (!year || !expect(' ')) return std::nullopt;
  const auto hour = digits(1, 2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = digits(2, 2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = digits(2, 2);
  if (!second || !expect(' ') || at >= text.size()) return std::nullopt;
  const char sign = text[at++];
  if (sign != '+' && sign != '-') return std::nullopt;
  const auto zone_hours = digits(2, 2);
  const auto zone_minutes = digits(2, 2);
  if (!zone_hours || !zone_minutes || at != text.size()) return std::nullopt;
  const unsigned month_number = static_cast<unsigned>(month - kMonths.begin()) + 1;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int month_days = month_number == 2 && !leap ? 28 : kDays[month_number - 1];
  if (*day < 1 || *day > month_days || *hour > 23 || *minute > 59 || *second > 60 ||
      *zone_minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t zone = (*zone_hours * 3600 + *zone_minutes * 60) * (sign == '-' ? -1 : 1);
  if (zone <= -86'400 || zone >= 86'400) return std::nullopt;
  const std::int64_t local =
      days_from_civil(*year, month_number, static_cast<unsigned>(*day)) * 86'400 + *hour * 3600 +
      *minute * 60 + *second;
  return local - zone;
}

store::IncomingMessage imap_message_to_record(FetchedMessage fetched, std::string reference,
                                              std::string_view folder, const FolderLayout& layout,
                                              bool gmail) {
  ParsedMessage parsed(fetched.body_prefix);
  store::IncomingMessage record;
  store::NewMessage& message = record.message;

  std::vector<AttachmentPart> parts;
  const MeasuredSize measured = [&parsed, &fetched](const std::string& section,
                                                    std::uint64_t encoded) {
    std::optional<std::uint64_t> size = parsed.decoded_size(section, encoded);
    if (const auto told = fetched.decoded_sizes.find(section);
        !size && told != fetched.decoded_sizes.end())
      size = told->second;
    return size;
  };
  for (const auto& structure : fetched.body_structures) {
    walk_structure(structure, "", parts, 0, measured);
  }
  for (auto& part : parts) {
    if (!part.inline_part) message.has_attachments = true;
    message.attachments.push_back(store::IncomingAttachment{
        safety::safe_attachment_file_name(part.name.value_or("")), std::move(part.mime_type),
        part.size, std::string(1, part.encoding) + ":" + part.section + ":" + reference,
        std::move(part.content_id)});
  }

  record.folders = message_folders(fetched, folder, layout, gmail);

  message.references = message_ids(parsed.first_header_raw("References"));
  if (message.references.empty()) {
    message.references = message_ids(parsed.first_header_raw("In-Reply-To"));
  }
  if (auto ids = message_ids(parsed.first_header_raw("Message-ID")); !ids.empty()) {
    message.rfc_id = std::move(ids.back());
  } else if (auto raw = parsed.first_header_raw("Message-ID")) {
    // An id written without its angle brackets.
    GText id(g_mime_utils_decode_message_id(raw->c_str()));
    if (id && *id) message.rfc_id = core::repair_utf8(id.get());
  }
  if (fetched.gmail_thread_id) {
    message.thread_id = std::to_string(*fetched.gmail_thread_id);
  } else if (!message.references.empty()) {
    message.thread_id = message.references.front();
  } else if (message.rfc_id) {
    message.thread_id = *message.rfc_id;
  } else {
    message.thread_id = reference;
  }

  auto from = collect_addresses(parsed.first_header_raw("From"));
  if (!from.empty()) {
    message.from_email = std::move(from.front().email);
    message.from_name = std::move(from.front().name);
  }
  message.to = collect_addresses(parsed.first_header_raw("To"));
  message.cc = collect_addresses(parsed.first_header_raw("Cc"));
  record.reply_to = collect_addresses(parsed.first_header_raw("Reply-To"));
  message.subject = decoded_subject(parsed.first_header_raw("Subject"));

  std::optional<std::int64_t> sent_at;
  if (fetched.internal_date) sent_at = parse_internal_date(*fetched.internal_date);
  if (!sent_at) sent_at = header_date(parsed.first_header_raw("Date"));
  message.sent_at = sent_at.value_or(0);

  message.text = message_body(parsed, BodyKind::Plain);
  record.html = message_body(parsed, BodyKind::Html);
  message.snippet = snippet_of(parsed);

  for (const auto raw : parsed.raw_values("Authentication-Results")) {
    record.authentication_results.push_back(clean_header_text(raw));
  }
  if (auto list_id = parsed.last_header_raw("List-Id")) {
    std::string cleaned = clean_header_text(*list_id);
    if (!cleaned.empty()) record.list_id = std::move(cleaned);
  }
  message.unsubscribe = unsubscribe_of(parsed);

  message.unread = !fetched.seen;
  message.flagged = fetched.flagged;
  message.remote_id = std::move(reference);
  return record;
}

std::string decode_part_bytes(char encoding, std::string bytes) {
  if (encoding == 'b') {
    std::string out;
    out.reserve(bytes.size() / 4 * 3 + 2);
    for_each_base64_byte(bytes, [&](char byte) { out += byte; });
    return out;
  }
  if (encoding != 'q') return bytes;
  ensure_gmime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  std::string out(g_mime_encoding_outlen(&state, bytes.size()) + 16, '\0');
  std::size_t length = g_mime_encoding_step(&state, bytes.data(), bytes.size(), out.data());
  length += g_mime_encoding_flush(&state, "", 0, out.data() + length);
  out.resize(length);
  return out;
}

}  // namespace envelark::imap
