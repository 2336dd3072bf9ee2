// Listing, change detection, batch fetching and single parts on a locked slot.
#include "provider-imap/listing.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "mail-core/side_by_side.h"
#include "net/blocking.h"

#include "provider-imap/fetch.h"
#include "provider-imap/message.h"
#include "provider-imap/set_aside.h"
#include "provider-imap/text.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

namespace {

constexpr std::uint64_t kLargestWindow = 0xFFFFFFFFu;

bool gmail_of(const ImapConnectionSlot& slot) { return slot.connection && slot.connection->gmail; }

std::string plain_remote_id(std::uint32_t validity, std::uint32_t uid, std::string_view folder) {
  return std::to_string(validity) + "." + std::to_string(uid) + "." + std::string(folder);
}

bool is_sync_folder(const FolderLayout& layout, std::string_view name) {
  return std::ranges::find(layout.sync_folders, name) != layout.sync_folders.end();
}

SyncError refused(std::string_view text) { return SyncError::refused(std::string(text)); }

// Moves the download window on when more than a day has passed since it started.
void roll_window(ImapSharedState& shared, Instant now) {
  const auto elapsed = shared.window_start && now > *shared.window_start
                           ? now - *shared.window_start
                           : Duration::zero();
  if (!shared.window_start || elapsed > std::chrono::seconds(86'400)) {
    shared.downloaded_bytes = 0;
    shared.window_start = now;
  }
}

// Sections go into the command text as they stand, so only a part number may pass.
bool is_section(std::string_view section) {
  return std::ranges::all_of(section, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// What a batch of new messages is fetched with; the body structure can be left out for a message
// whose answer couldn't be read with it.
std::string message_items(bool gmail, bool with_structure) {
  return std::string("(UID FLAGS INTERNALDATE RFC822.SIZE") +
         (with_structure ? " BODYSTRUCTURE" : "") +
         (gmail ? " X-GM-MSGID X-GM-THRID X-GM-LABELS" : "") + " BODY.PEEK[]<0." +
         std::to_string(kBodyPrefix) + ">)";
}

// Room beside the body's prefix for everything else one answer carries (flags, labels and the
// body structure of a message with many parts).
constexpr std::size_t kAnswerRoom = 1u << 20;

struct FetchedBatch {
  SyncResult<void> done;
  std::vector<FetchedMessage> answers;    // also those that came before a failure
  std::vector<std::uint32_t> unreadable;  // UIDs named by answers that couldn't be read
};

std::optional<std::uint32_t> uid_of_unreadable(Response& response) {
  if (!response.is("FETCH") || response.data.empty()) return std::nullopt;
  return read_fetched_message(std::move(response.data.front())).uid;
}

asio::awaitable<FetchedBatch> fetch_message_batch(ImapConnectionSlot& slot,
                                                  const std::vector<std::uint32_t>& uids,
                                                  const std::string& items) {
  FetchedBatch batch;
  const UntaggedHandler on_fetch = [&](Response& response) {
    if (response.is("FETCH") && !response.data.empty()) {
      batch.answers.push_back(read_fetched_message(std::move(response.data.front())));
    }
  };
  CommandLimits limits = uid_fetch_limits(uids, kBodyPrefix + kAnswerRoom, kBodyPrefix);
  limits.on_unreadable = [&](Response& response) {
    if (auto uid = uid_of_unreadable(response)) {
      if (std::ranges::find(batch.unreadable, *uid) == batch.unreadable.end()) {
        batch.unreadable.push_back(*uid);
      }
    }
  };
  batch.done = co_await slot_command(slot, Command("UID FETCH").raw(uid_set_text(uids)).raw(items),
                                     on_fetch, limits);
  co_return batch;
}

// Whether an answer is the message itself rather than news the server sends on its own (a flag
// change carries no INTERNALDATE) or what a server could give of a message it couldn't read
// (Dovecot leaves the body out then).
bool is_message_answer(const FetchedMessage& answer) {
  return answer.internal_date && answer.uid && answer.has_body;
}

// After a command failed for one of its messages: the connection as it was when it is still in
// step (a NOOP goes through), else a new one with the folder selected again under the same
// validity. A server that ends the connection over a message it can't read is thus no reason to
// stop fetching the others.
asio::awaitable<SyncResult<void>> keep_connection(ImapConnectionSlot& slot,
                                                  const std::string& folder, std::uint32_t validity,
                                                  const Reconnect& reconnect) {
  if (slot.connection) {
    auto looked = co_await slot_command(slot, Command("NOOP"));
    if (looked) co_return SyncResult<void>{};
  }
  discard_imap_connection(slot);
  if (!reconnect)
    co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kNotConnected)));
  auto again = co_await reconnect();
  if (!again) co_return again;
  auto mark = co_await select_imap_folder(slot, folder);
  if (!mark) co_return std::unexpected(mark.error());
  if (mark->validity != validity) {
    // The folder's UIDs mean something else now; the next change listing finds out what.
    co_return std::unexpected(
        SyncError::ours(FailureCode::Other, folder + " changed while it was being fetched"));
  }
  co_return SyncResult<void>{};
}

// One message that failed in company, asked for on its own: first as the batch asked, then,
// when its answer can't be read, without its body structure, which is then all it lacks.
struct Alone {
  std::optional<FetchedMessage> answer;
  bool failed = false;  // not even alone: to be set aside (else without an answer it is gone)
};

asio::awaitable<SyncResult<Alone>> fetch_alone(ImapConnectionSlot& slot, std::uint32_t uid,
                                               const std::string& folder, std::uint32_t validity,
                                               const std::vector<std::string>& item_lists,
                                               const Reconnect& reconnect) {
  const std::vector<std::uint32_t> alone{uid};
  for (const auto& items : item_lists) {
    FetchedBatch got = co_await fetch_message_batch(slot, alone, items);
    if (!got.done) {
      if (got.done.error().code() == FailureCode::SignInNeeded) {
        co_return std::unexpected(got.done.error());
      }
      auto kept = co_await keep_connection(slot, folder, validity, reconnect);
      if (!kept) co_return std::unexpected(kept.error());
      co_return Alone{std::nullopt, true};
    }
    bool lacking = !got.unreadable.empty();
    for (auto& answer : got.answers) {
      if (answer.uid != uid || !answer.internal_date) continue;
      if (answer.has_body) co_return Alone{std::move(answer)};
      lacking = true;
    }
    if (!lacking) co_return Alone{};
  }
  co_return Alone{std::nullopt, true};
}

// What a set-aside message can be stored as: its flags, date and (on Gmail) labels, and the
// headers of its ENVELOPE, when the server can still give those; else only the note.
asio::awaitable<SyncResult<FetchedMessage>> stand_in_answer(ImapConnectionSlot& slot,
                                                            std::uint32_t uid,
                                                            const std::string& folder,
                                                            std::uint32_t validity, bool gmail,
                                                            const Reconnect& reconnect) {
  FetchedMessage answer;
  answer.uid = uid;
  std::optional<Value> envelope;
  const UntaggedHandler on_fetch = [&](Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    Value& items = response.data.front();
    const Value* seen_envelope = fetched_item(items, "ENVELOPE");
    std::optional<Value> kept;
    if (seen_envelope != nullptr) kept = *seen_envelope;
    FetchedMessage read = read_fetched_message(std::move(items));
    if (read.uid != uid) return;
    answer = std::move(read);
    envelope = std::move(kept);
  };
  const std::string items = std::string("(UID FLAGS INTERNALDATE ENVELOPE") +
                            (gmail ? " X-GM-MSGID X-GM-THRID X-GM-LABELS" : "") + ")";
  auto done = co_await slot_command(slot, Command("UID FETCH").raw(std::to_string(uid)).raw(items),
                                    on_fetch);
  if (!done) {
    if (done.error().code() == FailureCode::SignInNeeded) co_return std::unexpected(done.error());
    auto kept = co_await keep_connection(slot, folder, validity, reconnect);
    if (!kept) co_return std::unexpected(kept.error());
  }
  answer.body_structures.clear();
  answer.body_prefix = stand_in_text(envelope ? &*envelope : nullptr);
  co_return answer;
}

void take_alone(Alone alone, std::uint32_t uid, std::vector<FetchedMessage>& answers,
                std::vector<std::uint32_t>& set_aside) {
  if (alone.answer) answers.push_back(std::move(*alone.answer));
  if (alone.failed) set_aside.push_back(uid);
}

// Messages that fail alone, with none fetched, after which it is the server that can't hand
// mail over now rather than a few messages it can't read: the whole fetch is tried again later,
// none set aside.
constexpr std::size_t kHopeless = 3;

struct Narrowed {
  std::vector<FetchedMessage> answers;
  std::vector<std::uint32_t> set_aside;  // failed even alone
  std::optional<SyncError> refusal;      // the server's last word on one of them
};

// The answers to a batch of UIDs of one folder, with every message that fails in company tried
// on its own, so that one the server refuses, or whose answer can't be read, holds none of the
// others back. The answers the server did send before a refusal are kept.
asio::awaitable<SyncResult<Narrowed>> fetch_narrowing(ImapConnectionSlot& slot,
                                                      const std::vector<std::uint32_t>& uids,
                                                      const std::string& folder,
                                                      std::uint32_t validity, bool gmail,
                                                      const Reconnect& reconnect) {
  const std::string items = message_items(gmail, true);
  const std::string plain_items = message_items(gmail, false);
  Narrowed narrowed;
  auto& answers = narrowed.answers;
  auto& set_aside = narrowed.set_aside;
  std::vector<std::uint32_t> left = uids;
  while (!left.empty()) {
    const std::size_t asked = left.size();
    FetchedBatch got = co_await fetch_message_batch(slot, left, items);
    const std::string set = uid_set_text(left);
    std::set<std::uint32_t> answered;
    // Answered without the body asked for, or with an answer that can't be read (a structure
    // nested past what the reader takes, an answer over its size).
    std::set<std::uint32_t> lacking(got.unreadable.begin(), got.unreadable.end());
    for (auto& answer : got.answers) {
      if (is_message_answer(answer) && uid_set_contains(set, *answer.uid)) {
        answered.insert(*answer.uid);
      } else if (answer.internal_date && answer.uid) {
        lacking.insert(*answer.uid);
      }
      answers.push_back(std::move(answer));
    }
    if (got.done) {
      // Such a message must not hold its neighbours back either.
      for (const std::uint32_t uid : lacking) {
        if (!uid_set_contains(set, uid) || answered.contains(uid)) continue;
        const std::vector<std::string> plain{plain_items};
        auto alone = co_await fetch_alone(slot, uid, folder, validity, plain, reconnect);
        if (!alone) co_return std::unexpected(alone.error());
        take_alone(std::move(*alone), uid, answers, set_aside);
      }
      break;
    }
    if (got.done.error().code() == FailureCode::SignInNeeded) {
      co_return std::unexpected(got.done.error());
    }
    narrowed.refusal = got.done.error();
    auto kept = co_await keep_connection(slot, folder, validity, reconnect);
    if (!kept) co_return std::unexpected(kept.error());
    std::erase_if(left, [&](std::uint32_t uid) { return answered.contains(uid); });
    if (left.empty()) break;
    // The refusal names no message: the first one not answered is taken on its own, the rest go
    // on together. A command for one message was already alone.
    const std::uint32_t first = left.front();
    left.erase(left.begin());
    if (asked == 1) {
      set_aside.push_back(first);
      break;
    }
    const std::vector<std::string> both{items, plain_items};
    auto alone = co_await fetch_alone(slot, first, folder, validity, both, reconnect);
    if (!alone) co_return std::unexpected(alone.error());
    take_alone(std::move(*alone), first, answers, set_aside);
    if (set_aside.size() >= kHopeless && std::ranges::none_of(answers, is_message_answer)) {
      co_return std::unexpected(*narrowed.refusal);
    }
  }
  co_return narrowed;
}

// The octets read from each end of a base64 leaf to tell its decoded size; a leaf of up to twice
// as many is read whole.
constexpr std::uint64_t kLeafEnd = 1'024;

// A base64 leaf to measure: the items that ask for its ends and the names they come back under.
struct LeafEnds {
  std::string section;
  std::uint64_t octets = 0;
  std::string asked;
  std::string head;  // the answer's item names
  std::string tail;
  std::uint64_t tail_octets = 0;
};

LeafEnds leaf_ends(std::string section, std::uint64_t octets) {
  LeafEnds leaf;
  leaf.section = std::move(section);
  leaf.octets = octets;
  const std::string name = "BODY[" + leaf.section + "]";
  if (octets <= 2 * kLeafEnd) {
    leaf.asked = "BODY.PEEK[" + leaf.section + "]";
    leaf.head = leaf.tail = name;
    leaf.tail_octets = octets;
    return leaf;
  }
  const std::string from = std::to_string(octets - kLeafEnd);
  const std::string length = std::to_string(kLeafEnd);
  leaf.asked = "BODY.PEEK[" + leaf.section + "]<0." + length + "> BODY.PEEK[" + leaf.section +
               "]<" + from + "." + length + ">";
  leaf.head = name + "<0>";
  leaf.tail = name + "<" + from + ">";
  leaf.tail_octets = kLeafEnd;
  return leaf;
}

// The decoded sizes of the base64 leaves of messages that run on past their fetched prefix, from
// the two ends of each leaf. The prefix can't measure those leaves, and the octets the server
// counts in one tell its bytes only roughly, without its padding, the length of its lines and
// the white space at their ends. One command a message; a leaf whose ends don't tell, or that
// the server doesn't hand over, keeps the size worked out from its octets. `uid_set` is held by
// value: callers pass a text made for the call, which would be gone before the body runs.
asio::awaitable<SyncResult<void>> measure_leaves_past_prefix(
    ImapConnectionSlot& slot, std::vector<FetchedMessage>& answers, std::string uid_set,
    const std::string& folder, std::uint32_t validity, const Reconnect& reconnect) {
  std::set<std::uint32_t> measured;
  for (FetchedMessage& answer : answers) {
    if (!is_message_answer(answer) || answer.body_prefix.size() < kBodyPrefix ||
        !uid_set_contains(uid_set, *answer.uid) || !measured.insert(*answer.uid).second) {
      continue;
    }
    std::vector<LeafEnds> leaves;
    std::string items = "(UID";
    for (const BodyStructure& structure : answer.body_structures) {
      for (auto& [section, octets] : base64_leaves(structure)) {
        if (!is_section(section)) continue;
        leaves.push_back(leaf_ends(std::move(section), octets));
        items += " " + leaves.back().asked;
      }
    }
    items += ")";
    if (leaves.empty()) continue;
    const std::string uid = std::to_string(*answer.uid);
    const UntaggedHandler on_fetch = [&](Response& response) {
      if (!answers_uid_in(response, uid)) return;
      const Value& items = response.data.front();
      for (const LeafEnds& leaf : leaves) {
        const Value* head = fetched_item(items, leaf.head);
        const Value* tail = fetched_item(items, leaf.tail);
        if (!head || !tail || !head->string() || !tail->string()) continue;
        if (tail->string()->size() != leaf.tail_octets) continue;  // not the part described
        if (auto size = base64_size_from_ends(leaf.octets, *head->string(), *tail->string())) {
          answer.decoded_sizes[leaf.section] = *size;
        }
      }
    };
    const std::size_t answer_bytes = 64 + leaves.size() * (2 * kLeafEnd + 64);
    const CommandLimits limits = uid_fetch_limits({*answer.uid}, answer_bytes, answer_bytes);
    auto done =
        co_await slot_command(slot, Command("UID FETCH").raw(uid).raw(items), on_fetch, limits);
    if (done) continue;
    if (done.error().code() == FailureCode::SignInNeeded) co_return done;
    auto kept = co_await keep_connection(slot, folder, validity, reconnect);
    if (!kept) co_return kept;
  }
  co_return SyncResult<void>{};
}

// A batch's answers, with the base64 leaves past their messages' prefixes measured.
asio::awaitable<SyncResult<Narrowed>> fetch_batch(ImapConnectionSlot& slot,
                                                  const std::vector<std::uint32_t>& uids,
                                                  const std::string& folder, std::uint32_t validity,
                                                  bool gmail, const Reconnect& reconnect) {
  auto narrowing = fetch_narrowing(slot, uids, folder, validity, gmail, reconnect);
  auto narrowed = co_await std::move(narrowing);
  if (!narrowed) co_return narrowed;
  auto measuring = measure_leaves_past_prefix(slot, narrowed->answers, uid_set_text(uids), folder,
                                              validity, reconnect);
  if (auto measured = co_await std::move(measuring); !measured) {
    co_return std::unexpected(measured.error());
  }
  co_return narrowed;
}

struct AnswerToConvert {
  FetchedMessage answer;
  std::string reference;
  std::string folder;
};

// The records of a batch's answers, in their order. Parsing and converting the messages is most
// of a fetch's own time; on the blocking pool, a few at once, it leaves the connection's thread
// free and takes a fraction as long.
asio::awaitable<std::vector<store::IncomingMessage>> convert_answers(
    std::vector<AnswerToConvert> answers, std::shared_ptr<const FolderLayout> layout, bool gmail) {
  auto work = [answers = std::move(answers), layout, gmail]() mutable {
    std::vector<store::IncomingMessage> records(answers.size());
    core::side_by_side(answers.size(), [&](std::size_t i) {
      AnswerToConvert& a = answers[i];
      records[i] = imap_message_to_record(std::move(a.answer), std::move(a.reference), a.folder,
                                          *layout, gmail);
    });
    return records;
  };
  auto run = net::run_blocking_rethrowing(std::move(work));
  co_return co_await std::move(run);
}

// A conversion run beside the fetch of the next answers. What it throws comes back as a value
// instead, so that it never cuts that fetch short: a command abandoned half-way would leave
// its answers on the connection for the next one to read.
struct Converted {
  std::vector<store::IncomingMessage> records;
  std::exception_ptr failure;
};

asio::awaitable<Converted> convert_beside(std::vector<AnswerToConvert> answers,
                                          std::shared_ptr<const FolderLayout> layout, bool gmail) {
  Converted converted;
  if (answers.empty()) co_return converted;
  try {
    auto convert = convert_answers(std::move(answers), std::move(layout), gmail);
    converted.records = co_await std::move(convert);
  } catch (...) {
    converted.failure = std::current_exception();
  }
  co_return converted;
}

void take_converted(Converted converted, std::vector<store::IncomingMessage>& into) {
  if (converted.failure) std::rethrow_exception(converted.failure);
  std::move(converted.records.begin(), converted.records.end(), std::back_inserter(into));
}

// Where the top of a folder stands, when that is known without a fresh SELECT, which costs a
// server with a large folder tens of milliseconds to leave it and as many to enter it again:
// the selected folder's own mark while nothing arrived in it since it was selected, and, while
// another folder with mail is selected, the STATUS of an empty folder. None when only a SELECT
// tells: mail arrived in the selected folder, or another folder holds mail and has to be
// selected to be listed, or what a SELECT would leave costs nothing to come back to, or the
// folder held mail when it was last selected (its STATUS would most likely say so once more, a
// round trip spent for nothing in an account of many small folders). A command that fails here
// leaves it to the SELECT too, which reports what is wrong.
asio::awaitable<std::optional<Mark>> top_without_select(ImapConnectionSlot& slot,
                                                        const std::string& folder) {
  if (!slot.selected) co_return std::nullopt;
  if (slot.selected->first != folder && slot.selected->second.exists == 0) co_return std::nullopt;
  if (slot.selected->first == folder) {
    const Mark known = slot.selected->second;
    // The server takes in what others delivered meanwhile at a command's end, which NOOP is;
    // a search before it could miss that mail.
    auto looked = co_await slot_command(slot, Command("NOOP"));
    if (!looked) co_return std::nullopt;
    const std::string range = std::to_string(known.next) + ":*";
    auto uids = co_await uid_search(slot, "UID " + range);
    if (!uids) co_return std::nullopt;
    // The server may answer with its highest UID even when that lies below the range.
    const bool arrived =
        std::ranges::any_of(*uids, [&](std::uint32_t uid) { return uid_set_contains(range, uid); });
    if (arrived) co_return std::nullopt;
    co_return known;
  }
  if (slot.held_mail.contains(folder)) co_return std::nullopt;
  auto status = co_await imap_folder_status(slot, folder);
  if (!status || status->messages != 0) co_return std::nullopt;
  co_return Mark{status->validity, status->next, 0, 0};
}

// The Message-ID and date of every message of the selected folder under its new UIDVALIDITY, read
// as the conversion reads them from a whole message. Nothing on Gmail, whose ids don't change.
asio::awaitable<SyncResult<provider::RenumberedFolder>> renumbered_folder(
    ImapConnectionSlot& slot, const std::string& folder, const Mark& mark,
    const FolderLayout& layout) {
  provider::RenumberedFolder renumbered{folder, {}};
  if (gmail_of(slot) || mark.exists == 0) co_return renumbered;
  std::vector<FetchedMessage> answers;
  const UntaggedHandler on_fetch = [&](Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    Value& items = response.data.front();
    std::string header;
    for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
      if (!items.items[i].text.starts_with("BODY[HEADER")) continue;
      if (auto text = items.items[i + 1].string()) header = std::string(*text);
    }
    FetchedMessage answer = read_fetched_message(std::move(items));
    if (!answer.uid) return;
    answer.body_prefix = std::move(header);
    answers.push_back(std::move(answer));
  };
  Command fetch("UID FETCH");
  fetch.raw("1:*").raw("(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE)])");
  auto done = co_await slot_command(slot, fetch, on_fetch, whole_folder_limits(slot, 1024));
  if (!done) co_return std::unexpected(done.error());
  for (FetchedMessage& answer : answers) {
    std::string id = plain_remote_id(mark.validity, *answer.uid, folder);
    const store::IncomingMessage record =
        imap_message_to_record(std::move(answer), std::move(id), folder, layout, false);
    renumbered.messages.push_back(store::identity_of(record.message));
  }
  co_return renumbered;
}

