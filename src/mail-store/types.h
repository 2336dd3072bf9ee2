// Small value types shared by the store and every layer above it: folder roles, list views,
// mail services and safety tiers.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "mail-safety/tier.h"

namespace envelark::store {

// What a folder is for. The order is part of the type: folder lists sort by it.
enum class Role : std::uint8_t { Inbox, Drafts, Sent, Archive, Spam, Trash, Custom };

constexpr std::string_view role_name(Role role) {
  constexpr std::array<std::string_view, 7> names{"inbox", "drafts", "sent",  "archive",
                                                  "spam",  "trash",  "custom"};
  return names[static_cast<std::size_t>(role)];
}

// The role with exactly this name (names are case-sensitive), or none.
constexpr std::optional<Role> parse_role(std::string_view name) {
  for (std::uint8_t i = 0; i < 7; ++i) {
    if (role_name(static_cast<Role>(i)) == name) return static_cast<Role>(i);
  }
  return std::nullopt;
}

// A stored `folders`.`role` text: anything that is not one of the special names is custom.
constexpr Role role_from_stored(std::string_view text) {
  return parse_role(text).value_or(Role::Custom);
}

// What a conversation list shows.
struct RoleView {
  Role role;
  friend bool operator==(const RoleView&, const RoleView&) = default;
};
struct FolderView {
  std::int64_t id;
  friend bool operator==(const FolderView&, const FolderView&) = default;
};
struct FlaggedView {
  friend bool operator==(const FlaggedView&, const FlaggedView&) = default;
};
using View = std::variant<RoleView, FolderView, FlaggedView>;

// The mail service an account belongs to; "fastmail" accounts use JMAP, the others IMAP.
enum class Service : std::uint8_t { Fastmail, Google, Imap };

constexpr std::string_view service_name(Service service) {
  constexpr std::array<std::string_view, 3> names{"fastmail", "google", "imap"};
  return names[static_cast<std::size_t>(service)];
}

constexpr std::optional<Service> parse_service(std::string_view name) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (service_name(static_cast<Service>(i)) == name) return static_cast<Service>(i);
  }
  return std::nullopt;
}

// A stored `accounts`.`service` text: any text that is not a known name reads as fastmail.
constexpr Service service_from_stored(std::string_view text) {
  return parse_service(text).value_or(Service::Fastmail);
}

using SafetyTier = safety::SafetyTier;

// A stored `safety`.`tier` text. A text that is none of the three names reads as caution, not
// clean: a row we cannot read must never make a message look safe.
constexpr SafetyTier tier_from_stored(std::string_view text) {
  if (text == "clean") return SafetyTier::Clean;
  if (text == "danger") return SafetyTier::Danger;
  return SafetyTier::Caution;
}

}  // namespace envelark::store
