// Folder-name codecs and the folder layout built from a LIST answer.
#include "provider-imap/layout.h"

#include <algorithm>
#include <array>

#include "mail-core/unicode.h"
#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// Translates folder names between their listed form and readable text, and turns a LIST answer
// into the folders shown, the folders synced and the names of the special ones. Decoding copies
// literal characters and hands each base64 run to decode_run; encoding gathers UTF-16 units until
// flush_units writes them as one run. list_classes packs a folder's attributes into bits, which
// build_folder_layout reads to give out roles, and gmail_label_for works from the finished layout.
// Nothing is kept between calls.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The -1 for a character outside the alphabet is how decode_modified_utf7 finds the end of a run,
// so decode_run only gets characters that have a value.
int alphabet_value(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The text of one base64 run between "&" and "-" (characters of the alphabet only), or none when
// the run isn't the one way of writing what it holds: whole UTF-16 units padded with fewer than
// six bits, all zero; surrogates in pairs; no NUL, and no character that stands for itself.
std::optional<std::string> decode_run(std::string_view run) {
  std::vector<char16_t> units;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : run) {
    // Bits already used are left to shift out at the top: at most 20 are still unread here, well
    // within 32. For "AOk" the values 0, 14 and 36 make 932 in 18 bits; dropping the last two
    // gives 233, which is "é".
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet_value(c));
    count += 6;
    if (count >= 16) {
      count -= 16;
      units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
    }
  }
  // Six or more bits left over mean a character that adds nothing, as in "AOkA", and nonzero
  // padding means a second spelling, as in "AOl", which would also read as "é".
  if (units.empty() || count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // The increment takes the low surrogate along with the high one, so the loop doesn't meet it
      // again and refuse it as a lone one.
      core::append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || unit == 0 || (unit >= 0x20 && unit <= 0x7E)) {
      return std::nullopt;
    } else {
      core::append_utf8(out, unit);
    }
  }
  return out;
}

// The next code point of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Where char is signed, a byte from 0x80 up would be negative and pass for ASCII in the test
  // below.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (length == 1) return text[i++];
  if (length == 0 || i + length > text.size()) {
    // A bad sequence costs one byte only, so the bytes after it are read afresh: E2 41 42 gives
    // U+FFFD, "A", "B". Every path moves i on, which the encoder's loop needs to end.
    ++i;
    return 0xFFFD;
  }
  // The shift leaves the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t cp = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The least value each length may carry, indexed by length. C0 AF decodes to 0x2F, below 0x80,
  // so this overlong "/" is refused.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

// Writes the waiting units as one run and empties the list. With none waiting it must write
// nothing, since "&-" would read back as an ampersand.
void flush_units(std::string& out, std::vector<char16_t>& units) {
  if (units.empty()) return;
  out += '&';
  std::uint32_t bits = 0;
  int count = 0;
  for (char16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  // The last bits are padded with zeros on the right, as decode_run demands. For "é" (0xE9) the
  // loop writes "AO" and leaves four bits, 1001, which become 100100, or "k".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
  out += '-';
  units.clear();
}

bool is_inbox_name(std::string_view name) { return ascii_iequals(name, "inbox"); }

// The server's order decides between several folders of one class. The pointer leads into the
// caller's listing, and is null when no folder has the class.
const ListedFolder* first_with(const std::vector<const ListedFolder*>& listed, ListClass c) {
  for (const auto* folder : listed) {
    if (folder->has(c)) return folder;
  }
  return nullptr;
}

std::optional<std::string> name_of(const ListedFolder* folder) {
  if (folder == nullptr) return std::nullopt;
  return folder->name;
}

}  // namespace

std::string decode_modified_utf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out += name[i++];
      continue;
    }
    std::size_t end = i + 1;
    while (end < name.size() && alphabet_value(name[end]) >= 0) ++end;
    // A run that is cut off or ends in another character gives up the whole name, including what
    // was decoded before it.
    if (end == name.size() || name[end] != '-') return std::string(name);
    if (end == i + 1) {
      out += '&';
    } else if (auto decoded = decode_run(name.substr(i + 1, end - i - 1))) {
      out += *decoded;
    } else {
      return std::string(name);
    }
    i = end + 1;
  }
  return out;
}

std::string encode_modified_utf7(std::string_view name) {
  std::string out;
  std::vector<char16_t> units;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp = next_code_point(name, i);
    if (cp == 0) cp = 0xFFFD;  // no folder name can carry a NUL
    if (cp >= 0x20 && cp <= 0x7E) {
      // A run is closed only when a printable ASCII character follows, so neighbouring characters
      // outside that range share one run, as in "&ZeVnLIqe-".
      flush_units(out, units);
      if (cp == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(cp);
      }
    } else if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give D83D and its lower ten, 0x200,
      // give DE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  // A name that ends outside printable ASCII still has its last run waiting.
  flush_units(out, units);
  return out;
}

std::string quote_imap_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Attributes add up, so one folder can have several classes; an attribute not in the table adds
// nothing.
std::uint16_t list_classes(const std::vector<std::string>& attributes) {
  struct Entry {
    std::string_view attribute;
    ListClass c;
  };
  static constexpr std::array<Entry, 10> kClasses = {{
      {"\\All", kAllMail},
      {"\\Archive", kArchive},
      {"\\Drafts", kDrafts},
      {"\\Flagged", kFlagged},
      {"\\Junk", kSpam},
      {"\\Sent", kSent},
      {"\\Trash", kTrash},
      {"\\Noselect", kNotSelectable},
      {"\\NonExistent", kNotSelectable},
      {"\\Important", kImportant},
  }};
  std::uint16_t classes = 0;
  for (const auto& attribute : attributes) {
    for (const auto& entry : kClasses) {
      if (ascii_iequals(attribute, entry.attribute)) classes |= entry.c;
    }
  }
  return classes;
}

