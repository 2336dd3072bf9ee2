// Folder names (modified UTF-7, quoting) and folder layouts built from LIST answers.
#include "provider-imap/layout.h"

#include <gtest/gtest.h>

#include "mail-core/unicode.h"

namespace envelark::imap {
namespace {

TEST(ModifiedUtf7, Decoding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&AOk-t&AOk-", "été"},
      {"&-", "&"},
      {"a&b", "a&b"},
      {"&ZZZ!-x", "&ZZZ!-x"},
      {"Sent Items", "Sent Items"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"&2D0-x", "&2D0-x"},              // a lone surrogate stays as listed
      {"&ZeVnLIqe-", "日本語"},
      {"R&-D &AOk-", "R&D é"},
  };
  for (auto [listed, shown] : cases) EXPECT_EQ(decode_modified_utf7(listed), shown) << listed;
}

// A name with a run that has a second spelling is shown as listed, whole: otherwise two folders
// could show the same name, and a name could hide what it says from the user.
TEST(ModifiedUtf7, NonCanonicalNamesAreShownAsListed) {
  const std::string_view refused[] = {
      "&AGE-",           // "a", which stands for itself
      "&ACY-",           // "&", which is written "&-"
      "&ACA-",           // a space
      "&AH4-",           // "~"
      "&AAA-",           // NUL
      "&AOl-",           // "é" with trailing bits that aren't zero
      "&AOK-",           // likewise "â": not the same name as "&AOI-"
      "&AOkA-",          // six bits beyond the last whole unit
      "&A-",             // no whole unit at all
      "&AA-",            // likewise
      "&AOk",            // a run the name ends inside
      "x&AOk y-",        // a run ended by something else than "-"
      "&&-",             // likewise, ended by "&"
      "&3gA-",           // a lone low surrogate
      "&2D3e-",          // a high surrogate cut off
      "Caf&AOk-/&AGE-",  // one bad run: nothing of the name is decoded
  };
  for (auto listed : refused) EXPECT_EQ(decode_modified_utf7(listed), listed) << listed;

  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"&AH8-", "\x7F"},  // DEL isn't printable
      {"&AAk-", "\t"},    // nor is a tab
      {"&AOk--", "é-"},  {"&--", "&-"}, {"&AOk-&-", "é&"},
  };
  for (auto [listed, shown] : accepted) EXPECT_EQ(decode_modified_utf7(listed), shown) << listed;
}

TEST(ModifiedUtf7, EncodingAndRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"été", "&AOk-t&AOk-"},           {"R&D", "R&-D"},
      {"Plain ASCII", "Plain ASCII"},   {"日本語", "&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"}, {"tab\there", "tab&AAk-here"},
  };
  for (auto [name, encoded] : cases) {
    EXPECT_EQ(encode_modified_utf7(name), encoded) << name;
    EXPECT_EQ(decode_modified_utf7(encoded), name) << name;
  }
}

// Every character of the first plane and a spread of the others, alone and between others,
// comes back from its encoding; a NUL, which no folder name can carry, becomes U+FFFD as an
// undecodable byte does.
TEST(ModifiedUtf7, CharactersRoundTrip) {
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += cp < 0x10000 ? 1 : 251) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string alone;
    core::append_utf8(alone, cp);
    const std::string between = "a" + alone + alone + "&b";
    for (const auto& name : {alone, between}) {
      const std::string encoded = encode_modified_utf7(name);
      ASSERT_EQ(decode_modified_utf7(encoded), name) << encoded;
    }
  }
  EXPECT_EQ(encode_modified_utf7(std::string_view("a\0b", 3)), "a&,,0-b");
  EXPECT_EQ(encode_modified_utf7("\xFF"), "&,,0-");
}

TEST(QuoteImapString, EscapesBackslashAndQuote) {
  EXPECT_EQ(quote_imap_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote_imap_string(""), "\"\"");
}

