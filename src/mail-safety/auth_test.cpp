// Tests of the Authentication-Results tokeniser, the trusted block and the outcomes.
#include "mail-safety/auth.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

// Runs header values through read_auth_facts and returns just the `auth` part, so a table row
// states only what differs. Values are passed top first, as they stand in a message. By default
// one service, mx.example.net, is trusted and the sender is at example.com.
AuthFacts auth_of(std::vector<std::string> headers,
                  std::vector<std::string> trusted = {"mx.example.net"},
                  std::string from = "anna@example.com") {
  // With no display name, no HTML and no attachments, the result can depend only on the From
  // address, the headers and the trusted list.
  SafetyMessage message{std::move(from), std::nullopt, std::nullopt, {}};
  SafetyHeaders safety{std::move(headers), {}, std::nullopt};
  return read_auth_facts(message, safety, trusted).auth;
}

TEST(TokeniseAuthHeader, CommentsQuotesEscapes) {
  // Each row pairs a header value with its parts: text outside comments first, comment text
  // second. In "x (one (two) three) y" removing the comment leaves both spaces around it, and each
  // closing parenthesis adds a space to the comment text, hence "one two  three ". Inside quotes a
  // space or ";" becomes "_", so k="a b;c" stays one part without blanks. A ";" at the end still
  // opens a last, empty part.
  const std::pair<std::string_view, std::vector<HeaderPart>> cases[] = {
      {"a; b", {{"a", ""}, {" b", ""}}},
      {"x (one (two) three) y", {{"x  y", "one two  three "}}},
      {"k=\"a b;c\"", {{"k=a_b_c", ""}}},
      {"k=a\\b", {{"k=a\\b", ""}}},        // a backslash outside quotes stays
      {"k=\"a\\\"b\"", {{"k=a\"b", ""}}},  // an escaped quote inside quotes
      {"(c\\)d) t", {{" t", "cd "}}},      // an escaped parenthesis in a comment
      {"(say \"hi\")", {{"", "say \"hi\" "}}},
      {"x)", {{"x)", ""}}},
      {"a;", {{"a", ""}, {"", ""}}},
  };
  for (const auto& [value, parts] : cases) EXPECT_EQ(tokenise_auth_header(value), parts) << value;
}

// One value holds many forms at once. The instance tag "i=1" is passed over, the identifier is
// lower-cased and loses its version number, and "DKIM/rsa=PASS" becomes method "dkim" with result
// "pass". "none" adds no result, which leaves two.
TEST(ReadAuthHeader, Results) {
  const auto header = read_auth_header(
      "i=1; MX.Example.NET 1; DKIM/rsa=PASS header.d=Example.COM header.s=sel (good "
      "signature); none; spf=softfail smtp.mailfrom=a@b.example junk");
  // An assertion that ends the test here, since the lines below dereference the optional.
  ASSERT_TRUE(header);
  EXPECT_EQ(header->authserv_id, "mx.example.net");
  ASSERT_EQ(header->results.size(), 2u);
  // Method and result are lower-cased, but a property value keeps its case, as "Example.COM"
  // shows. The comment text keeps the space added at its closing parenthesis.
  EXPECT_EQ(
      header->results[0],
      (MethodResult{
          "dkim", "pass", {{"header.d", "Example.COM"}, {"header.s", "sel"}}, "good signature "}));
  EXPECT_EQ(header->results[1].method, "spf");
  // "junk" has no "=", so smtp.mailfrom is the one property counted.
  EXPECT_EQ(header->results[1].properties.size(), 1u);
  // An instance tag alone leaves no identifier, and neither does a blank first part. Both give no
  // header, even when a method result follows.
  EXPECT_FALSE(read_auth_header("i=1"));
  EXPECT_FALSE(read_auth_header("   ; dkim=pass"));
}

// A row shared by both outcome tables. `passed` lists the expected domains in order; a row that
// leaves it out still asserts that no domain passed.
struct OutcomeCase {
  std::string_view what;
  std::vector<std::string> headers;
  AuthOutcome outcome;
  std::vector<std::string> passed = {};
  std::string from = "anna@example.com";
};

