// The autoconfiguration reader: which servers a document yields, their addresses and the user
// name, and what narrows them.
#include "mail-accounts/autoconfig.h"

#include <gtest/gtest.h>

#include "mail-accounts/test_support.h"

// The cases name only the fields they change; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace envelark::accounts {
namespace {

// Feeds small documents to `read_autoconfig_xml` and checks the `DiscoveryAnswer` that comes back.
// Where the choice of servers matters, a test describes them as `Server` values, which `xml` turns
// into elements and `document` wraps into a whole document; where the form of the markup matters,
// the text is written by hand. The tests are tables whose rows typically vary one detail of an
// otherwise usable pair, so that a changed answer can be traced to that detail. This address mixes
// upper and lower case so that a user name with altered letters would fail the comparison.
constexpr std::string_view kAddress = "Me.Name@Example.com";

// The defaults make a usable IMAP server, so a row names just what it changes. Some rows and
// `smtp` fill the fields by position and others by name, which must follow the declaration order
// too: moving a field, or adding one before the end, breaks or silently shifts them.
struct Server {
  std::string type = "imap";
  std::string hostname = "imap.example.com";
  std::string port;  // no element when empty
  std::string socket = "SSL";
  std::string username;  // no element when empty
  std::vector<std::string> authentication;
  std::string element = "incomingServer";
};

// Values go in unescaped, so a '<' or '&' in a field becomes markup. The hostname and socketType
// elements are written even for an empty string, while an empty port or username leaves its
// element out; the port " " is therefore still written, and tests an element without a number.
std::string xml(const Server& s) {
  std::string out =
      "<" + s.element + " type=\"" + s.type + "\"><hostname>" + s.hostname + "</hostname>";
  if (!s.port.empty()) out += "<port>" + s.port + "</port>";
  out += "<socketType>" + s.socket + "</socketType>";
  if (!s.username.empty()) out += "<username>" + s.username + "</username>";
  for (const auto& a : s.authentication) out += "<authentication>" + a + "</authentication>";
  return out + "</" + s.element + ">";
}

// The port stays empty, so the expected address carries the default: 465 for "SSL", 587 for
// "STARTTLS". The socket type comes first among the parameters because it is what the rows vary
// most readily.
Server smtp(std::string socket = "SSL", std::string hostname = "smtp.example.com") {
  return {"smtp", std::move(hostname), "", std::move(socket), "", {}, "outgoingServer"};
}

// The servers stand two levels deep, inside clientConfig and emailProvider, and in the order
// given, which matters because the reader takes the first usable one of each protocol.
std::string document(const std::vector<Server>& servers) {
  std::string body;
  for (const auto& s : servers) body += xml(s);
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"example.com\">" +
         body + "</emailProvider></clientConfig>";
}

// Builds the expected answer for a pair that belongs to no known service; the rows for known
// services expect `SignInWith` instead.
DiscoveryAnswer servers(std::string imap, std::string smtp, std::string username) {
  return FoundServers{{std::move(imap), std::move(smtp), std::move(username)}, false};
}

const DiscoveryAnswer kNothing = NothingFound{};
const DiscoveryAnswer kOwnSignIn = NeedsOwnSignIn{};

// In the row with two SMTP servers, the STARTTLS one comes first in the document but loses,
// because all SMTP candidates are searched for "SSL" before any is searched for "STARTTLS". IMAP
// has no such second search, so an IMAP server with STARTTLS alone ends in NothingFound. The
// socket type "plain" is upper-cased to "PLAIN" and matches neither search, while "ssl" becomes
// "SSL" and is taken.
TEST(Autoconfig, ChoosesTheServersAndBuildsTheirAddresses) {
  const Server imap{"imap", "imap.example.com", "993",
                    "SSL",  "%EMAILADDRESS%",   {"password-cleartext"}};
  struct Case {
    std::string name;
    std::vector<Server> servers;
    DiscoveryAnswer answer;
  } cases[] = {
      {"plain pair",
       {imap, {"smtp", "smtp.example.com", "465", "SSL", "", {}, "outgoingServer"}},
       servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
               std::string(kAddress))},
      {"implicit TLS preferred over earlier STARTTLS",
       {imap, smtp("STARTTLS", "first.example.com"), smtp("SSL", "second.example.com")},
       servers("imaps://imap.example.com:993", "smtps://second.example.com:465",
               std::string(kAddress))},
      {"STARTTLS alone, default ports",
       {{.port = "", .username = ""}, smtp("STARTTLS")},
       servers("imaps://imap.example.com:993", "smtp+starttls://smtp.example.com:587",
               std::string(kAddress))},
      {"IMAP with STARTTLS only is never chosen", {{.socket = "STARTTLS"}, smtp()}, kNothing},
      {"SMTP without TLS is never chosen", {imap, smtp("plain")}, kNothing},
      {"known service", {{.hostname = "imap.gmail.com"}, smtp()}, SignInWith{Service::Google}},
      {"known service below its domain",
       {{.hostname = "a.b.messagingengine.com"}, smtp()},
       SignInWith{Service::Fastmail}},
      {"no SMTP server", {imap}, kNothing},
      {"no IMAP server", {smtp()}, kNothing},
      {"outgoingServer of type imap is an IMAP candidate",
       {{.element = "outgoingServer"}, smtp()},
       servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
               std::string(kAddress))},
      {"letter case",
       {{.type = "IMAP", .hostname = "IMAP.Example.COM", .socket = "ssl"}, smtp()},
       servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
               std::string(kAddress))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_autoconfig_xml(document(c.servers), kAddress), c.answer) << c.name;
  }
}

