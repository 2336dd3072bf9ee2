// Folder listing and creation, selection, search and message location on a locked slot.
#include "provider-imap/worker.h"

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// A decimal number of type T, with one optional leading plus sign.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // Only one plus sign is dropped, so "+42" is read as 42, while a second sign stays in the text
  // handed to digits_value.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits_value<T>(text);
}

// A LIST answer: (attributes) delimiter name [extended data].
std::optional<ListedFolder> listed_folder(const Response& response) {
  // Short or oddly shaped answers give none, and the caller skips them. The size check has to come
  // first, because data[2] is read below without another one.
  if (response.data.size() < 3 || !response.data[0].is_list()) return std::nullopt;
  const auto name = response.data[2].string();
  if (!name) return std::nullopt;
  std::vector<std::string> attributes;
  for (const auto& attribute : response.data[0].items) {
    // Attributes that can't be read as a string are left out; they don't spoil the folder's entry.
    if (auto text = attribute.string()) attributes.emplace_back(*text);
  }
  return ListedFolder{std::string(*name), list_classes(attributes)};
}

}  // namespace

// Collects the LIST answers while the command runs, then builds the layout from them in one go.
// The slot's layout is replaced only after both steps succeed, so a refused build doesn't
// overwrite the layout already there.
asio::awaitable<SyncResult<std::shared_ptr<const FolderLayout>>> list_imap_folders(
    ImapConnectionSlot& slot) {
  std::vector<ListedFolder> listed;
  // The handler refers to listed in this coroutine's frame, which stays alive across the co_await
  // below.
  const UntaggedHandler on_list = [&](const Response& response) {
    if (!response.is("LIST")) return;
    if (auto folder = listed_folder(response)) listed.push_back(std::move(*folder));
  };
  // One answer per folder; accounts with shared hierarchies list tens of thousands.
  CommandLimits limits;
  limits.answers = 100'000;
  auto done = co_await slot_command(slot, Command("LIST").string("").string("*"), on_list, limits);
  if (!done) co_return std::unexpected(done.error());
  const bool gmail = slot.connection && slot.connection->gmail;
  auto layout = build_folder_layout(listed, gmail);
  if (!layout) co_return std::unexpected(layout.error());
  // The layout is const and shared: a caller that still holds the previous one can go on reading
  // it after the slot moves to this one.
  slot.layout = std::make_shared<const FolderLayout>(std::move(*layout));
  co_return slot.layout;
}

asio::awaitable<SyncResult<std::shared_ptr<const FolderLayout>>> known_imap_folders(
    ImapConnectionSlot& slot) {
  // The stored layout has no expiry here. It is dropped when a SELECT finds a folder gone or a
  // CREATE succeeds, and the next call then lists again.
  if (slot.layout) co_return slot.layout;
  co_return co_await list_imap_folders(slot);
}

// Works on the bare connection and leaves the slot's record of the selected folder alone;
// select_imap_folder does that bookkeeping around it.
asio::awaitable<SyncResult<Mark>> send_select_command(ImapConnection& connection,
                                                      std::string_view remote_name) {
  // Kept as optionals so that a counter the server left out can be told from one it reported as
  // zero.
  std::optional<std::uint64_t> validity, next, modseq;
  std::uint32_t exists = 0;
  const UntaggedHandler on_select = [&](const Response& response) {
    if (response.is("EXISTS") && response.number) exists = *response.number;
    // The counters come as response codes of untagged OK answers, such as OK [UIDNEXT 45], while
    // the message count is an answer of its own, such as 12 EXISTS.
    if (!response.is("OK") || !response.code) return;
    const auto& code = *response.code;
    if (code.is("UIDVALIDITY")) validity = code.number();
    if (code.is("UIDNEXT")) next = code.number();
    if (code.is("HIGHESTMODSEQ")) modseq = code.number();
  };
  auto done = co_await imap_command_exchange(
      connection, Command("SELECT").string(remote_name).raw("(CONDSTORE)"), on_select);
  if (!done) co_return std::unexpected(done.error());
  constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
  // The UID validity and next UID must fit 32 bits, which makes the casts below lossless; the
  // change counter keeps its 64 bits. A missing EXISTS is no failure and counts as 0 messages.
  if (!validity || !next || !modseq || *validity > kU32 || *next > kU32) {
    co_return std::unexpected(SyncError::ours(
        FailureCode::Refused, std::string(remote_name) + " doesn't report what changed"));
  }
  co_return Mark{static_cast<std::uint32_t>(*validity), static_cast<std::uint32_t>(*next), *modseq,
                 exists};
}