// What a listing of changes carries from one folder to the next.
struct ChangeListing {
  ChangeBatch changes;
  std::set<std::string> seen;
  // The folders whose counts didn't add up, with the count the listing expected.
  std::vector<std::pair<std::string, std::uint32_t>> mismatches;
  Position next_position;
  bool full_check_wanted = false;
};

Mark stored_mark(const Position& stored, const std::string& folder, const Mark& current) {
  const auto stored_entry = stored.folders.find(folder);
  return stored_entry != stored.folders.end() ? stored_entry->second
                                              : Mark{current.validity, 1, 0, 0};
}

// When the server stands behind what was stored (a replica took over, a backup was restored, an
// index rebuilt), new mail may carry MODSEQs below the stored one and would never show in a
// listing since it. The folder is then listed again from its first UID, which also takes every
// flag afresh; its stored count is kept, so that the count no longer adds up once the listing
// is through and the full listing then checks what the store holds.
Mark listed_from(const Mark& old, const Mark& current) {
  if (current.modseq < old.modseq || current.next < old.next) {
    return Mark{current.validity, 1, 0, old.exists};
  }
  return old;
}

// The server rebuilt the folder: none of its UIDs means what it meant. The folder starts over
// from nothing, and what it holds now goes to the engine, which gives the stored copies their
// new ids together with the position that starts it over. Changes found in earlier folders are
// found again by the next call.
asio::awaitable<SyncResult<ChangeBatch>> restart_renumbered(ImapConnectionSlot& slot,
                                                            const std::string& folder,
                                                            const Mark& current,
                                                            const Position& stored,
                                                            const FolderLayout& layout) {
  auto listed = co_await renumbered_folder(slot, folder, current, layout);
  if (!listed) co_return std::unexpected(listed.error());
  slot.refs.clear();
  Position restarted = stored;
  restarted.folders[folder] = Mark{current.validity, 1, 0, 0};
  ChangeBatch restart;
  restart.position = write_position_json(restarted);
  restart.more = true;
  restart.renumbered.push_back(std::move(*listed));
  co_return restart;
}

