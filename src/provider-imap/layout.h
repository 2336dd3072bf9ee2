// Folder names and the account's folder layout: modified UTF-7, quoting, roles, Gmail labels.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-provider/provider.h"

namespace envelark::imap {

using provider::FolderRole;
using provider::RemoteFolder;
using provider::SyncResult;

// The name shown to the user. Never fails: a name that isn't modified UTF-7 in the one spelling
// its characters have is shown whole as listed, so that no two folders show the same name.
std::string decode_modified_utf7(std::string_view name);
// The form a folder the user names is created under: that one spelling.
std::string encode_modified_utf7(std::string_view name);
// Whether two listed names are one folder: byte for byte, except INBOX in any case.
bool same_folder_name(std::string_view a, std::string_view b);
// `text` as an IMAP quoted string: backslashes doubled, double quotes escaped, in double quotes.
std::string quote_imap_string(std::string_view text);

// What one LIST attribute says about a folder; a folder carries a set of these.
enum ListClass : std::uint16_t {
  kAllMail = 1 << 0,
  kArchive = 1 << 1,
  kDrafts = 1 << 2,
  kFlagged = 1 << 3,
  kSpam = 1 << 4,
  kSent = 1 << 5,
  kTrash = 1 << 6,
  kNotSelectable = 1 << 7,
  kImportant = 1 << 8,
};

struct ListedFolder {
  std::string name;  // as listed: modified UTF-7, the quoting undone
  std::uint16_t classes = 0;
  bool has(ListClass c) const { return (classes & c) != 0; }
};

// The classes of a folder's LIST attributes (compared ignoring ASCII case).
std::uint16_t list_classes(const std::vector<std::string>& attributes);

// Which folders the user sees, which are synced, and the names of the special ones.
struct FolderLayout {
  std::vector<RemoteFolder> folders;
  std::vector<std::string> sync_folders;
  std::string inbox;
  std::string sent;
  std::string drafts;
  std::optional<std::string> all_mail;
  std::optional<std::string> trash;
  std::optional<std::string> spam;
};

inline constexpr std::string_view kAllMailHidden =
    "Envelark can't see your All Mail folder. In Gmail's settings, open Labels and tick \"Show in "
    "IMAP\" next to All Mail.";

// Builds the layout from the LIST answers in the server's order. A Gmail account is laid out as
// its role folders and its labels, and needs its All Mail folder (Refused otherwise).
SyncResult<FolderLayout> build_folder_layout(const std::vector<ListedFolder>& listed, bool gmail);

// The label that stands for a folder in a Gmail label change: none for All Mail.
std::optional<std::string> gmail_label_for(const FolderLayout& layout, std::string_view name);

}  // namespace envelark::imap