ListedFolder folder(std::string name, std::vector<std::string> attributes) {
  return {std::move(name), list_classes(attributes)};
}

std::vector<std::string> names_of(const std::vector<RemoteFolder>& folders) {
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f.remote_name);
  return names;
}

TEST(FolderLayout, OtherServers) {
  const std::vector<ListedFolder> listed = {
      folder("Inbox", {"\\HasNoChildren"}),
      folder("INBOX2", {}),
      folder("[Mail]", {"\\Noselect"}),
      folder("Ghost", {"\\NONEXISTENT", "\\Sent"}),
      folder("All", {"\\All", "\\Sent"}),
      folder("Starred", {"\\Flagged"}),
      folder("Both", {"\\Drafts", "\\Sent"}),
      folder("Old", {"\\Archive", "\\Trash"}),
      folder("Junk", {"\\Junk"}),
      folder("Bin", {"\\Trash"}),
      folder("Important", {"\\Important"}),
      folder("Caf&AOk-", {}),
  };
  const auto layout = build_folder_layout(listed, false);
  ASSERT_TRUE(layout);
  EXPECT_EQ(names_of(layout->folders),
            (std::vector<std::string>{"Inbox", "INBOX2", "Both", "Old", "Junk", "Bin", "Important",
                                      "Caf&AOk-"}));
  EXPECT_EQ(layout->sync_folders, names_of(layout->folders));
  const std::vector<FolderRole> roles = {
      FolderRole::Inbox, FolderRole::Custom, FolderRole::Drafts, FolderRole::Archive,
      FolderRole::Spam,  FolderRole::Trash,  FolderRole::Custom, FolderRole::Custom};
  for (std::size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(layout->folders[i].role, roles[i]);
  EXPECT_EQ(layout->folders[0].display_name, "Inbox");
  EXPECT_EQ(layout->folders[7].display_name, "Café");
  EXPECT_EQ(layout->inbox, "Inbox");
  EXPECT_EQ(layout->sent, "All");  // a hidden \All folder can still be the Sent folder
  EXPECT_EQ(layout->drafts, "Both");
  EXPECT_EQ(layout->trash, "Old");
  EXPECT_EQ(layout->spam, "Junk");
  EXPECT_EQ(layout->all_mail, std::nullopt);

  const auto bare = build_folder_layout({folder("Work", {})}, false);
  EXPECT_EQ(bare->inbox, "INBOX");
  EXPECT_EQ(bare->sent, "");
  EXPECT_EQ(bare->drafts, "");
  EXPECT_EQ(bare->trash, std::nullopt);
}

TEST(FolderLayout, Gmail) {
  const std::vector<ListedFolder> listed = {
      folder("INBOX", {"\\HasNoChildren"}),
      folder("[Gmail]", {"\\HasChildren", "\\Noselect"}),
      folder("[Gmail]/All Mail", {"\\All", "\\HasNoChildren"}),
      folder("[Gmail]/Bin", {"\\Trash"}),
      folder("[Gmail]/Important", {"\\Important"}),
      folder("[Gmail]/Sent Mail", {"\\Sent"}),
      folder("[Gmail]/Spam", {"\\Junk"}),
      folder("[Gmail]/Starred", {"\\Flagged"}),
      folder("inbox", {}),
      folder("Receipts", {}),
      folder("&AOk-t&AOk-", {}),
  };
  const auto layout = build_folder_layout(listed, true);
  ASSERT_TRUE(layout);
  const std::vector<RemoteFolder> expected = {
      {"INBOX", "Inbox", FolderRole::Inbox},
      {"\\Draft", "Drafts", FolderRole::Drafts},
      {"[Gmail]/Sent Mail", "Sent", FolderRole::Sent},
      {"[Gmail]/All Mail", "Archive", FolderRole::Archive},
      {"[Gmail]/Spam", "Spam", FolderRole::Spam},
      {"[Gmail]/Bin", "Trash", FolderRole::Trash},
      {"Receipts", "Receipts", FolderRole::Custom},
      {"&AOk-t&AOk-", "été", FolderRole::Custom},
  };
  EXPECT_EQ(layout->folders, expected);
  EXPECT_EQ(layout->sync_folders,
            (std::vector<std::string>{"[Gmail]/All Mail", "[Gmail]/Bin", "[Gmail]/Spam"}));
  EXPECT_EQ(layout->drafts, "\\Draft");

  const auto no_sent = build_folder_layout({folder("[Gmail]/All Mail", {"\\All"})}, true);
  EXPECT_EQ(no_sent->sent, "\\Sent");
  EXPECT_EQ(no_sent->sync_folders, (std::vector<std::string>{"[Gmail]/All Mail"}));

  const auto hidden = build_folder_layout({folder("INBOX", {})}, true);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), provider::SyncError::refused(std::string(kAllMailHidden)));
  EXPECT_EQ(kAllMailHidden.size(), 115u);
}