struct ChangedRefs {
  std::vector<MessageRef> refs;  // by MODSEQ
  bool cut = false;              // more changed than the budget takes
};

// The selected folder's messages changed since `modseq`, oldest change first. Past the budget
// the listing is cut after a whole MODSEQ, so that a listing since that MODSEQ takes up the rest.
asio::awaitable<SyncResult<ChangedRefs>> changed_within_budget(ImapConnectionSlot& slot,
                                                               const std::string& folder,
                                                               const Mark& current,
                                                               std::uint64_t modseq,
                                                               std::size_t budget) {
  ChangedRefs changed;
  if (current.exists != 0) {
    auto listed = co_await fetch_imap_changes(slot, folder, current.validity, "1:*",
                                              changed_since_modifier(modseq));
    if (!listed) co_return std::unexpected(listed.error());
    changed.refs = std::move(*listed);
  }
  std::ranges::stable_sort(
      changed.refs, [](const MessageRef& a, const MessageRef& b) { return a.modseq < b.modseq; });
  if (changed.refs.size() > budget) {
    const std::uint64_t cut_value = changed.refs[budget - 1].modseq;
    std::erase_if(changed.refs, [&](const MessageRef& r) { return r.modseq > cut_value; });
    changed.cut = true;
  }
  co_return changed;
}

