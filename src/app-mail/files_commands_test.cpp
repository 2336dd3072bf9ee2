// Saving into the download folder and Undo, the source's text, storage use and clearing, the
// page's settings keys and the unsubscribe paths that need no server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app-mail/downloads.h"
#include "app-mail/message_files.h"
#include "app-mail/settings_commands.h"
#include "app-mail/storage.h"
#include "app-mail/unsubscribe.h"
#include "app/command_test_support.h"
#include "mail-store/ops.h"
#include "platform/folders.h"

namespace envelark::app {
namespace {

namespace fs = std::filesystem;

// Read in binary, so the bytes come as they are. A file that can't be opened gives an empty
// string, just like an empty file, so it's the non-empty compares that prove a file is there.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesCommands : public testing::CommandTest {
 protected:
  FilesCommands() {
    // The download folder comes from the XDG user-dirs file of a home of the test's own.
    home_ = dir_.path() / "home";
    // An ofstream doesn't create directories, so the file below needs this one first.
    fs::create_directories(home_ / ".config");
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // anything reads it. The comment line and the desktop entry must be passed over, and $HOME
    // expanded. XDG_CONFIG_HOME is cleared afterwards because, when set, it would point away from
    // this .config.
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Not the usual name Downloads, so a fallback can't pass for having read the file. The folder
    // isn't made here: the first save makes it.
    downloads_ = home_ / "Fetched";
  }
  fs::path home_, downloads_;
};

TEST_F(FilesCommands, TheDownloadFolderIsTheUsersXdgFolder) {
  EXPECT_EQ(platform::user_download_folder(), downloads_);
  fs::remove(home_ / ".config" / "user-dirs.dirs");
  // The user-dirs file is read again on each call, so removing it takes effect at once and the
  // usual Downloads is answered.
  EXPECT_EQ(platform::user_download_folder(), home_ / "Downloads");
}

TEST_F(FilesCommands, SavesNumberNamesAndNeverWriteThroughLinks) {
  EXPECT_EQ(save_to_downloads(*state_, "report.tar.gz", "one"), "report.tar.gz");
  // Only the last extension counts, so the number goes between "report.tar" and ".gz".
  EXPECT_EQ(save_to_downloads(*state_, "report.tar.gz", "two"), "report.tar (1).gz");
  EXPECT_EQ(save_to_downloads(*state_, "a:b?", "x"), "a_b_");
  // The colon and question mark each became an underscore first, and it is that name which is
  // found taken. Without an extension the number goes at the end.
  EXPECT_EQ(save_to_downloads(*state_, "a:b?", "y"), "a_b_ (1)");
  // The second save left the first file's bytes alone.
  EXPECT_EQ(contents(downloads_ / "report.tar.gz"), "one");
  EXPECT_EQ(contents(downloads_ / "report.tar (1).gz"), "two");
  // A dangling link under the name is passed over, and what it points at is never created.
  fs::create_symlink(dir_.path() / "outside", downloads_ / "note.txt");
  // Asking whether the name exists would follow the dangling link and call it free. Creating the
  // file exclusively fails on the link itself, so the save goes on to the next number.
  EXPECT_EQ(save_to_downloads(*state_, "note.txt", "z"), "note (1).txt");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
  // Long names stay within 255 bytes when numbered, cut on a character boundary.
  const std::string long_name = std::string(120, 'x') + std::string(60, 'e') + "é" + ".bin";
  std::string first = save_to_downloads(*state_, long_name, "1");
  std::string second = save_to_downloads(*state_, long_name, "2");
  EXPECT_LE(first.size(), 255u);
  EXPECT_LE(second.size(), 255u);
  EXPECT_TRUE(second.ends_with(" (1).bin")) << second;
}

// A name that names folders saves its last component into the download folder, never beside it.
TEST_F(FilesCommands, HostileNamesStayInTheDownloadFolder) {
  struct Case {
    std::string name;
    std::string saved;
  };
  // The last component is what is kept, with a slash or a backslash as separator, and a leading
  // dot is dropped, so ".bashrc" becomes "bashrc". The names "..", "sub/." and "../" leave nothing
  // usable and fall back to "attachment". All cases share one folder, so the order matters: the
  // second and third fallback are numbered (1) and (2).
  const Case cases[] = {
      {"../../whoa", "whoa"},   {"/evil/filename", "filename"}, {"..\\..\\x", "x"},
      {"..", "attachment"},     {"sub/.", "attachment (1)"},    {"../", "attachment (2)"},
      {"../.bashrc", "bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_to_downloads(*state_, c.name, "x"), c.saved);
    EXPECT_EQ(contents(downloads_ / c.saved), "x");
  }
  // Where the folders would have led.
  for (const fs::path& beside : {dir_.path() / "whoa", home_ / "whoa", home_ / ".bashrc",
                                 fs::path("/evil/filename"), home_ / "x", home_ / "attachment"})
    EXPECT_FALSE(fs::exists(beside)) << beside;
}

TEST_F(FilesCommands, UndoRemovesOnlyTheFileItMade) {
  EXPECT_EQ(failed("undo_save", "{}"), "There's nothing to take back.");
  save_to_downloads(*state_, "a.txt", "first");
  save_to_downloads(*state_, "a.txt", "second");
  // Takes back the second save, "a (1).txt", and leaves the first one.
  EXPECT_EQ(ok("undo_save", "{}"), "null");
  EXPECT_TRUE(fs::exists(downloads_ / "a.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "a (1).txt"));
  // One save is remembered, not a list of them: after the undo, a.txt is no longer within reach
  // though it was saved here too.
  EXPECT_EQ(failed("undo_save", "{}"), "There's nothing to take back.");
  // Replaced by another file under the same name: that file stays.
  save_to_downloads(*state_, "b.txt", "mine");
  // Removing and writing anew keeps the name but makes another file, so the name alone can't be
  // what undo goes by.
  fs::remove(downloads_ / "b.txt");
  std::ofstream(downloads_ / "b.txt") << "someone else's";
  EXPECT_EQ(failed("undo_save", "{}"), "That file isn't in Downloads any more.");
  EXPECT_EQ(contents(downloads_ / "b.txt"), "someone else's");
  // The undo that was refused forgot the save as well, so trying again doesn't repeat the sentence
  // about the missing file.
  EXPECT_EQ(failed("undo_save", "{}"), "There's nothing to take back.");
}

TEST(SourceText, NamesAndLossyDecoding) {
  EXPECT_EQ(source_file_name("  "), "Email.eml");
  // The cut comes before the trim: the first 80 of these 81 characters end in the space, which
  // then goes, leaving the 79 letters.
  EXPECT_EQ(source_file_name(std::string(79, 'a') + " b"), std::string(79, 'a') + ".eml");
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "é";
  // The limit is in characters, not bytes: each é takes two bytes, so 80 of the 81 are 160 bytes.
  EXPECT_EQ(source_file_name(accents), accents.substr(0, 160) + ".eml");
  // How many U+FFFD come out depends on where a sequence goes wrong. E2 82 is a good beginning
  // that merely ends early, so it counts once. After ED the byte A0 isn't allowed, so ED stands
  // alone, and A0 and 80 can't begin a character either, which makes three.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},      // a character cut in two: one U+FFFD
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two bytes that start nothing
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
}

TEST_F(FilesCommands, StorageUseAndClearing) {
  // The first number times the second over the third, rounded down: 1000 × 3 / 4 is 750, and 10 ×
  // 1 / 3 is 3.
  EXPECT_EQ(share_of(1000, 3, 4), 750u);
  EXPECT_EQ(share_of(10, 1, 3), 3u);
  // A total of zero gives a share of zero instead of a division by zero.
  EXPECT_EQ(share_of(10, 0, 0), 0u);
  // The product here is far beyond 64 bits, so a plain multiplication would wrap around. The exact
  // answer is still expected.
  EXPECT_EQ(share_of(UINT64_MAX, UINT64_MAX - 1, UINT64_MAX), UINT64_MAX - 1);
  std::string fresh = ok("storage_use", "{}");
  EXPECT_NE(fresh.find(R"("ai":0,"pictures":0,)"), std::string::npos) << fresh;
  EXPECT_TRUE(fresh.ends_with(R"("accounts":[]})")) << fresh;

  sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
      "(1, 'Home', 'me@home.example', 'imap', 'h', 1, 0.1);"
      "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES (1, 1, 'INBOX', 'inbox', "
      "'Inbox');"
      "INSERT INTO sender_logos (domain, image, updated_at, kind) VALUES ('x.example', "
      "zeroblob(9000), 1, 'bimi')");
  store({message(1, "m", "t", 1, 1)});
  // A folder inside the parts folder, so the count has to go down into subfolders to find the 1000
  // bytes.
  fs::create_directories(state_->parts / "deep");
  std::ofstream(state_->parts / "deep" / "p") << std::string(1000, 'p');
  // A link to a file outside. It must neither be counted as that file nor, when the pictures are
  // cleared, take that file with it.
  fs::create_symlink("/etc/passwd", state_->parts / "link");
  std::string used = ok("storage_use", "{}");
  // The link counts with its own size, the 11 characters of the path it holds, so 1000 + 11 makes
  // 1011.
  EXPECT_NE(used.find(R"("pictures":)" + std::to_string(1000 + std::string("/etc/passwd").size())),
            std::string::npos)
      << used;
  // The figure after "bytes" is left open and only the account and its one message are checked.
  EXPECT_NE(used.find(R"("accounts":[{"id":1,"emails":1,"bytes":)"), std::string::npos) << used;

  EXPECT_EQ(ok("clear_storage", R"({"what":"senders"})"), "null");
  EXPECT_EQ(scalar("SELECT count(*) FROM sender_logos"), 0);
  EXPECT_EQ(ok("clear_storage", R"({"what":"pictures"})"), "null");
  // Clearing again when the folder is already gone succeeds too.
  EXPECT_EQ(ok("clear_storage", R"({"what":"pictures"})"), "null");
  EXPECT_FALSE(fs::exists(state_->parts));
  // Clearing removed the link and left what it points at.
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The word must match exactly, capitals included. "ai" is refused although storage_use reports a
  // figure under that name.
  for (std::string_view what : {"Senders", "ai", "mail", ""})
    EXPECT_EQ(failed("clear_storage", R"({"what":")" + std::string(what) + "\"}"),
              "That can't be cleared.");
}

TEST_F(FilesCommands, ThePageReachesOnlyItsOwnSettings) {
  // Two kinds of key are open to the page: fixed names, and a prefix followed by a number.
  for (std::string_view key : {"sender_photos", "block_images", "signature:12", "your-name:3"})
    EXPECT_TRUE(is_page_setting(key)) << key;
  // "signature:" has no number and "signature:1x" has something after it, so the whole rest of the
  // key must be digits. Capitals count too.
  for (std::string_view key :
       {"notifications.action_key", "cleaned-with:1", "links-checking-from:1", "identities:1",
        "signature:", "signature:1x", "Block_images", ""})
    EXPECT_FALSE(is_page_setting(key)) << key;
  // The row really exists, so the refusal below is because of the key and not because nothing is
  // stored.
  sql("INSERT INTO settings (key, value) VALUES ('notifications.action_key', 'secret')");
  EXPECT_EQ(failed("get_setting", R"({"key":"notifications.action_key"})"), kUnknownSetting);
  EXPECT_EQ(failed("set_setting", R"({"key":"notifications.action_key","value":"x"})"),
            kUnknownSetting);
  // The refused write left the stored value as it was.
  EXPECT_EQ(scalar("SELECT value = 'secret' FROM settings WHERE key = 'notifications.action_key'"),
            1);
}

class UnsubscribeCommand : public testing::CommandTest {
 protected:
  UnsubscribeCommand() {
    // The queued mail is built from these rows: its sender from the account's address and the
    // your-name setting, its Drafts and Sent folders from their roles.
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@home.example', 'imap', 'h', 1, 0.1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Drafts', 'drafts', 'Drafts'),"
        "(3, 1, 'Sent', 'sent', 'Sent');"
        "INSERT INTO settings (key, value) VALUES ('your-name:1', 'Me Myself')");
  }
  // Message `id` with these methods, and a verdict when `tier` is not empty.
  std::int64_t list_mail(store::Unsubscribe methods, std::string_view tier = "") {
    // A fresh name for each call gives each mail its own remote id and conversation, so a second
    // one isn't taken for the first.
    const std::string name = "l" + std::to_string(++made_);
    store::NewMessage m = message(1, name, name, 5, 1);
    // Mixed case on purpose: the unsubscribed list is later searched for the address in lower
    // case.
    m.from_email = "News@List.Example";
    m.unsubscribe = std::move(methods);
    store({m});
    // The message just stored has the highest id.
    std::int64_t id = scalar("SELECT max(id) FROM messages");
    // Without a tier there is no safety row at all, which is how mail that hasn't been judged
    // looks.
    if (!tier.empty())
      sql("INSERT INTO safety (message_id, score, tier, reasons, facts, link_checks) VALUES (" +
          std::to_string(id) + ", 1, '" + std::string(tier) + "', '[]', '{}', '[]')");
    return id;
  }
  // Puts the outcome in front of the text, so one compare checks both and an error can't pass for
  // an answer with the same words.
  std::string run(std::int64_t id) {
    Answer answer = call("unsubscribe", R"({"messageId":)" + std::to_string(id) + "}");
    return (answer.ok ? "ok " : "error ") + answer.text;
  }
  int made_ = 0;
};