namespace {

// A refused CREATE that says the folder is there already: by its code, or, from a server that
// gives none, in its own words.
bool names_existing_folder(const SyncError& refusal) {
  const Failure& failure = refusal.failure();
  if (failure.protocol_code() == "ALREADYEXISTS") return true;
  // The text is searched only when the refusal carries no code at all, so a different code is
  // never overruled by its wording. Upper-casing the detail makes the match ignore case.
  return failure.code() == FailureCode::Refused && failure.protocol_code().empty() &&
         ascii_upper(failure.detail()).find("ALREADYEXISTS") != std::string::npos;
}

}  // namespace

asio::awaitable<SyncResult<Mark>> select_imap_folder(ImapConnectionSlot& slot,
                                                     std::string_view remote_name) {
  // Cleared before the command because a failed SELECT leaves no folder selected; a record kept
  // here would let ensure_imap_folder_selected answer for the wrong folder. So remote_name must
  // not be a view into slot.selected.
  slot.selected.reset();
  if (!slot.connection)
    co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kNotConnected)));
  auto mark = co_await send_select_command(*slot.connection, remote_name);
  if (mark) {
    slot.selected.emplace(std::string(remote_name), *mark);
    // held_mail follows the latest successful SELECT of each folder: the name goes in when there
    // are messages and comes out when there are none. A failed SELECT doesn't change it.
    if (mark->exists != 0) {
      slot.held_mail.emplace(remote_name);
    } else if (auto held = slot.held_mail.find(remote_name); held != slot.held_mail.end()) {
      slot.held_mail.erase(held);
    }
    co_return mark;
  }
  if (mark.error().code() == FailureCode::NotFound) {
    // The folder is gone: the next use of the layout lists the folders again.
    auto layout = std::move(slot.layout);
    // Moving the layout out has emptied the slot, but the local copy still tells whether the lost
    // folder was the all-mail one, which gets its own message instead of the plain NotFound.
    if (layout && layout->all_mail && *layout->all_mail == remote_name) {
      co_return std::unexpected(SyncError::refused(std::string(kAllMailHidden)));
    }
  }
  co_return mark;
}

asio::awaitable<SyncResult<Mark>> ensure_imap_folder_selected(ImapConnectionSlot& slot,
                                                              std::string_view remote_name) {
  // The Mark returned here dates from the SELECT that recorded it. Callers that need current
  // counters use select_imap_folder, as imap_folder_mark does.
  if (slot.selected && slot.selected->first == remote_name) co_return slot.selected->second;
  co_return co_await select_imap_folder(slot, remote_name);
}

asio::awaitable<std::optional<FolderStatus>> imap_folder_status(ImapConnectionSlot& slot,
                                                                std::string_view remote_name) {
  std::optional<std::uint64_t> messages, next, validity;
  const UntaggedHandler on_status = [&](const Response& response) {
    // Only the answer for this folder: a server may report on others meanwhile.
    if (!response.is("STATUS") || response.data.size() < 2 ||
        response.data[0].string() != remote_name || !response.data[1].is_list()) {
      return;
    }
    const auto& items = response.data[1].items;
    // Items are name and value in turn: for (MESSAGES 3 UIDNEXT 10 UIDVALIDITY 7), i takes 0, 2
    // and 4. The i + 1 bound skips a last name without a value.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      const auto value = items[i + 1].number();
      if (items[i].is_atom("MESSAGES")) messages = value;
      if (items[i].is_atom("UIDNEXT")) next = value;
      if (items[i].is_atom("UIDVALIDITY")) validity = value;
    }
  };
  auto done = co_await slot_command(
      slot, Command("STATUS").string(remote_name).raw("(MESSAGES UIDNEXT UIDVALIDITY)"), on_status);
  constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
  if (!done || !messages || !next || !validity || *messages > kU32 || *next > kU32 ||
      *validity > kU32) {
    co_return std::nullopt;
  }
  co_return FolderStatus{static_cast<std::uint32_t>(*messages), static_cast<std::uint32_t>(*next),
                         static_cast<std::uint32_t>(*validity)};
}

