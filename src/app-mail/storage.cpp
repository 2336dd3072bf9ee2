// storage_use and clear_storage.
#include "app-mail/storage.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/json_writer.h"
#include "mail-store/logos.h"
#include "mail-store/schema.h"
#include "mail-store/storage_stats.h"

namespace envelark::app {

namespace {

// Works out how the program's disk space divides among mail, search, AI files, pictures and sender
// pictures, and clears the last two. storage_use reads table sizes over a store connection of its
// own, takes the database's size from the file system, and counts as mail what is left after
// search, senders and free pages; share_of then splits that among the accounts. folder_bytes walks
// the folders kept beside the database. A file whose size can't be read counts as 0.
std::uint64_t file_bytes(const std::filesystem::path& path, std::string_view suffix) {
  std::error_code error;
  const std::uintmax_t size =
      std::filesystem::file_size(path.string() + std::string(suffix), error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  std::uint64_t total = 0;
  for (const std::filesystem::directory_entry& entry : entries) {
    std::error_code unreadable;
    // symlink_status looks at the link and not its target, so a link to a folder isn't walked,
    // which could count outside files or go round in a circle.
    const std::filesystem::file_status status = entry.symlink_status(unreadable);
    // An entry may vanish between being listed and being looked at; it adds nothing.
    if (unreadable) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_bytes(entry.path());
    } else if (std::filesystem::is_symlink(status)) {
      // A link counts as itself, never as what it points to.
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0)
        total += static_cast<std::uint64_t>(info.st_size);
    } else {
      // Entries that aren't regular files come here too, and one that file_size refuses is left
      // out.
      const std::uintmax_t size = entry.file_size(unreadable);
      if (!unreadable) total += static_cast<std::uint64_t>(size);
    }
  }
  return total;
}

std::uint64_t share_of(std::uint64_t mail, std::uint64_t part, std::uint64_t total) {
  // With no text counted there is nothing to share by, and the division below would be by zero.
  if (total == 0) return 0;
  // The product can pass 64 bits: 10 GB times 10 GB is 10^20, while 64 bits end near 1.8 × 10^19.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(mail) * part / total);
}

asio::awaitable<std::string> storage_use(const Call&, AppState& state) {
  const std::filesystem::path database = state.data_dir / "mail.db";
  static const std::array<std::string, 2> kSearch = {"messages_fts%", "embeddings%"};
  static const std::array<std::string, 3> kSenders = {"sender_photos%", "sender_logos%",
                                                      "logo_checks%"};
  std::int64_t search = 0, senders = 0;
  std::uint64_t free = 0;
  std::vector<store::AccountMailBytes> accounts;
  {
    store::Connection own = store::open_store_reader(database);
    search = store::table_bytes(own, kSearch);
    senders = store::table_bytes(own, kSenders);
    free = store::free_page_bytes(own);
    accounts = store::account_mail_bytes(own);
  }
  // SQLite keeps recent writes in the -wal file until they are copied back, so both files count; a
  // missing one adds 0.
  const std::uint64_t files = file_bytes(database, "") + file_bytes(database, "-wal");
  // Negative sizes are raised to 0 before the cast, which would otherwise turn them into huge
  // numbers.
  const std::uint64_t taken = static_cast<std::uint64_t>(std::max<std::int64_t>(search, 0)) +
                              static_cast<std::uint64_t>(std::max<std::int64_t>(senders, 0)) + free;
  // Of 100 MB with 30 for search, 10 for senders and 5 free, 55 is mail. The figures are taken at
  // different moments, so a sum above the file size gives 0 and doesn't wrap.
  const std::uint64_t mail = files > taken ? files - taken : 0;
  std::uint64_t text = 0;
  for (const store::AccountMailBytes& row : accounts) text += row.bytes;

  std::string out;
  core::json::Writer answer(out);
  answer.begin_object()
      .u64("mail", mail)
      .u64("search", static_cast<std::uint64_t>(std::max<std::int64_t>(search, 0)))
      .u64("ai", folder_bytes(state.data_dir / "ai"))
      .u64("pictures", folder_bytes(state.parts))
      .u64("senders", static_cast<std::uint64_t>(std::max<std::int64_t>(senders, 0)));
  answer.array("accounts", accounts,
               [&](core::json::Writer& out, const store::AccountMailBytes& row) {
                 // row.bytes is only a weight: with mail at 55 and accounts weighing 30 and 10,
                 // the shares are 41 and 13.
                 out.begin_object()
                     .i64("id", row.account_id)
                     .i64("emails", row.message_count)
                     .u64("bytes", share_of(mail, row.bytes, text))
                     .end_object();
               });
  answer.end_object();
  co_return out;
}

asio::awaitable<std::string> clear_storage(const Call& call, AppState& state) {
  const std::string what = read_text_argument(call, "what");
  if (what == "senders") {
    auto writer = state.writer->lock();
    store::clear_sender_pictures(*writer);
  } else if (what == "pictures") {
    std::error_code error;
    std::filesystem::remove_all(state.parts, error);
    // A folder that is already gone counts as cleared; other failures reach the caller with the
    // system's message.
    if (error && error != std::errc::no_such_file_or_directory)
      throw Error(error.message(), system_failure_code(error));
  } else {
    throw Error("That can't be cleared.");
  }
  co_return reply_null();
}

}  // namespace envelark::app