// Outcomes for one trusted service, from the identifier alone to several headers. A DMARC failure
// is expected to outweigh a DMARC pass in either order, while an aligned DKIM pass outweighs an
// SPF failure in the same trusted block.
TEST(ReadAuthFacts, Outcomes) {
  using O = AuthOutcome;
  const OutcomeCase cases[] = {
      {"identifier only", {"mx.example.net"}, O::Unproven},
      {"identifier and none", {"mx.example.net; none"}, O::Unproven},
      {"untrusted only", {"other.example; dmarc=pass"}, O::Unknown},
      {"look-alike identifier", {"badexample.net; dmarc=pass header.from=example.com"}, O::Unknown},
      {"host under the trusted name", {"in.mx.example.net; dmarc=pass"}, O::Proven},
      {"instance tag first",
       {"i=1; mx.example.net; dkim=pass header.d=example.com"},
       O::Proven,
       {"example.com"}},
      {"capitals", {"mx.example.net; DKIM=PASS header.d=example.com"}, O::Proven, {"example.com"}},
      {"dmarc pass, parent domain",
       {"mx.example.net; dmarc=pass header.from=example.com"},
       O::Proven,
       {},
       "anna@news.example.com"},
      {"dmarc pass for another domain",
       {"mx.example.net; dmarc=pass header.from=other.example"},
       O::Unproven},
      {"dmarc fail, quarantine in comment",
       {"mx.example.net; dmarc=fail (p=QUARANTINE sp=NONE) header.from=example.com"},
       O::FailedEnforced},
      {"dmarc fail, p=none",
       {"mx.example.net; dmarc=fail (p=NONE) header.from=example.com"},
       O::Failed},
      {"dmarc fail, published policy property",
       {"mx.example.net; dmarc=fail policy.published-domain-policy=reject (p=none)"},
       O::FailedEnforced},
      {"dmarc fail, empty published policy",
       {"mx.example.net; dmarc=fail policy.published-domain-policy= (p=reject)"},
       O::Failed},
      {"pass then fail", {"mx.example.net; dmarc=pass; dmarc=fail (p=reject)"}, O::FailedEnforced},
      {"fail then pass", {"mx.example.net; dmarc=fail (p=reject); dmarc=pass"}, O::FailedEnforced},
      {"softfail is no fail",
       {"mx.example.net; spf=softfail smtp.mailfrom=x@example.org"},
       O::Unproven},
      {"spf fail", {"mx.example.net; spf=fail smtp.mailfrom=x@example.org"}, O::Failed},
      {"dkim fail", {"mx.example.net; dkim=fail header.d=example.com"}, O::Failed},
      {"helo only",
       {"mx.example.net; spf=pass smtp.helo=mail.example.org"},
       O::Unproven,
       {"example.org"}},
      {"mailfrom with a local part",
       {"mx.example.net; spf=pass smtp.mailfrom=bounce+x@example.org"},
       O::Unproven,
       {"example.org"}},
      {"same domain twice",
       {"mx.example.net; dkim=pass header.d=example.com; spf=pass smtp.mailfrom=example.com"},
       O::Proven,
       {"example.com"}},
      {"aligned without dmarc",
       {"mx.example.net; spf=pass smtp.mailfrom=b@mail.example.com"},
       O::Proven,
       {"example.com"}},
      {"dmarc temperror, aligned",
       {"mx.example.net; dmarc=temperror; dkim=pass header.i=@example.com"},
       O::Proven,
       {"example.com"}},
      // Headers arrive top first: what sits below the trusted block may have been written by
      // the sender and is never read, even when it names the trusted service again.
      {"forged below the trusted block",
       {"mx.example.net; dmarc=fail (p=reject)", "relay.other.example; spf=pass",
        "mx.example.net; dmarc=pass header.from=example.com"},
       O::FailedEnforced},
      {"trusted block of two",
       {"mx.example.net; spf=fail smtp.mailfrom=example.com",
        "mx.example.net; dkim=pass header.d=example.com"},
       O::Proven,
       {"example.com"}},
      {"unusable sender",
       {"mx.example.net; dmarc=pass header.from=example.com"},
       O::Unproven,
       {},
       "nobody"},
  };
  for (const OutcomeCase& c : cases) {
    // The sender is taken from the row because alignment is judged against it: the parent domain
    // row needs a subdomain and the last row an address without a domain.
    const AuthFacts auth = auth_of(c.headers, {"mx.example.net"}, c.from);
    EXPECT_EQ(auth.outcome, c.outcome) << c.what;
    EXPECT_EQ(auth.passed, c.passed) << c.what;
  }
}

