// The HTML sanitiser (allow-lists, URL checks, the attribute hook, our own serialisation) and
// the text conversion built on the same tree walk.
#include "mail-safety/sanitise.h"

#include <array>

#include "mail-core/unicode.h"
#include "mail-safety/css.h"
#include "mail-safety/html_tree.h"
#include "mail-safety/url.h"

namespace envelark::safety {
namespace {

constexpr GumboTag kAllowedElements[] = {
    GUMBO_TAG_A,        GUMBO_TAG_ABBR,       GUMBO_TAG_ACRONYM,    GUMBO_TAG_AREA,
    GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_B,          GUMBO_TAG_BDI,
    GUMBO_TAG_BDO,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,         GUMBO_TAG_CAPTION,
    GUMBO_TAG_CENTER,   GUMBO_TAG_CITE,       GUMBO_TAG_CODE,       GUMBO_TAG_COL,
    GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA,       GUMBO_TAG_DD,         GUMBO_TAG_DEL,
    GUMBO_TAG_DETAILS,  GUMBO_TAG_DFN,        GUMBO_TAG_DIV,        GUMBO_TAG_DL,
    GUMBO_TAG_DT,       GUMBO_TAG_EM,         GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
    GUMBO_TAG_FONT,     GUMBO_TAG_FOOTER,     GUMBO_TAG_H1,         GUMBO_TAG_H2,
    GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,         GUMBO_TAG_H6,
    GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_HR,         GUMBO_TAG_I,
    GUMBO_TAG_IMG,      GUMBO_TAG_INS,        GUMBO_TAG_KBD,        GUMBO_TAG_LI,
    GUMBO_TAG_MAP,      GUMBO_TAG_MARK,       GUMBO_TAG_NAV,        GUMBO_TAG_OL,
    GUMBO_TAG_P,        GUMBO_TAG_PRE,        GUMBO_TAG_Q,          GUMBO_TAG_RP,
    GUMBO_TAG_RT,       GUMBO_TAG_RTC,        GUMBO_TAG_RUBY,       GUMBO_TAG_S,
    GUMBO_TAG_SAMP,     GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,       GUMBO_TAG_STRIKE,
    GUMBO_TAG_STRONG,   GUMBO_TAG_SUB,        GUMBO_TAG_SUMMARY,    GUMBO_TAG_SUP,
    GUMBO_TAG_TABLE,    GUMBO_TAG_TBODY,      GUMBO_TAG_TD,         GUMBO_TAG_TH,
    GUMBO_TAG_THEAD,    GUMBO_TAG_TIME,       GUMBO_TAG_TR,         GUMBO_TAG_TT,
    GUMBO_TAG_U,        GUMBO_TAG_UL,         GUMBO_TAG_VAR,        GUMBO_TAG_WBR,
};
static_assert(std::size(kAllowedElements) == 76);

constexpr auto kAllowedTable = [] {
  std::array<bool, GUMBO_TAG_LAST + 1> table{};
  for (const GumboTag tag : kAllowedElements) table[tag] = true;
  return table;
}();

constexpr std::string_view kGlobalAttributes[] = {
    "align",  "bgcolor", "border", "cellpadding", "cellspacing", "class", "color",  "dir",  "face",
    "height", "id",      "lang",   "size",        "style",       "title", "valign", "width"};

bool contains(std::initializer_list<std::string_view> names, std::string_view name) {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool attribute_allowed(GumboTag tag, std::string_view name) {
  for (const std::string_view n : kGlobalAttributes) {
    if (n == name) return true;
  }
  switch (tag) {
    case GUMBO_TAG_A: return contains({"href", "hreflang"}, name);
    case GUMBO_TAG_BDO: return name == "dir";
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_Q: return name == "cite";
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP: return contains({"align", "char", "charoff", "span"}, name);
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_INS: return contains({"cite", "datetime"}, name);
    case GUMBO_TAG_HR: return contains({"align", "size", "width"}, name);
    case GUMBO_TAG_IMG: return contains({"align", "alt", "height", "src", "width"}, name);
    case GUMBO_TAG_OL: return name == "start";
    case GUMBO_TAG_TABLE: return contains({"align", "char", "charoff", "summary"}, name);
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR: return contains({"align", "char", "charoff"}, name);
    case GUMBO_TAG_TD:
      return contains({"align", "char", "charoff", "colspan", "headers", "rowspan"}, name);
    case GUMBO_TAG_TH:
      return contains({"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}, name);
    default: return false;
  }
}

constexpr bool is_void(GumboTag tag) {
  return tag == GUMBO_TAG_AREA || tag == GUMBO_TAG_BR || tag == GUMBO_TAG_COL ||
         tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_WBR;
}

// A quote that is never closed lets an address run on over the text after it, up to the next
// quote; browsers drop the tabs and line breaks from it and send the rest along with the
// request. An address without quotes runs on up to the next white space the parser knows, which
// leaves out no-break spaces: text written with them ("Your&nbsp;code&nbsp;is") goes along too.
// No address written as one ever holds white space other than a plain space, or a "<".
bool runs_on(std::string_view value) {
  return value.find('<') != std::string_view::npos ||
         core::any_character(value, [](char32_t c) { return c != ' ' && core::is_white_space(c); });
}

bool url_allowed(std::string_view value) {
  const auto scheme = url_scheme(value);
  return scheme &&
         (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "cid");
}

constexpr std::string_view kNoBreakSpace = "\u00A0";

// The serialiser's escapes: "&" and U+00A0 everywhere, "<" and ">" in text, '"' in attributes.
void escape(std::string& out, std::string_view text, bool in_attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out.append("&amp;");
    } else if (text.substr(i, 2) == kNoBreakSpace) {
      out.append("&nbsp;");
      ++i;
    } else if (!in_attribute && c == '<') {
      out.append("&lt;");
    } else if (!in_attribute && c == '>') {
      out.append("&gt;");
    } else if (in_attribute && c == '"') {
      out.append("&quot;");
    } else {
      out.push_back(c);
    }
  }
}

// Writes the allowed part of the tree in the serialisation of the HTML standard.
class Sanitiser {
 public:
  explicit Sanitiser(std::string& out) : out_(out) {}

  ElementAction open(const GumboNode& node) {
    const GumboElement& element = node.v.element;
    // Scripting is off in the parser, so a noscript element's content is parsed as markup
    // that a browser with scripting would have kept as inert text: none of it may go live.
    if (is_hidden_content(element.tag) || element.tag == GUMBO_TAG_NOSCRIPT) {
      return ElementAction::Drop;
    }
    // Only HTML elements: an svg or math element with an allowed name is something else.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !kAllowedTable[element.tag]) {
      return ElementAction::Unwrap;
    }
    out_.push_back('<');
    out_.append(gumbo_normalized_tagname(element.tag));
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      write_attribute(element.tag, *attribute);
    }
    if (element.tag == GUMBO_TAG_A) out_.append(" rel=\"noopener noreferrer\"");
    out_.push_back('>');
    return ElementAction::Keep;
  }