void take_changed(ImapConnectionSlot& slot, const std::string& folder,
                  const std::vector<MessageRef>& refs, ChangeListing& listing) {
  for (const auto& ref : refs) {
    slot.refs[ref.remote_id] = {folder, ref.uid};
    if (listing.seen.insert(ref.remote_id).second) listing.changes.changed.push_back(ref.remote_id);
  }
}

// How many messages of the selected folder arrived from UID `next` on.
asio::awaitable<SyncResult<std::uint32_t>> arrivals_since(ImapConnectionSlot& slot,
                                                          std::uint32_t next, const Mark& current) {
  std::uint32_t arrived = 0;
  if (current.next > next && current.exists != 0) {
    const std::string range = std::to_string(next) + ":*";
    auto uids = co_await uid_search(slot, "UID " + range);
    if (!uids) co_return std::unexpected(uids.error());
    // The server may answer with its highest UID even when that lies below the range.
    arrived = static_cast<std::uint32_t>(std::ranges::count_if(
        *uids, [&](std::uint32_t uid) { return uid_set_contains(range, uid); }));
  }
  co_return arrived;
}

// Removals show as counts that don't add up: what was there plus what arrived since.
void check_count(ChangeListing& listing, const std::string& folder, const Mark& old,
                 std::uint32_t arrived, const Mark& current) {
  const std::uint64_t counted = std::uint64_t{old.exists} + arrived;
  if (counted == current.exists) return;
  listing.full_check_wanted = true;
  listing.mismatches.emplace_back(
      folder, static_cast<std::uint32_t>(std::min<std::uint64_t>(counted, 0xFFFFFFFFu)));
}