// NeedsOwnSignIn takes two things: no usable pair, and IMAP servers that each list OAuth2 and
// nothing else. In the row with two STARTTLS servers neither is usable, but the second lists no
// authentication at all, so the answer is NothingFound. "Password-cleartext" with a capital is
// neither a password kind nor "OAuth2", with the same result. An SMTP server that takes only
// OAuth2 doesn't count either, since just the IMAP servers are asked.
TEST(Autoconfig, OnlyOAuthEverywhereNeedsTheProvidersOwnSignIn) {
  struct Case {
    std::string name;
    std::vector<Server> servers;
    DiscoveryAnswer answer;
  } cases[] = {
      {"OAuth2 only", {{.authentication = {"OAuth2"}}, smtp()}, kOwnSignIn},
      {"OAuth2 twice, two servers",
       {{.authentication = {"OAuth2", "OAuth2"}},
        {.socket = "STARTTLS", .authentication = {"OAuth2"}},
        smtp()},
       kOwnSignIn},
      {"OAuth2 beside a password kind",
       {{.authentication = {"OAuth2", "password-cleartext"}}, smtp()},
       servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
               std::string(kAddress))},
      {"an OAuth2-only server beside one without authentication",
       {{.socket = "STARTTLS", .authentication = {"OAuth2"}}, {.socket = "STARTTLS"}, smtp()},
       kNothing},
      {"password kinds are case-sensitive",
       {{.authentication = {"Password-cleartext"}}, smtp()},
       kNothing},
      {"each password kind",
       {{.authentication = {"secure"}}, smtp()},
       servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
               std::string(kAddress))},
      {"SMTP OAuth2 only",
       {{}, {"smtp", "smtp.example.com", "", "SSL", "", {"OAuth2"}, "outgoingServer"}},
       kNothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_autoconfig_xml(document(c.servers), kAddress), c.answer) << c.name;
  }
  // In `encrypted`, the unknown "x" comes first: one password kind anywhere in the list is enough,
  // and unknown kinds beside it do no harm.
  const std::vector<std::string> none, plain = {"plain"}, encrypted = {"x", "password-encrypted"};
  EXPECT_TRUE(accepts_password_sign_in(none));
  EXPECT_TRUE(accepts_password_sign_in(plain));
  EXPECT_TRUE(accepts_password_sign_in(encrypted));
}

// A port that doesn't read never costs the server; it only falls back to the default. So 70000,
// past the 65535 a port can hold, gives 993, while 143 and 65535 are kept as written even though
// they aren't the usual port for implicit TLS.
TEST(Autoconfig, ReadsPortsStrictly) {
  struct Case {
    std::string port;
    std::string imap;
  } cases[] = {
      {"+993", "imaps://imap.example.com:993"},  {"0993", "imaps://imap.example.com:993"},
      {"143", "imaps://imap.example.com:143"},   {"65535", "imaps://imap.example.com:65535"},
      {"70000", "imaps://imap.example.com:993"}, {"-993", "imaps://imap.example.com:993"},
      {"993a", "imaps://imap.example.com:993"},  {" ", "imaps://imap.example.com:993"},
      {"++993", "imaps://imap.example.com:993"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_autoconfig_xml(document({{.port = c.port}, smtp()}), kAddress),
              servers(c.imap, "smtps://smtp.example.com:465", std::string(kAddress)))
        << c.port;
  }
  // A port that doesn't read takes back what an earlier one gave.
  const std::string twice =
      "<incomingServer type='imap'><hostname>imap.example.com</hostname>"
      "<port>1143</port><port>x</port><socketType>SSL</socketType>"
      "</incomingServer>" +
      xml(smtp());
  EXPECT_EQ(read_autoconfig_xml(twice, kAddress),
            servers("imaps://imap.example.com:993", "smtps://smtp.example.com:465",
                    std::string(kAddress)));
}

