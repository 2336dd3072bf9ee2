// send_mail, stage_attachment, the drafts commands, list_scheduled and cancel_send.
#include "app-mail/compose.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "app-accounts/identities.h"
#include "app-mail/shared_limits.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-safety/file_names.h"
#include "mail-safety/sanitise.h"
#include "mail-store/accounts.h"
#include "mail-store/drafts.h"
#include "mail-store/lookups.h"
#include "mail-store/queue.h"
#include "mail-store/settings.h"
#include "mail-sync/host.h"
#include "net/blocking.h"

namespace envelark::app {

namespace {
// Turns the composer's JSON into stored drafts, staged attachment files and queued sends, and lets
// a queued send be withdrawn. An attachment is first written to the outbox folder, its record goes
// to the page and comes back inside the draft, and send_mail resolves it to a path again. Sending
// means adding an op with a due time and waking the account's sync. The op id in that answer is
// what cancel_send takes. The commands share the AppState: changes go through its writer and lists
// through its reader, with each lock confined to a block that has no co_await in it.
store::Person person_from_json(const Json& value);
}  // namespace

// Keeps the array's order and any duplicates, and an empty array gives an empty list. It needs the
// declaration above because person_from_json is defined further down.
std::vector<store::Person> read_address_list(const Json& value) {
  std::vector<store::Person> people;
  for (const Json& item : json_to_array(value)) people.push_back(person_from_json(item));
  return people;
}

namespace {

constexpr std::int64_t kUndoWindow = 10;  // seconds between Send and the first try
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kControlCharacters =
    "Addresses, names and subjects can't hold line breaks or other control characters.";

// Both fields hold the whole time since 1970, not a split of it: 1.5 s reads as seconds 1 and
// nanoseconds 1,500,000,000. The part within the second has to be taken with a remainder.
struct Clock {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// The system clock once, or the clock's failure before anything is touched.
Clock read_clock() {
  // Both fields come from this one reading, so they can't fall on different sides of a second.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    throw Error("the system clock is set before 1970", FailureCode::Local);
  return {std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(),
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()};
}

// Header fields are built from these texts: a line break in one would start a header of the
// sender's choosing, and other control characters have no place in them either.
void refuse_control_characters(std::string_view text) {
  // Looks at whole characters rather than bytes, so control characters beyond ASCII can be
  // recognised too.
  if (core::any_character(text, [](char32_t c) { return core::is_control(c); }))
    throw UserMessage(kControlCharacters);
}

// A person's name is optional, so it is checked just when there is one. The first offending text
// ends the whole command.
void refuse_control_characters(const std::vector<store::Person>& people) {
  for (const store::Person& person : people) {
    refuse_control_characters(person.email);
    if (person.name) refuse_control_characters(*person.name);
  }
}

// What the composer hands over, as send_mail reads it.
struct Draft {
  std::int64_t account_id = 0;
  std::vector<store::Person> to, cc, bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::vector<StagedFile> attachments;
  std::optional<std::int64_t> reply_to;
  std::optional<std::string> from;
  // When unset, send_mail works out a due time from the undo window.
  std::optional<std::int64_t> send_at;
};

// JSON null becomes an unset value here and in optional_string, so callers need a single test for
// "not given".
std::optional<std::int64_t> optional_i64(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return json_to_i64(value);
}

std::optional<std::string> optional_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return json_to_string(value);
}

store::Person person_from_json(const Json& value) {
  store::Person person;
  read_struct(value, "struct Person",
              {{"name", [&](const Json& v) { person.name = optional_string(v); }, false},
               {"email", [&](const Json& v) { person.email = json_to_string(v); }}});
  return person;
}

std::vector<store::Person> people_from_json(const Json& value) { return read_address_list(value); }

// Reads back the record that staged_file_json wrote, by way of the page. The id is therefore just
// text until resolve_staged_file has checked it.
StagedFile staged_file_from_json(const Json& value) {
  StagedFile file;
  read_struct(value, "struct StagedFile",
              {{"id", [&](const Json& v) { file.id = json_to_string(v); }},
               {"name", [&](const Json& v) { file.name = json_to_string(v); }},
               {"mimeType", [&](const Json& v) { file.mime_type = json_to_string(v); }},
               {"size", [&](const Json& v) { file.size = json_to_u64(v); }}});
  return file;
}

Draft draft_from_json(const Json& value) {
  Draft draft;
  read_struct(value, "struct Draft",
              {{"accountId", [&](const Json& v) { draft.account_id = json_to_i64(v); }},
               {"to", [&](const Json& v) { draft.to = people_from_json(v); }},
               {"cc", [&](const Json& v) { draft.cc = people_from_json(v); }},
               {"bcc", [&](const Json& v) { draft.bcc = people_from_json(v); }, false},
               {"subject", [&](const Json& v) { draft.subject = json_to_string(v); }},
               {"text", [&](const Json& v) { draft.text = json_to_string(v); }},
               {"html", [&](const Json& v) { draft.html = optional_string(v); }, false},
               {"attachments",
                [&](const Json& v) {
                  // Appends in the page's order, which is also the order of the attachments in the
                  // queued mail.
                  for (const Json& item : json_to_array(v))
                    draft.attachments.push_back(staged_file_from_json(item));
                },
                false},
               {"replyTo", [&](const Json& v) { draft.reply_to = optional_i64(v); }, false},
               {"from", [&](const Json& v) { draft.from = optional_string(v); }, false},
               {"sendAt", [&](const Json& v) { draft.send_at = optional_i64(v); }, false}});
  return draft;
}

// Accepts hex digits and hyphens, which covers the "<clock>-<size>" names of write_staged_file.
// With no dot or slash allowed, an id such as "../x" fails and the outbox path gains exactly one
// component.
bool is_staged_id(std::string_view id) {
  // The loop below would accept an empty id, and joining that to the outbox gives the folder
  // itself.
  if (id.empty()) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Gives 0 to 15, or -1 for any other character. Callers must rule out -1 before doing sums with
// it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 2045 token character: visible ASCII other than the "tspecials".
bool is_token_char(char c) {
  // A byte above 0x7F fails whether char is signed or not: it is either negative or too large. The
  // slash is in the refused set, so media_type_or_default has to step over the one it expects.
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string domain_of(std::string_view address) {
  // The last @ counts, because a quoted local part may hold one as well. Text without an @ is
  // returned whole.
  const std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// Writes the bytes into a new file of the folder, named by the clock and the size; never over
// an existing file (a clash takes the next clock reading). The name, or the failure's text.
std::expected<std::string, std::string> write_staged_file(const std::filesystem::path& folder,
                                                          std::span<const std::byte> bytes) {
  std::error_code made;
  // A folder that already exists is no error, so this can run before every write.
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected("can't make the outbox folder: " + made.message());
  for (int attempt = 0; attempt < 8; ++attempt) {
    Clock clock;
    try {
      clock = read_clock();
    } catch (const Error& error) {
      // read_clock throws, but this function reports failures as a value, so the exception is
      // turned into text here.
      return std::unexpected(std::string(error.what()));
    }
    // For 2048 bytes the name looks like "1700000000000000000-2048", a form that is_staged_id
    // accepts when the page sends it back.
    std::string id = fmt::format("{}-{}", clock.nanoseconds, bytes.size());
    const std::filesystem::path path = folder / id;
    // O_EXCL makes the check for a free name and the creation one step, and it fails on an
    // existing symbolic link as well. Mode 0600 keeps the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0)
      return std::unexpected(std::string("can't stage the file: ") + std::strerror(errno));
    std::size_t written = 0;
    int failure = 0;
    // write may take fewer bytes than asked, so the loop goes on from what has been written. An
    // empty file skips it and is still created.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // range is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so EIO stands in. Otherwise failure would stay 0 and a
        // short file would pass as complete.
        failure = n < 0 ? errno : EIO;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    // Some file systems report a write error at close. An earlier failure is kept, as it is nearer
    // the cause.
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
      // A half-written file would be sent as if it were whole.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return std::unexpected(std::string("can't stage the file: ") + std::strerror(failure));
    }
    return id;
  }
  return std::unexpected("can't stage the file: no free name");
}

// The keys have to match those in staged_file_from_json, since the page returns this object inside
// the draft.
std::string staged_file_json(const StagedFile& file) {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .string("id", file.id)
      .string("name", file.name)
      .string("mimeType", file.mime_type)
      .u64("size", file.size)
      .end_object();
  return out;
}

}  // namespace

std::expected<store::OutgoingAttachment, std::string> resolve_staged_file(
    const std::filesystem::path& outbox, const StagedFile& file) {
  // Built up front because a bad id and a missing file get the same answer. It shows the name, as
  // the id would mean nothing to the user.
  const std::string gone = fmt::format("{} is no longer attached. Add it again.", file.name);
  // Only a name stage_attachment could have made: nothing else of the machine's files is sent.
  if (!is_staged_id(file.id)) return std::unexpected(gone);
  std::filesystem::path path = outbox / file.id;
  std::error_code ec;
  // A folder or a lookup error counts as gone too, not just a missing file.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::unexpected(gone);
  // The name and media type have been through the page since staging, so both are cleaned again.
  // The mail carries the file's path, not its contents.
  return store::OutgoingAttachment{safety::safe_attachment_file_name(file.name),
                                   media_type_or_default(file.mime_type), path.string()};
}

// Gives nothing when the header is absent or holds a byte other than a tab or printable ASCII.
// Other characters have to arrive percent-encoded: "a%20b" becomes "a b".
std::optional<std::string> request_header_text(const RawBody& body, std::string_view name) {
  std::optional<std::string> value = body.header(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string decoded;
  for (std::size_t i = 0; i < value->size(); ++i) {
    // An escape needs two hex digits after the sign. Anything else stays as it is, so "100%" and
    // "%zz" come through unchanged.
    if ((*value)[i] == '%' && i + 2 < value->size() && hex_value((*value)[i + 1]) >= 0 &&
        hex_value((*value)[i + 2]) >= 0) {
      // Each escape yields one byte: "%41" is 4 * 16 + 1 = 65, the letter A.
      decoded += static_cast<char>(hex_value((*value)[i + 1]) * 16 + hex_value((*value)[i + 2]));
      i += 2;
    } else {
      decoded += (*value)[i];
    }
  }
  // Runs on the finished text, because one character may be spread over several escapes, as in
  // "%C3%A9", and its first byte alone isn't valid UTF-8.
  return core::repair_utf8(decoded);
}

std::string media_type_or_default(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Both sides of the slash need at least one character, so "", "/png" and "image/" all fall back
  // to the default.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size())
    return std::string(kOctetStream);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first slash is the one exception. A second slash fails, and so does a parameter:
    // "text/plain; charset=utf-8" becomes the default because of its semicolon.
    if (i != slash && !is_token_char(text[i])) return std::string(kOctetStream);
  }
  return std::string(text);
}

asio::awaitable<std::string> send_mail(const Call& call, AppState& state) {
  Draft draft = read_record_argument(call, "draft", draft_from_json);
  // One recipient in any of the three lists is enough, so a mail with just a bcc can go.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
    throw UserMessage("Add someone to send this to.");
  for (const auto* people : {&draft.to, &draft.cc, &draft.bcc}) refuse_control_characters(*people);
  refuse_control_characters(draft.subject);
  if (draft.from) refuse_control_characters(*draft.from);
  // Read before files or store are touched, so a failing clock stops the send early. This reading
  // goes into the message id, and the due time takes a later one.
  const Clock clock = read_clock();

  store::OutgoingMail mail;
  // Done before the writer is taken, so other users of the store don't wait for the disk. One
  // missing file refuses the whole send.
  for (const StagedFile& file : draft.attachments) {
    auto attachment = resolve_staged_file(state.outbox, file);
    if (!attachment) throw UserMessage(attachment.error());
    mail.attachments.push_back(std::move(*attachment));
  }
  std::int64_t op = 0;
  {
    // Held from the account lookup to the enqueue, so the account can't be removed through this
    // writer in between.
    auto writer = state.writer->lock();
    std::optional<store::AccountRow> account;
    for (store::AccountRow& row : store::list_accounts_rows(*writer)) {
      if (row.id == draft.account_id) account = std::move(row);
    }
    if (!account) throw UserMessage("That account has been removed.");
    auto from = choose_sending_address(*writer, *account, draft.from);
    if (!from) throw UserMessage(from.error());
    auto drafts = store::get_role_folder_remote_id(*writer, account->id, store::Role::Drafts);
    auto sent = store::get_role_folder_remote_id(*writer, account->id, store::Role::Sent);
    // The op carries the remote ids of both folders, so it can't be built until the account has
    // them.
    if (!drafts || !sent) throw UserMessage("Still setting up this account. Try again shortly.");
    if (draft.reply_to) {
      store::ThreadReferences thread = store::get_thread_references(*writer, *draft.reply_to);
      mail.in_reply_to = std::move(thread.in_reply_to);
      mail.references = std::move(thread.references);
    }
    mail.message_id =
        fmt::format("{}.{}@{}", clock.nanoseconds, account->id, domain_of(account->address));
    mail.from = std::move(*from);
    mail.to = std::move(draft.to);
    mail.cc = std::move(draft.cc);
    mail.bcc = std::move(draft.bcc);
    mail.subject = std::move(draft.subject);
    mail.text = std::move(draft.text);
    // Only the HTML form is sanitised; the plain text is passed on as written.
    if (draft.html) mail.html = safety::sanitise_html(*draft.html);
    mail.drafts = std::move(*drafts);
    mail.sent = std::move(*sent);
    // The time to undo counts from here, the page's answer coming next: not from before the
    // attachments were read or the writer came free. A try starts once the clock's whole
    // seconds reach the due time, so the part of this second already gone is counted as a whole
    // one: else it would be cut off the user's ten seconds.
    const Clock queued = read_clock();
    // The comparison adds 1 when part of a second has gone: queued at 100.4 s the send is due at
    // 100 + 10 + 1 = 111, at exactly 100 s it is due at 110. A time chosen by the user is taken as
    // given.
    const std::int64_t due =
        draft.send_at ? *draft.send_at
                      : queued.seconds + kUndoWindow + (queued.nanoseconds % 1'000'000'000 != 0);
    op = store::enqueue_op_in_transaction(*writer, account->id, mail, due);
  }
  // Comes after the block that held the writer, so the woken sync doesn't find it still locked
  // here. The account id is a plain number and is still valid after the moves out of draft.
  sync::wake_account_sync(*state.sync, draft.account_id);
  // The op id as a bare JSON number, which the page hands to cancel_send to undo the send.
  co_return std::to_string(op);
}

asio::awaitable<std::string> stage_attachment(const Call& call, AppState& state) {
  const RawBody* body = call.raw();
  if (!body) throw UserMessage("That file couldn't be read.");
  StagedFile file;
  // An absent or unreadable header becomes "", and the helper has to supply a name for that.
  file.name =
      safety::safe_attachment_file_name(request_header_text(*body, "x-file-name").value_or(""));
  file.size = body->bytes.size();
  // Checked before anything is written. A file of exactly the limit passes. The figure in the
  // message is fixed text, so it has to change along with the constant.
  if (file.size > kStagedFileLimit)
    throw UserMessage(fmt::format("{} is too large to send. The limit is 25 MB.", file.name));
  file.mime_type = media_type_or_default(request_header_text(*body, "x-file-type").value_or(""));
  // The call, and with it the body, lives until this command has answered.
  std::span<const std::byte> bytes(body->bytes);
  // The folder is copied into the task, while the bytes are just a view of the call's body. The
  // writing runs through run_blocking because disk calls would hold up the other coroutines.
  auto writing = net::run_blocking(
      [folder = state.outbox, bytes] { return write_staged_file(folder, bytes); });
  auto written = co_await std::move(writing);
  if (!written) throw Error(written.error());
  // Set once the whole file is on disk, so the page doesn't get an id for a partial one.
  file.id = std::move(*written);
  co_return staged_file_json(file);
}

asio::awaitable<std::string> save_draft(const Call& call, AppState& state) {
  // Without an id the store is given an empty one. The row id in the answer is what a later save
  // or delete_draft can name.
  const std::optional<std::int64_t> id = read_optional_integer_argument(call, "id");
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const std::string subject = read_text_argument(call, "subject");
  const std::string recipients = read_text_argument(call, "recipients");
  const std::string payload = read_text_argument(call, "payload");
  // The payload is left out of these checks: it is stored and listed as opaque text, and line
  // breaks are normal in a message body.
  refuse_control_characters(subject);
  refuse_control_characters(recipients);
  const Clock clock = read_clock();
  std::int64_t saved = 0;
  {
    auto writer = state.writer->lock();
    saved = store::upsert_draft_row(*writer, id, account_id, subject, recipients, payload,
                                    clock.seconds);
  }
  co_return std::to_string(saved);
}

// Copies the rows out under the reader lock and builds the JSON after letting it go, so a long
// list doesn't hold the reader while text is written.
asio::awaitable<std::string> list_drafts(const Call&, AppState& state) {
  std::vector<store::DraftRow> rows;
  {
    auto reader = state.reader.lock();
    rows = store::list_draft_rows(*reader);
  }
  std::string out;
  // Inside the lambda "out" is the writer, not the string of the same name outside.
  core::json::Writer(out).array(rows, [](core::json::Writer& out, const store::DraftRow& row) {
    out.begin_object().i64("id", row.id).i64("accountId", row.account_id);
    out.string("subject", row.subject).string("recipients", row.recipients);
    out.string("payload", row.payload).i64("updatedAt", row.updated_at).end_object();
  });
  co_return out;
}

// Answers null and doesn't report whether there was a draft with that id.
asio::awaitable<std::string> delete_draft(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  {
    auto writer = state.writer->lock();
    store::delete_draft_row(*writer, id);
  }
  co_return reply_null();
}

asio::awaitable<std::string> list_scheduled(const Call&, AppState& state) {
  const Clock clock = read_clock();
  std::vector<store::ScheduledSend> sends;
  {
    auto reader = state.reader.lock();
    // A send in its undo window is due at most this far ahead (its second rounded up).
    sends = store::scheduled_sends(*reader, clock.seconds + kUndoWindow + 1);
  }
  std::string out;
  core::json::Writer(out).array(
      sends, [](core::json::Writer& out, const store::ScheduledSend& send) {
        out.begin_object().i64("id", send.id).i64("accountId", send.account_id);
        out.i64("sendAt", send.send_at).string("subject", send.subject);
        // key() has to come first: it opens the member that write_people_json then fills with the
        // list.
        store::write_people_json(out.key("to"), send.to);
        // Why a send that keeps failing hasn't gone yet; null for one never tried.
        out.optional_string("failure", send.failure).end_object();
      });
  co_return out;
}

// Records that a withdrawal is wanted and decides nothing. It must read the same "op" argument as
// cancel_send, so that request and decision concern the same send.
void cancel_send_arrived(const Call& call, AppState& state) {
  sync::ask_withdrawal(*state.sync, read_integer_argument(call, "op"));
}

asio::awaitable<std::string> cancel_send(const Call& call, AppState& state) {
  const std::int64_t op = read_integer_argument(call, "op");
  // Only a send that no try has reached: a try under way is marked in its row before the sync
  // task lets the writer go, so a message that may be on its way is never reported back.
  const bool withdrawn = sync::decide_withdrawal(*state.sync, op);
  // The answer is a JSON boolean. False means the send was not withdrawn, so the page must not
  // treat the message as taken back.
  co_return std::string(withdrawn ? "true" : "false");
}

}  // namespace envelark::app
