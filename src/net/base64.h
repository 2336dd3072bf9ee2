// Base64 in the standard alphabet, as SASL exchanges use it, and its URL-safe form.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace envelark::net {

// With padding.
std::string base64_encode(std::string_view bytes);
// Accepts the text with or without its padding; none for any byte outside the alphabet or a
// length no encoder produces.
std::optional<std::string> base64_decode(std::string_view text);

// The URL and file name safe alphabet ("-" and "_"), without padding, as OAuth and JSON web
// tokens use it.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, bytes outside that alphabet and a last character with bits no encoder sets.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace envelark::net
