// Drafts kept on this machine, and the masked addresses a mail service made for an account.
//
// The draft commands save and list drafts; the masked-address commands replace an account's
// list with the service's, save new ones and change states. Writers need the writer; the row
// readers take rows of either connection.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/connection.h"

namespace envelark::store {

struct DraftRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string subject;     // for listing
  std::string recipients;  // as the composer lists them, for listing
  std::string payload;     // the composer's own saved state; the store never looks inside
  std::int64_t updated_at = 0;
  friend bool operator==(const DraftRow&, const DraftRow&) = default;
};

// Inserts the draft, or (given an id) updates every other column of that row; returns the id.
std::int64_t upsert_draft_row(Connection& connection, std::optional<std::int64_t> id,
                              std::int64_t account_id, std::string_view subject,
                              std::string_view recipients, std::string_view payload,
                              std::int64_t updated_at);

// A row of id, account id, subject, recipients, payload, updated at.
DraftRow read_draft_row(const Statement& row);

// Every draft of every account, most recently saved first (the higher id first within a second).
std::vector<DraftRow> list_draft_rows(Connection& connection);

// Deletes the draft; an id without a row is no error.
void delete_draft_row(Connection& connection, std::int64_t id);

// The payloads of queued sends and saved drafts: every stored text that may name a staged
// attachment file, for the outbox clean-up to search.
std::vector<std::string> staged_file_payloads(Connection& connection);

enum class MaskedState : std::uint8_t { Pending, Enabled, Disabled, Deleted };

std::string_view masked_state_name(MaskedState state);

struct MaskedAddressRow {
  std::string remote_id;  // the service's id
  std::string email;
  MaskedState state = MaskedState::Disabled;
  std::string description;                     // the user's note
  std::string for_domain;                      // the site it was made for
  std::optional<std::string> created_at;       // the service's date-time text
  std::optional<std::string> last_message_at;  // the service's date-time text
  friend bool operator==(const MaskedAddressRow&, const MaskedAddressRow&) = default;
};

// The account's addresses that are not deleted: newest creation time first (undated ones
// last), then by address.
std::vector<MaskedAddressRow> list_masked_addresses(Connection& connection,
                                                    std::int64_t account_id);

// A row of remote_id, email, state, description, for_domain, created_at, last_message_at; an
// unknown state text reads as disabled.
MaskedAddressRow read_masked_row(const Statement& row);

// Inserts the row, replacing the account's row with the same remote id.
void save_masked_address(Connection& connection, std::int64_t account_id,
                         const MaskedAddressRow& row);

// Makes these the account's stored addresses, in one transaction.
void replace_masked_addresses(Connection& connection, std::int64_t account_id,
                              std::span<const MaskedAddressRow> rows);

// Sets the state of the account's address with this remote id.
void set_masked_address_state(Connection& connection, std::int64_t account_id,
                              std::string_view remote_id, MaskedState state);

}  // namespace envelark::store
