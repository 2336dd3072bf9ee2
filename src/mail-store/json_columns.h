// The JSON texts the store keeps in its columns: writers and their lenient readers.
//
// Writers produce compact JSON in a fixed key order. Readers never fail: a text that is not the
// expected form gives an empty list or no value, as the store's conventions ask, so one broken
// row never stops a list from being read.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/records.h"

namespace envelark::store {

// `accounts`.`servers`: {"imap":…,"smtp":…,"username":…}.
std::string write_servers_json(const MailServers& servers);
// None for NULL, for text that is not JSON or has anything but white space after the object,
// and for an object where one of the three members is missing, repeated or not a text; other
// members are ignored.
std::optional<MailServers> read_servers_json(const std::optional<std::string>& text);

// `messages`.`unsubscribe`: the members "oneClick", "mailto", "web", each only when present.
std::string write_unsubscribe_json(const Unsubscribe& unsubscribe);
// None for NULL and for malformed text. Keys in any order, a missing key or null is an absent
// method, unknown keys are skipped; the three-element array [oneClick, mailto, web] is read
// too. A repeated key or a value of another type makes the whole record absent.
std::optional<Unsubscribe> read_unsubscribe_json(const std::optional<std::string>& text);

// `messages`.`to_json` and `cc_json`: [[name or null, email], …].
std::string write_address_list_json(std::span<const MessageAddress> addresses);
// The pairs as people; any malformation (of the text or of one element) gives an empty list.
std::vector<Person> read_person_list_json(std::string_view text);

// `messages`.`rfc_references`: an array of strings.
std::string write_string_list_json(std::span<const std::string> texts);
// The strings; a text that is not an array of strings gives an empty list.
std::vector<std::string> read_string_list_json(std::string_view text);

// `safety`.`link_checks`: an array of {"url","shown","host"} objects, each member a text (an
// element may also be the array [url, shown, host]); other members are ignored. Any
// malformation (a member missing, repeated or not a text) gives an empty list.
std::vector<safety::LinkCheck> read_link_checks_json(std::string_view text);

}  // namespace envelark::store