TEST(Autoconfig, FillsTheUserNameFromTheAddress) {
  struct Case {
    std::string username;
    std::string address;
    std::string expected;
  } cases[] = {
      {"%EMAILADDRESS%", "Me.Name@Example.com", "Me.Name@Example.com"},
      {"%EMAILLOCALPART%", "Me.Name@Example.com", "Me.Name"},
      {"%EMAILDOMAIN%", "Me.Name@Example.com", "Example.com"},
      {"pre-%EMAILLOCALPART%-post", "Me.Name@Example.com", "pre-Me.Name-post"},
      {"%emailaddress%", "Me.Name@Example.com", "%emailaddress%"},
      {"  %EMAILADDRESS%  ", "Me.Name@Example.com", "Me.Name@Example.com"},
      {"%EMAILLOCALPART%|%EMAILDOMAIN%", "a@b@example.com", "a|b@example.com"},
      {"fixed", "Me.Name@Example.com", "fixed"},
      {"%EMAILLOCALPART%%EMAILDOMAIN%", "nobody", "nobody"},
      {"100%", "Me.Name@Example.com", "100%"},
  };
  for (const auto& c : cases) {
    const DiscoveryAnswer answer =
        read_autoconfig_xml(document({{.username = c.username}, smtp()}), c.address);
    const auto* found = std::get_if<FoundServers>(&answer);
    // Has to be an ASSERT: the next line dereferences `found`, which is null when the answer holds
    // another alternative.
    ASSERT_NE(found, nullptr) << c.username;
    EXPECT_EQ(found->servers.username, c.expected) << c.username;
  }
  // The SMTP server's username is never used; no username is the address.
  Server other_smtp = smtp();
  other_smtp.username = "someone-else";
  const auto answer = read_autoconfig_xml(document({{}, other_smtp}), kAddress);
  // Stops the test here if no servers were found, as `std::get` on the next line would throw for
  // another alternative.
  ASSERT_TRUE(std::holds_alternative<FoundServers>(answer));
  EXPECT_EQ(std::get<FoundServers>(answer).servers.username, kAddress);
}

// The SMTP server is good in every row, so the answer hangs on the IMAP host name alone: a refused
// name leaves no IMAP candidate and gives NothingFound. An IPv4 address passes, but a single label
// such as "imap" doesn't. The label of 64 letters is one over the 63 bytes that DNS allows.
TEST(Autoconfig, TakesOnlyPlainHostNames) {
  struct Case {
    std::string hostname;
    bool usable;
  } cases[] = {
      {"imap.example.com", true},
      {"192.0.2.7", true},
      {"imap", false},
      {"imap_1.example.com", false},
      {"imap .example.com", false},
      {"imäp.example.com", false},
      {std::string(250, 'a') + ".com", false},  // 254 bytes
      {"", false},
      {"imaps://imap.example.com", false},
      {"imap.example.com:993", false},
      {"user@imap.example.com", false},
      {"imap.example.com/x", false},
      // Names no resolver asks for: empty labels and over-long ones.
      {"imap..example.com", false},
      {".example.com", false},
      {"...", false},
      {std::string(64, 'a') + ".example.com", false},
  };
  for (const auto& c : cases) {
    const DiscoveryAnswer answer =
        read_autoconfig_xml(document({{.hostname = c.hostname}, smtp()}), kAddress);
    EXPECT_EQ(std::holds_alternative<FoundServers>(answer), c.usable) << c.hostname;
    // Asks the rule directly as well, so a failure shows whether the host name check or the
    // reading around it changed.
    EXPECT_EQ(is_plain_host_name(c.hostname), c.usable) << c.hostname;
  }
}

