// Attachment and message-source fetches, and the commands that show or save them.
#include "app-mail/message_files.h"

#include <exception>
#include <functional>
#include <memory>

#include "app-accounts/account_servers.h"
#include "app-accounts/accounts.h"
#include "app-mail/downloads.h"
#include "app-remote/content_schemes.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"
#include "provider-jmap/email_fetch.h"

namespace envelark::app {

namespace {

// Fetches an attachment or a message's source from the account's server, and returns it, saves it
// to the download folder or shows its start as JSON. The public functions first look up the stored
// row under the reader's lock and wait on the network only after letting go of it. All of them go
// through fetch_alone, which offers ask_account_server one way for JMAP and one for IMAP, both
// pushing bytes into the same shared Intake. What the intake throws is kept there and thrown again
// once the fetch has failed.
constexpr std::size_t kShownSource = 524'288;

[[noreturn]] void fail(std::string_view sentence) { throw Error(std::string(sentence)); }

// Where a fetched file's bytes go as they come. What `take` throws stops the fetch, which then
// fails with it. Held by the transfer too: a command given up leaves it running to its end.
struct Intake {
  std::function<void(std::string_view)> take;
  // Null until `take` throws. The sink in fetch_alone sets it, and the catch block there reads it.
  std::exception_ptr failed;
};

// The key and the sink are taken by value so that the coroutine's frame owns them; the provider is
// only referred to and must outlive the fetch.
asio::awaitable<provider::SyncResult<std::string>> stream_over_jmap(jmap::JmapProvider& provider,
                                                                    std::string key,
                                                                    bool whole_message,
                                                                    jmap::BlobSink sink) {
  provider::SyncResult<std::uint64_t> streamed;
  if (whole_message) {
    auto fetching = jmap::fetch_message_source(provider, std::move(key), std::move(sink));
    streamed = co_await std::move(fetching);
  } else {
    // The provider's function of this name, not the download_part further down, which serves the
    // message-part scheme.
    auto downloading = jmap::download_part(provider, std::move(key), std::move(sink));
    streamed = co_await std::move(downloading);
  }
  if (!streamed) co_return std::unexpected(std::move(streamed.error()));
  // The bytes have already gone to the sink, so success carries an empty string, as it does in
  // fetch_over_imap.
  co_return std::string();
}

// An IMAP part comes whole (its answer is read whole), and goes on in one piece.
asio::awaitable<provider::SyncResult<std::string>> fetch_over_imap(imap::ImapSession& session,
                                                                   std::string part,
                                                                   jmap::BlobSink sink) {
  auto fetching = session.fetch_part(std::move(part));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // False means that `take` threw. The error made here only ends the fetch: fetch_alone throws the
  // kept exception in its place.
  if (!sink(*fetched))
    co_return std::unexpected(
        provider::SyncError::ours(FailureCode::Other, "the fetch was stopped"));
  co_return std::string();
}

// Fetches one part by its stored reference (an IMAP part reference, a JMAP blob id), or with
// `whole_message` the source of the message of that remote id, over a session or connection
// opened for this call alone, handing its bytes to `intake` as they come.
asio::awaitable<void> fetch_alone(AppState& state, std::int64_t account_id, std::string key,
                                  bool whole_message, std::shared_ptr<Intake> intake) {
  // The sink answers the provider with a bool, so an exception is stored and turned into false
  // instead of passing through the provider's code. Its copy of the pointer keeps the intake alive
  // for as long as a transfer holds the sink.
  jmap::BlobSink sink = [intake](std::string_view piece) {
    try {
      intake->take(piece);
      return true;
    } catch (...) {
      intake->failed = std::current_exception();
      return false;
    }
  };
  // The lambda is no coroutine itself: it passes copies of its captures to one, so the awaitable
  // it returns stays valid even if the lambda is gone first.
  OverJmap over_jmap = [key, whole_message, sink](jmap::JmapProvider& provider) {
    return stream_over_jmap(provider, key, whole_message, sink);
  };
  // The whole message is the part of no section, taken as it is.
  OverImap over_imap = [part = whole_message ? "n::" + key : key,
                        sink](imap::ImapSession& session) {
    return fetch_over_imap(session, part, sink);
  };
  try {
    auto fetching =
        ask_account_server(state, account_id, std::move(over_jmap), std::move(over_imap));
    co_await std::move(fetching);
  } catch (...) {
    // The intake's own failure, such as one from writing the file, goes first, because the error
    // the transfer reports after it may say no more than that the fetch was stopped.
    if (intake->failed) std::rethrow_exception(intake->failed);
    throw;
  }
}

// The intake and the caller share the save: the transfer writes through one pointer, and the
// caller calls finish through the other once the fetch has succeeded.
std::shared_ptr<Intake> into_file(std::shared_ptr<FolderSave> save) {
  return std::make_shared<Intake>(
      Intake{[save = std::move(save)](std::string_view piece) { save->write(piece); }, {}});
}

struct StoredAttachment {
  std::int64_t account_id = 0;
  std::string blob_ref;
  std::string name;
};

// The row is copied out in an inner block, so the reader's lock is free again before the caller
// starts to wait on the server. Holding it through a fetch would keep the other commands from
// reading the store.
StoredAttachment stored_attachment(AppState& state, std::int64_t attachment_id) {
  std::optional<store::AttachmentBlob> blob;
  {
    auto reader = state.reader.lock();
    blob = store::get_attachment_blob(*reader, attachment_id);
  }
  if (!blob) fail("That attachment isn't available any more.");
  return {blob->account_id, std::move(blob->blob_ref), std::move(blob->name)};
}

store::MessageOrigin stored_origin(AppState& state, std::int64_t message_id) {
  std::optional<store::MessageOrigin> origin;
  {
    auto reader = state.reader.lock();
    origin = store::message_origin(*reader, message_id);
  }
  // Checked after the lock is released; an empty optional means the store gave no origin for this
  // id.
  if (!origin) fail("That email isn't available any more.");
  return std::move(*origin);
}

}  // namespace

// One pass from left to right. For E2 82 41 the lead asks for three bytes, 82 fits and 41 doesn't,
// so two bytes become one U+FFFD and 41 is then read afresh as "A".
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Enough for valid input. An invalid byte turns into the three bytes of U+FFFD, so the text can
  // still grow past this.
  out.reserve(bytes.size());
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks below.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Stays 0 for bytes that can't start a sequence (80 to C1, F5 to FF). They skip the loop and
    // are replaced one by one: C0 80 gives two U+FFFD.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
      // values above U+10FFFF (after F4). ED A0 80 thus gives three U+FFFD, as A0 doesn't fit
      // after ED and neither A0 nor 80 can lead.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    while (length && taken < length && i + taken < bytes.size()) {
      const unsigned char next = at(i + taken);
      // Only the second byte depends on the lead; the later ones may be any continuation byte, 80
      // to BF.
      const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++taken;
    }
    if (length && taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      core::append_utf8(out, 0xFFFD);  // one for the whole maximal invalid subsequence
    }
    // At least 1, so the loop always moves on. A byte that didn't fit isn't counted and becomes
    // the next lead.
    i += taken;
  }
  return out;
}

