// Flags, moves and labels; and the provider operation that carries a queued change.
#include "provider-imap/changes.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "provider-imap/fetch.h"
#include "provider-imap/text.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

namespace {

using Groups = std::map<std::string, std::vector<std::uint32_t>>;

struct Located {
  std::string remote_id;  // as the change named it, or as it reads after a remembered move
  MessageLocation at;
};

// A slot without a connection answers false, the same as a server other than Gmail.
bool gmail_of(const ImapConnectionSlot& slot) { return slot.connection && slot.connection->gmail; }

// The id a message goes by now, following the moves this session made.
std::string current_id(const ImapConnectionSlot& slot, std::string id) {
  // A message moved twice has two entries, A to B and B to C, so the lookup repeats until an id
  // has no successor. The limit of 16 steps ends the loop even if the entries form a circle.
  for (int step = 0; step < 16; ++step) {
    const auto next = slot.moved.find(id);
    if (next == slot.moved.end()) break;
    id = next->second;
  }
  return id;
}

// Finds the present folder and UID of each message, in the order given. Messages that aren't found
// are left out, so the result can be shorter than the input or empty; a failed lookup ends the
// whole call.
asio::awaitable<SyncResult<std::vector<Located>>> locate_all(
    ImapConnectionSlot& slot, const std::vector<std::string>& messages) {
  auto layout = co_await known_imap_folders(slot);
  if (!layout) co_return std::unexpected(layout.error());
  std::vector<Located> located;
  for (const auto& message : messages) {
    std::string id = current_id(slot, message);
    auto at = co_await locate_imap_message(slot, id, **layout);
    if (!at) co_return std::unexpected(at.error());
    if (*at) located.push_back({std::move(id), std::move(**at)});
  }
  co_return located;
}

// Grouping lets callers select each folder once and send all its UIDs together. Messages already
// in `leave_out` are skipped, so a move never has its destination as source; an empty name skips
// nothing.
Groups group_by_folder(const std::vector<Located>& located, std::string_view leave_out = {}) {
  Groups groups;
  for (const auto& message : located) {
    if (!leave_out.empty() && message.at.folder == leave_out) continue;
    groups[message.at.folder].push_back(message.at.uid);
  }
  return groups;
}

// 1200 UIDs give chunks of 500, 500 and 200. No UIDs give no chunks, so the callers' loops then
// send no command.
std::vector<std::vector<std::uint32_t>> chunks_of(const std::vector<std::uint32_t>& uids) {
  std::vector<std::vector<std::uint32_t>> chunks;
  for (std::size_t at = 0; at < uids.size(); at += kUidChunk) {
    const auto end = std::min(uids.size(), at + kUidChunk);
    chunks.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(at),
                        uids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

// The chunk's UIDs that the selected folder no longer holds.
asio::awaitable<SyncResult<std::vector<std::uint32_t>>> missing_uids(
    ImapConnectionSlot& slot, const std::vector<std::uint32_t>& chunk) {
  // The search covers only the selected folder, so the caller must select the right one first.
  // What the answer doesn't list is missing.
  auto present = co_await uid_search(slot, "UID " + uid_set_text(chunk));
  if (!present) co_return std::unexpected(present.error());
  std::vector<std::uint32_t> missing;
  for (const auto uid : chunk) {
    if (std::ranges::find(*present, uid) == present->end()) missing.push_back(uid);
  }
  co_return missing;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> expand_uid_set(std::string_view text, std::size_t most) {
  const auto ranges = uid_set_ranges(text);
  if (!ranges) return std::nullopt;
  std::vector<std::uint32_t> uids;
  for (const auto& [low, high] : *ranges) {
    // Checked before anything is added, so a huge range costs no memory. With most = 3, "1:2,7:9"
    // passes its first range with 2 UIDs, then fails because 2 + 2 + 1 = 5 is over 3.
    if (high - low >= most || uids.size() + (high - low) + 1 > most) return std::nullopt;
    // The counter is 64 bits wide because a range may end at 4294967295; a 32-bit counter would
    // wrap to 0 there and the loop would never end.
    for (std::uint64_t uid = low; uid <= high; ++uid)
      uids.push_back(static_cast<std::uint32_t>(uid));
  }
  return uids;
}

asio::awaitable<SyncResult<void>> store_imap_flags(ImapConnectionSlot& slot,
                                                   const std::vector<std::string>& messages,
                                                   std::string_view flag, bool add) {
  auto located = co_await locate_all(slot, messages);
  if (!located) co_return std::unexpected(located.error());
  // Elsewhere than on Gmail a location is only the stored UID; a message gone since takes no
  // flag and is no failure: the next change sync removes it from the store.
  const std::string sign = add ? "+" : "-";
  for (const auto& [folder, uids] : group_by_folder(*located)) {
    // UID STORE acts on the selected folder, so the selection has to come before the folder's
    // chunks.
    auto mark = co_await ensure_imap_folder_selected(slot, folder);
    if (!mark) co_return std::unexpected(mark.error());
    for (const auto& chunk : chunks_of(uids)) {
      Command store("UID STORE");
      // For UID 7 this sends "UID STORE 7 +FLAGS.SILENT (\Seen)"; SILENT asks the server not to
      // report the new flags back. If a later chunk fails, earlier ones stay changed, and
      // repeating the change does them no harm.
      store.raw(uid_set_text(chunk)).raw(sign + "FLAGS.SILENT (" + std::string(flag) + ")");
      auto done = co_await slot_command(slot, store);
      if (!done) co_return std::unexpected(done.error());
    }
  }
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> move_imap_messages(ImapConnectionSlot& slot,
                                                     std::string_view source,
                                                     const std::vector<std::uint32_t>& uids,
                                                     std::string_view destination) {
  auto mark = co_await ensure_imap_folder_selected(slot, source);
  if (!mark) co_return std::unexpected(mark.error());
  // Kept for building the old ids below, which begin with the UIDVALIDITY of the folder the
  // messages leave.
  const std::uint32_t source_validity = mark->validity;
  const bool remember = !gmail_of(slot);  // Gmail's ids don't change with the folder
  const std::string source_name(source);
  const std::string destination_name(destination);
  for (const auto& chunk : chunks_of(uids)) {
    // Declared inside the loop, so a chunk whose answer has no COPYUID can't pick up the one from
    // the chunk before.
    std::optional<ResponseCode> copied;
    const UntaggedHandler on_untagged = [&](const Response& response) {
      if (response.is("OK") && response.code && response.code->is("COPYUID")) {
        copied = response.code;
      }
    };
    const std::string set = uid_set_text(chunk);
    Command move("UID MOVE");
    move.raw(set).raw(quote_imap_string(destination));
    auto done = co_await slot_command(slot, move, on_untagged);
    if (!done) co_return std::unexpected(done.error());
    // The move itself has succeeded by now. From here on, a missing or unusable COPYUID only means
    // that the new ids aren't remembered, so the loop goes on instead of reporting an error.
    if (!remember || !copied) continue;
    // "[COPYUID validity old-set new-set]": the two sets pair off in order.
    const std::string& arguments = copied->arguments;
    const auto first_space = arguments.find(' ');
    const auto second_space = arguments.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) continue;
    const auto validity =
        digits_value<std::uint32_t>(std::string_view(arguments).substr(0, first_space));
    // The chunk's size bounds both sets, because the server can't have moved more messages than it
    // was asked to.
    const auto from = expand_uid_set(
        std::string_view(arguments).substr(first_space + 1, second_space - first_space - 1),
        chunk.size());
    const auto to =
        expand_uid_set(std::string_view(arguments).substr(second_space + 1), chunk.size());
    // Fewer pairs than the chunk has UIDs is fine, as some messages may have been gone already;
    // sets of different lengths can't be paired.
    if (!validity || !from || !to || from->size() != to->size()) continue;
    // The sets pair off by position, so one UID that wasn't moved makes the whole answer
    // someone else's.
    if (!std::ranges::all_of(*from,
                             [&](std::uint32_t uid) { return uid_set_contains(set, uid); })) {
      continue;
    }
    // With source validity 7, a move from INBOX to Archive answered by "9 4:5 20:21" records
    // 7.4.INBOX as 9.20.Archive and 7.5.INBOX as 9.21.Archive.
    for (std::size_t i = 0; i < from->size(); ++i) {
      std::string old_id =
          std::to_string(source_validity) + "." + std::to_string((*from)[i]) + "." + source_name;
      std::string new_id =
          std::to_string(*validity) + "." + std::to_string((*to)[i]) + "." + destination_name;
      // The map serves current_id within this session; the list keeps the order of the moves for
      // apply_op to hand on. The strings are copied here first because the next line moves them
      // away.
      slot.moved[old_id] = new_id;
      slot.moved_in_order.emplace_back(std::move(old_id), std::move(new_id));
    }
  }
  co_return SyncResult<void>{};
}

// The UIDs must belong to `all_mail`, the folder selected here. Labels go into the command as they
// are, so they must already be written the way the server expects, as gmail_label_for returns
// them.
asio::awaitable<SyncResult<void>> set_gmail_labels(ImapConnectionSlot& slot,
                                                   std::string_view all_mail,
                                                   const std::vector<std::uint32_t>& uids,
                                                   const std::vector<std::string>& labels,
                                                   char sign) {
  // Returns before selecting the folder, so a change with nothing to add or remove costs no round
  // trip.
  if (labels.empty()) co_return SyncResult<void>{};
  auto mark = co_await ensure_imap_folder_selected(slot, all_mail);
  if (!mark) co_return std::unexpected(mark.error());
  std::string list;
  for (const auto& label : labels) {
    if (!list.empty()) list += ' ';
    list += label;
  }
  for (const auto& chunk : chunks_of(uids)) {
    Command store("UID STORE");
    store.raw(uid_set_text(chunk)).raw(std::string(1, sign) + "X-GM-LABELS (" + list + ")");
    auto done = co_await slot_command(slot, store);
    if (!done) co_return std::unexpected(done.error());
  }
  co_return SyncResult<void>{};
}

// Elsewhere than on Gmail the messages are moved from wherever they are found, and `remove` isn't
// consulted. On Gmail, a Trash or Spam target is a MOVE; otherwise messages are first taken out of
// those two folders, then labelled in All Mail.
asio::awaitable<SyncResult<void>> move_imap_change(ImapConnectionSlot& slot,
                                                   const std::vector<std::string>& messages,
                                                   const std::vector<std::string>& remove,
                                                   const std::vector<std::string>& add) {
  auto known = co_await known_imap_folders(slot);
  if (!known) co_return std::unexpected(known.error());
  const std::shared_ptr<const FolderLayout> layout = *known;
  if (!gmail_of(slot)) {
    // Without a destination there is nowhere to move to, so the change counts as done.
    if (add.empty()) co_return SyncResult<void>{};
    if (!slot.connection || !slot.connection->supports_move) {
      co_return std::unexpected(SyncError::refused("This mail server can't move messages."));
    }
    const std::string destination = add.front();
    auto located = co_await locate_all(slot, messages);
    if (!located) co_return std::unexpected(located.error());
    // Messages already in the destination are skipped, so repeating a change that stopped halfway
    // moves just the rest.
    for (const auto& [folder, uids] : group_by_folder(*located, destination)) {
      auto moved = co_await move_imap_messages(slot, folder, uids, destination);
      if (!moved) co_return moved;
    }
    co_return SyncResult<void>{};
  }

  // A folder the layout doesn't have matches no name.
  const auto is = [](const std::optional<std::string>& folder, const std::string& name) {
    return folder && *folder == name;
  };
  // The first of Trash or Spam in `add` decides the whole change: the messages are moved there,
  // and the other folders in `add` and `remove` are ignored.
  std::optional<std::string> bin;
  for (const auto& folder : add) {
    if (is(layout->trash, folder) || is(layout->spam, folder)) {
      bin = folder;
      break;
    }
  }
  auto located = co_await locate_all(slot, messages);
  if (!located) co_return std::unexpected(located.error());
  if (bin) {
    for (const auto& [folder, uids] : group_by_folder(*located, *bin)) {
      auto moved = co_await move_imap_messages(slot, folder, uids, *bin);
      if (!moved) co_return moved;
    }
    co_return SyncResult<void>{};
  }
  const auto sent_or_drafts = [&](const std::string& folder) {
    return folder == layout->sent || folder == layout->drafts;
  };
  // Stands after the Trash and Spam branch, so mail from Sent can still be moved to Trash, and
  // before any move or label change, so a refusal leaves the messages as they were.
  if (std::ranges::any_of(remove, sent_or_drafts) || std::ranges::any_of(add, sent_or_drafts)) {
    co_return std::unexpected(
        SyncError::refused("Gmail doesn't let mail be moved in or out of Sent and Drafts."));
  }
  const auto in_bin = [&](const Located& message) {
    return is(layout->trash, message.at.folder) || is(layout->spam, message.at.folder);
  };
  // Only UIDs from All Mail qualify, because a UID from another folder could name a different
  // message once set_gmail_labels has selected All Mail.
  const auto all_mail_uids = [&](const std::vector<Located>& list) {
    std::vector<std::uint32_t> uids;
    for (const auto& message : list) {
      if (!in_bin(message) && is(layout->all_mail, message.at.folder)) {
        uids.push_back(message.at.uid);
      }
    }
    return uids;
  };
  std::vector<Located> binned;
  for (const auto& message : *located) {
    if (in_bin(message)) binned.push_back(message);
  }
  std::vector<std::uint32_t> uids = all_mail_uids(*located);
  if (!binned.empty()) {
    // Taking a message out of Trash or Spam without naming a new folder puts it in All Mail.
    const std::string destination = add.empty() ? layout->all_mail.value_or("") : add.front();
    for (const auto& [folder, folder_uids] : group_by_folder(binned)) {
      auto moved = co_await move_imap_messages(slot, folder, folder_uids, destination);
      if (!moved) co_return moved;
    }
    // The move gave the messages new UIDs, so all of them are located again and the earlier UIDs
    // are replaced. The ids passed in still work, since Gmail's don't change with the folder.
    auto again = co_await locate_all(slot, messages);
    if (!again) co_return std::unexpected(again.error());
    uids = all_mail_uids(*again);
  }
  if (uids.empty()) co_return SyncResult<void>{};
  std::vector<std::string> adding, removing;
  for (const auto& folder : add) {
    if (auto label = gmail_label_for(*layout, folder)) adding.push_back(*label);
  }
  for (const auto& folder : remove) {
    // Leaving Trash or Spam was done by the MOVE above, so no label is removed for them.
    if (is(layout->trash, folder) || is(layout->spam, folder)) continue;
    if (auto label = gmail_label_for(*layout, folder)) removing.push_back(*label);
  }
  const std::string all_mail = layout->all_mail.value_or("");
  // Adding comes before removing, so a failure between the two leaves the messages under both
  // labels instead of under neither.
  auto added = co_await set_gmail_labels(slot, all_mail, uids, adding, '+');
  if (!added) co_return added;
  co_return co_await set_gmail_labels(slot, all_mail, uids, removing, '-');
}

asio::awaitable<SyncResult<std::vector<std::string>>> imap_gone_from_server(
    ImapConnectionSlot& slot, const std::vector<std::string>& remote_ids) {
  std::vector<std::string> gone;
  if (gmail_of(slot)) co_return gone;  // a Gmail id outlives every move
  auto known = co_await known_imap_folders(slot);
  if (!known) co_return std::unexpected(known.error());
  const std::shared_ptr<const FolderLayout> layout = *known;
  // remote_id points into the caller's `remote_ids`, which must therefore stay alive until the
  // coroutine has finished.
  struct Named {
    const std::string* remote_id;
    std::uint32_t validity, uid;
  };
  std::map<std::string, std::vector<Named>> by_folder;
  for (const auto& id : remote_ids) {
    // Only the first two dots separate fields, as folder names may contain dots: "7.42.Work.Old"
    // is validity 7, UID 42, folder "Work.Old".
    const auto first = id.find('.');
    const auto second = first == std::string::npos ? first : id.find('.', first + 1);
    if (second == std::string::npos) continue;  // not a form this server gives: no answer
    const auto validity = digits_value<std::uint32_t>(std::string_view(id).substr(0, first));
    const auto uid =
        digits_value<std::uint32_t>(std::string_view(id).substr(first + 1, second - first - 1));
    if (validity && uid) by_folder[id.substr(second + 1)].push_back({&id, *validity, *uid});
  }
  for (const auto& [folder, named] : by_folder) {
    const bool listed = std::ranges::any_of(
        layout->folders, [&](const RemoteFolder& f) { return f.remote_name == folder; });
    // A folder that isn't listed can't be selected, so its messages are reported without asking
    // the server further.
    if (!listed) {
      for (const auto& message : named) gone.push_back(*message.remote_id);
      continue;
    }
    // Selected afresh, so that what another client expunged a moment ago counts.
    auto mark = co_await select_imap_folder(slot, folder);
    if (!mark) co_return std::unexpected(mark.error());
    std::vector<std::uint32_t> uids;
    for (const auto& message : named) {
      // UIDs count only under the UIDVALIDITY they were given with. Under another one, UID 42 may
      // be a different message, so it is reported gone and not searched for.
      if (message.validity != mark->validity) {
        gone.push_back(*message.remote_id);
      } else {
        uids.push_back(message.uid);
      }
    }
    std::vector<std::uint32_t> missing;
    for (const auto& chunk : chunks_of(uids)) {
      auto chunk_missing = co_await missing_uids(slot, chunk);
      if (!chunk_missing) co_return std::unexpected(chunk_missing.error());
      missing.insert(missing.end(), chunk_missing->begin(), chunk_missing->end());
    }
    // Turns the missing UIDs back into ids. The validity is compared again because an old id may
    // share its UID number with a current one; 6.42 was already reported above and would otherwise
    // be added twice along with 7.42.
    for (const auto& message : named) {
      if (message.validity == mark->validity &&
          std::ranges::find(missing, message.uid) != missing.end())
        gone.push_back(*message.remote_id);
    }
  }
  co_return gone;
}

// Runs the change on the strand. The lambda captures by reference, so `op` and `body` have to
// outlive its coroutine; they do, because this coroutine waits for it to finish.
asio::awaitable<SyncResult<void>> ImapSession::apply_op(store::MailOp op) {
  auto body = [&]() -> asio::awaitable<SyncResult<void>> {
    // Sending is handed over before a live session is requested, since that function works from
    // the session object itself.
    if (auto* send = std::get_if<store::Send>(&op)) {
      co_return co_await send_via_smtp_and_file(*this, std::move(*send));
    }
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    auto& slot = live->slot();
    SyncResult<void> result;
    if (const auto* read = std::get_if<store::SetRead>(&op)) {
      result = co_await store_imap_flags(slot, read->messages, "\\Seen", read->read);
    } else if (const auto* flagged = std::get_if<store::SetFlagged>(&op)) {
      result = co_await store_imap_flags(slot, flagged->messages, "\\Flagged", flagged->flagged);
    } else if (const auto* move = std::get_if<store::Move>(&op)) {
      result = co_await move_imap_change(slot, move->messages, move->remove, move->add);
    }
    // After a failure the state of the connection is uncertain, so it is dropped instead of being
    // used for the next change.
    if (!result) discard_imap_connection(slot);
    // Done after failures too: chunks moved before the error have new ids, and those must not be
    // lost. The lock covers only the transfer to moved_ids_, with no co_await while it is held.
    if (!slot.moved_in_order.empty()) {
      std::lock_guard guard(moved_lock_);
      std::ranges::move(slot.moved_in_order, std::back_inserter(moved_ids_));
      slot.moved_in_order.clear();
    }
    co_return result;
  };
  co_return co_await on_strand(body());
}

// Hands out each pair of old and new id once and leaves the list empty. Pairs come in the order
// they were recorded, so a caller applying A to B and then B to C ends at C.
std::vector<std::pair<std::string, std::string>> ImapSession::take_moved_ids() {
  std::lock_guard guard(moved_lock_);
  return std::exchange(moved_ids_, {});
}

}  // namespace envelark::imap
