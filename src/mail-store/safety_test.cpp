// Tests of the safety rows: the history the store gathers, the columns it writes, the re-score
// pages and the re-check reader.
#include "mail-store/safety.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using safety::AuthOutcome;
using safety::Facts;

class SafetyRows : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "Me@Home.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
  }

  // A stored message of account 1; returns its id.
  std::int64_t stored(const std::string& remote_id, const std::string& from = "pat@sender.example",
                      std::int64_t sent_at = 100) {
    NewMessage m = message(1, remote_id, remote_id, sent_at, inbox_);
    m.from_email = from;
    store_message(db_, std::vector{m});
    return message_id(1, remote_id);
  }

  static Facts facts(std::string from, AuthOutcome outcome = AuthOutcome::Unknown) {
    Facts f;
    f.from_email = std::move(from);
    f.auth.outcome = outcome;
    return f;
  }

  void contact(std::string_view email, std::string_view name, int received, int sent) {
    db_.prepare(
           "INSERT INTO contacts (account_id, email, name, received_count, sent_count) "
           "VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT DO UPDATE SET received_count = ?3, "
           "sent_count = ?4")
        .bind_all(email, name, received, sent)
        .run();
  }

  std::string row(std::int64_t id) {
    Statement s = db_.prepare(
        "SELECT score || '|' || tier || '|' || reasons || '|' || sender || '|' || passed_auth || "
        "failed_auth || provisional || '|' || coalesce(reply_domain, '-') || '|' || "
        "coalesce(list_id, '-') FROM safety WHERE message_id = ?1");
    s.bind(1, id);
    return s.step() ? s.column_text(0) : "<none>";
  }

  std::string facts_column(std::int64_t id) {
    Statement s = db_.prepare("SELECT facts FROM safety WHERE message_id = ?1");
    s.bind(1, id);
    return s.step() ? s.column_text(0) : "<none>";
  }

  std::int64_t inbox_ = 0;
};

TEST_F(SafetyRows, WritesEveryColumn) {
  const std::int64_t id = stored("a");
  Facts f = facts("Pat@Sender.example", AuthOutcome::Unproven);
  f.reply_to = {"pat@mail.sender.example", "Desk@Other.example", "x@third.example"};
  f.list_id = "Pat's News <News.Sender.Example>";
  assess_message(db_, {{id, f}}, true);
  EXPECT_EQ(row(id),
            "10|caution|[\"First email from this address\"]|Pat@Sender.example|000|"
            "other.example|pat's news <news.sender.example>");
  EXPECT_EQ(facts_column(id), *safety::write_facts_json(f));

  // The facts of a message without a name or list keep "from_name" as null and no "list_id".
  assess_message(db_, {{id, facts("pat@sender.example", AuthOutcome::Proven)}}, false);
  EXPECT_EQ(row(id), "0|clean|[]|pat@sender.example|101|-|-");
  EXPECT_EQ(facts_column(id),
            R"({"from_name":null,"from_email":"pat@sender.example","auth":{"outcome":"proven"},)"
            R"("links":{"total":0}})");
  assess_message(db_, {{id, facts("pat@sender.example", AuthOutcome::FailedEnforced)}}, false);
  EXPECT_EQ(row(id).substr(row(id).find("|pat@")), "|pat@sender.example|011|-|-");
  assess_message(db_, {}, true);  // nothing to do
}

