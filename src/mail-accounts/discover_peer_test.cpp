// Server discovery end to end: dnsmasq for the MX and SRV records, and local HTTPS servers,
// trusted through a test authority, standing in for the autoconfig host, the domain's own web
// server and the ISP database.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <memory>

#include "dns_peer.h"
#include "http_peer.h"
#include "mail-accounts/discover.h"
#include "mail-accounts/test_support.h"
#include "net/test_support.h"

namespace envelark::accounts {
namespace {

using namespace std::chrono_literals;
using Route = peers::HttpPeer::Route;

// Mixed case on purpose: the search lower-cases the domain for the hosts it asks, while the user
// name in the answer must keep this spelling.
constexpr std::string_view kAddress = "Me@Example.test";
// Routes are scripted under this bare path, although the request adds an `emailaddress` query that
// shows up in the peer's log.
constexpr std::string_view kAutoconfigPath = "/mail/config-v1.1.xml";
constexpr std::string_view kWellKnownPath = "/.well-known/autoconfig/mail/config-v1.1.xml";

// A usable document naming imap.{host_domain} and smtp.{host_domain}.
std::string document(std::string_view host_domain) {
  // `%EMAILADDRESS%` is left for the reader of the document to replace, so the tests see the typed
  // address come back as the user name.
  const std::string d(host_domain);
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"" + d +
         "\"><incomingServer type=\"imap\"><hostname>imap." + d +
         "</hostname><port>993</port><socketType>SSL</socketType><username>%EMAILADDRESS%"
         "</username><authentication>password-cleartext</authentication></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname>smtp." +
         d +
         "</hostname><port>465</port><socketType>SSL</socketType></outgoingServer>"
         "</emailProvider></clientConfig>";
}

// The same document grown to exactly `size` bytes with a comment after the root element.
std::string document_of_size(std::string_view host_domain, std::size_t size) {
  // The 7 bytes are the comment's own marks, 4 to open and 3 to close. `size` must be at least the
  // base length plus 7, since the subtraction is unsigned and would wrap to a huge count.
  const std::string base = document(host_domain);
  return base + "<!--" + std::string(size - base.size() - 7, 'x') + "-->";
}

// Both servers accept OAuth2 alone and sit on a host that is no known service, so reading this
// gives NeedsOwnSignIn rather than servers.
const std::string kOAuthOnly =
    "<clientConfig><emailProvider><incomingServer type='imap'><hostname>imap.example.test"
    "</hostname><socketType>SSL</socketType><authentication>OAuth2</authentication>"
    "</incomingServer><outgoingServer type='smtp'><hostname>smtp.example.test</hostname>"
    "<socketType>SSL</socketType><authentication>OAuth2</authentication></outgoingServer>"
    "</emailProvider></clientConfig>";

Route ok(std::string body) { return {200, {{"Content-Type", "text/xml"}}, std::move(body)}; }
// `location` may be a bare path, resolved against the current host, or a full URL; the redirect
// test uses both.
Route redirect(std::string location) { return {302, {{"Location", std::move(location)}}, ""}; }
// A status from 400 to 599 makes the search skip the body and go on to the next document.
Route not_found() { return {404, {}, "no"}; }

DiscoveryAnswer servers(std::string host_domain, bool outside,
                        std::string user = std::string(kAddress)) {
  return FoundServers{{"imaps://imap." + host_domain + ":993",
                       "smtps://smtp." + host_domain + ":465", std::move(user)},
                      outside};
}

// The address and options are taken by value so that they live in the coroutine's frame. `out` is
// only a reference and must outlive the run; it stays empty if the search never finishes.
asio::awaitable<void> discover_into(std::string address, DiscoveryOptions options,
                                    std::optional<DiscoveryAnswer>& out) {
  auto found = find_mail_servers(std::move(address), std::move(options));
  out = co_await std::move(found);
}

// Wires the search to local peers: three HTTPS servers that start with the fixture, and a DNS
// server that starts on demand. A test scripts routes and records first, then calls discover(),
// which builds fresh options each time, so routes or records changed between two calls take effect
// in the second.
class Discovery : public ::testing::Test {
 protected:
  // The body runs after the members are initialised, so the three peers already have their
  // authority files to copy. The stream closes at the end of the constructor, which completes the
  // bundle before a client reads it.
  Discovery() : dir_("envelark-discovery") {
    // One bundle trusts all three servers, each of which has an authority of its own.
    std::ofstream bundle(dir_.path() + "/ca.pem");
    for (const auto* peer : {&autoconfig_, &domain_, &isp_})
      bundle << peers::read_file(peer->ca_file());
  }