TEST(ReadAuthFacts, TrustedListAndForwarding) {
  // With an empty trusted list even a header full of passes must leave every field at its default,
  // the forwarding mark included.
  const AuthFacts none =
      auth_of({"mx.example.net; dmarc=pass; arc=pass; dkim=pass header.d=example.com"}, {});
  EXPECT_EQ(none, AuthFacts{});
  // Trust ignores case on both sides and reaches hosts under the listed name, so "Example.NET"
  // covers "MX.example.net". The ARC pass marks the message as forwarded but doesn't prove its
  // sender.
  const AuthFacts arc = auth_of({"MX.example.net; arc=pass"}, {"Example.NET"});
  EXPECT_TRUE(arc.forwarded);
  EXPECT_EQ(arc.outcome, AuthOutcome::Unproven);
}

// Forms that receiving services write besides the ones above: a version number after the
// identifier, methods that prove nothing about the sender, several trusted headers and a
// relay's own header underneath.
TEST(ReadAuthFacts, OtherVerifierForms) {
  // In the relay row the pass belongs to shop.example while the sender is at other.example, so the
  // domain is listed but the mail stays Unproven. The second signature's failure doesn't turn that
  // into Failed, unlike the lone DKIM failure in the table above.
  const OutcomeCase cases[] = {
      {"version and none",
       {"in.mail.example 1; none"},
       AuthOutcome::Unproven,
       {},
       "kim@shop.example"},
      {"sign-in by the client proves nothing",
       {"in.mail.example; auth=pass (plain) smtp.auth=kim@shop.example"},
       AuthOutcome::Unproven,
       {},
       "kim@shop.example"},
      {"a signature by the sender's relay",
       {"in.mail.example; dkim=pass (ok) header.d=relay.shop.example; dkim=fail (body hash) "
        "header.d=offers.other.example"},
       AuthOutcome::Unproven,
       {"shop.example"},
       "kim@other.example"},
      {"spf in its own trusted header",
       {"in.mail.example; dkim=pass header.d=shop.example",
        "in.mail.example; spf=pass smtp.mailfrom=bounce@shop.example"},
       AuthOutcome::Proven,
       {"shop.example"},
       "kim@shop.example"},
      {"a relay's header below the trusted one",
       {"in.mail.example; spf=none smtp.mailfrom=shop.example",
        "relay.shop.example; dkim=pass header.d=shop.example"},
       AuthOutcome::Unproven,
       {},
       "kim@shop.example"},
  };
  for (const OutcomeCase& c : cases) {
    // Trusts the parent name, so "in.mail.example" is accepted as a host under it, while
    // "relay.shop.example" ends the trusted block.
    const AuthFacts auth = auth_of(c.headers, {"mail.example"}, c.from);
    EXPECT_EQ(auth.outcome, c.outcome) << c.what;
    EXPECT_EQ(auth.passed, c.passed) << c.what;
  }
}

// Checks the facts that don't come from authentication: name, reply addresses, list identifier,
// attachments and links.
TEST(ReadAuthFacts, CopiesTheMessage) {
  SafetyMessage message{"anna@example.com", "Anna", std::nullopt, {"a.pdf", "b.exe"}};
  SafetyHeaders headers{{}, {"r@example.org", "x@example.org"}, "<news.example.com>"};
  // Nothing is trusted here, which shows that copying doesn't depend on a trusted header. Without
  // HTML the link facts must equal their defaults.
  const Facts facts = read_auth_facts(message, headers, {});
  EXPECT_EQ(facts.from_name, "Anna");
  EXPECT_EQ(facts.reply_to, headers.reply_to);
  EXPECT_EQ(facts.list_id, "<news.example.com>");
  EXPECT_EQ(facts.links, LinkFacts{});
  // Ends the test on a wrong count, before the second element is read.
  ASSERT_EQ(facts.attachments.size(), 2u);
  EXPECT_FALSE(facts.attachments[1].encrypted);

  // Adding HTML to the same message must make its one link count, so the links are read from the
  // body on each call.
  message.html = R"(<a href="https://evil.example/x">northbank.com</a>)";
  EXPECT_EQ(read_auth_facts(message, headers, {}).links.total, 1u);
}

}  // namespace
}  // namespace envelark::safety
