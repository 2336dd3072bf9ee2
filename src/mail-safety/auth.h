// Building a message's safety facts at ingest, above all the verdict of its
// Authentication-Results headers: only the block stamped by the user's own mail service counts.
//
// Pure; it never fails (malformed pieces are skipped) and any thread may call it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-safety/facts.h"

namespace envelark::safety {

// What ingest reads of a fetched message.
struct SafetyMessage {
  std::string from_email;
  std::optional<std::string> from_name;
  std::optional<std::string> html;  // already sanitised
  std::vector<std::string> attachment_names;
};

struct SafetyHeaders {
  std::vector<std::string> authentication_results;  // every value, in message order
  std::vector<std::string> reply_to;                // addresses, as written
  std::optional<std::string> list_id;
};

// `trusted_ids`: the host or domain names with which the user's mail service stamps its
// results; empty when it is not known, which makes every outcome "unknown".
Facts read_auth_facts(const SafetyMessage& message, const SafetyHeaders& headers,
                      const std::vector<std::string>& trusted_ids);

// One ";"-separated piece of a header value: the text outside parentheses (quoted white space
// and ";" written as "_") and everything inside them.
struct HeaderPart {
  std::string text;
  std::string comment;
  friend bool operator==(const HeaderPart&, const HeaderPart&) = default;
};
std::vector<HeaderPart> tokenise_auth_header(std::string_view value);

struct MethodResult {
  std::string method;                                           // lower case, cut at "/"
  std::string result;                                           // lower case
  std::vector<std::pair<std::string, std::string>> properties;  // keys lower case
  std::string comment;                                          // lower case
  friend bool operator==(const MethodResult&, const MethodResult&) = default;
};

struct AuthHeader {
  std::string authserv_id;  // lower case
  std::vector<MethodResult> results;
  friend bool operator==(const AuthHeader&, const AuthHeader&) = default;
};

// None when the value names no authentication service.
std::optional<AuthHeader> read_auth_header(std::string_view value);

}  // namespace envelark::safety