  void start_dns(std::vector<std::string> records) {
    // Makes dnsmasq answer for everything under .test itself, so a name or type without a record
    // gets a negative answer instead of being forwarded upstream.
    records.push_back("--local=/test/");
    // A second call replaces the running server, records and all; nothing is merged with the
    // earlier ones.
    dns_ = std::make_unique<peers::Dnsmasq>(records);
  }

  DiscoveryOptions options() const {
    DiscoveryOptions options;
    options.http.extra_ca_file = dir_.path() + "/ca.pem";
    auto to = [](std::string_view host, const peers::HttpPeer& peer) {
      return std::string(host) + ":443:127.0.0.1:" + std::to_string(peer.port());
    };
    options.http.connect_to_for_tests = {to("autoconfig.example.test", autoconfig_),
                                         to("example.test", domain_), to("isp.test", isp_)};
    options.isp_database_url = "https://isp.test/v1.1/";
    // Without a server here the look-ups would use the system's own resolver, so options() must be
    // called after start_dns().
    if (dns_) options.dns.server = DnsConfig::Server{"127.0.0.1", dns_->port()};
    return options;
  }

  DiscoveryAnswer discover(std::string address = std::string(kAddress)) {
    // Even a test with no records needs a DNS server, or its MX and SRV look-ups would leave the
    // machine.
    if (!dns_) start_dns({});
    asio::io_context io;
    std::optional<DiscoveryAnswer> answer;
    asio::co_spawn(io, discover_into(std::move(address), options(), answer), asio::detached);
    // If 60 seconds pass, this expectation fails the test. That matters because the fallback below
    // returns NothingFound, which some tests expect as their real answer.
    EXPECT_TRUE(net::run_on_threads(io, 2, 60s));
    return answer.value_or(DiscoveryAnswer(NothingFound{}));
  }