TEST_F(SafetyRows, HistoryFromContactsAndAccounts) {
  const std::int64_t id = stored("a");
  const auto tier_of = [&](const Facts& f) {
    assess_message(db_, {{id, f}}, true);
    return row(id).substr(0, row(id).find("|["));
  };
  EXPECT_EQ(tier_of(facts("pat@sender.example")), "10|caution");
  contact("PAT@sender.example", "Pat Sender", 2, 0);
  EXPECT_EQ(tier_of(facts("pat@sender.example")), "0|clean");
  // The organisation is known, so a colleague is too, and a look-alike of it is suspect.
  EXPECT_EQ(tier_of(facts("kim@sender.example")), "0|clean");
  EXPECT_EQ(tier_of(facts("kim@sendr.example")).substr(0, 4), "55|c");
  // The user's own account domain counts as known; the account address itself is no contact.
  contact("me@home.example", "Me Myself", 50, 50);
  EXPECT_EQ(tier_of(facts("boss@home.example")), "0|clean");
  Facts named = facts("stranger@elsewhere.example");
  named.from_name = "Pat Sender";
  assess_message(db_, {{id, named}}, false);
  EXPECT_NE(row(id).find("Pat Sender usually emails from pat@sender.example, not this address."),
            std::string::npos);
}