// One folder's changes since its stored mark, into the listing; none when the listing goes on
// with the next folder, or the batch that ends it when the folder was renumbered.
asio::awaitable<SyncResult<std::optional<ChangeBatch>>> list_folder_changes(
    ImapConnectionSlot& slot, const std::string& folder, const Position& stored,
    const FolderLayout& layout, ChangeListing& listing) {
  auto current = co_await select_imap_folder(slot, folder);
  if (!current) co_return std::unexpected(current.error());
  Mark old = stored_mark(stored, folder, *current);
  if (old.validity != current->validity) {
    auto restarting = restart_renumbered(slot, folder, *current, stored, layout);
    auto restart = co_await std::move(restarting);
    if (!restart) co_return std::unexpected(restart.error());
    co_return std::move(*restart);
  }
  old = listed_from(old, *current);
  Position& next_position = listing.next_position;
  if (old.next == current->next && old.modseq == current->modseq && old.exists == current->exists) {
    next_position.folders[folder] = old;
    co_return std::nullopt;
  }
  if (listing.changes.changed.size() >= kChangeBudget) {
    listing.changes.more = true;
    next_position.folders[folder] = old;
    co_return std::nullopt;
  }
  const std::size_t budget = kChangeBudget - listing.changes.changed.size();
  auto listing_changed = changed_within_budget(slot, folder, *current, old.modseq, budget);
  auto changed = co_await std::move(listing_changed);
  if (!changed) co_return std::unexpected(changed.error());
  if (changed->cut) listing.changes.more = true;
  take_changed(slot, folder, changed->refs, listing);
  if (changed->cut) {
    Mark resume = old;
    resume.modseq = changed->refs.back().modseq;
    next_position.folders[folder] = resume;
    co_return std::nullopt;
  }
  auto counting = arrivals_since(slot, old.next, *current);
  auto arrived = co_await std::move(counting);
  if (!arrived) co_return std::unexpected(arrived.error());
  check_count(listing, folder, old, *arrived, *current);
  next_position.folders[folder] = *current;
  co_return std::nullopt;
}

bool full_check_due(const ImapConnectionSlot& slot, Instant now) {
  return !slot.last_full_check || now - *slot.last_full_check >= slot.full_check_interval;
}

// Every message of the synced folders. The engine fetches what the listing holds and the store
// lacks: it finds those here without a search for each.
asio::awaitable<SyncResult<std::vector<std::string>>> list_present(ImapConnectionSlot& slot,
                                                                   const FolderLayout& layout) {
  std::vector<std::string> present;
  for (const auto& folder : layout.sync_folders) {
    auto mark = co_await select_imap_folder(slot, folder);
    if (!mark) co_return std::unexpected(mark.error());
    if (mark->exists == 0) continue;
    auto all = co_await fetch_imap_changes(slot, folder, mark->validity, "1:*", "");
    if (!all) co_return std::unexpected(all.error());
    for (auto& ref : *all) {
      slot.refs.try_emplace(ref.remote_id, folder, ref.uid);
      present.push_back(std::move(ref.remote_id));
    }
  }
  co_return present;
}

// A full check wanted but not due yet stays wanted in the next position: the folders whose
// counts didn't add up keep the count expected, and folders no longer synced keep their marks.
void keep_full_check_wanted(ChangeListing& listing, const Position& stored,
                            const FolderLayout& layout) {
  for (const auto& [folder, counted] : listing.mismatches) {
    listing.next_position.folders[folder].exists = counted;
  }
  for (const auto& [folder, mark] : stored.folders) {
    if (!is_sync_folder(layout, folder)) listing.next_position.folders[folder] = mark;
  }
}

// The reference the engine knows an answer by: on Gmail its message id, elsewhere its place.
std::optional<std::string> answer_reference(const FetchedMessage& answer, bool gmail,
                                            std::uint32_t validity, const std::string& folder) {
  if (!gmail) return plain_remote_id(validity, *answer.uid, folder);
  if (!answer.gmail_message_id) return std::nullopt;
  return std::to_string(*answer.gmail_message_id);
}

using AskedAs = std::map<std::pair<std::string, std::uint32_t>, std::string>;

struct ByFolder {
  std::map<std::string, std::vector<std::uint32_t>> uids;  // byte order of names
  AskedAs asked_as;                                        // the reference each was asked by
};

