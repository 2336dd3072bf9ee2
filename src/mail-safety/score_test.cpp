// Tests of the scorer: each check's findings, how they add up, and the tiers they reach.
#include "mail-safety/score.h"

#include <gtest/gtest.h>

#include "mail-safety/auth.h"
#include "mail-safety/normalise.h"
#include "mail-safety/sanitise.h"

namespace envelark::safety {
namespace {

using O = AuthOutcome;

// Runs the scorer on small hand-built messages against one fixed history and compares scores,
// tiers and the exact reasons. The fixture fills that history, from() makes the facts that a test
// then extends, and score() judges them with a fresh context; tests that need trust, list counts
// or earlier mail change a context and call score_message directly. Each test gets its own
// fixture, so entries added to history_ stay within it. Passing true for provisional leaves out
// the first-contact step, which lets the plain weights be seen.
class ScoreTest : public ::testing::Test {
 protected:
  ScoreTest() {
    // Known domains are what look-alikes are compared with; they don't make a sender familiar.
    // Only northbank.com gets counts as well below, so the other three serve purely as targets for
    // imitation.
    add_known_domain(history_.known_domains, *registrable_domain("northbank.com"));
    add_known_domain(history_.known_domains, *registrable_domain("paypal.com"));
    add_known_domain(history_.known_domains, *registrable_domain("brightly.com"));
    add_known_domain(history_.known_domains, *registrable_domain("westmarket.co.uk"));
    // The counts are kept per address and per domain, and both are needed: the first makes Anna
    // known, the second makes any colleague at northbank.com known.
    history_.contacts["anna@northbank.com"] = {5, 2, 0};
    history_.domains["northbank.com"] = {5, 2, 0};
    history_.names[*display_name_key("Anna Smith")] = {"anna@northbank.com"};
    history_.own_addresses.insert("me@home.example");
    history_.own_domains.insert("home.example");
  }

  static Facts from(std::string email, O outcome = O::Unknown) {
    Facts facts;
    facts.from_email = std::move(email);
    facts.auth.outcome = outcome;
    return facts;
  }

  AssessmentContext context(bool provisional = false) const {
    AssessmentContext c(history_);
    c.provisional = provisional;
    return c;
  }

  Verdict score(const Facts& facts, bool provisional = false) const {
    return score_message(facts, context(provisional));
  }