asio::awaitable<FetchedFile> fetch_attachment(AppState& state, std::int64_t attachment_id) {
  StoredAttachment attachment = stored_attachment(state, attachment_id);
  // Shared with the intake, so a transfer that outlives this coroutine still appends to a live
  // string.
  auto bytes = std::make_shared<std::string>();
  auto intake = std::make_shared<Intake>(
      Intake{[bytes](std::string_view piece) { bytes->append(piece); }, {}});
  auto fetching =
      fetch_alone(state, attachment.account_id, std::move(attachment.blob_ref), false, intake);
  co_await std::move(fetching);
  co_return FetchedFile{std::move(*bytes), std::move(attachment.name)};
}

asio::awaitable<std::string> save_attachment(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  StoredAttachment attachment = stored_attachment(state, id);
  auto save = std::make_shared<FolderSave>(download_folder(), attachment.name);
  auto fetching = fetch_alone(state, attachment.account_id, std::move(attachment.blob_ref), false,
                              into_file(save));
  co_await std::move(fetching);
  // Reached only when the whole fetch has succeeded; a failed one leaves by its exception and
  // finish isn't called.
  co_return core::json::quote(save->finish(state));
}

asio::awaitable<std::string> raw_message(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  store::MessageOrigin origin = stored_origin(state, id);
  // Only the start is shown: the rest is counted, not kept.
  struct Shown {
    std::string start;
    std::uint64_t size = 0;
  };
  auto shown = std::make_shared<Shown>();
  auto intake = std::make_shared<Intake>(Intake{[shown](std::string_view piece) {
                                                  shown->size += piece.size();
                                                  // `start` never grows past kShownSource, so this
                                                  // can't wrap below zero. With 524,000 bytes kept, a
                                                  // piece of 1,000 leaves room for 288; the size
                                                  // becomes 525,000 and "cut" is true. Once full, room
                                                  // is 0 and pieces are only counted.
                                                  const std::size_t room =
                                                      kShownSource - shown->start.size();
                                                  shown->start.append(piece.substr(0, room));
                                                },
                                                {}});
  auto fetching = fetch_alone(state, origin.account_id, std::move(origin.remote_id), true, intake);
  co_await std::move(fetching);
  std::string out;
  // A source of exactly 524,288 bytes is shown whole, so "cut" is false for it.
  core::json::Writer(out)
      .begin_object()
      .string("text", decode_lossy(shown->start))
      .u64("size", shown->size)
      .boolean("cut", shown->size > kShownSource)
      .end_object();
  co_return out;
}

asio::awaitable<std::string> save_raw_message(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  store::MessageOrigin origin = stored_origin(state, id);
  auto save = std::make_shared<FolderSave>(download_folder(), source_file_name(origin.subject));
  auto fetching =
      fetch_alone(state, origin.account_id, std::move(origin.remote_id), true, into_file(save));
  co_await std::move(fetching);
  co_return core::json::quote(save->finish(state));
}

namespace {

// Takes the state as a shared pointer by value, so it lives until the download ends. Failures are
// returned as text, since the result type carries errors as values.
asio::awaitable<std::expected<store::Bytes, std::string>> download_part(
    std::shared_ptr<AppState> state, std::int64_t attachment_id) {
  std::exception_ptr failed;
  try {
    FetchedFile file = co_await fetch_attachment(*state, attachment_id);
    // The file's chars are viewed as std::byte and copied into the result, so nothing points into
    // `file` after the return.
    const auto* first = reinterpret_cast<const std::byte*>(file.bytes.data());
    co_return store::Bytes(first, first + file.bytes.size());
  } catch (...) {
    failed = std::current_exception();
  }
  co_return std::unexpected(failure_text(failed));
}

}  // namespace

void place_part_downloader(App& app, std::shared_ptr<AppState> state) {
  auto parts = std::make_shared<PartDownloader>();
  // The stored function owns a share of the state and hands each download a share of its own.
  parts->fetch = [state = std::move(state)](std::int64_t id) { return download_part(state, id); };
  app.states().place(std::move(parts));
}

}  // namespace envelark::app