// Where the references are, by folder, each message once; references found nowhere are left
// out. Where the last listing saw a message is taken on the first pass only: what that pass
// didn't get is looked for afresh.
asio::awaitable<SyncResult<ByFolder>> locate_by_folder(ImapConnectionSlot& slot,
                                                       const std::vector<std::string>& references,
                                                       bool first_pass,
                                                       const FolderLayout& layout) {
  ByFolder by_folder;
  for (const auto& reference : references) {
    std::optional<MessageLocation> location;
    if (first_pass && !slot.refs.empty()) {
      if (auto known = slot.refs.find(reference); known != slot.refs.end()) {
        location = MessageLocation{known->second.first, known->second.second};
      }
    }
    if (!location) {
      auto located = co_await locate_imap_message(slot, reference, layout);
      if (!located) co_return std::unexpected(located.error());
      location = *located;
    }
    if (!location) continue;
    auto& uids = by_folder.uids[location->folder];
    if (std::ranges::find(uids, location->uid) == uids.end()) uids.push_back(location->uid);
    by_folder.asked_as.try_emplace({location->folder, location->uid}, reference);
  }
  co_return by_folder;
}

// What a fetch gathers over its passes.
struct MessageFetch {
  std::shared_ptr<const FolderLayout> layout;
  bool gmail = false;
  std::uint64_t& bytes;
  const Reconnect& reconnect;
  std::vector<store::IncomingMessage> result;
  // A pass's last answers, converted beside the next pass's first command or once the
  // connection is let go: converting them while it waits would hold it up for nothing.
  std::vector<AnswerToConvert> unconverted;
  // The messages that failed even alone, as records standing in for them.
  std::vector<AnswerToConvert> stand_ins;
  std::optional<SyncError> refusal;
};

// What one pass carries from one folder's batches to the next's.
struct FetchPass {
  AskedAs asked_as;
  // The answers of the last command, converted while the next command's answers arrive.
  std::vector<AnswerToConvert> answered;
  std::set<std::string> set_aside;
};

// The batch's own answers, to be converted beside the next command; the UIDs they answer.
std::set<std::uint32_t> take_batch_answers(Narrowed& fetched,
                                           const std::vector<std::uint32_t>& batch,
                                           const std::string& folder, std::uint32_t validity,
                                           MessageFetch& fetch, FetchPass& pass) {
  const std::string set = uid_set_text(batch);
  std::set<std::uint32_t> taken;
  for (auto& answer : fetched.answers) {
    // Answers the server sends on its own (a flag change) carry no INTERNALDATE; one for a UID
    // not asked for, or asked for and already answered, is no message of this batch.
    if (!is_message_answer(answer) || !uid_set_contains(set, *answer.uid) ||
        !taken.insert(*answer.uid).second) {
      continue;
    }
    fetch.bytes += answer.body_prefix.size();
    auto reference = answer_reference(answer, fetch.gmail, validity, folder);
    if (!reference) continue;
    pass.answered.push_back({std::move(answer), std::move(*reference), folder});
  }
  return taken;
}

// Stand-ins for the batch's messages that the server wouldn't hand over even alone.
asio::awaitable<SyncResult<void>> stand_in_for_set_aside(
    ImapConnectionSlot& slot, const Narrowed& fetched, const std::set<std::uint32_t>& taken,
    const std::string& folder, std::uint32_t validity, MessageFetch& fetch, FetchPass& pass) {
  for (const std::uint32_t uid : fetched.set_aside) {
    if (taken.contains(uid)) continue;
    auto stand_in =
        co_await stand_in_answer(slot, uid, folder, validity, fetch.gmail, fetch.reconnect);
    if (!stand_in) co_return std::unexpected(stand_in.error());
    std::string reference = fetch.gmail
                                ? pass.asked_as[{folder, uid}]
                                : *answer_reference(*stand_in, fetch.gmail, validity, folder);
    std::cerr << "envelark: set aside message " << uid << " of a folder: the server "
              << "wouldn't hand it over\n";
    pass.set_aside.insert(reference);
    fetch.stand_ins.push_back({std::move(*stand_in), std::move(reference), folder});
  }
  co_return SyncResult<void>{};
}

// One folder's messages, a batch at a time, each batch fetched while the one before is converted.
asio::awaitable<SyncResult<void>> fetch_folder_messages(ImapConnectionSlot& slot,
                                                        const std::string& folder,
                                                        const std::vector<std::uint32_t>& uids,
                                                        MessageFetch& fetch, FetchPass& pass) {
  using namespace asio::experimental::awaitable_operators;
  auto mark = co_await ensure_imap_folder_selected(slot, folder);
  if (!mark) co_return std::unexpected(mark.error());
  for (std::size_t at = 0; at < uids.size(); at += kFetchBatch) {
    const std::size_t end = std::min(uids.size(), at + kFetchBatch);
    const std::vector<std::uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                           uids.begin() + static_cast<std::ptrdiff_t>(end));
    auto fetching = fetch_batch(slot, batch, folder, mark->validity, fetch.gmail, fetch.reconnect);
    auto convert = convert_beside(std::exchange(pass.answered, {}), fetch.layout, fetch.gmail);
    auto both = std::move(fetching) && std::move(convert);
    // Taken out by name: g++ 12 mishandles structured bindings in a coroutine.
    std::tuple<SyncResult<Narrowed>, Converted> ends = co_await std::move(both);
    SyncResult<Narrowed>& fetched = std::get<0>(ends);
    take_converted(std::move(std::get<1>(ends)), fetch.result);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (fetched->refusal) fetch.refusal = fetched->refusal;
    const std::set<std::uint32_t> taken =
        take_batch_answers(*fetched, batch, folder, mark->validity, fetch, pass);
    auto standing_in =
        stand_in_for_set_aside(slot, *fetched, taken, folder, mark->validity, fetch, pass);
    if (auto stood = co_await std::move(standing_in); !stood) co_return stood;
  }
  co_return SyncResult<void>{};
}

void drop_settled(std::vector<std::string>& pending, const MessageFetch& fetch,
                  const std::set<std::string>& set_aside) {
  std::set<std::string_view> fetched;
  for (const auto& record : fetch.result) fetched.insert(record.message.remote_id);
  for (const auto& answered : fetch.unconverted) fetched.insert(answered.reference);
  std::erase_if(pending,
                [&](const std::string& r) { return fetched.contains(r) || set_aside.contains(r); });
}

