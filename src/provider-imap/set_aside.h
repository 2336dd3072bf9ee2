// What stands in the store for a message the server won't hand over, built from what the server
// can still say about it.
#pragma once
#include <string>
#include <string_view>

#include "provider-imap/response.h"

namespace envelark::imap {

inline constexpr std::string_view kUnreadableSubject = "This email couldn't be read";
inline constexpr std::string_view kUnreadableNote =
    "Envelark couldn't read this email on the mail server, so only what the server could tell "
    "about it is shown. Envelark keeps trying, and shows the whole email once the server hands "
    "it over.";

// The text of the message standing in for one that couldn't be read: the headers the server's
// ENVELOPE gives of it (none without one, and then a subject saying so), with the note as its
// only text.
std::string stand_in_text(const Value* envelope);

}  // namespace envelark::imap