  peers::TempDir dir_;
  peers::HttpPeer autoconfig_{{.dns_name = "autoconfig.example.test"}};
  peers::HttpPeer domain_{{.dns_name = "example.test"}};
  peers::HttpPeer isp_{{.dns_name = "isp.test"}};
  // Null until start_dns() runs, which is how options() and discover() tell whether a server is
  // there.
  std::unique_ptr<peers::Dnsmasq> dns_;
};

TEST_F(Discovery, TheAutoconfigHostAnswersFirst) {
  autoconfig_.script(std::string(kAutoconfigPath), ok(document("example.test")));
  EXPECT_EQ(discover("  Me+Tag@Example.TEST\n"),
            servers("example.test", false, "Me+Tag@Example.TEST"));
  // The domain lower-cased in the host, the address as typed (trimmed) in the query.
  EXPECT_EQ(autoconfig_.log(), "GET /mail/config-v1.1.xml?emailaddress=Me%2BTag%40Example.TEST\n");
  // Empty logs show that the search stopped at the first usable document and asked nobody else.
  EXPECT_EQ(domain_.log(), "");
  EXPECT_EQ(isp_.log(), "");
}

TEST_F(Discovery, TheWellKnownPathFollowsAMissingAutoconfigHost) {
  autoconfig_.script(std::string(kAutoconfigPath), not_found());
  domain_.script(std::string(kWellKnownPath), ok(document("example.test")));
  EXPECT_EQ(discover(), servers("example.test", false));
  EXPECT_EQ(domain_.log(), "GET " + std::string(kWellKnownPath) + "\n");
  EXPECT_EQ(isp_.log(), "");
}

TEST_F(Discovery, ABodyOverTheLimitIsPassedOver) {
  // The first document is one byte over the limit and the second exactly at it. The different host
  // names in the answer tell which one was read.
  autoconfig_.script(std::string(kAutoconfigPath), ok(document_of_size("too-big.test", 131'073)));
  domain_.script(std::string(kWellKnownPath), ok(document_of_size("just-fits.test", 131'072)));
  EXPECT_EQ(discover(), servers("just-fits.test", true));
}

TEST_F(Discovery, ABodyThatIsNotUtf8IsPassedOver) {
  // The stray byte sits in a comment after the root element, where it touches no server setting:
  // the whole body is checked as UTF-8 before any of it is parsed.
  autoconfig_.script(std::string(kAutoconfigPath), ok(document("latin.test") + "<!-- \xE9 -->"));
  isp_.script("/v1.1/example.test", ok(document("isp-said.test")));
  EXPECT_EQ(discover(), servers("isp-said.test", true));
}

TEST_F(Discovery, RedirectsStayOnHttpsAndStopAfterTwo) {
  // To plain http: refused, and the search goes on.
  autoconfig_.script(std::string(kAutoconfigPath),
                     redirect("http://example.test/.well-known/plain.xml"));
  domain_.script(std::string(kWellKnownPath), not_found());
  domain_.script("/.well-known/plain.xml", ok(document("plain.test")));
  isp_.script("/v1.1/example.test", ok(document("isp-said.test")));
  EXPECT_EQ(discover(), servers("isp-said.test", true));
  // Only the well-known request reached this peer, so the plain.xml route was never fetched
  // through the redirect.
  EXPECT_EQ(domain_.log(), "GET " + std::string(kWellKnownPath) + "\n");

  // Two redirects are followed; a third is not.
  autoconfig_.script(std::string(kAutoconfigPath), redirect("/one"));
  autoconfig_.script("/one", redirect("https://autoconfig.example.test/two"));
  autoconfig_.script("/two", ok(document("after-two.test")));
  EXPECT_EQ(discover(), servers("after-two.test", true));
  // Scripting a path again replaces its route. The chain is now /one, /two, /three, and the third
  // hop exceeds the limit of two, so the search falls through the 404 to the ISP database.
  autoconfig_.script("/two", redirect("/three"));
  autoconfig_.script("/three", ok(document("after-three.test")));
  EXPECT_EQ(discover(), servers("isp-said.test", true));
  EXPECT_EQ(autoconfig_.log().find("/three"), std::string::npos);
}

TEST_F(Discovery, TheMailExchangersDomainsAreAskedOfTheIspDatabaseInPreferenceOrder) {
  // Listed in reverse order to prove the sorting. Preference 5 gives example.test itself, already
  // asked, so it is skipped; 10 and 20 both give hoster.test, asked once; 30 gives other.test.
  start_dns({"--mx-host=example.test,mx.other.test,30", "--mx-host=example.test,mx2.hoster.test,20",
             "--mx-host=example.test,mx1.hoster.test,10",
             "--mx-host=example.test,mx.example.test,5"});
  isp_.script("/v1.1/other.test", ok(document("other.test")));
  // Servers of another domain, which the add-account dialog must ask about.
  EXPECT_EQ(discover(), servers("other.test", true));
  EXPECT_EQ(isp_.log(), "GET /v1.1/example.test\nGET /v1.1/hoster.test\nGET /v1.1/other.test\n");
}

TEST_F(Discovery, SrvRecordsAnswerWhenNoDocumentDoes) {
  start_dns({"--srv-host=_imaps._tcp.example.test,imap.example.test,993",
             "--srv-host=_submission._tcp.example.test,smtp.example.test,587"});
  EXPECT_EQ(
      discover(" Me@Example.test "),
      DiscoveryAnswer(FoundServers{{"imaps://imap.example.test:993",
                                    "smtp+starttls://smtp.example.test:587", "Me@Example.test"},
                                   false}));
  // The logs show that documents were asked for before the SRV records were used.
  EXPECT_NE(autoconfig_.log(), "");
  EXPECT_NE(isp_.log(), "");
}

TEST_F(Discovery, AKnownServicesServersSendTheUserToItsSignIn) {
  // The records belong to example.test but point at Google's hosts, so the answer is the service
  // to sign in with, not a pair of server addresses.
  start_dns({"--srv-host=_imaps._tcp.example.test,imap.gmail.com,993",
             "--srv-host=_submissions._tcp.example.test,smtp.gmail.com,465"});
  EXPECT_EQ(discover(), DiscoveryAnswer(SignInWith{Service::Google}));
}

TEST_F(Discovery, AnOwnSignInCountsOnlyWhenNothingBetterIsFound) {
  autoconfig_.script(std::string(kAutoconfigPath), ok(kOAuthOnly));
  // No later document and no SRV record improves on it, so the remembered flag decides the answer.
  EXPECT_EQ(discover(), DiscoveryAnswer(NeedsOwnSignIn{}));
  isp_.script("/v1.1/example.test", ok(document("example.test")));
  EXPECT_EQ(discover(), servers("example.test", false));

  isp_.script("/v1.1/example.test", not_found());
  // Replaces the empty DNS server that the first discover() started. The OAuth-only document is
  // still in place, so this shows SRV servers outranking it too.
  start_dns({"--srv-host=_imaps._tcp.example.test,imap.example.test,993",
             "--srv-host=_submissions._tcp.example.test,smtp.example.test,465"});
  EXPECT_EQ(discover(), servers("example.test", false));
}

TEST_F(Discovery, NothingFoundAsksForTheServersByHand) {
  EXPECT_EQ(discover(), DiscoveryAnswer(NothingFound{}));
  EXPECT_NE(autoconfig_.log(), "");
  EXPECT_NE(domain_.log(), "");
  EXPECT_NE(isp_.log(), "");
}

TEST_F(Discovery, AnAddressWithoutAUsableDomainAsksNobody) {
  start_dns({});
  // In turn: no @ sign, a domain without a dot, an empty domain, and nothing left after trimming.
  // Each returns before the HTTP client is even built.
  for (std::string address : {"no-at-sign.example.test", "me@localhost", "me@", " "}) {
    EXPECT_EQ(discover(address), DiscoveryAnswer(NothingFound{})) << address;
  }
  EXPECT_EQ(autoconfig_.log() + domain_.log() + isp_.log(), "");
  EXPECT_EQ(dns_->log().find("query[MX]"), std::string::npos);
  EXPECT_EQ(dns_->log().find("query[SRV]"), std::string::npos);
}

TEST_F(Discovery, AServerThatNeverAnswersCostsItsTimeLimit) {
  autoconfig_.script(std::string(kAutoconfigPath),
                     Route{.status = 200, .headers = {}, .body = "", .stall = true});
  isp_.script("/v1.1/example.test", ok(document("isp-said.test")));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(discover(), servers("isp-said.test", true));
  // Generously bounded: the stalled request was given up at its limit, not left to hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// SRV targets become server addresses; a name with other bytes could make them say something
// else, so such a record is passed over like one saying "not offered".
TEST_F(Discovery, SrvTargetsMustBePlainHostNames) {
  // The two raw records have the best priorities, 0 and 1, and the "." target has 5. Each would
  // win if it were not passed over, so the answer must come from the record at priority 10.
  start_dns({
      // Priority 0, weight 0, port 993, target "mail.example:25.test".
      "--dns-rr=_imaps._tcp.example.test,33,"
      "0000000003e1046d61696c0a6578616d706c653a3235047465737400",
      // Priority 1: target "a/b.test".
      "--dns-rr=_imaps._tcp.example.test,33,0001000003e103612f62047465737400",
      "--srv-host=_imaps._tcp.example.test,imap.example.test,993,10",
      "--srv-host=_imaps._tcp.example.test,.,993,5",
      "--srv-host=_submissions._tcp.example.test,xn--bcher-kva.test,465",
  });
  EXPECT_EQ(discover(),
            DiscoveryAnswer(FoundServers{{"imaps://imap.example.test:993",
                                          "smtps://xn--bcher-kva.test:465", std::string(kAddress)},
                                         true}));
}

TEST_F(Discovery, SrvRecordsAreChosenByPriorityThenWeight) {
  // Priority goes first: low.example.test loses at 20 despite its weight of 90, and at 10 the
  // weight 20 beats 5. With priority and weight equal, a.example.test is expected although b is
  // listed first. The STARTTLS record is not used while a `_submissions` one exists.
  start_dns({
      "--srv-host=_imaps._tcp.example.test,light.example.test,993,10,5",
      "--srv-host=_imaps._tcp.example.test,heavy.example.test,994,10,20",
      "--srv-host=_imaps._tcp.example.test,low.example.test,995,20,90",
      "--srv-host=_submissions._tcp.example.test,b.example.test,465,0,0",
      "--srv-host=_submissions._tcp.example.test,a.example.test,466,0,0",
      "--srv-host=_submission._tcp.example.test,starttls.example.test,587",
  });
  EXPECT_EQ(discover(),
            DiscoveryAnswer(FoundServers{{"imaps://heavy.example.test:994",
                                          "smtps://a.example.test:466", std::string(kAddress)},
                                         false}));
}

TEST_F(Discovery, SrvServersNeedBothAnImapAndASubmissionRecord) {
  start_dns({"--srv-host=_submissions._tcp.example.test,smtp.example.test,465",
             "--srv-host=_imaps._tcp.other.test,imap.other.test,993",
             "--srv-host=_imaps._tcp.dot.test,,993",
             "--srv-host=_submissions._tcp.dot.test,smtp.dot.test,465"});
  // Taken after start_dns() so that it holds that server's port. These look-ups block and run
  // directly on the test's thread, without any document requests.
  const DnsConfig dns = options().dns;
  EXPECT_EQ(lookup_srv_servers("example.test", "me@example.test", dns), std::nullopt);
  EXPECT_EQ(lookup_srv_servers("other.test", "me@other.test", dns), std::nullopt);
  EXPECT_EQ(lookup_srv_servers("dot.test", "me@dot.test", dns), std::nullopt);
  EXPECT_EQ(best_srv_target("_imaps._tcp.dot.test", dns), std::nullopt);
  // The IMAP record of other.test is found on its own, so the missing submission record is what
  // made the pair fail above.
  EXPECT_EQ(best_srv_target("_imaps._tcp.other.test", dns),
            (std::pair<std::string, std::uint16_t>{"imap.other.test", 993}));
}

}  // namespace
}  // namespace envelark::accounts
