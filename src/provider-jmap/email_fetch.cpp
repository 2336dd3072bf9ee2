// Email/get in batches, and the JMAP accounts' ingest.
#include "provider-jmap/email_fetch.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "provider-jmap/email_convert.h"
#include "provider-jmap/json_read.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace {

// Fetches Emails in slices and turns each answer into records, which the ingest step at the end
// filters by local folder and passes to the shared ingest. Raw bytes take another path: a
// message's blob id is looked up first, then streamed to a sink by download_part, whose gathering
// overload wraps the streaming one. Failures travel back as SyncResult errors. The helper below is
// true when at least one of a message's folders was listed, so it is false for a message with no
// folders, and its caller tests for that first.
bool in_known_mailbox(const store::IncomingMessage& message, const std::set<std::string>& known) {
  return std::ranges::any_of(message.folders,
                             [&](const std::string& id) { return known.contains(id); });
}

}  // namespace

asio::awaitable<provider::SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
    JmapProvider& provider, std::vector<std::string> ids,
    const std::set<std::string>* known_mailboxes) {
  std::vector<store::IncomingMessage> out;
  // 450 ids make calls for 200, 200 and 50. No ids make no call and give an empty result.
  for (std::size_t start = 0; start < ids.size(); start += kEmailGetBatch) {
    const std::size_t count = std::min(kEmailGetBatch, ids.size() - start);
    // The span looks into `ids`, which the coroutine holds by value, so it stays valid across the
    // waits of earlier rounds.
    const GetArgs get = email_get_args(provider.account_id, std::span(ids).subspan(start, count));
    auto asking = provider.client->call_method("Email/get", json_text(get), {},
                                               email_get_answer_limit(count));
    auto reply = co_await std::move(asking);
    // Returning here drops what earlier batches put in `out`, which keeps the result all or
    // nothing.
    if (!reply) co_return std::unexpected(client_failure_into(std::move(reply.error())));
    auto converted = convert_email_get_reply(*reply);
    if (!converted)
      co_return std::unexpected(
          provider::SyncError::of(FailureCode::Unreadable, converted.error()));
    for (store::IncomingMessage& message : *converted) {
      // One listed mailbox is enough: a message in a new mailbox and in a known one passes. One in
      // no mailbox at all passes too, since a new listing wouldn't change that; the ingest leaves
      // it out later.
      if (known_mailboxes && !message.folders.empty() &&
          !in_known_mailbox(message, *known_mailboxes)) {
        co_return std::unexpected(provider::SyncError::ours(
            FailureCode::Other, "a message is in a mailbox the server hasn't listed yet"));
      }
      out.push_back(std::move(message));
    }
  }
  co_return out;
}

asio::awaitable<provider::SyncResult<std::uint64_t>> fetch_message_source(JmapProvider& provider,
                                                                          std::string remote_id,
                                                                          BlobSink sink) {
  // Only the blob id is asked for, so no body travels twice.
  const GetArgs get{.account_id = provider.account_id,
                    .ids = std::vector{std::move(remote_id)},
                    .properties = std::vector<std::string>{"blobId"}};
  auto asking = jmap_call(provider, {std::string(kCoreCapability), std::string(kMailCapability)},
                          one_call("Email/get", get));
  auto replied = co_await std::move(asking);
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  // Each step down to the blob id gives null when its part is missing, and front() is undefined on
  // an empty list, hence the tests for empty. They all end in the one refusal below.
  const core::json::Value* arguments =
      replied->empty() ? nullptr : response_arguments(replied->front());
  const core::json::Value::Array* list = arguments ? array_member(*arguments, "list") : nullptr;
  const std::string* blob = list && !list->empty() ? text_member(list->front(), "blobId") : nullptr;
  if (!blob)
    co_return std::unexpected(
        provider::SyncError::refused("That email isn't on the server any more."));
  auto downloading = download_part(provider, *blob, std::move(sink));
  co_return co_await std::move(downloading);
}

asio::awaitable<provider::SyncResult<std::uint64_t>> download_part(JmapProvider& provider,
                                                                   std::string blob_id,
                                                                   BlobSink sink) {
  auto downloading = provider.client->download_blob(std::move(blob_id), "part",
                                                    "application/octet-stream", std::move(sink));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(client_failure_into(std::move(downloaded.error())));
  co_return *downloaded;
}

asio::awaitable<provider::SyncResult<std::string>> download_part(JmapProvider& provider,
                                                                 std::string blob_id) {
  // The sink's own: a cancelled wait leaves the transfer writing to it.
  auto bytes = std::make_shared<std::string>();
  BlobSink gather = [bytes](std::string_view piece) {
    bytes->append(piece);
    return true;
  };
  auto downloading = download_part(provider, std::move(blob_id), std::move(gather));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  // The byte count is dropped, as the text's own size tells it.
  co_return std::move(*bytes);
}

void ingest_jmap_message(const JmapProvider& provider, std::int64_t account_id,
                         const store::StoreWriter& writer, const store::FolderMap& folders,
                         std::vector<store::IncomingMessage> batch,
                         const store::IngestConversions& conversions) {
  std::vector<std::string> trusted;
  // A list set on the connection wins even when it is empty: then nobody is trusted and the
  // session isn't looked at. With neither a list nor a session, `trusted` stays empty.
  if (provider.trusted_authentication_servers) {
    trusted = *provider.trusted_authentication_servers;
  } else if (const std::shared_ptr<const JmapSession> session = provider.session()) {
    // `session` shares ownership for the length of this branch, so the URL stays valid while it is
    // read.
    trusted = trusted_auth_servers(session->api_url);
  }
  // Has to come before the batch is moved into the ingest.
  std::erase_if(batch, [&](const store::IncomingMessage& message) {
    return store::local_folder_ids(message.folders, folders).empty();
  });
  store::ingest_fetched(account_id, trusted, folders, std::move(batch), writer, conversions);
}

}  // namespace envelark::jmap