SyncResult<FolderLayout> build_folder_layout(const std::vector<ListedFolder>& listed, bool gmail) {
  // A name listed again (by a proxy, a broken server) is the same folder: only its first listing
  // counts, so that no folder is shown, synced or walked twice.
  std::vector<const ListedFolder*> selectable;
  std::vector<std::string_view> seen;
  for (const auto& folder : listed) {
    const bool repeated = std::ranges::any_of(
        seen, [&](std::string_view name) { return same_folder_name(name, folder.name); });
    if (repeated) continue;
    // Names that can't be selected are remembered too, so a later listing of the same name can't
    // bring the folder back.
    seen.push_back(folder.name);
    if (!folder.has(kNotSelectable)) selectable.push_back(&folder);
  }
  FolderLayout layout;
  layout.trash = name_of(first_with(selectable, kTrash));
  layout.spam = name_of(first_with(selectable, kSpam));
  // Kept apart from the layout because the fallbacks differ: an empty name on other servers, a
  // label name on Gmail.
  const auto sent = name_of(first_with(selectable, kSent));
  const auto drafts = name_of(first_with(selectable, kDrafts));

  if (!gmail) {
    layout.sent = sent.value_or("");
    layout.drafts = drafts.value_or("");
    layout.inbox = "INBOX";
    bool inbox_found = false;
    for (const auto* folder : selectable) {
      if (!inbox_found && is_inbox_name(folder->name)) {
        layout.inbox = folder->name;
        inbox_found = true;
      }
      // This skips only the shown and synced lists. The special names were picked before, so a
      // folder marked both \All and \Sent is still the Sent folder.
      if (folder->has(kAllMail) || folder->has(kFlagged)) continue;
      FolderRole role = FolderRole::Custom;
      if (folder->name.size() == 5 && is_inbox_name(folder->name)) {
        role = FolderRole::Inbox;
      } else {
        // The order settles folders with several classes: \Drafts with \Sent shows as Drafts, and
        // \Archive with \Trash as Archive, though layout.trash may still name that one.
        static constexpr std::array<std::pair<ListClass, FolderRole>, 5> kRoles = {{
            {kDrafts, FolderRole::Drafts},
            {kSent, FolderRole::Sent},
            {kArchive, FolderRole::Archive},
            {kSpam, FolderRole::Spam},
            {kTrash, FolderRole::Trash},
        }};
        for (auto [c, r] : kRoles) {
          if (folder->has(c)) {
            role = r;
            break;
          }
        }
      }
      layout.sync_folders.push_back(folder->name);
      layout.folders.push_back({folder->name, decode_modified_utf7(folder->name), role});
    }
    return layout;
  }

  layout.all_mail = name_of(first_with(selectable, kAllMail));
  // Only All Mail, trash and spam are synced on Gmail, so without All Mail the mail under the
  // labels would be missed.
  if (!layout.all_mail) {
    return std::unexpected(provider::SyncError::refused(std::string(kAllMailHidden)));
  }
  layout.inbox = "INBOX";
  layout.sent = sent.value_or("\\Sent");
  layout.drafts = drafts.value_or("\\Draft");
  layout.folders = {
      {"INBOX", "Inbox", FolderRole::Inbox},
      {layout.drafts, "Drafts", FolderRole::Drafts},
      {layout.sent, "Sent", FolderRole::Sent},
      {*layout.all_mail, "Archive", FolderRole::Archive},
  };
  // A folder in two roles is still one folder: the first role it is shown in.
  const auto add = [&](const std::optional<std::string>& name, const char* shown, FolderRole role) {
    if (!name) return;
    const bool listed = std::ranges::any_of(
        layout.folders, [&](const RemoteFolder& folder) { return folder.remote_name == *name; });
    if (!listed) layout.folders.push_back({*name, shown, role});
  };
  add(layout.spam, "Spam", FolderRole::Spam);
  add(layout.trash, "Trash", FolderRole::Trash);
  constexpr std::uint16_t kNotALabel =
      kAllMail | kArchive | kDrafts | kFlagged | kSpam | kSent | kTrash | kImportant;
  for (const auto* folder : selectable) {
    // Folders with any of these classes either have their entry above or, like starred and
    // important, get none. Unselectable ones are already gone, so their bit isn't in the mask.
    if ((folder->classes & kNotALabel) != 0 || is_inbox_name(folder->name)) continue;
    layout.folders.push_back(
        {folder->name, decode_modified_utf7(folder->name), FolderRole::Custom});
  }
  // One folder may carry two of these roles; it is still synced once.
  for (const auto& name : {layout.all_mail, layout.trash, layout.spam}) {
    // Labels are left out because their messages are in All Mail; Gmail keeps trash and spam out
    // of it, so those two are synced beside it.
    if (name && std::ranges::find(layout.sync_folders, *name) == layout.sync_folders.end()) {
      layout.sync_folders.push_back(*name);
    }
  }
  return layout;
}

bool same_folder_name(std::string_view a, std::string_view b) {
  return a == b || (is_inbox_name(a) && is_inbox_name(b));
}

std::optional<std::string> gmail_label_for(const FolderLayout& layout, std::string_view name) {
  // The system label goes out bare: quote_imap_string would double its backslash and make it a
  // different string.
  if (same_folder_name(name, layout.inbox)) return std::string("\\Inbox");
  if (layout.all_mail && name == *layout.all_mail) return std::nullopt;
  // The name stays in its listed encoding and only gains quotes and escapes.
  return quote_imap_string(name);
}

}  // namespace envelark::imap
