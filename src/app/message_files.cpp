// Attachment and message-source fetches, and the commands that show or save them.
#include "app/message_files.h"

#include "app/account_servers.h"
#include "app/accounts.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/content_schemes.h"
#include "app/dispatcher.h"
#include "app/downloads.h"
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

// Fetches attachments and message sources from the account's server. A store lookup turns the
// local id into an account and a remote reference, fetch_alone asks the server over JMAP or IMAP,
// and the resulting FetchedFile is saved to the downloads or shown as JSON. The same attachment
// fetch is also placed among the app's states as a callback that reports failure as text. This
// limit, 512 KiB, bounds only the text that raw_message shows.
constexpr std::size_t kShownSource = 524'288;

[[noreturn]] void fail(std::string_view sentence) { throw Error(std::string(sentence)); }

// Fetches one part by its stored reference (an IMAP part reference, a JMAP blob id), or with
// `whole_message` the source of the message of that remote id, over a session or connection
// opened for this call alone.
asio::awaitable<std::string> fetch_alone(AppState& state, std::int64_t account_id, std::string key,
                                         bool whole_message) {
  // Both closures are prepared because the kind of account is not known here; each holds its own
  // copy of what it needs from the key.
  OverJmap over_jmap = [key, whole_message](jmap::JmapProvider& provider) {
    return whole_message ? jmap::fetch_message_source(provider, key)
                         : jmap::download_part(provider, key);
  };
  // The whole message is the part of no section, taken as it is.
  OverImap over_imap = [part = whole_message ? "n::" + key : key](imap::ImapSession& session) {
    return session.fetch_part(part);
  };
  auto fetching = ask_account_server(state, account_id, std::move(over_jmap), std::move(over_imap));
  co_return co_await std::move(fetching);
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // The length stays zero for bytes that cannot begin a sequence, 0x80 to 0xC1 and 0xF5 to 0xFF;
    // such a byte is replaced on its own.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte has a narrower range after four leads: E0 and F0 would otherwise allow
      // overlong forms, ED surrogates, and F4 values above U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    // Stops at the end of the input or at the first byte that does not fit, which is left for the
    // next round. E2 82 41 thus gives one replacement character and then "A".
    while (length && taken < length && i + taken < bytes.size()) {
      const unsigned char next = at(i + taken);
      const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++taken;
    }
    if (length && taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      core::append_utf8(out, 0xFFFD);  // one for the whole maximal invalid subsequence
    }
    // At least one byte has been taken, so the loop moves on even over broken input.
    i += taken;
  }
  return out;
}

asio::awaitable<FetchedFile> fetch_attachment(AppState& state, std::int64_t attachment_id) {
  std::optional<store::AttachmentBlob> blob;
  {
    // The block ends the reader lock before the server is asked, so other users of the reader do
    // not wait for the network.
    auto reader = state.reader.lock();
    blob = store::get_attachment_blob(*reader, attachment_id);
  }
  if (!blob) fail("That attachment isn't available any more.");
  auto fetching = fetch_alone(state, blob->account_id, blob->blob_ref, false);
  std::string bytes = co_await std::move(fetching);
  co_return FetchedFile{std::move(bytes), std::move(blob->name)};
}

asio::awaitable<FetchedFile> fetch_message_source(AppState& state, std::int64_t message_id) {
  std::int64_t account_id = 0;
  std::string remote_id, subject;
  {
    auto reader = state.reader.lock();
    std::optional<store::MessageOrigin> origin = store::message_origin(*reader, message_id);
    if (!origin) fail("That email isn't available any more.");
    account_id = origin->account_id;
    // The texts are moved out because origin ends with this block, while the fetch below still
    // needs them.
    remote_id = std::move(origin->remote_id);
    subject = std::move(origin->subject);
  }
  auto fetching = fetch_alone(state, account_id, remote_id, true);
  std::string bytes = co_await std::move(fetching);
  // The subject travels as the file's name; save_raw_message makes a file name of it.
  co_return FetchedFile{std::move(bytes), std::move(subject)};
}

asio::awaitable<std::string> save_attachment(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  auto fetching = fetch_attachment(state, id);
  FetchedFile file = co_await std::move(fetching);
  // The reply is the text returned by save_to_downloads, quoted as a JSON string.
  co_return core::json::quote(save_to_downloads(state, file.name, file.bytes));
}

asio::awaitable<std::string> raw_message(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  auto fetching = fetch_message_source(state, id);
  FetchedFile source = co_await std::move(fetching);
  const std::size_t size = source.bytes.size();
  std::string out;
  // The size is that of the whole source, even when the text is cut: 600,000 bytes give that size
  // and "cut" true, while exactly 524,288 are shown in full. A character split by the cut ends as
  // one replacement character.
  core::json::Writer(out)
      .begin_object()
      .string("text", decode_lossy(std::string_view(source.bytes).substr(0, kShownSource)))
      .u64("size", size)
      .boolean("cut", size > kShownSource)
      .end_object();
  co_return out;
}

asio::awaitable<std::string> save_raw_message(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  auto fetching = fetch_message_source(state, id);
  FetchedFile source = co_await std::move(fetching);
  co_return core::json::quote(
      save_to_downloads(state, source_file_name(source.name), source.bytes));
}

namespace {

// The state is taken by value, so the coroutine's frame keeps it alive until the download ends.
asio::awaitable<std::expected<store::Bytes, std::string>> download_part(
    std::shared_ptr<AppState> state, std::int64_t attachment_id) {
  std::exception_ptr failed;
  try {
    FetchedFile file = co_await fetch_attachment(*state, attachment_id);
    const auto* first = reinterpret_cast<const std::byte*>(file.bytes.data());
    co_return store::Bytes(first, first + file.bytes.size());
  } catch (...) {
    // Catches the refusal of a missing attachment as well as server failures, so the caller
    // receives them as an error text and not as an exception.
    failed = std::current_exception();
  }
  co_return std::unexpected(failure_text(failed));
}

}  // namespace

void place_part_downloader(App& app, std::shared_ptr<AppState> state) {
  auto parts = std::make_shared<PartDownloader>();
  // The callback owns a share of the state and hands a further one to each download.
  parts->fetch = [state = std::move(state)](std::int64_t id) { return download_part(state, id); };
  app.states().place(std::move(parts));
}

}  // namespace envelark::app
