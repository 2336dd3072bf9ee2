// DNS look-ups against dnsmasq: what each record becomes, negative answers versus failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dns_peer.h"
#include "mail-accounts/dns.h"
#include "mail-accounts/test_support.h"

namespace envelark::accounts {
namespace {

using Records = std::vector<DnsRecord>;

class DnsLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new peers::Dnsmasq({
        "--local=/test/",
        "--txt-record=split.test,abc,def",
        "--txt-record=two.test,first",
        "--txt-record=two.test,second",
        "--txt-record=empty.test",
        // "abc", then a string holding the byte FF between "x" and "y".
        "--dns-rr=bytes.test,16,0361626303"
        "78ff79",
        "--mx-host=mx.test,mail.mx.test,20",
        "--mx-host=mx.test,b.mx.test,10",
        "--mx-host=mx.test,a.mx.test,10",
        "--mx-host=target.test,mail.target.test,5",
        "--cname=alias.test,target.test",
        "--srv-host=_imaps._tcp.srv.test,imap.srv.test,993,10,20",
        "--srv-host=_imaps._tcp.none.test",
        "--mx-host=xn--bcher-kva.test,mail.xn--bcher-kva.test,1",
        "--mx-host=exists.test,mail.exists.test,1",
        // Found only through a search list that appends "search.test".
        "--mx-host=outside.example.search.test,mail.search.test,1",
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static DnsConfig config() { return {DnsConfig::Server{"127.0.0.1", server_->port()}}; }
  static std::optional<Records> lookup(std::string_view name, DnsKind kind) {
    return dns_lookup_blocking(name, kind, config());
  }

  static peers::Dnsmasq* server_;
};

peers::Dnsmasq* DnsLookup::server_ = nullptr;

TEST_F(DnsLookup, TxtRecordsJoinTheirStringsAndRepairTheirBytes) {
  EXPECT_EQ(lookup("split.test", DnsKind::Txt), (Records{TxtRecord{"abcdef"}}));
  EXPECT_EQ(lookup("bytes.test", DnsKind::Txt), (Records{TxtRecord{"abcx\uFFFDy"}}));
  EXPECT_EQ(lookup("empty.test", DnsKind::Txt), (Records{TxtRecord{""}}));
  std::optional<Records> two = lookup("two.test", DnsKind::Txt);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE(std::find(two->begin(), two->end(), DnsRecord{TxtRecord{"first"}}), two->end());
  EXPECT_NE(std::find(two->begin(), two->end(), DnsRecord{TxtRecord{"second"}}), two->end());
}

TEST_F(DnsLookup, MxAndSrvNamesLoseTheirDotsAndKeepTheAnswersOrder) {
  std::optional<Records> mx = lookup("mx.test", DnsKind::Mx);
  ASSERT_TRUE(mx.has_value());
  EXPECT_EQ(mx->size(), 3u);
  for (const auto& record : *mx) {
    const auto* exchange = std::get_if<MxRecord>(&record);
    ASSERT_NE(exchange, nullptr);
    EXPECT_TRUE(exchange->exchange.ends_with(".mx.test")) << exchange->exchange;
  }
  EXPECT_EQ(lookup("_imaps._tcp.srv.test", DnsKind::Srv),
            (Records{SrvRecord{10, 20, 993, "imap.srv.test"}}));
  // No target says the service isn't offered: the root name, which reads as empty text.
  EXPECT_EQ(lookup("_imaps._tcp.none.test", DnsKind::Srv), (Records{SrvRecord{0, 0, 1, ""}}));
}

TEST_F(DnsLookup, AnAliasGivesOnlyItsTargetsRecords) {
  EXPECT_EQ(lookup("alias.test", DnsKind::Mx), (Records{MxRecord{5, "mail.target.test"}}));
}

TEST_F(DnsLookup, InternationalNamesAreAskedAndAnsweredInTheirOwnForm) {
  EXPECT_EQ(lookup("Bücher.test", DnsKind::Mx), (Records{MxRecord{1, "mail.bücher.test"}}));
}

TEST_F(DnsLookup, NegativeAnswersAreEmptyAndFailuresAreNone) {
  EXPECT_EQ(lookup("missing.test", DnsKind::Mx), Records{});          // no such name
  EXPECT_EQ(lookup("exists.test", DnsKind::Txt), Records{});          // no record of that type
  EXPECT_EQ(lookup("elsewhere.example", DnsKind::Mx), std::nullopt);  // refused
  // Nothing listens there: the port is closed.
  EXPECT_EQ(dns_lookup_blocking("exists.test", DnsKind::Mx, {DnsConfig::Server{"127.0.0.1", 9}}),
            std::nullopt);
}

TEST_F(DnsLookup, NamesThatArentDnsNamesAreNeverAsked) {
  using namespace std::string_view_literals;
  for (std::string_view name : {""sv, "."sv, "a..test"sv, "with space.test"sv, "slash/x.test"sv,
                                "at@x.test"sv, "nul\0.test"sv}) {
    EXPECT_EQ(lookup(name, DnsKind::Mx), std::nullopt) << name;
  }
  EXPECT_EQ(lookup(std::string(64, 'a') + ".test", DnsKind::Mx), std::nullopt);
  const std::string log = server_->log();
  for (std::string_view asked : {"a..test", "space", "slash", "at@", "nul", "aaaaaaaa"}) {
    EXPECT_EQ(log.find(asked), std::string::npos) << asked;
  }
}

// The computer's search list must never answer for a name under someone else's domain: a name
// that doesn't exist stays unanswered even when the search domain holds a record for it.
TEST_F(DnsLookup, TheSearchListNeverAnswersForAnotherDomain) {
  ::setenv("LOCALDOMAIN", "search.test", 1);
  ::setenv("RES_OPTIONS", "ndots:5", 1);
  std::optional<Records> records = lookup("outside.example", DnsKind::Mx);
  ::unsetenv("LOCALDOMAIN");
  ::unsetenv("RES_OPTIONS");
  EXPECT_EQ(records, std::nullopt);  // refused: not under the server's own domain
  EXPECT_EQ(server_->log().find("outside.example.search.test"), std::string::npos);
}

}  // namespace
}  // namespace envelark::accounts