TEST_F(UnsubscribeCommand, RefusesFakesAndUsesOnlyWebPages) {
  EXPECT_EQ(run(77), "error This email doesn't say how to unsubscribe.");
  // The verdict is looked at before the methods: a one-click address and a page are both there,
  // and neither is used or offered.
  EXPECT_EQ(
      run(list_mail({"https://list.example/1", std::nullopt, "https://list.example/w"}, "danger")),
      "error This email looks fake, so Envelark won't use its unsubscribe link.");
  // The quotes inside the address are escaped in the JSON answer.
  EXPECT_EQ(run(list_mail({std::nullopt, std::nullopt, "https://list.example/w?a=\"b\""})),
            R"(ok {"kind":"page","url":"https://list.example/w?a=\"b\""})");
  EXPECT_EQ(run(list_mail({std::nullopt, std::nullopt, "javascript:alert(1)"})),
            "error Couldn't unsubscribe. Try the link in the email.");
  // A plain-http one-click address is never posted to; the web page is offered instead.
  EXPECT_EQ(run(list_mail({"http://list.example/1", std::nullopt, "http://list.example/w"})),
            R"(ok {"kind":"page","url":"http://list.example/w"})");
  // Offering a page is not unsubscribing: none of the calls above recorded a sender or queued a
  // mail.
  EXPECT_EQ(scalar("SELECT count(*) FROM unsubscribed") + scalar("SELECT count(*) FROM ops"), 0);
  // The scheme is compared without regard to case, and the second argument says whether plain http
  // will do. Other schemes are refused either way.
  EXPECT_TRUE(has_web_scheme("HTTPS://x", false));
  EXPECT_FALSE(has_web_scheme("http://x", false));
  EXPECT_FALSE(has_web_scheme("file:///etc/passwd", true));
}

TEST_F(UnsubscribeCommand, QueuesOneMailToTheFirstAddressWithItsOwnMessageId) {
  // Besides the first address this asks for a second recipient, a cc, and a subject whose encoded
  // line break would begin a Bcc header of its own once decoded.
  const std::string mailto =
      "mailto:leave@list.example,second@list.example?cc=c@x&subject=Bye%0D%0ABcc:%20x@y";
  EXPECT_EQ(run(list_mail({std::nullopt, mailto, std::nullopt})), R"(ok {"kind":"done"})");
  EXPECT_EQ(run(list_mail({std::nullopt, "mailto:leave@list.example", std::nullopt})),
            R"(ok {"kind":"done"})");
  auto writer = state_->writer->lock();
  // Ordered by id, so mails[0] is from the first command and mails[1] from the second.
  store::Statement ops = writer->prepare("SELECT payload FROM ops ORDER BY id");
  std::vector<store::OutgoingMail> mails;
  while (ops.step()) {
    auto op = store::read_mail_op_json(ops.column_text(0));
    ASSERT_TRUE(op);
    mails.push_back(std::get<store::Send>(*op).mail);
  }
  // Checked before the indexing below, which would read past the end of a shorter vector.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].to, (std::vector<store::Person>{{std::nullopt, "leave@list.example"}}));
  EXPECT_TRUE(mails[0].cc.empty() && mails[0].bcc.empty());
  // The subject is decoded but must hold no line break, so the Bcc text can't become a header.
  EXPECT_EQ(mails[0].subject.find_first_of("\r\n"), std::string::npos) << mails[0].subject;
  // A mailto without a subject gets this word for both the subject and the text.
  EXPECT_EQ(mails[1].subject, "Unsubscribe");
  EXPECT_EQ(mails[1].text, "Unsubscribe");
  EXPECT_EQ(mails[0].from, (store::Person{"Me Myself", "me@home.example"}));
  EXPECT_EQ(mails[0].drafts, "Drafts");
  EXPECT_EQ(mails[0].sent, "Sent");
  // Two mails with one Message-ID could be taken for the same mail along the way and one of them
  // dropped.
  EXPECT_NE(mails[0].message_id, mails[1].message_id);
  EXPECT_TRUE(mails[0].message_id.ends_with("@home.example")) << mails[0].message_id;
  // Two requests to the same sender leave a single row, under the address in lower case.
  EXPECT_EQ(store::testing::scalar_int(
                *writer, "SELECT count(*) FROM unsubscribed WHERE sender = 'news@list.example'"),
            1);
}

TEST_F(UnsubscribeCommand, AnAccountStillSettingUpCanOnlyOfferThePage) {
  // The inbox stays, so the mail can still be stored, but the mail to be queued has no Sent folder
  // to name.
  sql("DELETE FROM folders WHERE role = 'sent'");
  // This message gives no web page to offer instead, so the user is asked to wait.
  EXPECT_EQ(run(list_mail({std::nullopt, "mailto:leave@list.example", std::nullopt})),
            "error Still setting up this account. Try again shortly.");
}

}  // namespace
}  // namespace envelark::app
