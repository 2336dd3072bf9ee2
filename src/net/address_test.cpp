// The public-address ranges, their edges, and the look-up that drops the rest.
#include "net/address.h"

#include <gtest/gtest.h>

namespace envelark::net {
namespace {

TEST(PublicAddress, JudgesEachRangeAtItsEdges) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"8.8.8.8", true},
      {"10.1.2.3", false},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"fc00::1", false},
      {"fd00::1", false},
      {"ff02::1", false},
      {"2001:db8::1", true},
      {"2606:4700::1111", true},
      {"::ffff:192.168.1.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::10.0.0.5", false},
      {"::8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::a00:5", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::c0a8:101", false},
  };
  for (auto [text, expected] : cases) {
    const auto address = parse_ip_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(is_public_address(*address), expected) << text;
  }
}

TEST(PublicAddress, ReadsOnlyWholeAddresses) {
  for (std::string_view text : {"", "1.2.3", "1.2.3.4.5", "[::1]", "::1%lo", "2130706433",
                                "0x7f.0.0.1", "example.com", "1.2.3.4 "}) {
    EXPECT_FALSE(parse_ip_address(text)) << text;
  }
  // The mapped form stays an IPv6 address through parsing and printing; it is unpacked to IPv4
  // just for the judgement.
  EXPECT_EQ(parse_ip_address("::ffff:10.0.0.1")->text(), "::ffff:10.0.0.1");
  EXPECT_EQ(parse_ip_address("10.0.0.1")->text(), "10.0.0.1");
}

TEST(PublicOnlyLookUp, RefusesNamesAndLiteralsOfTheLocalMachine) {
  // localhost is answered from the hosts file, so no network is needed.
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]", "2130706433", "10.0.0.5"}) {
    const auto found = resolve_public_only(host);
    ASSERT_FALSE(found) << host;
    // Comparing with kNotPublic shows that the resolver did answer and the filter emptied the
    // list; a failed look-up would carry the resolver's own text. That includes 2130706433, which
    // the system resolver reads as an address although parse_ip_address doesn't.
    EXPECT_EQ(found.error(), kNotPublic) << host;
  }
  // A public literal passes without a name query, and its text comes back without the brackets.
  const auto literal = resolve_public_only("[2606:4700::1111]");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().text(), "2606:4700::1111");
}

}  // namespace
}  // namespace envelark::net
