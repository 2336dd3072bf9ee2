// FETCH answers and UID sets, shared by every command that names or reads messages.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider-imap/body_structure.h"
#include "provider-imap/response.h"

namespace envelark::imap {

// What the provider keeps of one FETCH answer; other items are ignored.
struct FetchedMessage {
  std::optional<std::uint32_t> uid;
  bool seen = false;
  bool flagged = false;
  std::optional<std::string> internal_date;  // as the server wrote it
  std::optional<std::uint64_t> modseq;
  std::optional<std::uint64_t> gmail_message_id;
  std::optional<std::uint64_t> gmail_thread_id;
  std::vector<std::string> gmail_labels;
  std::string body_prefix;  // BODY[]: the first bytes of the whole message
  bool has_body = false;    // a BODY[] item came (a server may answer without the one asked for)
  std::vector<BodyStructure> body_structures;  // every BODYSTRUCTURE item, in order
  // Decoded sizes of base64 leaves past the prefix, by section, worked out from their ends.
  std::map<std::string, std::uint64_t> decoded_sizes;
};

// "3:5,7,9:10": sorted, without repeats, runs as ranges. Empty for no UIDs.
std::string uid_set_text(std::vector<std::uint32_t> uids);

// A UID set as a command writes it ("3:5,7", "1:*"): its ranges, each from low to high
// whichever way it was written; empty for the empty text, none for a malformed set. "*" stands
// for the folder's largest UID, unknown here: as one end of a range it is taken to lie above the
// other, alone it could be any UID.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> uid_set_ranges(
    std::string_view text);

// Whether an answer's UID lies in the set its command named; never for a malformed set.
bool uid_set_contains(std::string_view set, std::uint32_t uid);

// The modifier that limits a UID FETCH to messages changed since `modseq`: empty for 0 (a folder
// with nothing stored): CHANGEDSINCE takes only a positive mod-sequence, and every message is
// wanted then anyway.
std::string changed_since_modifier(std::uint64_t modseq);

// The value of the last data item called `name` (compared ignoring ASCII case) in one FETCH
// answer, or none; for items the FetchedMessage doesn't keep, such as a body section.
Value* fetched_item(Value& items, std::string_view name);
const Value* fetched_item(const Value& items, std::string_view name);

// Whether a response is a FETCH answer, readable or not, that names a UID of `uid_set`: what a
// UID FETCH of that set asked for, unlike news the server sends of other messages meanwhile.
bool answers_uid_in(const Response& response, std::string_view uid_set);

// The data items of one FETCH answer (the list after "FETCH"), in the server's order; a later
// item of a kind replaces an earlier one. Items that don't read as their kind are ignored. The
// body's bytes are moved out of `items`, never copied: pass an rvalue to keep them.
FetchedMessage read_fetched_message(Value items);

}  // namespace envelark::imap