  SenderHistory history_;
};

// Reasons are compared in order, so the sorting is tested too. The expectations don't stop at the
// first mismatch, but a failure is reported at a line in here rather than at the caller's.
void expect_verdict(const Verdict& v, std::int64_t score, SafetyTier tier,
                    const std::vector<std::string>& reasons) {
  EXPECT_EQ(v.score, score);
  EXPECT_EQ(v.tier, tier);
  EXPECT_EQ(v.reasons, reasons);
}

TEST_F(ScoreTest, FirstContactAndProvisional) {
  // With no reasons the sum is 0, and 0 * 3 / 2 + 10 gives 10, just enough for Caution. A
  // provisional verdict leaves that step out and ends at 0.
  const Facts stranger = from("bob@stranger.example");
  expect_verdict(score(stranger), 10, SafetyTier::Caution, {"First email from this address"});
  expect_verdict(score(stranger, true), 0, SafetyTier::Clean, {});
  expect_verdict(score(from("anna@northbank.com")), 0, SafetyTier::Clean, {});
  // Known by domain: a colleague at an organisation the user writes to.
  expect_verdict(score(from("carl@mail.northbank.com")), 0, SafetyTier::Clean, {});
}

TEST_F(ScoreTest, UnreadableSenderIsNeverClean) {
  // An address with no domain skips the sender checks, but the link and the attachment are still
  // judged. Two reasons of 70 and two of 30 make 200, and the first-contact step turns that into
  // 310. In each pair the order is that of the checks, which puts the unreadable sender before the
  // general link reason.
  Facts facts = from("no-domain-here");
  facts.links.checks.push_back({"https://evil.example/", "northbank.com", "evil.example"});
  // The total has to be set beside the hosts: at zero the check of where every link goes returns
  // at once.
  facts.links.total = 1;
  facts.links.hosts = {"evil.example"};
  facts.attachments.push_back({"invoice.pdf.exe"});
  const Verdict v = score(facts);
  EXPECT_EQ(v.link_checks, facts.links.checks);
  expect_verdict(
      v, (70 + 70 + 30 + 30) * 3 / 2 + 10, SafetyTier::Danger,
      {"A link says northbank.com but goes to evil.example.",
       "invoice.pdf.exe is disguised as a different kind of file.", std::string(kUnreadableSender),
       "Every link goes to evil.example, which has nothing to do with the sender.",
       "First email from this address"});
  // With nothing else to say, the unreadable address alone still asks for caution.
  expect_verdict(score(from("@"), true), 30, SafetyTier::Caution, {std::string(kUnreadableSender)});
}

TEST_F(ScoreTest, WeakReasonsAddUpOnlyBesideStrongOnes) {
  // The name is on record for another address, which is a weak reason of weight 70. Alone it
  // scores 30, and 30 * 3 / 2 + 10 is 55 on first contact.
  Facts facts = from("anna.smith@gmail.com");
  facts.from_name = "Anna Smith";
  const std::string c4 = "Anna Smith usually emails from anna@northbank.com, not this address.";
  expect_verdict(score(facts, true), 30, SafetyTier::Caution, {c4});
  expect_verdict(score(facts), 55, SafetyTier::Caution, {c4, "First email from this address"});
  // A strong reason of 30 beside it makes the weak one count in full: 70 + 30 is 100, and the tier
  // rises from Caution to Danger.
  facts.reply_to = {"collect@elsewhere.example"};
  expect_verdict(score(facts, true), 100, SafetyTier::Danger,
                 {c4,
                  "This email asks for replies to go to collect@elsewhere.example, not to "
                  "gmail.com."});
}

TEST_F(ScoreTest, StrongReasonsAreNeverCapped) {
  // Three strong reasons of 70 each make 210, and the first-contact step raises that to 325. All
  // three weights are equal, so the expected list shows the order of the checks: authentication,
  // sender domain, attachment.
  Facts facts = from("service@paypa1.com", O::FailedEnforced);
  facts.attachments = {{"report.exe"}};
  const Verdict v = score(facts);
  expect_verdict(v, 210 * 3 / 2 + 10, SafetyTier::Danger,
                 {"This email failed the checks that prove it came from paypa1.com, so it may be "
                  "forged.",
                  "Sent from paypa1.com, which swaps a letter for a one to look like paypal.com.",
                  "report.exe is a program, which could harm your computer if opened.",
                  "First email from this address"});
}

TEST_F(ScoreTest, ForgedOwnAddress) {
  // The capital M also shows that the address is lowered before it is looked up among the user's
  // own. Being the user's own makes the sender familiar, so nothing is added for first contact.
  Facts facts = from("Me@home.example", O::FailedEnforced);
  expect_verdict(score(facts), 70, SafetyTier::Danger,
                 {"This email failed the checks that prove it came from home.example, so it may "
                  "be forged."});
  // What the message carries is judged unless the mail proves it came from the user.
  facts.attachments = {{"report.exe"}};
  facts.links.total = 1;
  // The failed outcome means the sender isn't vouched for, so even a private number address
  // counts: 70 for the failure, 70 for the program and 30 for the link make 170.
  facts.links.hosts = {"192.168.1.20"};
  const Verdict forged = score(facts);
  EXPECT_EQ(forged.score, 170);
  EXPECT_EQ(forged.reasons.size(), 3u);
  // Not failed, the user's own address still vouches: the softer weights apply.
  facts.auth.outcome = O::Unknown;
  // Now the sender is vouched for: the program falls from 70 to 30 and the private address gives
  // no reason.
  expect_verdict(score(facts), 30, SafetyTier::Caution,
                 {"report.exe is a program, which could harm your computer if opened."});
  // A disguised file keeps its 70 even from a vouched sender.
  facts.attachments = {{"invoice.pdf.exe"}};
  expect_verdict(score(facts), 70, SafetyTier::Danger,
                 {"invoice.pdf.exe is disguised as a different kind of file."});
  // Proven mail from the user's own address skips the content checks, so the same attachment no
  // longer counts.
  facts.auth.outcome = O::Proven;
  expect_verdict(score(facts), 0, SafetyTier::Clean, {});
}

TEST_F(ScoreTest, Trust) {
  AssessmentContext c = context();
  // Full trust returns before any check runs, so neither the enforced failure nor the look-alike
  // domain shows up.
  c.trusted = true;
  expect_verdict(score_message(from("x@paypa1.com", O::FailedEnforced), c), 0, SafetyTier::Clean,
                 {});
  // With false, the trust holds only while authentication hasn't failed. The last case has failed,
  // so every check runs: 30 for the failure and 70 for the look-alike make 100, then 160 on first
  // contact.
  c.trusted = false;
  expect_verdict(score_message(from("x@paypa1.com", O::Proven), c), 0, SafetyTier::Clean, {});
  EXPECT_EQ(score_message(from("x@paypa1.com", O::Failed), c).score, (30 + 70) * 3 / 2 + 10);
}

TEST_F(ScoreTest, AuthenticationOfListsAndEarlierMail) {
  Facts facts = from("news@lists.example", O::FailedEnforced);
  // The List-Id reduces to lists.example, which is also in the passed list, so the list is
  // verified throughout. Only its count and the outcome change between the steps.
  facts.list_id = "News <news.lists.example>";
  facts.auth.passed = {"lists.example"};
  AssessmentContext c = context(true);
  // One is below the two that an enforced failure requires, so the verified list doesn't help yet.
  c.list_count = 1;
  EXPECT_EQ(score_message(facts, c).score, 70);
  c.list_count = 2;
  EXPECT_EQ(score_message(facts, c).score, 0);
  // A plain failure is excused by the verified list alone, so a count of zero is enough here.
  facts.auth.outcome = O::Failed;
  c.list_count = 0;
  EXPECT_EQ(score_message(facts, c).score, 0);

  Facts once = from("anna@northbank.com", O::Failed);
  // Earlier mail that passed raises a plain failure from 30 to 70, even for a known contact.
  c.earlier_passed_auth = true;
  expect_verdict(score_message(once, c), 70, SafetyTier::Danger,
                 {"Mail from this address normally proves where it came from, and this one "
                  "doesn't, so it may be forged."});
  // Forwarding can break authentication on honest mail, so it outweighs both the earlier passes
  // and the enforced failure, and the weight is back to 30.
  once.auth.forwarded = true;
  once.auth.outcome = O::FailedEnforced;
  expect_verdict(score_message(once, c), 30, SafetyTier::Caution,
                 {"This email couldn't be proved to come from northbank.com."});
}

TEST_F(ScoreTest, LinkHosts) {
  struct Case {
    std::string_view sender;
    std::vector<std::string> hosts;
    std::vector<std::string> hidden;
    std::vector<std::string> reasons;
  };
  // The rows fix which 30-point reason survives. A later number address replaces an earlier one
  // and also the bit.ly reason, and a hidden destination replaces both. The row with
  // xn--zz.example and bit.ly has a 70-point and a 30-point reason, and the latter keeps the
  // "Every link" sentence away; without bit.ly that sentence appears. Two unrelated domains, or
  // one used for click tracking, give nothing.
  const Case cases[] = {
      {"anna@northbank.com", {"192.168.1.1"}, {}, {}},
      {"bob@stranger.example",
       {"192.168.1.1"},
       {},
       {"A link goes to a bare number address, 192.168.1.1, instead of a named site."}},
      {"anna@northbank.com", {"[::1]"}, {}, {}},
      {"bob@stranger.example",
       {"bit.ly", "198.51.100.7"},
       {},
       {"A link goes to a bare number address, 198.51.100.7, instead of a named site."}},
      {"bob@stranger.example",
       {"198.51.100.7", "203.0.113.9"},
       {},
       {"A link goes to a bare number address, 203.0.113.9, instead of a named site."}},
      {"bob@stranger.example",
       {"198.51.100.7", "bit.ly"},
       {"evil.example"},
       {"A link hides its real destination, evil.example, behind an @ sign."}},
      {"bob@stranger.example",
       {"xn--zz.example", "bit.ly"},
       {},
       {"A link goes to xn--zz.example, which isn't a valid domain name.",
        "A link is shortened with bit.ly, which hides where it goes."}},
      {"bob@stranger.example",
       {"xn--zz.example"},
       {},
       {"A link goes to xn--zz.example, which isn't a valid domain name.",
        "Every link goes to xn--zz.example, which has nothing to do with the sender."}},
      {"bob@stranger.example",
       {"login.paypal.com.evil.example"},
       {},
       {"A link goes to evil.example, which swaps letters for ones that look the same to look "
        "like paypal.com.",
        "Every link goes to evil.example, which has nothing to do with the sender."}},
      {"bob@stranger.example",
       {"www.unrelated.example", "cdn.unrelated.example"},
       {},
       {"Every link goes to unrelated.example, which has nothing to do with the sender."}},
      {"bob@stranger.example", {"unrelated.example", "other.example"}, {}, {}},
      {"bob@stranger.example", {"links.mailchimp.com"}, {}, {}},
  };
  for (const Case& c : cases) {
    Facts facts = from(std::string(c.sender));
    facts.links.total = static_cast<std::uint32_t>(c.hosts.size());
    facts.links.hosts = c.hosts;
    facts.links.hidden = c.hidden;
    // The first host labels a failing row, so each row needs at least one host.
    EXPECT_EQ(score(facts, true).reasons, c.reasons) << c.hosts.front();
  }
}

TEST_F(ScoreTest, DisplayNames) {
  struct Case {
    std::string_view name;
    std::string_view email;
    std::vector<std::string> reasons;
  };
  // "Northbamk" has nine letters and is one edit from the known name. "Wetsmarkte" has ten and
  // needs two swaps, which is allowed from nine up; "Brgihtyl" also needs two but has only eight
  // letters, so it passes unremarked.
  const Case cases[] = {
      {"Northbamk Security",
       "alerts@evil.example",
       {"Says it's from Northbamk Security, a misspelling of northbank.com, and was sent from "
        "evil.example."}},
      // A word of the name that appears in the sender's own domain name clears it.
      {"Northbamk Evil", "alerts@evil.example", {}},
      // A known organisation written with look-alike letters is the organisation: no misspelling.
      {"N0rthbank", "alerts@evil.example", {}},
      {"Paypa Help", "alerts@evil.example", {}},  // five letters: looked up, never edited
      // Eight letters match at one edit only; nine and more at two as well.
      {"Brigthly Alerts",
       "alerts@evil.example",
       {"Says it's from Brigthly Alerts, a misspelling of brightly.com, and was sent from "
        "evil.example."}},
      {"Brgihtyl Alerts", "alerts@evil.example", {}},
      {"Wetsmarkte Desk",
       "alerts@evil.example",
       {"Says it's from Wetsmarkte Desk, a misspelling of westmarket.co.uk, and was sent from "
        "evil.example."}},
      {"Anna Smith", "anna@northbank.com", {}},
      // The same organisation's name elsewhere: only the mild sender-domain finding.
      {"Anna Smith",
       "anna.smith@northbank.org",
       {"Sent from northbank.org. You usually get mail from northbank.com."}},
  };
  for (const Case& c : cases) {
    // The outcome stays Unknown and the verdict is provisional, so neither authentication nor
    // first contact adds a sentence to the expected lists.
    Facts facts = from(std::string(c.email));
    facts.from_name = std::string(c.name);
    EXPECT_EQ(score(facts, true).reasons, c.reasons) << c.name;
  }
}

TEST_F(ScoreTest, ReplyTo) {
  history_.contacts["friend@gmail.com"] = {3, 0, 0};
  history_.domains["gmail.com"] = {9, 4, 0};
  struct Case {
    std::vector<std::string> reply_to;
    std::vector<std::string> reasons;
  };
  // The first row shares the sender's registrable domain. In the third both addresses are suspect,
  // but only the first is reported. In the last, the text without a domain is skipped and
  // northbank.com is excused by its counts.
  const Case cases[] = {
      {{"help@mail.stranger.example"}, {}},
      {{"friend@gmail.com"}, {}},
      // A consumer domain is judged by the address, never by the domain's counts.
      {{"someone@gmail.com", "other@elsewhere.example"},
       {"This email asks for replies to go to someone@gmail.com, not to stranger.example."}},
      {{"no-at-sign", "x@northbank.com"}, {}},
  };
  for (const Case& c : cases) {
    Facts facts = from("bob@stranger.example");
    facts.reply_to = c.reply_to;
    EXPECT_EQ(score(facts, true).reasons, c.reasons) << c.reply_to.front();
  }
}

TEST_F(ScoreTest, OnlyTheHeaviestAttachmentSpeaks) {
  Facts facts = from("anna@northbank.com");
  // The sender is a known contact, so the plain program and the disk image weigh 30 each and the
  // disguised file 70. It wins from the middle of the list, and the others add nothing to the
  // score.
  facts.attachments = {{"a.exe"}, {"b.pdf.exe"}, {"c.iso"}};
  expect_verdict(score(facts), 70, SafetyTier::Danger,
                 {"b.pdf.exe is disguised as a different kind of file."});
  facts.attachments = {{"a.exe"}, {"c.iso"}};  // equal weights: the later one
  expect_verdict(score(facts), 30, SafetyTier::Caution,
                 {"c.iso is a disk image, a common way to get a program past mail filters."});
}

TEST_F(ScoreTest, EqualWeightsKeepCheckOrder) {
  Facts facts = from("alerts@evil.example", O::FailedEnforced);
  facts.from_name = "Northbamk Security";
  const Verdict v = score(facts);
  // An ASSERT, because the lines below index the list and must not run if it is shorter. The
  // failure and the misspelling both weigh 70, so they stay in the order they were checked.
  ASSERT_EQ(v.reasons.size(), 3u);
  EXPECT_TRUE(v.reasons[0].starts_with("This email failed"));
  EXPECT_TRUE(v.reasons[1].starts_with("Says it's from"));
  EXPECT_EQ(v.reasons[2], "First email from this address");
}

// What mail from outside tried: look-alikes of a domain the user only writes to, a brand's
// name beside other findings, and a forged pass stamped above the real failure.
TEST_F(ScoreTest, LookAlikesOfADomainTheUserWritesTo) {
  add_known_domain(history_.known_domains, *registrable_domain("contoso.com"));
  // One message sent and none received is enough to make this a known contact, and so a domain
  // worth imitating.
  history_.contacts["bob@contoso.com"] = {0, 1, 0};
  history_.domains["contoso.com"] = {0, 1, 0};
  // Two of the names add a letter and two swap neighbouring ones; each counts as a single
  // misspelling. The loop variable is a std::string so that the literals can be joined with +.
  for (const std::string domain : {"conttoso.com", "contosoo.com", "cnotoso.com", "contoos.com"}) {
    EXPECT_EQ(score(from("carl@" + domain)).reasons,
              (std::vector<std::string>{"Sent from " + domain + ", a misspelling of contoso.com.",
                                        "First email from this address"}))
        << domain;
  }
}

TEST_F(ScoreTest, ABrandsNameKeepsItsReasonBesideOthers) {
  history_.contacts["alerts@northbank.com"] = {5, 0, 0};
  // The name is on record for an address at northbank.com, while all three messages below come
  // from evil.example.
  history_.names[*display_name_key("Northbank Alerts")] = {"alerts@northbank.com"};
  const std::string reason =
      "Northbank Alerts usually emails from alerts@northbank.com, not this address.";
  Facts alone = from("alerts@evil.example");
  alone.from_name = "Northbank Alerts";
  Facts linked = alone;
  linked.links.total = 1;
  linked.links.hosts = {"phish.example"};
  Facts replies = alone;
  replies.reply_to = {"desk@elsewhere.example"};
  replies.attachments = {{"statement.html"}};
  for (const Facts* facts : {&alone, &linked, &replies}) {
    // Only the presence of the reason is tested, since the other findings differ from message to
    // message, and with them the score and the order.
    const Verdict v = score(*facts);
    EXPECT_NE(std::find(v.reasons.begin(), v.reasons.end(), reason), v.reasons.end())
        << v.reasons.size();
  }
}

TEST_F(ScoreTest, AForgedPassAboveTheRealFailureHidesNoLink) {
  // The text shown names one domain and the link goes to another. The HTML goes through the
  // sanitiser first, so the test also covers that both survive it.
  const std::string html =
      sanitise_html("<p>Please <a href=\"https://phish.example/login\">northbank.com</a></p>");
  const SafetyMessage message{"alerts@northbank.com", "Northbank Alerts", html, {}};
  // The forged pass comes first and the real failure second, so taking the first result alone
  // would wrongly end in a pass.
  const SafetyHeaders headers{
      {"mx.mail.example; dkim=pass header.d=northbank.com; spf=pass "
       "smtp.mailfrom=northbank.com; dmarc=pass header.from=northbank.com",
       "mx.mail.example; dkim=fail header.d=northbank.com; spf=fail "
       "smtp.mailfrom=phish.example; dmarc=fail (p=REJECT) header.from=northbank.com"},
      {},
      std::nullopt};
  const Facts facts = read_auth_facts(message, headers, {"mail.example"});
  EXPECT_EQ(facts.auth.outcome, AuthOutcome::FailedEnforced);
  // northbank.com is known by its domain counts, so the sender is familiar. The failure keeps it
  // from being vouched for, and the mismatched link must still be reported.
  const Verdict v = score(facts);
  EXPECT_NE(std::find(v.reasons.begin(), v.reasons.end(),
                      "A link says northbank.com but goes to phish.example."),
            v.reasons.end());
  EXPECT_EQ(v.tier, SafetyTier::Danger);
}

TEST(ListDomain, Table) {
  // The trailing tab, space and bracket are removed in turn, and the result is lowered and cut to
  // its registrable domain. The second value has no "<", so all of it is read and its two brackets
  // go in separate passes; "<>" leaves nothing to read.
  EXPECT_EQ(list_domain("News <News.Lists.Example> \t")->domain, "lists.example");
  EXPECT_EQ(list_domain("lists.example>>")->domain, "lists.example");
  EXPECT_FALSE(list_domain("<>"));
}

TEST(ContactTests, DangerRowsOfTheMessageItself) {
  // The same counts are unknown or known depending on the second argument, which the scorer fills
  // from already_danger. is_known_plain takes no such argument and agrees with the false case.
  const ContactCounts c{3, 0, 2};
  EXPECT_FALSE(is_known(c, false));
  EXPECT_TRUE(is_known(c, true));
  EXPECT_FALSE(is_known_plain(c));
  EXPECT_TRUE(is_known_plain({0, 1, 0}));
}

}  // namespace
}  // namespace envelark::safety
