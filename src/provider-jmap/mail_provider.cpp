// The JMAP operations behind the sync engine's provider interface.
#include "provider-jmap/mail_provider.h"

#include <set>
#include <string>
#include <utility>

#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-store/settings.h"
#include "provider-jmap/email_apply.h"
#include "provider-jmap/email_fetch.h"
#include "provider-jmap/mailboxes.h"
#include "provider-jmap/push.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {

namespace {

// Where the ids listed lately are kept between connections: a first sync that goes on after a
// restart can still find its place when the message it stopped after has been deleted.
std::string listed_key(std::int64_t account_id) {
  // Account 7 gives "jmap-listed:7", so each account's list has its own setting.
  return "jmap-listed:" + std::to_string(account_id);
}

// Text that does not parse, or that is no array, gives an empty list, so a damaged setting reads
// like one with no ids. Elements that are not strings are skipped and the rest keep their order:
// ["a", 5, "b"] gives a, b.
std::vector<std::string> read_listed(const std::string& text) {
  std::vector<std::string> ids;
  auto parsed = core::json::parse(text, 4);
  if (!parsed || !parsed->array()) return ids;
  for (const core::json::Value& id : *parsed->array())
    if (id.string()) ids.push_back(*id.string());
  return ids;
}

class JmapMailProvider final : public provider::MailProvider {
 public:
  JmapMailProvider(JmapProvider connection, std::int64_t account_id, store::StoreWriter writer)
      : connection_(std::move(connection)), account_id_(account_id), writer_(std::move(writer)) {}

  asio::awaitable<provider::SyncResult<std::vector<provider::RemoteFolder>>> list_remote_folders()
      override {
    // The jmap:: prefix is needed: inside the class the plain name finds this member function,
    // which hides the namespace's function of the same name.
    auto listing = jmap::list_remote_folders(connection_);
    auto listed = co_await std::move(listing);
    // A failed listing leaves the ids of the last good one in place, so later fetches still have
    // them to compare with.
    if (listed) {
      listed_mailboxes_.clear();
      for (const provider::RemoteFolder& folder : *listed)
        listed_mailboxes_.insert(folder.remote_name);
      // Set even when the listing is empty, because "no mailboxes" and "not listed yet" are passed
      // on differently by fetch_messages.
      listed_ = true;
    }
    co_return listed;
  }

  asio::awaitable<provider::SyncResult<std::string>> folder_mark() override {
    auto marking = jmap::folder_mark(connection_);
    co_return co_await std::move(marking);
  }

  asio::awaitable<provider::SyncResult<std::vector<std::string>>> list_message_refs(
      std::optional<std::string> after, std::size_t wanted) override {
    // The kept ids are read once, before the first listing of this connection; later calls go on
    // with connection_.listed in memory. Reading again would replace that list with the stored
    // one.
    if (!listed_read_ && writer_) {
      listed_read_ = true;
      writer_([&](store::Connection& connection) {
        if (auto kept = store::read_setting(connection, listed_key(account_id_)))
          connection_.listed = read_listed(*kept);
      });
    }
    auto listing = jmap::list_message_refs(connection_, std::move(after), wanted);
    auto listed = co_await std::move(listing);
    // Only a successful listing rewrites the setting, so an error leaves the earlier ids there for
    // a later connection.
    if (listed && writer_) {
      std::string text;
      core::json::Writer(text).string_list(connection_.listed);
      // `text` is captured by reference, so the writer has to run this before the block ends.
      writer_([&](store::Connection& connection) {
        store::write_setting(connection, listed_key(account_id_), text);
      });
    }
    co_return listed;
  }

  asio::awaitable<provider::SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
      std::vector<std::string> remote_ids) override {
    // Null stands for "no listing yet", as opposed to an empty set. The pointer is to the member
    // itself, not to a snapshot of it.
    const std::set<std::string>* known = listed_ ? &listed_mailboxes_ : nullptr;
    auto fetching = jmap::fetch_messages(connection_, std::move(remote_ids), known);
    co_return co_await std::move(fetching);
  }

  asio::awaitable<provider::SyncResult<provider::ChangeBatch>> folder_changes(
      std::string position) override {
    auto asking = jmap::folder_changes(connection_, std::move(position));
    auto changes = co_await std::move(asking);
    // The error goes to the caller as it came; only a successful answer is converted to a
    // ChangeBatch.
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    co_return to_change_batch(std::move(*changes));
  }

  asio::awaitable<provider::SyncResult<std::unique_ptr<provider::WatchStream>>> watch() override {
    auto watching = jmap::watch(connection_);
    co_return co_await std::move(watching);
  }

  asio::awaitable<provider::SyncResult<std::string>> create_folder(std::string name) override {
    auto creating = jmap::create_folder(connection_, std::move(name));
    co_return co_await std::move(creating);
  }

  asio::awaitable<provider::SyncResult<std::string>> fetch_part(std::string part_key) override {
    auto downloading = download_part(connection_, std::move(part_key));
    co_return co_await std::move(downloading);
  }

  asio::awaitable<provider::SyncResult<void>> apply_op(store::MailOp op) override {
    auto applying = apply_jmap_op(connection_, std::move(op));
    co_return co_await std::move(applying);
  }

 private:
  JmapProvider connection_;
  std::int64_t account_id_;
  // May be empty: list_message_refs then neither reads nor keeps the listed ids.
  store::StoreWriter writer_;
  bool listed_read_ = false;
  std::set<std::string> listed_mailboxes_;
  // Tells whether listed_mailboxes_ holds a listing; listed_read_ is about the stored message ids
  // instead.
  bool listed_ = false;
};

}  // namespace

JmapMailAccount jmap_mail_account(JmapProvider connection, std::int64_t account_id,
                                  store::StoreWriter writer) {
  // The provider takes copies here because the lambda below moves the originals away; this line
  // must stay first.
  auto provider = std::make_unique<JmapMailProvider>(connection, account_id, writer);
  // The ingest keeps its own handle on the client: the session it reads stays the provider's.
  auto ingest = [connection = std::move(connection), account_id, writer = std::move(writer)](
                    const store::FolderMap& folders, std::vector<store::IncomingMessage> batch) {
    // Only the batch is moved: the captures must survive for the next call.
    ingest_jmap_message(connection, account_id, writer, folders, std::move(batch));
  };
  return {std::move(provider), std::move(ingest)};
}

}  // namespace envelark::jmap
