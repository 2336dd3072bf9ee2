// The extension sets and the order in which the name rules are tried.
#include "mail-safety/attachment_risk.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"

namespace envelark::safety {
namespace {

// Judges an attachment by its name and its locked flag. The name is rebuilt without control
// characters, then split into its last extension and the one before it, which are looked up in the
// fixed sets here. The rules run in order and the first that matches gives the whole answer, so a
// name never collects two findings.
struct Category {
  std::span<const std::string_view> extensions;
  std::string_view text;
};

// The size must equal the number of entries: a larger one would add empty strings, and an empty
// name, whose extension is empty too, would then count as a program.
constexpr std::array<std::string_view, 21> kPrograms{
    "bat", "cmd", "cpl", "exe", "hta", "jar", "jse", "msi", "pif", "ps1", "reg",
    "scf", "scr", "url", "vbe", "vbs", "wsf", "wsh", "xll", "js",  "msix"};
constexpr std::array<std::string_view, 4> kDiskImages{"img", "iso", "vhd", "vhdx"};
constexpr std::array<std::string_view, 5> kWebPages{"htm", "mht", "html", "shtml", "xhtml"};
constexpr std::array<std::string_view, 18> kHarmlessLooking{
    "csv", "doc", "gif", "jpg", "mov", "mp3",  "mp4",  "pdf",  "png",
    "ppt", "rtf", "txt", "xls", "zip", "docx", "jpeg", "pptx", "xlsx"};

const std::array<Category, 3> kCategories{{
    {kPrograms, "{} is a program, which could harm your computer if opened."},
    {kDiskImages, "{} is a disk image, a common way to get a program past mail filters."},
    {kWebPages, "{} is a web page, which can pretend to be a sign-in screen."},
}};

bool contains(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Directional embeddings, overrides and isolates; the plain marks U+200E/U+200F are harmless.
constexpr bool is_hidden(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The name goes in as an argument, so braces in it stay plain text; only the fixed sentences act
// as format strings.
AttachmentRisk risk(int weight, std::string_view text, std::string_view shown) {
  return {weight, fmt::format(fmt::runtime(text), shown)};
}

}  // namespace

std::optional<AttachmentRisk> attachment_name_risk(const AttachmentFact& fact, bool vouched) {
  std::string clean;
  bool hidden = false;
  for (std::size_t i = 0; i < fact.name.size();) {
    const core::Decoded d = core::decode_utf8(fact.name, i);
    if (!core::is_control(d.code)) {
      core::append_utf8(clean, d.code);
      hidden = hidden || is_hidden(d.code);
    }
    i += d.length;
  }
  const std::string shown(core::trim_white_space(clean));

  // Trailing dots and spaces go before the search for the last dot, since Windows drops them too:
  // "setup.exe. " must be read as an exe.
  std::string lower = unicode_lower(clean);
  while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
  const std::size_t last_dot = lower.rfind('.');
  const std::string_view whole(lower);
  // Without a dot the whole name serves as the extension, so a file called just "exe" counts as a
  // program.
  const std::string_view extension =
      core::trim_white_space(last_dot == std::string::npos ? whole : whole.substr(last_dot + 1));
  std::optional<std::string_view> inner;
  if (last_dot != std::string::npos) {
    // For "invoice.pdf .EXE " the extension is exe and the inner one pdf, once the space before
    // the dot is trimmed.
    const std::string_view before = whole.substr(0, last_dot);
    const std::size_t dot = before.rfind('.');
    if (dot != std::string_view::npos) inner = core::trim_white_space(before.substr(dot + 1));
  }

  const bool risky = std::any_of(kCategories.begin(), kCategories.end(), [&](const Category& c) {
    return contains(c.extensions, extension);
  });
  if (hidden)
    return risk(70, "{} uses hidden characters to disguise what kind of file it is.", shown);
  if (inner && contains(kHarmlessLooking, *inner) && (risky || extension == "lnk"))
    return risk(70, "{} is disguised as a different kind of file.", shown);
  // Tested before the categories, so a locked setup.exe weighs 70 even for a vouched sender.
  if (fact.encrypted)
    return risk(70, "{} is locked with a password, so it couldn't be checked for anything harmful.",
                shown);
  if (extension == "lnk") return risk(70, "{} is a shortcut that can run a program.", shown);
  for (const Category& category : kCategories) {
    if (contains(category.extensions, extension))
      return risk(vouched ? 30 : 70, category.text, shown);
  }
  return std::nullopt;
}

}  // namespace envelark::safety
