// Quoted-text cutting and word-boundary shortening.
#include "mail-ai/text.h"

#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Reduces a plain mail body to its own words and cuts text to a byte budget. cut_quoted_text takes
// the lines of split_lines, stops at the first one is_marker_line accepts and tidies those it
// kept. The marker test expects a trimmed, lower-case line; a "from:" line counts only when at
// least three lines are kept and the last is blank. shorten_at_word works on its own, with
// character_boundary_at_or_before finding the cut.
bool is_marker_line(std::string_view lower, const std::vector<std::string_view>& retained) {
  if (lower == "--") return true;
  if (lower.starts_with("-----original message")) return true;
  if (lower.starts_with("---------- forwarded message")) return true;
  if (lower.size() >= 6 && lower.starts_with("on ") && lower.ends_with("wrote:")) return true;
  if (lower.starts_with("from:") && retained.size() >= 3 &&
      core::trim_white_space(retained.back()).empty())
    return true;
  return false;
}

// The line with each run of white space made one space and none at its ends.
std::string squeeze_white_space(std::string_view line) {
  std::string out;
  core::for_each_word(line, [&](std::string_view word) {
    if (!out.empty()) out += ' ';
    out.append(word);
  });
  return out;
}

}  // namespace

std::size_t character_boundary_at_or_before(std::string_view text, std::size_t offset) {
  // An offset at or past the end must return here, as the loop below reads text[offset].
  if (offset >= text.size()) return text.size();
  while (offset > 0 && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  return offset;
}

// Gives views into the text, so the text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string cut_quoted_text(std::string_view body) {
  std::vector<std::string_view> retained;
  for (std::string_view line : split_lines(body)) {
    const std::string lower = core::ascii_lower(core::trim_white_space(line));
    if (is_marker_line(lower, retained)) break;
    if (lower.starts_with('>')) continue;
    retained.push_back(line);
  }

  std::string out;
  bool blank_pending = false;
  for (std::string_view line : retained) {
    const std::string tidy = squeeze_white_space(line);
    if (tidy.empty()) {
      // A blank line is only noted, and written before the next non-blank one, so leading and
      // trailing blanks vanish.
      blank_pending = !out.empty();
      continue;
    }
    if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
    blank_pending = false;
    out += tidy;
  }
  return out;
}

std::string_view shorten_at_word(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  const std::size_t cut = character_boundary_at_or_before(text, budget);
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < cut;) {
    const core::Decoded d = core::decode_utf8(text, i);
    if (i + d.length > cut) break;
    if (core::is_white_space(d.code)) last_space = i;
    i += d.length;
  }
  // With budget 18, "hello wonderful world" has its last space at 15, past 9, and ends there; with
  // 14 the space at 5 is not past 7, so the word is cut.
  if (last_space != std::string_view::npos && last_space > cut / 2) {
    return text.substr(0, last_space);
  }
  return text.substr(0, cut);
}

}  // namespace envelark::ai
