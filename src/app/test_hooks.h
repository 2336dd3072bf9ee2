// Where the whole-program tests send the outside names the program asks for. A build made for
// the tests (ENVELARK_TEST_HOOKS) reads them from the environment, so that the real program in
// the real window can reach the tests' local servers under outside names; every other build
// has none, and the address checks stand as they are.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-accounts/dns.h"

namespace envelark::app {

// ENVELARK_TEST_CONNECT_TO: entries "host:port:address:port" separated by ",", in the form of
// net::HttpOptions::connect_to_for_tests.
std::vector<std::string> test_connect_to();

// ENVELARK_TEST_AUTHORITY: a PEM file of the tests' certificate authority, trusted beside the
// system's by the HTTP clients (net::HttpOptions::extra_ca_file); empty without one.
std::string test_authority_file();

// ENVELARK_TEST_NAME_SERVER: "address:port" (IPv4) of the name server server discovery asks.
std::optional<accounts::DnsConfig::Server> test_name_server();

// ENVELARK_TEST_HOLD_SCRIPTS: a file; while it exists, a page script asked for (`path`, a
// served ".js" file) is held, so that a test sees the page as it stands before any script
// runs, and the file's name with ".held" added is written. True when the script's answer may be
// held in this run: the web view must then not keep it, or a later load would run its cached
// copy unheld. Returns at once, false, in every other build, and for every other file.
bool hold_page_script_for_tests(std::string_view path);

}  // namespace envelark::app
