// Discovery answers as JSON, the known services, and the mark on servers outside the domain.
#include "mail-accounts/servers.h"

#include <gtest/gtest.h>

#include "mail-accounts/test_support.h"

namespace envelark::accounts {
namespace {

// Runs the discovery helpers on fixed inputs, without any DNS look-up: the JSON of each answer
// kind, the switch from found servers to a service's sign-in, the outside-domain mark, and the
// domain taken from an address. The tests share no fixture or state. The tables stream the row's
// server address into the failure message, so a failing row can be told from the others.
TEST(DiscoveryAnswer, WritesCompactJsonTaggedByKindFirst) {
  EXPECT_EQ(discovery_answer_json(FoundServers{
                {"imaps://imap.example.com:993", "smtps://smtp.example.com:465", "me\"x"}, true}),
            R"({"kind":"servers","servers":{"imap":"imaps://imap.example.com:993",)"
            R"("smtp":"smtps://smtp.example.com:465","username":"me\"x"},"outsideDomain":true})");
  // The texts are written as given, whether or not they are server addresses, and a false mark is
  // written out too, not left off.
  EXPECT_EQ(discovery_answer_json(FoundServers{{"a", "b", "c"}, false}),
            R"({"kind":"servers","servers":{"imap":"a","smtp":"b","username":"c"},)"
            R"("outsideDomain":false})");
  EXPECT_EQ(discovery_answer_json(SignInWith{Service::Google}),
            R"({"kind":"signInWith","service":"google"})");
  EXPECT_EQ(discovery_answer_json(SignInWith{Service::Fastmail}),
            R"({"kind":"signInWith","service":"fastmail"})");
  EXPECT_EQ(discovery_answer_json(NeedsOwnSignIn{}), R"({"kind":"needsOwnSignIn"})");
  EXPECT_EQ(discovery_answer_json(NothingFound{}), R"({"kind":"nothing"})");
}

TEST(KnownServices, MatchTheImapHostAgainstTheServicesMailDomains) {
  const std::string smtp = "smtps://smtp.example.com:465";
  struct Case {
    std::string imap;
    std::optional<Service> service;  // none: the servers come back as they are
  } cases[] = {
      {"imaps://gmail.com:993", Service::Google},
      {"imaps://imap.gmail.com:993", Service::Google},
      {"imaps://a.b.googlemail.com", Service::Google},
      {"imaps://IMAP.GMail.COM:993", Service::Google},
      {"imaps://imaps://imap.gmail.com:993", Service::Google},
      {"imaps://imap.fastmail.com:993", Service::Fastmail},
      {"imaps://imap.messagingengine.com:993", Service::Fastmail},
      {"imaps://notgmail.com:993", std::nullopt},
      {"imaps://gmail.com.example.com:993", std::nullopt},
      {"imap://imap.gmail.com:143", std::nullopt},
      {"imaps://imap.example.com:993", std::nullopt},
  };
  for (const auto& c : cases) {
    const MailServers servers{c.imap, smtp, "me@example.com"};
    const DiscoveryAnswer answer = known_service_for_server(servers, "example.com");
    if (c.service) {
      EXPECT_EQ(answer, DiscoveryAnswer(SignInWith{*c.service})) << c.imap;
    } else {
      ASSERT_TRUE(std::holds_alternative<FoundServers>(answer)) << c.imap;
      // Only the servers are compared, since the mark differs among these rows: "imap.example.com"
      // lies inside "example.com", "notgmail.com" outside it.
      EXPECT_EQ(std::get<FoundServers>(answer).servers, servers) << c.imap;
    }
  }
  // Only the IMAP host decides.
  EXPECT_TRUE(std::holds_alternative<FoundServers>(known_service_for_server(
      {"imaps://imap.example.com:993", "smtps://smtp.gmail.com:465", "me"}, "example.com")));
}

// A password must not go to another party's servers without the user being asked.
TEST(KnownServices, MarkServersOutsideTheAddressesDomain) {
  // The two hoster.net rows move one host at a time, so either alone must set the mark.
  // "other.co.uk" and "example.co.uk" share their last two labels yet are separate registrable
  // domains, so counting labels wouldn't do. The "bücher.de" row needs the ASCII and Unicode forms
  // of a name to compare as one domain.
  struct Case {
    std::string imap, smtp, domain;
    bool outside;
  } cases[] = {
      {"imaps://imap.example.com:993", "smtps://smtp.example.com:465", "example.com", false},
      {"imaps://example.com:993", "smtp+starttls://example.com:587", "example.com", false},
      {"imaps://mail.example.com:993", "smtps://out.mail.example.com:465", "lists.example.com",
       false},  // one registrable domain
      {"imaps://MAIL.Example.COM.:993", "smtps://smtp.example.com:465", "example.com", false},
      {"imaps://mail.example.co.uk:993", "smtps://smtp.example.co.uk:465", "example.co.uk", false},
      {"imaps://imap.xn--bcher-kva.de:993", "smtps://smtp.xn--bcher-kva.de:465", "bücher.de",
       false},
      {"imaps://imap.hoster.net:993", "smtps://smtp.example.com:465", "example.com", true},
      {"imaps://imap.example.com:993", "smtps://smtp.hoster.net:465", "example.com", true},
      {"imaps://imap.example.com.evil.net:993", "smtps://smtp.example.com:465", "example.com",
       true},
      {"imaps://otherexample.com:993", "smtps://smtp.example.com:465", "example.com", true},
      {"imaps://other.co.uk:993", "smtps://smtp.example.co.uk:465", "example.co.uk", true},
      {"imaps://192.0.2.7:993", "smtps://smtp.example.com:465", "example.com", true},
  };
  for (const auto& c : cases) {
    const DiscoveryAnswer answer = known_service_for_server({c.imap, c.smtp, "me"}, c.domain);
    // Must stop the test here: std::get throws when the answer holds another alternative.
    ASSERT_TRUE(std::holds_alternative<FoundServers>(answer)) << c.imap;
    EXPECT_EQ(std::get<FoundServers>(answer).outside_domain, c.outside)
        << c.imap << " " << c.smtp << " for " << c.domain;
  }
}

TEST(KnownServices, TheDomainFollowsTheLastAtSign) {
  EXPECT_EQ(discovery_domain("Me@Example.COM"), "example.com");
  // The first "@" stays with the local part. "Ä" keeps its case because only ASCII letters are
  // lowered.
  EXPECT_EQ(discovery_domain("a@b@Ä.Example.com "), "Ä.example.com");
  // U+3000 is the ideographic space, so trimming has to cover Unicode white space as well as
  // ASCII.
  EXPECT_EQ(discovery_domain("me@ example.com\u3000"), "example.com");
  EXPECT_EQ(discovery_domain("no-at-sign"), "");
}

}  // namespace
}  // namespace envelark::accounts
