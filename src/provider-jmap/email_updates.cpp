// Building the Email/set update and reading its reply.
#include "provider-jmap/email_updates.h"

#include <map>
#include <set>
#include <utility>
#include <variant>

#include "provider-jmap/json_read.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace {

using core::json::Value;

// In a JMAP patch a keyword or mailbox is added with true and removed with null; false is not a
// valid value there.
std::string_view true_or_null(bool on) { return on ? "true" : "null"; }

}  // namespace

// An op of another kind, such as a send, matches no branch and leaves the patch empty, which gives
// "{}".
std::string email_patch(const store::MailOp& op) {
  Patch patch;
  if (const auto* read = std::get_if<store::SetRead>(&op)) {
    patch.set("keywords/$seen", true_or_null(read->read));
  } else if (const auto* flagged = std::get_if<store::SetFlagged>(&op)) {
    patch.set("keywords/$flagged", true_or_null(flagged->flagged));
  } else if (const auto* move = std::get_if<store::Move>(&op)) {
    // The folders left are set before the folders entered, and a later value replaces an earlier
    // one for the same path. Moving from A to A thus ends as true; in the other order the message
    // would lose the folder.
    for (const std::string& folder : move->remove) patch.set("mailboxIds/" + folder, "null");
    for (const std::string& folder : move->add) patch.set("mailboxIds/" + folder, "true");
  }
  return json_text(patch);
}

EmailSetArgs email_update_arguments(std::string_view account_id, std::span<const std::string> ids,
                                    std::string_view patch) {
  // The set drops repeated ids and sorts the rest by bytes: m9, m10, m9 becomes m10, m9, because
  // '1' comes before '9'.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  EmailSetArgs set{.account_id = std::string(account_id), .update = IdToJson{}};
  for (const std::string& id : distinct) set.update->emplace_back(id, patch);
  return set;
}

provider::SyncResult<void> read_update_reply(std::span<const Value> responses) {
  const Value* arguments = method_arguments(responses, 0, "Email/set");
  if (!arguments)
    return std::unexpected(provider::SyncError::of(
        FailureCode::Unreadable, "the server's answer to the change was unreadable"));
  const Value* not_updated = member(*arguments, "notUpdated");
  // A missing or null "notUpdated" means that no message was refused.
  if (!not_updated || not_updated->is_null()) return {};
  if (!not_updated->object())
    return std::unexpected(provider::SyncError::of(
        FailureCode::Unreadable, "the server's answer to the change was unreadable"));
  // Byte order of the ids, so that the same reply always names the same refusal.
  std::map<std::string_view, const Value*> entries;
  // The map holds views and pointers into the responses, so it must not outlive them. Should an id
  // appear twice, emplace keeps the first entry.
  for (const core::json::Member& entry : *not_updated->object())
    entries.emplace(entry.name, &entry.value);
  for (const auto& [id, error] : entries) {
    const std::string* type = text_member(*error, "type");
    // A message that no longer exists has nothing left to change, so this counts as done. The loop
    // goes on, because a later id may still carry a real refusal.
    if (type && *type == "notFound") continue;
    if (type) return std::unexpected(provider::SyncError::refused(*type));
    // Reached when the error isn't an object or has no type in text form, so there is no reason
    // from the server to pass on.
    return std::unexpected(provider::SyncError::ours(FailureCode::Refused, "refused"));
  }
  return {};
}

}  // namespace envelark::jmap
