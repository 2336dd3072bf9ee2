// Moves and their undo, read, flag and mark-folder-read: the store change under the writer,
// then the account's sync task woken.
#include "app-mail/actions.h"

#include "app-desktop/activation.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/records.h"
#include "mail-ai/codes.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/mail_actions.h"
#include "mail-store/queue.h"
#include "mail-sync/host.h"

namespace envelark::app {

namespace {

constexpr std::string_view kNoSuchFolder = "This account doesn't have that folder.";
constexpr std::string_view kOtherAccount = "Mail can't be moved between accounts.";
constexpr std::string_view kTooLateToUndo =
    "Too late to undo: the server has moved it already. It's in the folder it went to.";

std::int64_t conversation_account(AppState& state, std::int64_t conversation_id) {
  auto writer = state.writer->lock();
  return store::get_conversation_account(*writer, conversation_id);
}

std::int64_t role_folder(AppState& state, std::int64_t account_id, store::Role role) {
  std::optional<std::int64_t> folder;
  {
    auto writer = state.writer->lock();
    folder = store::get_role_folder_id(*writer, account_id, role);
  }
  if (!folder) throw UserMessage(kNoSuchFolder);
  return *folder;
}

}  // namespace

void require_folders_of(store::Connection& connection, std::int64_t account_id,
                        std::initializer_list<std::int64_t> folders) {
  // A folder view or target of another account would move mail into a folder its server
  // doesn't have; a folder that doesn't exist fails the look-up as a store error.
  for (std::int64_t folder : folders) {
    if (store::get_folder_account(connection, folder) != account_id)
      throw UserMessage(kOtherAccount);
  }
}

std::int64_t view_source_folder(AppState& state, std::int64_t account_id, const store::View& view) {
  if (const auto* folder = std::get_if<store::FolderView>(&view)) return folder->id;
  const auto* role = std::get_if<store::RoleView>(&view);
  return role_folder(state, account_id, role ? role->role : store::Role::Inbox);
}

store::Moved move_conversation(AppState& state, std::int64_t conversation_id,
                               const store::View& view, std::int64_t to) {
  const std::int64_t account = conversation_account(state, conversation_id);
  const std::int64_t from = view_source_folder(state, account, view);
  store::Moved moved;
  {
    auto writer = state.writer->lock();
    require_folders_of(*writer, account, {from, to});
    moved = store::move_conversation_messages(*writer, conversation_id, from, to);
  }
  sync::wake_account_sync(*state.sync, account);
  return moved;
}

store::Moved move_conversation_to_role(AppState& state, std::int64_t conversation_id,
                                       const store::View& view, store::Role role) {
  const std::int64_t account = conversation_account(state, conversation_id);
  return move_conversation(state, conversation_id, view, role_folder(state, account, role));
}

void set_conversation_read(AppState& state, std::int64_t conversation_id, bool read) {
  std::int64_t account = 0;
  {
    auto writer = state.writer->lock();
    account = store::set_conversation_read(*writer, conversation_id, read);
  }
  // The account comes from inside the transaction: a conversation that the recount removed
  // (it had no messages) can't make a committed change look failed.
  sync::wake_account_sync(*state.sync, account);
}

namespace {

class MessageActivationActions final : public ActivationActions {
 public:
  explicit MessageActivationActions(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::expected<void, std::string> archive(std::int64_t conversation_id) override {
    return attempt([&] {
      move_conversation_to_role(*state_, conversation_id, store::RoleView{store::Role::Inbox},
                                store::Role::Archive);
    });
  }
  std::expected<void, std::string> mark_read(std::int64_t conversation_id) override {
    return attempt([&] { set_conversation_read(*state_, conversation_id, true); });
  }
  std::optional<Code> find_one_time_code(std::string_view subject, std::string_view text) override {
    std::optional<ai::OneTimeCode> code = ai::find_one_time_code(subject, text);
    if (!code) return std::nullopt;
    return Code{std::move(code->shown), std::move(code->copied)};
  }

 private:
  // The sentence the page would show for the same failure.
  template <class F>
  static std::expected<void, std::string> attempt(F&& action) {
    try {
      action();
      return {};
    } catch (...) {
      return std::unexpected(failure_text(std::current_exception()));
    }
  }
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<ActivationActions> message_activation_actions(std::shared_ptr<AppState> state) {
  return std::make_shared<MessageActivationActions>(std::move(state));
}

void write_moved(core::json::Writer& out, const store::Moved& moved) {
  out.begin_object().i64_list("messageIds", moved.message_ids);
  out.i64("from", moved.from).i64("to", moved.to).end_object();
}

std::string moved_json(const store::Moved& moved) {
  std::string out;
  core::json::Writer writer(out);
  write_moved(writer, moved);
  return out;
}

asio::awaitable<std::string> move_to_folder(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  const store::View view = read_view(call, "view");
  const std::int64_t to = read_integer_argument(call, "to");
  co_return moved_json(move_conversation(state, id, view, to));
}

asio::awaitable<std::string> move_to_role(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  const store::View view = read_view(call, "view");
  const store::Role role = read_role(call, "role");
  co_return moved_json(move_conversation_to_role(state, id, view, role));
}

asio::awaitable<std::string> undo_move(const Call& call, AppState& state) {
  const store::Moved moved = read_moved(call, "moved");
  std::int64_t account = 0;
  bool moved_back = false;
  {
    auto writer = state.writer->lock();
    account = store::get_folder_account(*writer, moved.from);
    moved_back = store::move_message_locally(*writer, moved);
  }
  // A move that took nothing anywhere (no mail of the conversation in that folder, or mail moved
  // into its own folder) has nothing to undo. Otherwise finding none of its mail means the
  // server carried the move out, and saying nothing would tell the user it worked while the mail
  // stays where it went.
  const bool moved_anything = !moved.message_ids.empty() && moved.from != moved.to;
  if (moved_anything && !moved_back) throw UserMessage(kTooLateToUndo);
  sync::wake_account_sync(*state.sync, account);
  co_return reply_null();
}

asio::awaitable<std::string> set_read(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  const bool read = read_flag_argument(call, "read");
  set_conversation_read(state, id, read);
  co_return reply_null();
}

asio::awaitable<std::string> set_flagged(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  const bool flagged = read_flag_argument(call, "flagged");
  std::int64_t account = 0;
  {
    auto writer = state.writer->lock();
    account = store::set_conversation_flagged(*writer, id, flagged);
  }
  sync::wake_account_sync(*state.sync, account);
  co_return reply_null();
}

asio::awaitable<std::string> mark_folder_read(const Call& call, AppState& state) {
  const std::int64_t folder = read_integer_argument(call, "folderId");
  std::int64_t account = 0;
  {
    auto writer = state.writer->lock();
    account = store::mark_folder_read(*writer, folder);
  }
  sync::wake_account_sync(*state.sync, account);
  co_return reply_null();
}

}  // namespace envelark::app