TEST(FolderLayout, AFolderListedAgainCountsOnce) {
  // A proxy or a broken server may name a folder twice: the first listing is the folder.
  struct Case {
    const char* what;
    bool gmail;
    std::vector<ListedFolder> listed;
    std::vector<std::string> folders;
    std::vector<std::string> synced;
  };
  const std::vector<Case> cases = {
      {"the same name twice",
       false,
       {folder("INBOX", {}), folder("Sent", {"\\Sent"}), folder("INBOX", {}),
        folder("Sent", {"\\Sent"})},
       {"INBOX", "Sent"},
       {"INBOX", "Sent"}},
      {"INBOX in another case",
       false,
       {folder("INBOX", {}), folder("Work", {}), folder("inbox", {})},
       {"INBOX", "Work"},
       {"INBOX", "Work"}},
      {"the first listing's attributes win",
       false,
       {folder("Old", {"\\Noselect"}), folder("Work", {}), folder("Old", {}),
        folder("Work", {"\\Trash"})},
       {"Work"},
       {"Work"}},
      {"one Gmail folder in two roles",
       true,
       {folder("INBOX", {}), folder("[Gmail]/All Mail", {"\\All", "\\Trash"}),
        folder("[Gmail]/All Mail", {"\\All"})},
       {"INBOX", "\\Draft", "\\Sent", "[Gmail]/All Mail"},
       {"[Gmail]/All Mail"}},
  };
  for (const auto& c : cases) {
    const auto layout = build_folder_layout(c.listed, c.gmail);
    ASSERT_TRUE(layout) << c.what;
    EXPECT_EQ(names_of(layout->folders), c.folders) << c.what;
    EXPECT_EQ(layout->sync_folders, c.synced) << c.what;
  }
  const auto first_wins =
      build_folder_layout({folder("Work", {}), folder("Work", {"\\Trash"})}, false);
  EXPECT_EQ(first_wins->folders.front().role, FolderRole::Custom);
  EXPECT_EQ(first_wins->trash, std::nullopt);
}

TEST(GmailLabelFor, InboxAllMailAndOthers) {
  const auto layout =
      build_folder_layout({folder("INBOX", {}), folder("[Gmail]/All Mail", {"\\All"})}, true);
  EXPECT_EQ(gmail_label_for(*layout, "INBOX"), "\\Inbox");
  EXPECT_EQ(gmail_label_for(*layout, "Inbox"), "\\Inbox");  // INBOX is one folder in any case
  EXPECT_EQ(gmail_label_for(*layout, "[Gmail]/all mail"), "\"[Gmail]/all mail\"");
  EXPECT_EQ(gmail_label_for(*layout, "[Gmail]/All Mail"), std::nullopt);
  EXPECT_EQ(gmail_label_for(*layout, "My \"x\""), "\"My \\\"x\\\"\"");
}

}  // namespace
}  // namespace envelark::imap
