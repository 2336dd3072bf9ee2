// Brand logos of sender domains and when each domain is next due a look-up, and the senders'
// own photos.
//
// The brand-logo task writes the logos; the `senderlogo` scheme and the conversation lists read
// them. The sender-photo scheme reads and writes the photos.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Up to `limit` sender domains (lower case) of mail whose authentication was proven and that
// aren't waiting for a later look-up at `now`, the domain of the newest mail first.
std::vector<std::string> logo_domains_due(Connection& connection, std::int64_t now,
                                          std::int64_t limit);

// Removes the domain's logo; true when there was one.
bool delete_sender_logo(Connection& connection, std::string_view domain);

// Inserts or replaces the domain's logo.
void upsert_sender_logo(Connection& connection, std::string_view domain,
                        std::span<const std::byte> image, std::string_view kind,
                        std::string_view content_type, std::int64_t updated_at);

// A sender's stored photo look-up: the photo, when one was found, and when it was looked for.
struct SenderPhotoRow {
  std::optional<std::string> content_type;
  std::optional<Bytes> image;
  std::int64_t checked_at = 0;
};
std::optional<SenderPhotoRow> get_sender_photo(Connection& connection, std::string_view sender);

// Records a look-up of the sender's photo, with the photo found (none: nothing was found).
void upsert_sender_photo(Connection& connection, std::string_view sender,
                         std::optional<std::string_view> content_type,
                         std::optional<std::span<const std::byte>> image, std::int64_t checked_at);

// Forgets every sender photo and brand logo and when each domain was looked up, in one
// transaction.
void clear_sender_pictures(Connection& connection);

}  // namespace envelark::store