// One pass over the pending references, folder by folder; what it fetched or set aside is no
// longer pending.
asio::awaitable<SyncResult<void>> fetch_pass(ImapConnectionSlot& slot,
                                             std::vector<std::string>& pending, bool first_pass,
                                             MessageFetch& fetch) {
  auto locating = locate_by_folder(slot, pending, first_pass, *fetch.layout);
  auto by_folder = co_await std::move(locating);
  if (!by_folder) co_return std::unexpected(by_folder.error());
  FetchPass pass;
  pass.asked_as = std::move(by_folder->asked_as);
  pass.answered = std::exchange(fetch.unconverted, {});
  for (const auto& folder_uids : by_folder->uids) {
    auto fetching = fetch_folder_messages(slot, folder_uids.first, folder_uids.second, fetch, pass);
    if (auto fetched = co_await std::move(fetching); !fetched) co_return fetched;
  }
  fetch.unconverted = std::move(pass.answered);
  drop_settled(pending, fetch, pass.set_aside);
  co_return SyncResult<void>{};
}

// The stand-ins' records, set aside with their references.
asio::awaitable<void> set_aside_stand_ins(std::vector<AnswerToConvert> stand_ins,
                                          std::shared_ptr<const FolderLayout> layout, bool gmail,
                                          std::vector<provider::SetAsideMessage>& set_aside) {
  auto convert = convert_beside(std::move(stand_ins), std::move(layout), gmail);
  Converted converted = co_await std::move(convert);
  std::vector<store::IncomingMessage> records;
  take_converted(std::move(converted), records);
  for (auto& record : records) {
    std::string remote_id = record.message.remote_id;
    set_aside.push_back({std::move(remote_id), std::move(record)});
  }
}

}  // namespace

asio::awaitable<SyncResult<std::vector<MessageRef>>> fetch_imap_changes(ImapConnectionSlot& slot,
                                                                        std::string_view folder,
                                                                        std::uint32_t validity,
                                                                        std::string_view uid_set,
                                                                        std::string_view suffix) {
  const bool gmail = gmail_of(slot);
  const std::string items = gmail ? "(UID X-GM-MSGID MODSEQ)" : "(UID MODSEQ)";
  std::vector<MessageRef> refs;
  const UntaggedHandler on_fetch = [&](const Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    const FetchedMessage fetched = read_fetched_message(response.data.front());
    if (!fetched.uid || !uid_set_contains(uid_set, *fetched.uid)) return;
    MessageRef ref;
    if (gmail) {
      if (!fetched.gmail_message_id) return;
      ref.remote_id = std::to_string(*fetched.gmail_message_id);
    } else {
      ref.remote_id = plain_remote_id(validity, *fetched.uid, folder);
    }
    ref.modseq = fetched.modseq.value_or(0);
    ref.uid = *fetched.uid;
    refs.push_back(std::move(ref));
  };
  const std::string arguments = items + std::string(suffix);
  // One short answer per message: "* n FETCH (UID u MODSEQ (m) X-GM-MSGID g)".
  const CommandLimits limits = whole_folder_limits(slot, 96);
  auto done = co_await slot_command(slot, Command("UID FETCH").raw(uid_set).raw(arguments),
                                    on_fetch, limits);
  if (!done) co_return std::unexpected(done.error());
  co_return refs;
}

asio::awaitable<SyncResult<std::vector<std::string>>> list_imap_message_refs(
    ImapConnectionSlot& slot, std::optional<std::string> after, std::size_t wanted) {
  auto layout_result = co_await known_imap_folders(slot);
  if (!layout_result) co_return std::unexpected(layout_result.error());
  const auto layout = *layout_result;
  std::size_t start = 0;
  std::optional<std::uint32_t> bound;
  if (after) {
    std::optional<MessageLocation> location;
    if (auto known = slot.refs.find(*after); known != slot.refs.end()) {
      location = MessageLocation{known->second.first, known->second.second};
    } else {
      auto located = co_await locate_imap_message(slot, *after, *layout);
      if (!located) co_return std::unexpected(located.error());
      location = *located;
    }
    if (!location) co_return std::unexpected(SyncError::reset());
    const auto folder = std::ranges::find_if(layout->sync_folders, [&](const std::string& name) {
      return same_folder_name(name, location->folder);
    });
    if (folder == layout->sync_folders.end()) co_return std::unexpected(SyncError::reset());
    start = static_cast<std::size_t>(folder - layout->sync_folders.begin());
    bound = location->uid;
  }
  slot.refs.clear();
  std::vector<std::string> result;
  const auto& names = layout->sync_folders;
  for (std::size_t f = start; f < names.size() && result.size() < wanted; ++f) {
    const std::string& folder = names[f];
    // A folder named twice is walked where it is named first, and only there: reaching it again
    // would list it from its top once more, and a walk continued from there would find its place
    // in the first naming and come back to the second for ever.
    const auto before = names.begin() + static_cast<std::ptrdiff_t>(f);
    if (std::any_of(names.begin(), before,
                    [&](const std::string& name) { return same_folder_name(name, folder); })) {
      continue;
    }
    // Going on below a message of the folder already selected needs no fresh SELECT: only a
    // walk from the top of a folder needs to know where the top is now.
    const bool goes_on = f == start && bound;
    SyncResult<Mark> mark;
    if (goes_on) {
      mark = co_await ensure_imap_folder_selected(slot, folder);
    } else {
      auto known = co_await top_without_select(slot, folder);
      if (known) {
        mark = *known;
      } else {
        mark = co_await select_imap_folder(slot, folder);
      }
    }
    if (!mark) co_return std::unexpected(mark.error());
    if (mark->exists == 0) continue;
    const std::size_t want = wanted - result.size();
    std::uint64_t top = goes_on ? *bound : mark->next;
    std::uint64_t window = want < 2 ? 1 : std::min<std::uint64_t>(want, kLargestWindow);
    std::vector<MessageRef> listed;
    while (top >= 2 && listed.size() < want) {
      const std::uint64_t bottom = top > window ? top - window : 1;
      const std::string set = std::to_string(bottom) + ":" + std::to_string(top - 1);
      auto refs = co_await fetch_imap_changes(slot, folder, mark->validity, set, "");
      if (!refs) co_return std::unexpected(refs.error());
      std::ranges::sort(*refs,
                        [](const MessageRef& a, const MessageRef& b) { return a.uid > b.uid; });
      listed.insert(listed.end(), refs->begin(), refs->end());
      top = bottom;
      window = std::min(window * 4, kLargestWindow);
    }
    if (listed.size() > want) listed.resize(want);
    for (auto& ref : listed) {
      slot.refs[ref.remote_id] = {folder, ref.uid};
      result.push_back(std::move(ref.remote_id));
    }
  }
  co_return result;
}