  void close(const GumboNode& node) {
    const GumboTag tag = node.v.element.tag;
    if (is_void(tag)) return;
    out_.append("</").append(gumbo_normalized_tagname(tag)).push_back('>');
  }

  void text(std::string_view text) { escape(out_, text, false); }

 private:
  void write_attribute(GumboTag tag, const GumboAttribute& attribute) {
    const std::string_view name = attribute.name;
    if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attribute_allowed(tag, name)) {
      return;
    }
    std::string_view value = attribute.value;
    std::string filtered;
    if (name == "cite" && runs_on(value)) return;
    if (name == "href" || name == "src") {
      if (!url_allowed(value) || runs_on(value)) return;
      // Links to message parts go nowhere useful; images keep them. The scheme is read the way
      // the browser reads it, so control characters in front cannot hide it.
      if (name == "href" && url_scheme(value) == "cid") return;
    } else if (name == "style") {
      filtered = filter_declarations(value);
      value = filtered;
    }
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    escape(out_, value, true);
    out_.push_back('"');
  }

  std::string& out_;
};

// Collects the text of the tree, every element removed and the hidden ones with their content.
class TextCollector {
 public:
  explicit TextCollector(std::string& out) : out_(out) {}
  ElementAction open(const GumboNode& node) {
    return is_hidden_content(node.v.element.tag) ? ElementAction::Drop : ElementAction::Unwrap;
  }
  void close(const GumboNode&) {}
  void text(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
};

}  // namespace

std::string sanitise_html(std::string_view html) {
  const std::string sheet = filter_style_elements(html);
  std::string out;
  out.reserve(html.size() + sheet.size() + 16);
  if (!sheet.empty()) out.append("<style>").append(sheet).append("</style>");
  const ParsedFragment fragment(html);
  Sanitiser sanitiser(out);
  walk_fragment(fragment.root(), sanitiser);
  return out;
}

std::string html_to_text(std::string_view html) {
  // A space in front of every "<" keeps words apart that only markup separated.
  std::string spaced;
  spaced.reserve(html.size() + html.size() / 8);
  for (const char c : html) {
    if (c == '<') spaced.push_back(' ');
    spaced.push_back(c);
  }
  std::string text;
  {
    const ParsedFragment fragment(spaced);
    TextCollector collector(text);
    walk_fragment(fragment.root(), collector);
  }
  // Writing the text with the serialiser's escapes and undoing them again gives the same text,
  // with no-break spaces as plain spaces: white space, which the join below collapses anyway.
  return core::collapse_white_space(text);
}

namespace {

// The first share of a body part read for its snippet; HTML spends more of it on markup.
constexpr std::size_t kPlainWindow = 1'024;
constexpr std::size_t kHtmlWindow = 16'384;

// The start of a body part converted for a snippet: windows growing fourfold until the text
// runs well past what a snippet keeps (a window's last word may be cut off) or the whole part
// is read, so that a long part is never converted whole for a line.
template <class Convert>
std::string snippet_of(std::string_view part, std::size_t window, Convert convert) {
  std::string text;
  for (;; window *= 4) {
    if (window >= part.size()) {
      text = convert(part);
      break;
    }
    text = convert(core::cut_at_character(part, window));
    if (text.size() > 2 * kSnippetLimit) break;
  }
  constexpr std::string_view kEllipsis = "...";
  if (text.size() > kSnippetLimit) {
    text = std::string(core::cut_at_character(text, kSnippetLimit - kEllipsis.size()));
    text += kEllipsis;
  }
  return core::collapse_white_space(text);
}

}  // namespace

std::string plain_text_snippet(std::string_view text) {
  return snippet_of(text, kPlainWindow, [](std::string_view part) {
    std::string out(part);
    std::erase(out, '\r');
    return out;
  });
}

std::string html_snippet(std::string_view html) {
  return snippet_of(html, kHtmlWindow, html_to_text);
}

}  // namespace envelark::safety
