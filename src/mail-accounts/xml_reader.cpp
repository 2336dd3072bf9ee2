// The XML pull reader: markup recognised by its opening characters, one construct per event.
#include "mail-accounts/xml_reader.h"

#include <algorithm>

#include "mail-core/unicode.h"

namespace envelark::accounts {

namespace {

using Kind = XmlEvent::Kind;

// Walks an XML text from front to back and returns one event for each call of next(). A "<" goes
// to read_markup, which picks a reader by the opening characters; "&" gives a reference event, and
// everything else is text. Readers move at_ past their construct only on success, and open_ keeps
// the names of open tags so that end tags can be matched. The first error is final, as is the end.
// References are left undecoded: xml_reference_text and xml_attribute_value resolve them on
// request.
XmlEvent event_of(Kind kind) {
  XmlEvent event;
  event.kind = kind;
  return event;
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Quotes, "<" and "&" end a name too, so a name never swallows neighbouring markup; the caller
// then fails on the unexpected byte.
constexpr bool ends_name(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' ||
         c == '&';
}

// "\r\n" and a lone "\r" each become "\n", as XML reads line ends.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // The "\r" has already written the line end, so its "\n" is skipped: "a\r\nb\rc" gives
    // "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The name of a reference that starts at `at` (an "&"), or none when no ";" closes a plausible
// name there.
std::optional<std::string_view> reference_name(std::string_view text, std::size_t at) {
  const std::size_t end = text.find(';', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // The ";" found may belong to later prose: in "a & b; c" the name would be " b", which its space
  // rules out.
  const std::string_view name = text.substr(at + 1, end - at - 1);
  if (name.empty() ||
      std::ranges::any_of(name, [](char c) { return is_space(c) || c == '<' || c == '&'; })) {
    return std::nullopt;
  }
  return name;
}

// Takes what follows the "#": "65" and "x41" both give U+0041.
std::optional<char32_t> character_reference(std::string_view digits) {
  int base = 10;
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    // Stays -1 for a byte that is no digit of the base, so "4a" is refused as decimal.
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    if (value > 0x10FFFF) return std::nullopt;  // stops before the number can overflow
  }
  // Surrogates aren't characters and have no valid UTF-8 form.
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

XmlReader::XmlReader(std::string_view document) : text_(document) {
  // Skips the UTF-8 byte order mark, which would otherwise come out as text before the first tag.
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

// Every later next() repeats the error, so a caller can't resume in the middle of broken markup.
XmlEvent XmlReader::fail() {
  stopped_ = true;
  stop_kind_ = Kind::Error;
  return event_of(Kind::Error);
}

XmlEvent XmlReader::next() {
  if (stopped_) return event_of(stop_kind_);
  if (at_ >= text_.size()) {
    stopped_ = true;
    stop_kind_ = Kind::End;
    return event_of(Kind::End);
  }
  if (text_[at_] == '<') return read_markup();
  if (text_[at_] == '&') {
    const std::optional<std::string_view> name = reference_name(text_, at_);
    if (!name) return fail();
    // The 2 counts the "&" and the ";": "&amp;" moves on by 5.
    at_ += name->size() + 2;
    XmlEvent event = event_of(Kind::Reference);
    event.name = *name;
    return event;
  }
  // npos is the largest value, so the minimum is the nearer hit, or the only one.
  const std::size_t end = std::min(text_.find('<', at_), text_.find('&', at_));
  const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
  XmlEvent event = event_of(Kind::Text);
  event.text = normalise_line_ends(text_.substr(at_, stop - at_));
  at_ = stop;
  return event;
}

XmlEvent XmlReader::read_markup() {
  const std::string_view rest = text_.substr(at_);
  if (rest.starts_with("<!--")) return read_until("-->", Kind::Comment, 4);
  if (rest.starts_with("<![CDATA[")) return read_until("]]>", Kind::CData, 9);
  if (rest.starts_with("<!DOCTYPE")) return read_document_type();
  // Must follow the three longer "<!" openings, which it would otherwise catch.
  if (rest.starts_with("<!")) return fail();
  if (rest.starts_with("<?")) {
    // The whole target is compared, so "<?xml-stylesheet" is a processing instruction and not the
    // declaration.
    const std::size_t target_end = rest.find_first_of(" \t\r\n?", 2);
    const bool declaration = rest.substr(2, target_end - 2) == "xml";
    return read_until("?>", declaration ? Kind::Declaration : Kind::ProcessingInstruction, 2);
  }
  if (rest.starts_with("</")) return read_end_tag();
  return read_tag();
}

XmlEvent XmlReader::read_until(std::string_view close, Kind kind, std::size_t skip) {
  // Starts after the opening, whose characters mustn't count towards the close: "<!-->" doesn't
  // end a comment.
  const std::size_t end = text_.find(close, at_ + skip);
  if (end == std::string_view::npos) return fail();
  XmlEvent event = event_of(kind);
  // Comments, declarations and processing instructions are reported without their content.
  if (kind == Kind::CData)
    event.text = normalise_line_ends(text_.substr(at_ + skip, end - at_ - skip));
  at_ = end + close.size();
  return event;
}

XmlEvent XmlReader::read_document_type() {
  // Passed over whole: quoted texts, comments and the bracketed internal subset may all hold a
  // ">" that doesn't end it. Nothing declared in it is ever used.
  int depth = 0;
  for (std::size_t i = at_ + 9; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '"' || c == '\'') {
      i = text_.find(c, i + 1);
      // Must leave the loop before its ++i, which would wrap npos to 0 and scan the document again
      // from the start.
      if (i == std::string_view::npos) break;
    } else if (text_.substr(i).starts_with("<!--")) {
      i = text_.find("-->", i + 4);
      if (i == std::string_view::npos) break;
      // Moves from the first "-" to the ">" of "-->", so that this ">" isn't taken for the end of
      // the document type.
      i += 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      // In "<!DOCTYPE a [<!ELEMENT b ANY>]>" the first ">" is met at depth 1 and passed over; the
      // last one, at depth 0, ends it.
      at_ = i + 1;
      return event_of(Kind::DocumentType);
    }
  }
  return fail();
}

XmlEvent XmlReader::read_tag() {
  std::size_t i = at_ + 1;
  auto read_name = [&] {
    const std::size_t start = i;
    while (i < text_.size() && !ends_name(text_[i])) ++i;
    return text_.substr(start, i - start);
  };
  auto skip_space = [&] {
    const std::size_t start = i;
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i > start;
  };

  XmlEvent event = event_of(Kind::StartTag);
  event.name = read_name();
  if (event.name.empty()) return fail();
  for (;;) {
    const bool spaced = skip_space();
    if (i >= text_.size()) return fail();
    if (text_[i] == '>') {
      at_ = i + 1;
      // Only start tags are pushed. An empty tag has no end tag that would take its name off
      // again.
      open_.push_back(event.name);
      return event;
    }
    if (text_[i] == '/') {
      if (i + 1 >= text_.size() || text_[i + 1] != '>') return fail();
      at_ = i + 2;
      event.kind = Kind::EmptyTag;
      return event;
    }
    // Attributes need white space before them: a="1"b="2" fails at "b".
    if (!spaced) return fail();
    XmlAttribute attribute;
    attribute.name = read_name();
    if (attribute.name.empty()) return fail();
    skip_space();
    if (i >= text_.size() || text_[i] != '=') return fail();
    ++i;
    skip_space();
    if (i >= text_.size() || (text_[i] != '"' && text_[i] != '\'')) return fail();
    // Only the same quote closes the value, so the other kind may stand inside it.
    const std::size_t close = text_.find(text_[i], i + 1);
    if (close == std::string_view::npos) return fail();
    attribute.raw_value = text_.substr(i + 1, close - i - 1);
    // XML allows no bare "<" in a value. This also catches many missing quotes, where the value
    // would run on into the next tag.
    if (attribute.raw_value.find('<') != std::string_view::npos) return fail();
    // A repeated attribute name isn't well-formed XML. Names are compared as written, prefix
    // included.
    if (std::ranges::find(event.attributes, attribute.name, &XmlAttribute::name) !=
        event.attributes.end()) {
      return fail();
    }
    event.attributes.push_back(attribute);
    i = close + 1;
  }
}

XmlEvent XmlReader::read_end_tag() {
  std::size_t i = at_ + 2;
  const std::size_t start = i;
  while (i < text_.size() && !ends_name(text_[i])) ++i;
  const std::string_view name = text_.substr(start, i - start);
  while (i < text_.size() && is_space(text_[i])) ++i;
  if (name.empty() || i >= text_.size() || text_[i] != '>') return fail();
  // Tags must nest: "<a><b></a>" fails at "</a>", because "b" is the innermost open name.
  if (open_.empty() || open_.back() != name) return fail();
  open_.pop_back();
  at_ = i + 1;
  XmlEvent event = event_of(Kind::EndTag);
  event.name = name;
  return event;
}

std::optional<std::string> xml_reference_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  // Names declared in the document type have no text here, since their declarations are passed
  // over.
  if (!name.starts_with('#')) return std::nullopt;
  const std::optional<char32_t> code = character_reference(name.substr(1));
  if (!code) return std::nullopt;
  std::string out;
  core::append_utf8(out, *code);
  return out;
}

std::string_view xml_local_name(std::string_view name) {
  // Cuts at the first colon: "a:server" gives "server".
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> xml_attribute_value(std::string_view raw_value) {
  std::string out;
  for (std::size_t i = 0; i < raw_value.size();) {
    if (raw_value[i] != '&') {
      out += raw_value[i++];
      continue;
    }
    const std::optional<std::string_view> name = reference_name(raw_value, i);
    if (!name) return std::nullopt;
    const std::optional<std::string> decoded = xml_reference_text(*name);
    if (!decoded) return std::nullopt;
    out += *decoded;
    // Continues behind the reference, so decoded text isn't decoded again: "&amp;lt;" gives
    // "&lt;", not "<".
    i += name->size() + 2;
  }
  return out;
}

}  // namespace envelark::accounts
