// Email/get for the state, Email/query for the pages of the first sync, Email/changes.
#include "provider-jmap/queries.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace json = core::json;

namespace {

constexpr std::uint64_t kMaxChanges = 200;
// Two pages of the first sync and a look at the newest messages fit with room to spare.
constexpr std::size_t kListedKept = 600;

// An array of strings, or none when it is missing or holds anything else.
std::optional<std::vector<std::string>> string_list(const json::Value& object,
                                                    std::string_view name) {
  const json::Value* value = json::find(object, name).value;
  if (value == nullptr || value->array() == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : *value->array()) {
    if (item.string() == nullptr) return std::nullopt;
    out.push_back(*item.string());
  }
  return out;
}

// One Email/query page: up to `limit` ids after `anchor`, newest first.
asio::awaitable<ClientResult<std::vector<std::string>>> query_page(
    JmapProvider& provider, std::optional<std::string> anchor, std::size_t limit) {
  EmailQueryArgs query{.account_id = provider.account_id,
                       .sort = std::vector{Comparator{"receivedAt", false}},
                       .limit = limit};
  if (anchor) {
    query.anchor = std::move(anchor);
    query.anchor_offset = 1;
  }
  auto calling = provider.client->call_method("Email/query", json_text(query));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto ids = string_list(*reply, "ids");
  if (!ids) co_return std::unexpected(unreadable_reply("the Email/query reply has no ids"));
  co_return std::move(*ids);
}

// Of the ids listed before the vanished anchor (newer ones), the one nearest to it that the
// server still has; none when all are gone or the anchor wasn't listed by this provider.
asio::awaitable<ClientResult<std::optional<std::string>>> surviving_anchor(
    JmapProvider& provider, const std::string& vanished) {
  // Its latest listing counts: what was listed before it is newer in the server's order.
  const auto found = std::ranges::find(provider.listed.rbegin(), provider.listed.rend(), vanished);
  if (found == provider.listed.rend() || std::next(found) == provider.listed.rend()) {
    co_return std::optional<std::string>();
  }
  const std::vector<std::string> candidates(provider.listed.begin(), std::prev(found.base()));
  const GetArgs get{.account_id = provider.account_id,
                    .ids = candidates,
                    .properties = std::vector<std::string>{"id"}};
  auto calling = provider.client->call_method("Email/get", json_text(get));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json::Value* list = json::find(*reply, "list").value;
  if (list == nullptr || list->array() == nullptr) {
    co_return std::unexpected(unreadable_reply("the Email/get reply has no list"));
  }
  std::vector<std::string> present;
  for (const json::Value& email : *list->array()) {
    const json::Value* id = json::find(email, "id").value;
    if (id != nullptr && id->string() != nullptr) present.push_back(*id->string());
  }
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    if (std::ranges::find(present, *candidate) != present.end()) co_return *candidate;
  }
  co_return std::optional<std::string>();
}

}  // namespace

asio::awaitable<provider::SyncResult<std::string>> folder_mark(JmapProvider& provider) {
  const GetArgs get{.account_id = provider.account_id,
                    .ids = std::vector<std::string>{},
                    .properties = std::vector<std::string>{"id"}};
  auto calling = provider.client->call_method("Email/get", json_text(get));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(client_failure_into(std::move(reply.error())));
  const json::Value* state = json::find(*reply, "state").value;
  if (state == nullptr || state->string() == nullptr) {
    co_return std::unexpected(
        client_failure_into(unreadable_reply("the Email/get reply has no state")));
  }
  co_return *state->string();
}

asio::awaitable<provider::SyncResult<std::vector<std::string>>> list_message_refs(
    JmapProvider& provider, std::optional<std::string> after, std::size_t limit) {
  std::vector<std::string> ids;
  std::optional<std::string> anchor = std::move(after);
  bool recovered = false;
  while (ids.size() < limit) {
    auto asking = query_page(provider, anchor, limit - ids.size());
    auto page = co_await std::move(asking);
    if (!page && page.error().answer == JmapClientFailure::Answer::Method &&
        page.error().failure.protocol_code() == "anchorNotFound" && anchor && !recovered) {
      // The anchor was deleted since it was listed: go on from the nearest newer id still
      // there. What lies between was stored already and is merely stored again.
      recovered = true;
      auto finding = surviving_anchor(provider, *anchor);
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(client_failure_into(std::move(found.error())));
      if (!*found) co_return std::unexpected(client_failure_into(std::move(page.error())));
      anchor = std::move(**found);
      continue;
    }
    if (!page) co_return std::unexpected(client_failure_into(std::move(page.error())));
    if (page->empty()) break;
    // A server that doesn't move on from the anchor would be asked for ever.
    const bool repeats = std::ranges::any_of(
        *page, [&](const std::string& id) { return std::ranges::find(ids, id) != ids.end(); });
    if (repeats) break;
    const bool short_page = page->size() < limit - ids.size();
    anchor = page->back();
    ids.insert(ids.end(), std::make_move_iterator(page->begin()),
               std::make_move_iterator(page->end()));
    // A page shorter than asked may be the server's own cap rather than the end: ask on.
    if (!short_page) break;
  }
  // Appended rather than replaced: a look at the newest messages between two pages must not
  // lose the ids before the anchor the next page goes on from.
  provider.listed.insert(provider.listed.end(), ids.begin(), ids.end());
  if (provider.listed.size() > kListedKept) {
    provider.listed.erase(provider.listed.begin(),
                          provider.listed.end() - static_cast<std::ptrdiff_t>(kListedKept));
  }
  co_return ids;
}

asio::awaitable<provider::SyncResult<JmapChanges>> folder_changes(JmapProvider& provider,
                                                                  std::string since) {
  const ChangesArgs changes_since{provider.account_id, std::move(since), kMaxChanges};
  auto calling = provider.client->call_method("Email/changes", json_text(changes_since));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(client_failure_into(std::move(reply.error())));
  auto created = string_list(*reply, "created");
  auto updated = string_list(*reply, "updated");
  auto destroyed = string_list(*reply, "destroyed");
  const json::Value* state = json::find(*reply, "newState").value;
  const json::Value* more = json::find(*reply, "hasMoreChanges").value;
  if (!created || !updated || !destroyed || state == nullptr || state->string() == nullptr ||
      more == nullptr || more->boolean() == nullptr) {
    co_return std::unexpected(
        client_failure_into(unreadable_reply("the Email/changes reply is missing a member")));
  }
  JmapChanges changes;
  changes.changed = std::move(*created);
  changes.changed.insert(changes.changed.end(), std::make_move_iterator(updated->begin()),
                         std::make_move_iterator(updated->end()));
  changes.destroyed = std::move(*destroyed);
  changes.new_state = *state->string();
  changes.more = *more->boolean();
  co_return changes;
}

provider::ChangeBatch to_change_batch(JmapChanges changes) {
  provider::ChangeBatch batch;
  for (std::string& id : changes.changed) {
    if (std::ranges::find(batch.changed, id) == batch.changed.end()) {
      batch.changed.push_back(std::move(id));
    }
  }
  batch.removed = std::move(changes.destroyed);
  batch.position = std::move(changes.new_state);
  batch.more = changes.more;
  return batch;
}

}  // namespace envelark::jmap
