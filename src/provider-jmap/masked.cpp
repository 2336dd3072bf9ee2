// The masked-address calls and the reading of their replies.
#include "provider-jmap/masked.h"

#include "mail-core/unicode.h"
#include "provider-jmap/json_read.h"

namespace envelark::jmap {

namespace {

using core::json::Value;

// Builds the arguments of the masked-address method calls and turns their replies into addresses
// or errors, without any I/O or shared state. Each reply reader first takes the arguments of the
// first response under the expected method name, and reports Unreadable when there are none. The
// list reader drops bad records one by one, while the create and update readers look for a refusal
// and pass it to read_set_error. The key "new" links the create arguments to the create reader, so
// both must change together.
constexpr std::string_view kRateLimited = "That's a lot of new addresses at once. Try again later.";

// Serves replies whose overall shape is wrong. The create reader has a separate text for arguments
// that arrive but describe no usable address.
provider::SyncError unreadable() {
  return provider::SyncError::of(FailureCode::Unreadable,
                                 "the server's answer about masked addresses was unreadable");
}

// Missing and mistyped members look the same to the caller: "description":7 reads as an empty
// string.
std::string text_or_empty(const Value& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text ? *text : std::string();
}

// Keeps "no value" apart from empty text, which the dates need: a null "lastMessageAt" gives none,
// not "".
std::optional<std::string> optional_text(const Value& value, std::string_view name) {
  const std::string* text = text_member(value, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The record with the given state; none without a text "id" and "email".
std::optional<MaskedAddress> read_address(const Value& value, MaskedState state) {
  const std::string* id = text_member(value, "id");
  const std::string* email = text_member(value, "email");
  if (!id || !email) return std::nullopt;
  // The values are matched to fields by position, and several neighbours are strings, so swapping
  // two of them would still compile and misfile the data.
  return MaskedAddress{*id,
                       *email,
                       state,
                       text_or_empty(value, "description"),
                       text_or_empty(value, "forDomain"),
                       optional_text(value, "createdAt"),
                       optional_text(value, "lastMessageAt")};
}

}  // namespace

// Compares against store::masked_state_name, so the spellings live in one place and both
// directions agree. The match is exact, and a state left out of this list would read as unknown.
std::optional<MaskedState> masked_state_from_name(std::string_view name) {
  for (const MaskedState state :
       {MaskedState::Pending, MaskedState::Enabled, MaskedState::Disabled, MaskedState::Deleted}) {
    if (store::masked_state_name(state) == name) return state;
  }
  return std::nullopt;
}

std::optional<MaskedAddress> read_masked_address(const Value& value) {
  const std::string* state_name = text_member(value, "state");
  // A missing, mistyped or unknown state all end here as none, which makes the list reader skip
  // the address.
  const std::optional<MaskedState> state =
      state_name ? masked_state_from_name(*state_name) : std::nullopt;
  if (!state) return std::nullopt;
  return read_address(value, *state);
}

GetArgs masked_get_arguments(std::string_view account_id) {
  // With every_id set, the call carries "ids":null instead of leaving the member out.
  return GetArgs{.account_id = std::string(account_id), .every_id = true};
}

MaskedEmailSetArgs masked_create_arguments(std::string_view account_id,
                                           std::string_view description) {
  // Trimming covers Unicode white space such as the no-break space. A description of blanks alone
  // is sent as an empty string.
  MaskedEmailCreate created{"enabled", std::string(core::trim_white_space(description))};
  return MaskedEmailSetArgs{.account_id = std::string(account_id),
                            .create = {{{"new", std::move(created)}}}};
}

MaskedEmailSetArgs masked_update_arguments(std::string_view account_id, std::string_view id,
                                           MaskedState state) {
  Patch patch;
  // Patch values are JSON text, so the state name has to be quoted first; a bare word would make
  // the request invalid JSON.
  patch.set("state", core::json::quote(store::masked_state_name(state)));
  return MaskedEmailSetArgs{.account_id = std::string(account_id),
                            .update = {{{std::string(id), std::move(patch)}}}};
}

provider::SyncError read_set_error(const Value& value) {
  const std::string* type = text_member(value, "type");
  // Tested before the description, so {"type":"rateLimit","description":"slow"} shows the fixed
  // sentence and not "slow".
  if (type && *type == "rateLimit") return provider::SyncError::refused(std::string(kRateLimited));
  if (const std::string* description = text_member(value, "description"))
    return provider::SyncError::refused(*description);
  if (type) return provider::SyncError::refused(*type);
  // Also reached by values that aren't objects, such as [] or null, since they have no text
  // members.
  return provider::SyncError::ours(FailureCode::Refused, "refused");
}

std::expected<std::vector<MaskedAddress>, provider::SyncError> read_masked_get_reply(
    std::span<const Value> responses) {
  // The name must match as well: a MaskedEmail/set response is rejected even if it holds a "list"
  // array.
  const Value* arguments = method_arguments(responses, 0, "MaskedEmail/get");
  const Value::Array* list = arguments ? array_member(*arguments, "list") : nullptr;
  if (!list) return std::unexpected(unreadable());
  std::vector<MaskedAddress> out;
  for (const Value& element : *list) {
    if (auto address = read_masked_address(element)) out.push_back(std::move(*address));
  }
  return out;
}

std::expected<MaskedAddress, provider::SyncError> read_masked_create_reply(
    std::span<const Value> responses, std::string_view description) {
  const Value* arguments = method_arguments(responses, 0, "MaskedEmail/set");
  if (!arguments) return std::unexpected(unreadable());
  if (const Value* failed = member(*arguments, "notCreated")) {
    // A null entry under "new" is no refusal, and reading goes on to "created".
    if (const Value* entry = member(*failed, "new"); entry && !entry->is_null())
      return std::unexpected(read_set_error(*entry));
  }
  const Value* created = member(*arguments, "created");
  const Value* entry = created ? member(*created, "new") : nullptr;
  // What the program asked for stands, whatever the server echoed of it.
  std::optional<MaskedAddress> address;
  // The state is given, not read: a reply saying "pending" still yields Enabled. An entry without
  // a text id or email leaves address empty.
  if (entry && entry->object()) address = read_address(*entry, MaskedState::Enabled);
  if (!address)
    return std::unexpected(provider::SyncError::of(FailureCode::Unreadable,
                                                   "the server didn't say what address it made"));
  // Trimmed as in masked_create_arguments, so the returned record carries the description that was
  // sent, even if the server echoed another.
  address->description = std::string(core::trim_white_space(description));
  return *address;
}

provider::SyncResult<void> read_masked_update_reply(std::span<const Value> responses,
                                                    std::string_view id) {
  const Value* arguments = method_arguments(responses, 0, "MaskedEmail/set");
  if (!arguments) return std::unexpected(unreadable());
  const Value* failed = member(*arguments, "notUpdated");
  // Success is the absence of a refusal; the "updated" member isn't consulted.
  if (!failed || failed->is_null()) return {};
  if (!failed->object()) return std::unexpected(unreadable());
  for (const core::json::Member& entry : *failed->object()) {
    // Entries for other ids are ignored. A null value under this id does count as a refusal, with
    // the text "refused", unlike a null "new" in the create reply.
    if (entry.name == id) return std::unexpected(read_set_error(entry.value));
  }
  return {};
}

}  // namespace envelark::jmap
