// Safe attachment file names: forbidden characters replaced, ends trimmed, device names escaped.
#include "mail-safety/file_names.h"

#include "mail-core/unicode.h"

namespace envelark::safety {
namespace {

// File systems hold at most 255 bytes in one name.
constexpr std::size_t kMaxNameBytes = 255;
// An extension up to this long (with its ".") survives the cut.
constexpr std::size_t kMaxKeptExtension = 16;

std::string_view trim_dots_and_space(std::string_view text) {
  for (;;) {
    const std::string_view trimmed = core::trim_white_space(text);
    std::size_t start = 0;
    std::size_t end = trimmed.size();
    while (start < end && trimmed[start] == '.') ++start;
    while (end > start && trimmed[end - 1] == '.') --end;
    const std::string_view next = trimmed.substr(start, end - start);
    if (next.size() == text.size()) return next;
    text = next;
  }
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cap_length(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string_view extension =
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension
          ? name.substr(dot)
          : std::string_view{};
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  // The name starts with a character that is never trimmed, so the stem cannot vanish.
  std::string out(trim_dots_and_space(cut_at(stem, limit - extension.size())));
  out.append(extension);
  return out;
}

bool is_reserved_device_name(std::string_view name) {
  const std::string base = core::ascii_lower(name.substr(0, name.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '0' && base[3] <= '9';
}

// A name that names folders ("../../x", "C:\\dir\\x", "/abs/x") is the file's at their end:
// the folders are the sender's, never a place to save into.
std::string_view last_path_component(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string safe_attachment_file_name(std::string_view full_name) {
  const std::string_view name = last_path_component(full_name);
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const core::Decoded d = core::decode_utf8(name, i);
    const char32_t c = d.code;
    if (core::is_control(c) ||
        (c < 0x80 &&
         std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)) {
      replaced.push_back('_');
    } else if (!d.valid) {
      core::append_utf8(replaced, 0xFFFD);  // bytes that are no character cannot name a file
    } else {
      replaced.append(name.substr(i, d.length));
    }
    i += d.length;
  }
  const std::string_view trimmed = trim_dots_and_space(replaced);
  if (trimmed.empty()) return "attachment";

  std::string capped = cap_length(trimmed, kMaxNameBytes);
  if (!is_reserved_device_name(capped)) return capped;
  return "_" + cap_length(capped, kMaxNameBytes - 1);
}

}  // namespace envelark::safety
