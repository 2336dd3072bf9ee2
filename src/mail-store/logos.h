// Brand logos of sender domains and when each domain is next due a look-up.
//
// The brand-logo task writes them; the `senderlogo` scheme and the conversation lists read
// them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail-store/connection.h"

namespace envelark::store {

struct SenderLogo {
  Bytes image;
  bool favicon = false;  // the row's kind is "favicon"; any other kind is a brand logo
  std::string content_type;
  friend bool operator==(const SenderLogo&, const SenderLogo&) = default;
};

// The domain's logo, or none; an image that is not a BLOB is an error.
std::optional<SenderLogo> get_sender_logo(Connection& connection, std::string_view domain);

// Sets when the domain is next due a look-up; returns the rows changed.
std::int64_t set_logo_check_after(Connection& connection, std::string_view domain,
                                  std::int64_t check_after);

}  // namespace envelark::store