asio::awaitable<SyncResult<std::vector<std::uint32_t>>> uid_search(ImapConnectionSlot& slot,
                                                                   std::string_view criteria) {
  std::vector<std::uint32_t> uids;
  const UntaggedHandler on_search = [&](const Response& response) {
    if (!response.is("SEARCH")) return;
    for (const auto& value : response.data) {
      const auto number = value.number();
      // Answers add up, so results split over several SEARCH lines end in one list. Values that
      // are not numbers or exceed 32 bits are skipped without failing the search.
      if (number && *number <= 0xFFFFFFFFu) uids.push_back(static_cast<std::uint32_t>(*number));
    }
  };
  // One SEARCH answer lists every matching UID: up to 11 bytes each.
  const CommandLimits limits = whole_folder_limits(slot, 11);
  auto done = co_await slot_command(slot, Command("UID SEARCH").raw(criteria), on_search, limits);
  if (!done) co_return std::unexpected(done.error());
  co_return uids;
}

// Selects folders on the slot as it searches, so the selection may differ afterwards. The layout
// must be kept alive by the caller, since a SELECT that finds a folder gone drops the slot's own
// reference to it.
asio::awaitable<SyncResult<std::optional<MessageLocation>>> locate_imap_message(
    ImapConnectionSlot& slot, std::string_view remote_id, const FolderLayout& layout) {
  const bool gmail = slot.connection && slot.connection->gmail;
  const auto first_dot = remote_id.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : remote_id.find('.', first_dot + 1);
  // Only the first two dots separate, so the folder name may hold dots itself: "123.45.Lists.dev"
  // has dots at 3 and 6 and gives validity 123, UID 45 and folder "Lists.dev".
  if (!gmail && second_dot != std::string_view::npos) {
    const auto validity = decimal<std::uint32_t>(remote_id.substr(0, first_dot));
    const auto uid =
        decimal<std::uint32_t>(remote_id.substr(first_dot + 1, second_dot - first_dot - 1));
    if (validity && uid) {
      const auto folder = remote_id.substr(second_dot + 1);
      auto mark = co_await ensure_imap_folder_selected(slot, folder);
      if (!mark) co_return std::unexpected(mark.error());
      // With another validity the old UID may belong to a different message, so the answer is
      // none. When it matches, the UID is returned as it stands, without asking whether the
      // message still exists.
      if (mark->validity != *validity) co_return std::optional<MessageLocation>();
      co_return MessageLocation{std::string(folder), *uid};
    }
  }
  const auto gmail_id = decimal<std::uint64_t>(remote_id);
  if (!gmail_id) co_return std::optional<MessageLocation>();
  // Folders are tried in layout order and the first hit wins. An error in one folder ends the
  // search, so that none means every synced folder was searched.
  for (const auto& folder : layout.sync_folders) {
    auto mark = co_await ensure_imap_folder_selected(slot, folder);
    if (!mark) co_return std::unexpected(mark.error());
    const std::string criteria = "X-GM-MSGID " + std::to_string(*gmail_id);
    auto uids = co_await uid_search(slot, criteria);
    if (!uids) co_return std::unexpected(uids.error());
    if (!uids->empty()) co_return MessageLocation{folder, uids->front()};
  }
  co_return std::optional<MessageLocation>();
}

asio::awaitable<SyncResult<std::string>> imap_folder_mark(ImapConnectionSlot& slot) {
  auto layout = co_await known_imap_folders(slot);
  if (!layout) co_return std::unexpected(layout.error());
  Position position;
  // The local layout pointer keeps these names alive even when a SELECT in the loop drops the
  // slot's layout.
  for (const auto& folder : (*layout)->sync_folders) {
    auto mark = co_await select_imap_folder(slot, folder);
    if (!mark) co_return std::unexpected(mark.error());
    position.folders[folder] = *mark;
  }
  co_return write_position_json(position);
}

asio::awaitable<SyncResult<std::string>> imap_create_folder(ImapConnectionSlot& slot,
                                                            std::string_view name) {
  std::string encoded = encode_modified_utf7(name);
  // Lists afresh instead of using the stored layout, so that a folder made elsewhere since the
  // last listing is found. Names are compared in their encoded form, as the server sends them.
  auto layout = co_await list_imap_folders(slot);
  if (!layout) co_return std::unexpected(layout.error());
  for (const auto& folder : (*layout)->folders) {
    if (same_folder_name(folder.remote_name, encoded)) co_return folder.remote_name;
  }
  auto created = co_await slot_command(slot, Command("CREATE").string(encoded));
  // The folder may have appeared between the listing and the CREATE; a refusal saying so counts as
  // success.
  if (!created && !names_existing_folder(created.error())) {
    co_return std::unexpected(created.error());
  }
  // The layout listed above lacks the new folder, so it is dropped and the next use lists again.
  slot.layout.reset();
  co_return encoded;
}

}  // namespace envelark::imap
