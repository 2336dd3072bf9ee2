// Filtering style sheets and declarations character by character.
#include "mail-safety/css.h"

#include <algorithm>

#include "mail-core/unicode.h"

namespace envelark::safety {
namespace {

constexpr std::size_t kStyleBudget = 204800;
// Media rules nest at most this deep below the sheet before they are skipped whole.
constexpr int kDeepestMediaDepth = 3;

bool has_forbidden_fragment(std::string_view text) {
  const std::string probe = core::replace_all(core::ascii_lower(text), "!important", "");
  return std::ranges::any_of(kForbiddenValueFragments, [&](std::string_view fragment) {
    return probe.find(fragment) != std::string::npos;
  });
}

bool is_allowed_property(std::string_view name) {
  return std::ranges::find(kAllowedStyleProperties, name) != kAllowedStyleProperties.end();
}

bool media_query_acceptable(std::string_view query) {
  const std::string lower = core::ascii_lower(query);
  if (lower.find("prefers-color-scheme") != std::string::npos) return false;
  for (const char c : lower) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view(" \t\r\n-:(),.=>/").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return !has_forbidden_fragment(query);
}

bool selector_acceptable(std::string_view selector) {
  return selector.find_first_of("@\\{};<") == std::string_view::npos &&
         !has_forbidden_fragment(selector);
}

// A cursor over a style sheet and the reading steps the filter is made of.
class SheetFilter {
 public:
  explicit SheetFilter(std::string_view text) : text_(text) {}

  // Appends the kept rules until the end of the text, or until a "}" closing the enclosing
  // media rule (left for the caller to consume) when `depth` is above 0.
  void filter(int depth, std::string& out) {
    for (;;) {
      skip_white_space();
      if (at_end()) return;
      const char c = text_[pos_];
      if (c == '@') {
        const Read prelude = read_until("{;}");
        if (prelude.stop == '{') {
          if (!enter_media_rule(core::trim_white_space(prelude.text), depth, out)) skip_block();
        } else if (prelude.stop == ';') {
          ++pos_;  // imports, character sets, name spaces: dropped
        }
        continue;  // on "}" or at the end, the next turn decides
      }
      if (c == '}') {
        if (depth > 0) return;
        ++pos_;
        continue;
      }
      const Read selector = read_until("{;}");
      if (selector.stop == ';') {
        ++pos_;
      } else if (selector.stop == '{') {
        ++pos_;
        const std::string declarations = filter_declarations(rule_body());
        const std::string_view trimmed = core::trim_white_space(selector.text);
        if (!declarations.empty() && !trimmed.empty() && selector_acceptable(trimmed)) {
          out.append(trimmed).append("{").append(declarations).append("}");
        }
      }
    }
  }

 private:
  struct Read {
    std::string_view text;
    char stop = '\0';  // '\0' at the end of the text
  };

  bool at_end() const { return pos_ >= text_.size(); }

  void skip_white_space() {
    while (!at_end()) {
      const core::Decoded d = core::decode_utf8(text_, pos_);
      if (!core::is_white_space(d.code)) return;
      pos_ += d.length;
    }
  }

  // Up to the first stop character outside strings and brackets; the cursor is left on it.
  Read read_until(std::string_view stops) {
    const std::size_t start = pos_;
    int level = 0;
    char quote = '\0';
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote) {
        if (c == '\\' && pos_ + 1 < text_.size()) {
          ++pos_;
        } else if (c == quote) {
          quote = '\0';
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '(' || c == '[') {
        ++level;
      } else if (c == ')' || c == ']') {
        if (level > 0) --level;
      } else if (level == 0 && stops.find(c) != std::string_view::npos) {
        return {text_.substr(start, pos_ - start), c};
      }
    }
    return {text_.substr(start), '\0'};
  }

  // The cursor is on "{": passes over the block and every block inside it.
  void skip_block() {
    ++pos_;
    int level = 1;
    while (level > 0) {
      const Read r = read_until("{}");
      if (r.stop == '\0') return;
      level += r.stop == '{' ? 1 : -1;
      ++pos_;
    }
  }

  // The cursor is just past a rule's "{": its declarations with nested blocks left out, and
  // the closing "}" consumed.
  std::string rule_body() {
    std::string body;
    for (;;) {
      const Read r = read_until("{}");
      body.append(r.text);
      if (r.stop == '{') {
        skip_block();
        continue;
      }
      if (r.stop == '}') ++pos_;
      return body;
    }
  }

  // The cursor is on the "{" of an at-rule; false when the rule is not a kept media rule.
  bool enter_media_rule(std::string_view prelude, int depth, std::string& out) {
    if (depth > kDeepestMediaDepth || !prelude.starts_with("@media")) return false;
    const std::string_view query = core::trim_white_space(prelude.substr(6));
    if (!media_query_acceptable(query)) return false;
    ++pos_;
    std::string inner;
    filter(depth + 1, inner);
    if (!at_end() && text_[pos_] == '}') ++pos_;
    if (!inner.empty()) out.append("@media ").append(query).append("{").append(inner).append("}");
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string gather_style_text(std::string_view html) {
  const std::string lower = core::ascii_lower(html);
  std::string gathered;
  for (std::size_t pos = 0;;) {
    const std::size_t tag = lower.find("<style", pos);
    if (tag == std::string::npos) break;
    const std::size_t after = tag + 6;
    if (after >= lower.size()) break;
    if (std::string_view("\t\n\f\r />").find(lower[after]) == std::string_view::npos) {
      pos = after;  // another tag name that starts the same way
      continue;
    }
    const std::size_t close = lower.find('>', after);
    if (close == std::string::npos) break;
    const std::size_t start = close + 1;
    std::size_t end = lower.find("</style", start);
    if (end == std::string::npos) end = lower.size();
    gathered.append(html.substr(start, end - start));
    if (gathered.size() >= kStyleBudget) break;
    gathered.push_back('\n');
    pos = end;
  }
  if (gathered.size() > kStyleBudget) {
    std::size_t cut = kStyleBudget;
    while (cut > 0 && (static_cast<unsigned char>(gathered[cut]) & 0xC0) == 0x80) --cut;
    gathered.resize(cut);
  }
  // The sheet is copied into the cleaned HTML, which must be valid UTF-8 like the rest of it.
  return core::repair_utf8(gathered);
}

std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0;;) {
    const std::size_t open = text.find("/*", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, open - i)).push_back(' ');
    const std::size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) return out;
    i = close + 2;
  }
}

}  // namespace

std::string filter_declarations(std::string_view declarations) {
  std::string out;
  for (std::size_t start = 0; start <= declarations.size();) {
    std::size_t end = declarations.find(';', start);
    if (end == std::string_view::npos) end = declarations.size();
    const std::string_view piece = declarations.substr(start, end - start);
    start = end + 1;

    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = core::ascii_lower(core::trim_white_space(piece.substr(0, colon)));
    const std::string_view value = piece.substr(colon + 1);
    if (!is_allowed_property(name) || has_forbidden_fragment(value)) continue;
    if (!out.empty()) out.push_back(';');
    out.append(name).append(":").append(core::trim_white_space(value));
  }
  return out;
}

std::string filter_style_sheet(std::string_view sheet) {
  std::string out;
  SheetFilter(sheet).filter(0, out);
  return out;
}

std::string filter_style_elements(std::string_view html) {
  return filter_style_sheet(without_comments(gather_style_text(html)));
}

}  // namespace envelark::safety
