// Reading a mail autoconfiguration document into a discovery answer.
//
// Pure and never failing: a document it can't use, in whole or in part, narrows what it yields.
// No entity of a document type declaration is ever expanded and nothing outside the text is
// read. Any thread may call it.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "mail-accounts/servers.h"

namespace envelark::accounts {

// The servers of the document's incomingServer and outgoingServer elements (wherever they
// stand; a namespace prefix is allowed) that can be used with a password over TLS: the first
// "SSL" IMAP server, and the first "SSL" SMTP server or else the first "STARTTLS" one, each
// with a plain host name. The user name comes from the IMAP server's `username` with its
// %EMAILADDRESS%, %EMAILLOCALPART% and %EMAILDOMAIN% filled in from `address` (the address
// itself when it has none). Servers of a known service answer SignInWith; a document whose
// IMAP servers all take only OAuth2 answers NeedsOwnSignIn; anything else unusable answers
// NothingFound. Reading stops at the first malformation, keeping the servers ended before it.
DiscoveryAnswer read_autoconfig_xml(std::string_view document, std::string_view address);

// True when the list is empty or names a password kind ("password-cleartext", "plain",
// "password-encrypted", "secure"; exact case).
bool accepts_password_sign_in(std::span<const std::string> authentication);

}  // namespace envelark::accounts