// The public-suffix list leaves such hosting domains out; without their tenants told apart, any
// tenant's mail would make every other tenant known.
TEST_F(SafetyRows, EachTenantOfASharedHostingDomainIsAnOrganisationOfItsOwn) {
  const std::int64_t id = stored("a");
  const auto verdict_of = [&](const Facts& f) {
    assess_message(db_, {{id, f}}, true);
    Statement s = db_.prepare(
        "SELECT score || '|' || tier || ' ' || coalesce(reply_domain, '-') FROM safety "
        "WHERE message_id = ?1");
    s.bind(1, id);
    return s.step() ? s.column_text(0) : "<none>";
  };
  contact("billing@contoso.onmicrosoft.com", "Contoso Billing", 3, 0);
  const struct {
    std::string from;
    std::vector<std::string> reply_to;
    std::string expected;  // score|tier, then the reply domain
  } cases[] = {
      {"kim@contoso.onmicrosoft.com", {}, "0|clean -"},
      {"kim@mail.contoso.onmicrosoft.com", {"desk@contoso.onmicrosoft.com"}, "0|clean -"},
      {"billing@evil-tenant.onmicrosoft.com", {}, "10|caution -"},
      {"billing@cont0so.onmicrosoft.com", {}, "115|danger -"},
      {"billing@contoso.onmicrosoft.com",
       {"desk@evil-tenant.onmicrosoft.com"},
       "30|caution evil-tenant.onmicrosoft.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Facts f = facts(c.from);
    f.reply_to = c.reply_to;
    EXPECT_EQ(verdict_of(f), c.expected);
  }
}

// A name the user knows from a correspondent, on mail from an address unrelated to theirs, is
// pointed out however the name is written.
TEST_F(SafetyRows, AKnownNameFromAnUnrelatedAddressIsPointedOut) {
  const std::int64_t id = stored("a");
  contact("service@paypal.example", "PayPal", 3, 0);
  contact("news@jpmorgan.example", "J.P. Morgan", 3, 0);
  contact("alerts@usbank.example", "U.S. Bank", 2, 0);
  contact("anna@smith.example", "Anna Smith", 0, 1);
  const auto usual = [](std::string_view name, std::string_view address) {
    return std::string(name) + " usually emails from " + std::string(address) +
           ", not this address.";
  };
  const struct {
    std::string from;
    std::string name;
    std::optional<std::string> reason;
  } cases[] = {
      {"desk@unrelated.example", "PayPal", usual("PayPal", "service@paypal.example")},
      {"desk@unrelated.example", " PAYPAL ", usual("PAYPAL", "service@paypal.example")},
      {"desk@unrelated.example", "Pay\u00ADPal", usual("Pay\u00ADPal", "service@paypal.example")},
      {"desk@unrelated.example", "JP Morgan", usual("JP Morgan", "news@jpmorgan.example")},
      {"desk@unrelated.example", "J. P. Morgan", usual("J. P. Morgan", "news@jpmorgan.example")},
      {"desk@unrelated.example", "US Bank", usual("US Bank", "alerts@usbank.example")},
      {"desk@unrelated.example", "Smith,  Anna", usual("Smith,  Anna", "anna@smith.example")},
      // The correspondent's own address and its organisation's others are no strangers.
      {"service@paypal.example", "PayPal", std::nullopt},
      {"help@mail.paypal.example", "PayPal", std::nullopt},
      // Another name.
      {"desk@unrelated.example", "PayPal Credit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.name);
    Facts f = facts(c.from);
    f.from_name = c.name;
    assess_message(db_, {{id, f}}, true);
    const std::string verdict = row(id);
    const bool found = verdict.find(" usually emails from ") != std::string::npos;
    EXPECT_EQ(found, c.reason.has_value()) << verdict;
    if (c.reason) {
      EXPECT_NE(verdict.find(*c.reason), std::string::npos) << verdict;
    }
  }
}

TEST_F(SafetyRows, DangerRowsWeighAgainstAContact) {
  const std::int64_t a = stored("a");
  const std::int64_t b = stored("b");
  const std::int64_t c = stored("c");
  contact("pat@sender.example", "Pat Sender", 3, 0);
  Facts bad = facts("pat@sender.example");
  bad.attachments = {{"invoice.pdf.exe"}};
  assess_message(db_, {{a, bad}, {b, bad}}, true);
  // Three received, two of them danger: no longer known, so plain mail counts as first contact.
  assess_message(db_, {{c, facts("pat@sender.example")}}, true);
  EXPECT_EQ(row(c).substr(0, 10), "10|caution");
  // Assessed again, a danger row's own verdict does not count against its sender.
  assess_message(db_, {{a, facts("pat@sender.example")}}, true);
  EXPECT_EQ(row(a).substr(0, 7), "0|clean");
}

TEST_F(SafetyRows, EarlierRowsOfTheSenderAndList) {
  const std::int64_t a = stored("a");
  const std::int64_t b = stored("b");
  contact("pat@sender.example", "Pat Sender", 5, 1);
  assess_message(db_, {{a, facts("pat@sender.example", AuthOutcome::Proven)}}, true);
  // The message's own earlier row never counts as earlier proof.
  assess_message(db_, {{a, facts("pat@sender.example", AuthOutcome::Failed)}}, true);
  EXPECT_EQ(row(a).substr(0, 3), "30|");
  assess_message(db_, {{b, facts("PAT@sender.example", AuthOutcome::Proven)}}, true);
  assess_message(db_, {{a, facts("pat@sender.example", AuthOutcome::Failed)}}, true);
  EXPECT_NE(row(a).find("normally proves where it came from"), std::string::npos);

  // A list whose domain passed: enforced failures are forgiven once two other rows of the list
  // are not danger.
  Facts list = facts("news@lists.example", AuthOutcome::FailedEnforced);
  list.list_id = "<NEWS.lists.example>";
  list.auth.passed = {"lists.example"};
  const std::int64_t c = stored("c");
  const std::int64_t d = stored("d");
  const std::int64_t e = stored("e");
  assess_message(db_, {{c, list}, {d, list}}, false);
  EXPECT_EQ(row(c).substr(0, 3), "70|");
  Facts calm = list;
  calm.auth.outcome = AuthOutcome::Proven;
  assess_message(db_, {{c, calm}, {d, calm}}, false);
  assess_message(db_, {{e, list}}, false);
  EXPECT_EQ(row(e).substr(0, 2), "0|");
}

// A batch looks at the rows stored before it and at its own other messages, as if they were
// stored; each message's own row is left out for that message only, also when its sender or
// list comes twice in the batch.
TEST_F(SafetyRows, EarlierRowsSeenFromOneBatchLeaveOutEachMessagesOwn) {
  const std::int64_t a = stored("a");
  const std::int64_t b = stored("b");
  contact("pat@sender.example", "Pat Sender", 5, 1);
  assess_message(db_,
                 {{a, facts("pat@sender.example", AuthOutcome::Proven)},
                  {b, facts("pat@sender.example", AuthOutcome::Failed)}},
                 true);
  assess_message(db_,
                 {{a, facts("pat@sender.example", AuthOutcome::Failed)},
                  {b, facts("pat@sender.example", AuthOutcome::Failed)}},
                 true);
  EXPECT_EQ(row(a).find("normally proves where it came from"), std::string::npos);
  EXPECT_NE(row(b).find("normally proves where it came from"), std::string::npos);

  Facts list = facts("news@lists.example", AuthOutcome::FailedEnforced);
  list.list_id = "<news.lists.example>";
  list.auth.passed = {"lists.example"};
  Facts calm = list;
  calm.auth.outcome = AuthOutcome::Proven;
  const std::int64_t c = stored("c");
  const std::int64_t d = stored("d");
  const std::int64_t e = stored("e");
  assess_message(db_, {{c, calm}, {d, calm}}, false);
  // Alone, c has one other row of the list (d).
  assess_message(db_, {{c, list}}, false);
  EXPECT_EQ(row(c).substr(0, 3), "70|");
  // With e in its batch, c has two (d and e), and so has e (c and d).
  assess_message(db_, {{c, list}, {e, list}}, false);
  EXPECT_EQ(row(c).substr(0, 2), "0|");
  EXPECT_EQ(row(e).substr(0, 2), "0|");
}

// Mail that reaches the store together (one batch, or a first sync's provisional rows and the
// settled assessment after it) makes its sender known only by what came before each message,
// and a message rated "danger" vouches for no other: the rows are those the messages would get
// arriving one by one. A settled row assessed again follows the whole store.
TEST_F(SafetyRows, MailArrivingTogetherIsJudgedAsIfItCameOneByOne) {
  // A link that shows a domain and goes to a bare number address: 100 points for anyone.
  Facts risky = facts("new@stranger.example");
  risky.links.total = 1;
  risky.links.hosts = {"192.0.2.7"};
  risky.links.checks = {{"http://192.0.2.7/x", "bank.example", "192.0.2.7"}};
  const Facts plain = facts("new@stranger.example");
  struct Case {
    const char* name;
    Facts facts;
    std::string older_row;  // score|tier of the older message
    std::string newer_row;
    std::string older_again;  // assessed again on its own, settled: by the whole store
  };
  const Case cases[] = {
      // The second message of a sender is known by the first, never the other way round.
      {"plain", plain, "10|caution", "0|clean", "0|clean"},
      // A "danger" message doesn't make its sender known to the next.
      {"danger", risky, "160|danger", "160|danger", "160|danger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.execute_batch("DELETE FROM messages; DELETE FROM contacts; DELETE FROM safety");
    const auto summary = [&](std::int64_t id) {
      const std::string r = row(id);
      return r.substr(0, r.find('|', r.find('|') + 1));
    };
    // Stored newer first, as a first sync walks; the ids are in the opposite order of time.
    const std::int64_t newer = stored("newer", "new@stranger.example", 200);
    const std::int64_t older = stored("older", "new@stranger.example", 100);

    assess_message(db_, {{newer, c.facts}, {older, c.facts}}, true);
    EXPECT_EQ(summary(older), c.older_row) << "one batch";
    EXPECT_EQ(summary(newer), c.newer_row) << "one batch";

    db_.execute_batch("DELETE FROM safety");
    assess_message(db_, {{newer, c.facts}}, false);
    assess_message(db_, {{older, c.facts}}, false);
    WaitingRows waiting = WaitingRows::read(db_);
    EXPECT_FALSE(rescore_provisional(db_, 1, waiting));
    EXPECT_EQ(summary(older), c.older_row) << "first sync";
    EXPECT_EQ(summary(newer), c.newer_row) << "first sync";

    // A settled row assessed again (a trust, a link re-check) didn't arrive with anything.
    assess_message(db_, {{older, c.facts}}, true);
    EXPECT_EQ(summary(older), c.older_again) << "again";
  }
}

TEST_F(SafetyRows, TrustedSenderIsFoundWhateverTheCase) {
  const std::int64_t id = stored("a");
  db_.execute_batch(
      "INSERT INTO trusted_senders (email, trusted_at, despite_failed_auth) "
      "VALUES ('PAT@Sender.example', 1, 0)");
  assess_message(db_, {{id, facts("pat@sender.example", AuthOutcome::Proven)}}, true);
  EXPECT_EQ(row(id).substr(0, 7), "0|clean");
  assess_message(db_, {{id, facts("pat@sender.example", AuthOutcome::Failed)}}, true);
  EXPECT_NE(row(id).substr(0, 2), "0|");
}

// A reason quotes what the message says; bytes there that are not UTF-8 must not cost the row
// its reasons.
TEST_F(SafetyRows, ReasonsQuotingBytesThatAreNotUtf8AreKept) {
  const std::int64_t id = stored("a");
  Facts f = facts("pat@sender.example");
  f.reply_to = {"desk\xff@other.example"};
  assess_message(db_, {{id, f}}, true);
  EXPECT_EQ(row(id),
            "55|caution|[\"This email asks for replies to go to desk\xef\xbf\xbd@other.example, "
            "not to sender.example.\",\"First email from this address\"]|pat@sender.example|000|"
            "other.example|-");
}

TEST_F(SafetyRows, AFailedWriteChangesNoRowOfTheBatch) {
  const std::int64_t id = stored("a");
  assess_message(db_, {{id, facts("pat@sender.example")}}, true);
  const std::string before = row(id);
  EXPECT_THROW(assess_message(db_,
                              {{id, facts("pat@sender.example", AuthOutcome::Proven)},
                               {id + 1000, facts("x@y.example")}},
                              true),
               DbError);
  EXPECT_EQ(row(id), before);
}

// The history a connection keeps from one call to the next follows every change of the store
// as a history built afresh from it does: contacts new, counted again, renamed, gone or folded by
// case, "danger" rows coming and going, an account's own address.
TEST_F(SafetyRows, TheHistoryKeptBetweenCallsIsTheOneBuiltFromTheStore) {
  add_account(2, "other@home.example");
  const std::int64_t bad1 = stored("bad1", "pat@northbank.example", 50);
  const std::int64_t bad2 = stored("bad2", "pat@northbank.example", 60);
  const std::int64_t bad3 = stored("bad3", "ann@northbank.example", 70);
  const std::vector<std::pair<std::string, std::string>> probes{
      {"pat@northbank.example", "Pat Bank"},       {"pat@northbank-secure.example", "Patricia Bank"},
      {"someone@northbank.example", ""},           {"ann@northbank.example", "Ann"},
      {"x@n0rthbank.example", "Pat Bank"},         {"Ann@NorthBank.Example", "Patricia Bank"}};
  std::vector<FactsItem> items;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    Facts f = facts(probes[i].first);
    if (!probes[i].second.empty()) f.from_name = probes[i].second;
    items.emplace_back(stored("probe" + std::to_string(i), probes[i].first, 200 + i), f);
  }
  const auto danger = [](std::int64_t id, std::string_view sender) {
    return fmt::format(
        "INSERT INTO safety (message_id, score, tier, facts, provisional, sender) "
        "VALUES ({}, 90, 'danger', '{{}}', 0, '{}')",
        id, sender);
  };
  const std::vector<std::pair<std::string, std::string>> steps{
      {"as stored", ""},
      {"a contact counted again",
       "UPDATE contacts SET received_count = 3, name = 'Pat Bank' WHERE email = 'pat@northbank.example'"},
      {"its mail rated danger", danger(bad1, "pat@northbank.example") + ";" + danger(bad2, "Pat@NorthBank.example")},
      {"one rating gone", fmt::format("DELETE FROM safety WHERE message_id = {}", bad2)},
      {"renamed", "UPDATE contacts SET name = 'Patricia Bank' WHERE email = 'pat@northbank.example'"},
      {"the same address in another account, in capitals",
       "INSERT INTO contacts (account_id, email, name, received_count, sent_count) "
       "VALUES (2, 'PAT@NORTHBANK.EXAMPLE', 'Pat Bank', 1, 0)"},
      {"a contact written to",
       "UPDATE contacts SET sent_count = 2, name = 'Ann' WHERE email = 'ann@northbank.example'"},
      {"a new contact at a look-alike domain",
       "INSERT INTO contacts (account_id, email, name, received_count, sent_count) "
       "VALUES (1, 'lee@n0rthbank.example', 'Lee', 4, 0)"},
      {"and gone again", "DELETE FROM contacts WHERE email = 'lee@n0rthbank.example'"},
      {"a contact gone", "DELETE FROM contacts WHERE email = 'pat@northbank.example'"},
      {"the rest of its ratings gone too", "DELETE FROM safety WHERE tier = 'danger'"},
      {"an account's own address", "UPDATE accounts SET address = 'ann@northbank.example' WHERE id = 2"},
      {"a danger row for it", danger(bad3, "ann@northbank.example")},
  };
  const auto verdicts = [&](Connection& connection) {
    std::vector<std::string> out;
    for (const SafetyRow& r : assess_rows(connection, items, true)) {
      out.push_back(fmt::format("{}|{}|{}", r.verdict.score,
                                safety::safety_tier_name(r.verdict.tier),
                                fmt::join(r.verdict.reasons, "; ")));
    }
    return out;
  };
  for (const auto& [name, sql] : steps) {
    SCOPED_TRACE(name);
    if (!sql.empty()) db_.execute_batch(sql);
    const std::vector<std::string> kept = verdicts(db_);
    Connection fresh = open_store_reader(dir_ / "mail.db");
    EXPECT_EQ(kept, verdicts(fresh));
  }
}

TEST_F(SafetyRows, RescoreProvisionalInPages) {
  db_.execute_batch(
      "INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (1, 1, 't');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, subject, "
      "snippet, sent_at) SELECT i, 1, 1, 'r' || i, 'pat@sender.example', '', '', 0 FROM n;"
      "INSERT INTO safety (message_id, score, tier, facts, provisional) "
      "SELECT id, 0, 'clean', '{\"from_email\":\"pat@sender.example\",\"auth\":{\"outcome\":"
      "\"unknown\"},\"links\":{\"total\":0}}', 1 FROM messages");
  WaitingRows waiting = WaitingRows::read(db_);
  EXPECT_TRUE(rescore_provisional(db_, 1, waiting));
  EXPECT_FALSE(rescore_provisional(db_, 1, waiting));  // 499 left
  EXPECT_EQ(testing::scalar_int(db_, "SELECT count(*) FROM safety WHERE provisional = 1"), 0);
  EXPECT_EQ(testing::scalar_int(db_, "SELECT count(*) FROM safety WHERE tier = 'caution'"), 999);
  EXPECT_FALSE(rescore_provisional(db_, 1, waiting));
}

TEST_F(SafetyRows, RecheckPagesAndRemoteIds) {
  NewMessage with_html = message(1, "h", "t", 100, inbox_);
  with_html.sanitised_html = "<p>hi</p>";
  NewMessage without = message(1, "p", "t", 100, inbox_);
  store_message(db_, std::vector{with_html, without});
  const std::int64_t h = message_id(1, "h");
  const std::int64_t p = message_id(1, "p");
  EXPECT_TRUE(messages_to_recheck(db_, 1, 0).empty());  // no safety rows yet
  assess_message(db_, {{h, facts("pat@sender.example")}, {p, facts("pat@sender.example")}}, true);
  const std::vector<RecheckItem> page = messages_to_recheck(db_, 1, 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].message_id, h);
  EXPECT_EQ(page[0].sanitised_html, "<p>hi</p>");
  EXPECT_TRUE(messages_to_recheck(db_, 1, h).empty());
  EXPECT_EQ(message_id_by_remote(db_, 1, "p"), p);
  EXPECT_EQ(message_id_by_remote(db_, 1, "nope"), std::nullopt);
}

TEST(FactsOfIncoming, ReadsTheCleanedBodyAndTheHeaders) {
  IncomingMessage incoming;
  incoming.message.from_email = "anna@example.com";
  incoming.message.from_name = "Anna";
  incoming.message.attachments.push_back({"a.pdf.exe", "application/pdf", 10, "1", std::nullopt});
  incoming.html = R"(<a href="https://raw.example/">raw.example</a>)";
  incoming.message.sanitised_html = R"(<a href="https://clean.example/">northbank.com</a>)";
  incoming.authentication_results = {"mx.example.net; dkim=pass header.d=example.com"};
  incoming.reply_to = {{"desk@example.org", "Desk"}};
  incoming.list_id = "<news.example.com>";
  const Facts f = facts_of_incoming(incoming, {"mx.example.net"});
  EXPECT_EQ(f.from_name, "Anna");
  EXPECT_EQ(f.auth.outcome, AuthOutcome::Proven);
  EXPECT_EQ(f.reply_to, std::vector<std::string>{"desk@example.org"});
  EXPECT_EQ(f.list_id, "<news.example.com>");
  EXPECT_EQ(f.links.hosts, std::vector<std::string>{"clean.example"});
  ASSERT_EQ(f.attachments.size(), 1u);
  EXPECT_EQ(f.attachments[0].name, "a.pdf.exe");
}

class TrustSender : public SafetyRows {
 protected:
  std::string trust_row() {
    Statement s = db_.prepare(
        "SELECT group_concat(email || '/' || trusted_at || '/' || despite_failed_auth, ' ') "
        "FROM trusted_senders");
    s.step();
    return s.is_null(0) ? "" : s.column_text(0);
  }
};

TEST_F(TrustSender, RecordsAndRescoresEveryRowOfTheSender) {
  const std::int64_t failed = stored("a", "Pat@Sender.example");
  const std::int64_t passed = stored("b", "pat@sender.example");
  const std::int64_t other = stored("c", "kim@sender.example");
  assess_message(db_,
                 {{failed, facts("Pat@Sender.example", AuthOutcome::FailedEnforced)},
                  {passed, facts("pat@SENDER.example", AuthOutcome::Proven)},
                  {other, facts("kim@sender.example")}},
                 false);
  EXPECT_TRUE(trust_sender_of_message(db_, failed, 100));
  EXPECT_EQ(trust_row(), "Pat@Sender.example/100/1");
  // Every row of the address, whatever its case, is rescored, settled; other senders are not.
  EXPECT_EQ(row(failed), "0|clean|[]|Pat@Sender.example|010|-|-");
  EXPECT_EQ(row(passed), "0|clean|[]|pat@SENDER.example|100|-|-");
  EXPECT_EQ(row(other).substr(row(other).size() - 8), "|001|-|-");

  // A later trust on mail that passed moves the time but keeps the mark, and the first spelling.
  EXPECT_TRUE(trust_sender_of_message(db_, passed, 200));
  EXPECT_EQ(trust_row(), "Pat@Sender.example/200/1");
}

TEST_F(TrustSender, MarkOnlyRises) {
  const std::int64_t unassessed = stored("a");
  const std::int64_t failed = stored("b");
  EXPECT_TRUE(trust_sender_of_message(db_, unassessed, 5));  // no safety row: not failed
  EXPECT_EQ(trust_row(), "pat@sender.example/5/0");
  assess_message(db_, {{failed, facts("pat@sender.example", AuthOutcome::Failed)}}, true);
  EXPECT_TRUE(trust_sender_of_message(db_, failed, 6));
  EXPECT_EQ(trust_row(), "pat@sender.example/6/1");
}

TEST_F(TrustSender, UnknownMessageChangesNothing) {
  EXPECT_FALSE(trust_sender_of_message(db_, 12345, 5));
  EXPECT_EQ(trust_row(), "");
}

}  // namespace
}  // namespace envelark::store
