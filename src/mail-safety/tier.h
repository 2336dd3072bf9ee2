// The three verdicts a message can get, shared by the scorer and the store's readers.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace envelark::safety {

// How safe a message looks, in rising order of concern.
enum class SafetyTier : std::uint8_t { Clean, Caution, Danger };

// "clean", "caution" or "danger": the stored and shown names.
constexpr std::string_view safety_tier_name(SafetyTier tier) {
  constexpr std::array<std::string_view, 3> names{"clean", "caution", "danger"};
  return names[static_cast<std::size_t>(tier)];
}

}  // namespace envelark::safety
