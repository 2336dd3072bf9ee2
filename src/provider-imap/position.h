// The IMAP sync position: each synced folder's state as the server last reported it, as JSON.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace envelark::imap {

// A folder's state as SELECT with CONDSTORE reports it.
struct Mark {
  std::uint32_t validity = 0;  // UIDVALIDITY
  std::uint32_t next = 0;      // UIDNEXT
  std::uint64_t modseq = 0;    // HIGHESTMODSEQ
  std::uint32_t exists = 0;    // EXISTS
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct Position {
  std::uint32_t version = 1;
  std::map<std::string, Mark> folders;  // by remote name, in byte order
  friend bool operator==(const Position&, const Position&) = default;
};

// Compact JSON: {"version":1,"folders":{"NAME":{"validity":..,"next":..,"modseq":..,"exists":..}}}.
std::string write_position_json(const Position& position);
// The position, or none when the text is unusable. Members may come in any order and unknown
// ones are skipped; a missing or repeated member, a value out of its range or anything after
// the closing brace makes the whole text unusable.
std::optional<Position> read_position_json(std::string_view text);

}  // namespace envelark::imap