// What counts as text decides these rows. Character references are decoded and comments passed
// over, so the pieces on either side join into one host name. An unknown entity adds nothing to
// element text, leaving "imap.exa" and "mple.com" to join, but in the type attribute it makes the
// whole value unreadable and the server is lost. CDATA and empty-element tags are ignored, which
// leaves the host name empty and the server refused.
TEST(Autoconfig, ReadsTheDocumentsXmlAsItIsWritten) {
  // Shared by the rows that vary only the IMAP server, so that a missing SMTP server can't be the
  // reason for their answer.
  const std::string smtp_xml = xml(smtp());
  const DiscoveryAnswer usable = servers("imaps://imap.example.com:993",
                                         "smtps://smtp.example.com:465", std::string(kAddress));
  struct Case {
    std::string name;
    std::string document;
    DiscoveryAnswer answer;
  } cases[] = {
      {"namespace prefixes",
       "<c:clientConfig xmlns:c='x'><c:incomingServer type='imap'><c:hostname>imap.example.com"
       "</c:hostname><c:socketType>SSL</c:socketType></c:incomingServer>"
       "<c:outgoingServer type='smtp'><c:hostname>smtp.example.com</c:hostname>"
       "<c:socketType>SSL</c:socketType></c:outgoingServer></c:clientConfig>",
       usable},
      {"character references in the host name and type",
       "<incomingServer type='im&#x61;p'><hostname>imap&#46;example&#x2E;com</hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       usable},
      {"an unknown entity is dropped from the text",
       "<incomingServer type='imap'><hostname>imap.exa&custom;mple.com</hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       usable},
      {"an unknown entity makes the type unreadable",
       "<incomingServer type='im&custom;ap'><hostname>imap.example.com</hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       kNothing},
      {"white space and line ends around values",
       "<incomingServer type='imap'><hostname>\r\n  imap.example.com\u00A0\r\n</hostname>"
       "<socketType> SSL </socketType></incomingServer>" +
           smtp_xml,
       usable},
      {"a CDATA host name is empty",
       "<incomingServer type='imap'><hostname><![CDATA[imap.example.com]]></hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       kNothing},
      {"an empty-element host name is empty",
       "<incomingServer type='imap'><hostname/><socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       kNothing},
      {"comments inside a value are passed over",
       "<incomingServer type='imap'><hostname>imap.<!-- x -->example.com</hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       usable},
      {"a document type's entities are never expanded",
       "<!DOCTYPE c [<!ENTITY h 'imap.example.com'>]><c><incomingServer type='imap'>"
       "<hostname>&h;</hostname><socketType>SSL</socketType></incomingServer>" +
           smtp_xml + "</c>",
       kNothing},
      {"cut off inside a third server: the two ended still count",
       "<c>" + xml({}) + smtp_xml +
           "<incomingServer type='imap'><hostname>other.example.com"
           "</hostname><socketType>SSL</sock",
       usable},
      {"cut off inside the IMAP server: it is lost",
       "<c>" + smtp_xml +
           "<incomingServer type='imap'><hostname>imap.example.com</hostname>"
           "<socketType>SSL</socketType>",
       kNothing},
      {"servers ended before an error count", "<c>" + xml({}) + smtp_xml + "</wrong>", usable},
      {"a mismatched end tag inside a server loses that server",
       "<c>" + smtp_xml +
           "<incomingServer type='imap'><hostname>imap.example.com</port>"
           "<socketType>SSL</socketType></incomingServer></c>",
       kNothing},
      {"a server start drops an unfinished one",
       "<incomingServer type='imap'><hostname>imap.example.com</hostname><socketType>SSL"
       "</socketType><incomingServer type='smtp'><hostname>smtp.example.com</hostname>"
       "<socketType>SSL</socketType></incomingServer>",
       kNothing},
      {"no type attribute",
       "<incomingServer><hostname>imap.example.com</hostname>"
       "<socketType>SSL</socketType></incomingServer>" +
           smtp_xml,
       kNothing},
      {"no servers", "<clientConfig/>", kNothing},
      {"an HTML page", "<!DOCTYPE html><html><body><p>Not here</p></body></html>", kNothing},
      {"empty", "", kNothing},
      {"a byte-order mark", "\xEF\xBB\xBF<c>" + xml({}) + smtp_xml + "</c>", usable},
  };
  // The text goes in as it stands, without `document` around it. Several rows thus have no single
  // root element, or stop in the middle of a tag, and the servers ended by then must still count.
  for (const auto& c : cases)
    EXPECT_EQ(read_autoconfig_xml(c.document, kAddress), c.answer) << c.name;
}

}  // namespace
}  // namespace envelark::accounts
