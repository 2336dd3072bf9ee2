// The service's masked-address extension as the program speaks it: the capability, the three
// method calls (fetch every address, create one, change one's state) and the reading of their
// replies. Pure functions; the connection and the commands send what they build.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/sync_error.h"
#include "mail-store/drafts.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

// The built-in service's capability identifier for masked addresses.
inline constexpr std::string_view kMaskedCapability = "https://www.fastmail.com/dev/maskedemail";

// The store keeps exactly the record the server describes.
using MaskedAddress = store::MaskedAddressRow;
using store::MaskedState;

// "pending", "enabled", "disabled" or "deleted"; none for anything else.
std::optional<MaskedState> masked_state_from_name(std::string_view name);

// One address of a reply; none without a text "id" and "email" or a known "state". Dates stay as
// the server wrote them; a missing or mistyped description or domain is empty.
std::optional<MaskedAddress> read_masked_address(const core::json::Value& value);

// The arguments of the three calls. The create call sends the description without white space
// at either end.
GetArgs masked_get_arguments(std::string_view account_id);
MaskedEmailSetArgs masked_create_arguments(std::string_view account_id,
                                           std::string_view description);
MaskedEmailSetArgs masked_update_arguments(std::string_view account_id, std::string_view id,
                                           MaskedState state);

// A set error as the failure the user sees through its text: refused, with the rate-limit
// sentence, else the error's text "description", else its text "type", else "refused".
provider::SyncError read_set_error(const core::json::Value& value);

// Every address of a MaskedEmail/get reply, in the server's order, unreadable ones skipped. A
// reply with no response, no arguments or no "list" array is a failure: reading it as "no
// addresses" would empty the stored list.
std::expected<std::vector<MaskedAddress>, provider::SyncError> read_masked_get_reply(
    std::span<const core::json::Value> responses);

// The address a create reply reports, with state enabled and the trimmed description; refused
// with the set error when the server didn't make it; temporary when it doesn't say what it made.
std::expected<MaskedAddress, provider::SyncError> read_masked_create_reply(
    std::span<const core::json::Value> responses, std::string_view description);

// Success unless "notUpdated" names this id (refused with its set error); a reply with no
// usable response is a failure.
provider::SyncResult<void> read_masked_update_reply(std::span<const core::json::Value> responses,
                                                    std::string_view id);

}  // namespace envelark::jmap