asio::awaitable<SyncResult<ChangeBatch>> imap_folder_changes(ImapConnectionSlot& slot,
                                                             std::string_view stored_text) {
  auto layout_result = co_await known_imap_folders(slot);
  if (!layout_result) co_return std::unexpected(layout_result.error());
  const auto layout = *layout_result;
  if (layout->sync_folders.empty()) {
    // No folders says nothing about what the account holds: a full listing of none would read
    // as an empty account. The next use asks for the folders again.
    slot.layout.reset();
    co_return std::unexpected(SyncError::other(std::string(kNoFoldersListed)));
  }
  const auto stored = read_position_json(stored_text);
  if (!stored || stored->version != 1) co_return std::unexpected(SyncError::reset());
  ChangeListing listing;
  listing.full_check_wanted = std::ranges::any_of(
      stored->folders, [&](const auto& entry) { return !is_sync_folder(*layout, entry.first); });

  slot.refs.clear();
  for (const auto& folder : layout->sync_folders) {
    auto listing_folder = list_folder_changes(slot, folder, *stored, *layout, listing);
    auto restart = co_await std::move(listing_folder);
    if (!restart) co_return std::unexpected(restart.error());
    if (*restart) co_return std::move(**restart);
  }

  const auto now = std::chrono::steady_clock::now();
  if (listing.full_check_wanted && full_check_due(slot, now)) {
    slot.last_full_check = now;
    auto listing_present = list_present(slot, *layout);
    auto present = co_await std::move(listing_present);
    if (!present) co_return std::unexpected(present.error());
    listing.changes.present = std::move(*present);
  } else {
    keep_full_check_wanted(listing, *stored, *layout);
  }
  listing.changes.position = write_position_json(listing.next_position);
  co_return std::move(listing.changes);
}

bool download_budget_spent(ImapSharedState& shared, std::uint64_t limit, Instant now) {
  std::lock_guard guard(shared.lock);
  roll_window(shared, now);
  return shared.downloaded_bytes >= limit;
}

void count_downloaded(ImapSharedState& shared, std::uint64_t bytes, Instant now) {
  std::lock_guard guard(shared.lock);
  roll_window(shared, now);
  shared.downloaded_bytes += bytes;
}

asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_imap_messages(
    ImapConnectionSlot& slot, const std::vector<std::string>& references, std::uint64_t& bytes,
    const Reconnect& reconnect, std::vector<provider::SetAsideMessage>* set_aside,
    const std::function<void()>& let_go) {
  auto layout_result = co_await known_imap_folders(slot);
  if (!layout_result) co_return std::unexpected(layout_result.error());
  MessageFetch fetch{*layout_result, gmail_of(slot), bytes, reconnect, {}, {}, {}, {}};
  std::vector<std::string> pending = references;
  fetch.result.reserve(references.size());
  for (int pass = 0; pass < 2 && !pending.empty(); ++pass) {
    auto passing = fetch_pass(slot, pending, pass == 0, fetch);
    if (auto passed = co_await std::move(passing); !passed) {
      co_return std::unexpected(passed.error());
    }
  }
  if (fetch.result.empty() && fetch.unconverted.empty() && fetch.stand_ins.size() >= kHopeless) {
    co_return std::unexpected(fetch.refusal.value_or(
        SyncError::of(FailureCode::Unreadable, "the mail server wouldn't hand over any message")));
  }
  if (let_go) let_go();
  auto convert = convert_beside(std::move(fetch.unconverted), fetch.layout, fetch.gmail);
  Converted last = co_await std::move(convert);
  take_converted(std::move(last), fetch.result);
  if (set_aside != nullptr && !fetch.stand_ins.empty()) {
    auto setting_aside =
        set_aside_stand_ins(std::move(fetch.stand_ins), fetch.layout, fetch.gmail, *set_aside);
    co_await std::move(setting_aside);
  }
  co_return std::move(fetch.result);
}

asio::awaitable<SyncResult<std::string>> fetch_imap_part(ImapConnectionSlot& slot,
                                                         std::string_view key) {
  const auto first = key.find(':');
  const auto second = first == std::string_view::npos ? first : key.find(':', first + 1);
  if (first == std::string_view::npos || first == 0 || second == std::string_view::npos) {
    co_return std::unexpected(refused(kPartKeyUnusable));
  }
  const char encoding = key.front();
  const std::string section(key.substr(first + 1, second - first - 1));
  const std::string remote_id(key.substr(second + 1));
  if (!is_section(section)) co_return std::unexpected(refused(kPartKeyUnusable));

  auto layout = co_await known_imap_folders(slot);
  if (!layout) co_return std::unexpected(layout.error());
  auto location = co_await locate_imap_message(slot, remote_id, **layout);
  if (!location) co_return std::unexpected(location.error());
  if (!*location) co_return std::unexpected(refused(kMessageGone));
  auto mark = co_await ensure_imap_folder_selected(slot, (*location)->folder);
  if (!mark) co_return std::unexpected(mark.error());

  // Only the section asked for, of the message asked for, counts; the last such answer wins.
  const std::string uid = std::to_string((*location)->uid);
  const std::string answered_section = "BODY[" + section + "]";
  std::optional<std::string> bytes;
  const UntaggedHandler on_fetch = [&](Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    Value& items = response.data.front();
    const Value* answered_uid = fetched_item(items, "UID");
    if (!answered_uid || answered_uid->number() != (*location)->uid) return;
    if (Value* data = fetched_item(items, answered_section); data && data->string()) {
      bytes = std::move(data->text);
    }
  };
  const std::string items = "(UID BODY.PEEK[" + section + "])";
  const CommandLimits limits = uid_fetch_limits({(*location)->uid}, kLargestPart, kLargestPart);
  auto done =
      co_await slot_command(slot, Command("UID FETCH").raw(uid).raw(items), on_fetch, limits);
  if (!done) co_return std::unexpected(done.error());
  if (!bytes) co_return std::unexpected(refused(kPartGone));
  co_return decode_part_bytes(encoding, std::move(*bytes));
}

asio::awaitable<SyncResult<std::string>> imap_raw_message(const ImapProvider& provider,
                                                          std::string secret,
                                                          std::string remote_id) {
  auto session = co_await open_imap_session(provider, std::move(secret));
  if (!session) co_return std::unexpected(session.error());
  auto live = co_await live_imap_session(**session);
  if (!live) co_return std::unexpected(live.error());
  auto bytes = co_await fetch_imap_part(live->slot(), "n::" + remote_id);
  if (!bytes) discard_imap_connection(live->slot());
  co_return bytes;
}

}  // namespace envelark::imap
