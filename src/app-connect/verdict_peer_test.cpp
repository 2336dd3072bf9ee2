// Safety verdicts of mail that reaches the store from Dovecot through the account's sync task,
// read as the reader shows them: in a first sync, and arriving later through IDLE.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app-connect/task_on_dovecot.h"
#include "mail-safety/tier.h"
#include "mail-store/message_detail.h"
#include "mail-sync/credentials.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

struct Mail {
  std::string from;     // the From header's value
  std::string subject;  // unique: the message is found by it
  int day = 1;          // of March 2026: the order the mail was sent in
  std::string html = {};
  std::string headers = {};
};

constexpr const char* kAccount = "me@home.example";

std::string rfc5322(const Mail& mail, const std::string& to = kAccount) {
  std::string text = "From: " + mail.from + "\r\nTo: " + to + "\r\nSubject: " + mail.subject +
                     "\r\nDate: " + std::to_string(mail.day) + " Mar 2026 10:00:00 +0000\r\n" +
                     "Message-ID: <" + std::to_string(std::hash<std::string>{}(mail.subject)) +
                     "@mail.test>\r\nMIME-Version: 1.0\r\n" + mail.headers;
  if (mail.html.empty()) return text + "Content-Type: text/plain\r\n\r\nHello there.\r\n";
  return text + "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + mail.html +
         "</body></html>\r\n";
}

std::string link(const std::string& href, const std::string& text) {
  return "<p><a href=\"" + href + "\">" + text + "</a></p>";
}

// Whom the user writes to: mail in its Sent folder.
const std::vector<std::string> kWrittenTo = {
    "Acme Payments <billing@acmepay.com>", "Northbank <help@northbank.com>",
    "Scope Travel <desk@scope.com>", "Dana Reyes <dana@reyes.example>"};

// The user's mail to each of kWrittenTo, in the Sent folder of `dovecot`.
void save_written_to(const peers::Dovecot& dovecot) {
  int day = 1;
  for (const std::string& to : kWrittenTo)
    dovecot.save("alice", "Sent", rfc5322({"Me <me@home.example>", "to " + to, day++}, to));
}

// What the reader shows of a message's verdict.
struct Shown {
  std::string tier;
  std::vector<std::string> reasons;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  out << shown.tier << " [";
  for (const std::string& reason : shown.reasons) out << '"' << reason << "\" ";
  return out << "]";
}

using Verdicts = std::map<std::string, Shown>;

// Each message's verdict by subject, as the conversation view reads it.
Verdicts shown_in(StoreWriter& store) {
  Verdicts out;
  auto writer = store.lock();
  std::vector<std::int64_t> conversations;
  {
    auto select = writer->prepare("SELECT id FROM conversations");
    while (select.step()) conversations.push_back(select.column_int(0));
  }
  for (const std::int64_t id : conversations) {
    for (const store::MessageDetail& message : store::read_conversation(*writer, id)) {
      if (!message.safety || message.subject.starts_with("to ")) continue;
      out[message.subject] = {std::string(safety::safety_tier_name(message.safety->tier)),
                              message.safety->reasons};
    }
  }
  return out;
}

class VerdictsOnDovecot : public testing::TaskOnDovecot {
 protected:
  VerdictsOnDovecot() {
    EXPECT_TRUE(save_password(*credentials_, 1, "secret"));
    save_written_to(dovecot_);
  }

  void received(const std::vector<Mail>& mail) {
    for (const Mail& m : mail) dovecot_.save("alice", "INBOX", rfc5322(m));
  }

  // Up to date, with every message of the server stored and every verdict settled.
  bool settled(std::size_t messages) {
    return status() == SyncStatus::Kind::UpToDate &&
           scalar("SELECT count(*) FROM messages") == static_cast<std::int64_t>(messages) &&
           scalar("SELECT count(*) FROM safety WHERE provisional = 1") == 0 &&
           scalar("SELECT count(*) FROM accounts WHERE sync_state IS NOT NULL") == 1;
  }
};

Shown caution(std::vector<std::string> reasons) { return {"caution", std::move(reasons)}; }
Shown danger(std::vector<std::string> reasons) { return {"danger", std::move(reasons)}; }
const Shown kClean{"clean", {}};
constexpr const char* kFirst = "First email from this address";

// Each case of mail a first sync used to judge by what arrived with it: the reasons of its own
// rules, with its sender known only from the mail before it.
TEST_F(VerdictsOnDovecot, AFirstSyncGivesEachMessageTheReasonsOfItsRules) {
  const std::string brand_link =
      link("https://click.brandshop.com/r/1", "https://www.brand.com/offer");
  received({
      // A name the user writes to, from an unrelated domain, twice.
      {"Acme Payments <alerts@payments-notices.net>", "name elsewhere", 10},
      {"Acme Payments <alerts@payments-notices.net>", "name elsewhere again", 11},
      // A new sender, twice: the first is a first contact, the second isn't.
      {"Olga <olga@stranger.org>", "new sender", 12},
      {"Olga <olga@stranger.org>", "new sender again", 13},
      // Look-alikes of an organisation in Sent.
      {"Northbank <info@northbannk.com>", "doubled letter", 14},
      {"Northbank <info@norhtbank.com>", "swapped letters", 15},
      {"Scope Travel <desk@xn--e1argc3h.com>", "all cyrillic", 16},
      // The look-alike again: the first is rated "danger", so it vouches for no second.
      {"Northbank <info@northbannk.com>", "doubled letter again", 16},
      // A link that shows a third site, from a new sender and from a known one.
      {"Brand <news@mail.brandnew-shop.com>", "third site, new sender", 17,
       link("https://click.brandnew-shop.com/r/1", "https://www.brand.com/offer")},
      {"Brand Shop <offers@brandshop.com>", "shop", 18},
      {"Brand Shop <offers@brandshop.com>", "shop again", 19},
      {"Brand <news@mail.brandshop.com>", "third site, known sender", 20, brand_link},
  });
  run_task([this] { return settled(kWrittenTo.size() + 12); });

  constexpr const char* kNorthbank =
      "Northbank usually emails from help@northbank.com, not this address.";
  const Verdicts expected = {
      {"name elsewhere",
       caution(
           {"Acme Payments usually emails from billing@acmepay.com, not this address.", kFirst})},
      // Known now by the one before.
      {"name elsewhere again", kClean},
      {"new sender", caution({kFirst})},
      {"new sender again", kClean},
      // The one-word name is known from the organisation's own address too.
      {"doubled letter",
       danger({"Sent from northbannk.com, a misspelling of northbank.com.", kNorthbank, kFirst})},
      {"doubled letter again",
       danger({"Sent from northbannk.com, a misspelling of northbank.com.", kNorthbank, kFirst})},
      {"swapped letters",
       danger({"Sent from norhtbank.com, a misspelling of northbank.com.", kNorthbank, kFirst})},
      {"all cyrillic",
       danger(
           {"Sent from xn--e1argc3h.com, which uses letters from another alphabet to look like "
            "scope.com.",
            "Sent from xn--e1argc3h.com, which uses foreign letters that read like English ones.",
            "Scope Travel usually emails from desk@scope.com, not this address.", kFirst})},
      {"third site, new sender",
       caution({"A link says brand.com but goes to click.brandnew-shop.com.", kFirst})},
      {"shop", caution({kFirst})},
      {"shop again", kClean},
      // A sender the user gets mail from, linking to its own site: its rules let that pass.
      {"third site, known sender", kClean},
  };
  EXPECT_EQ(shown_in(*host_.writer), expected);
}

// Mail of every kind: personal, lists, look-alikes, mismatched links, forged names.
std::vector<Mail> mixed_mail() {
  const std::string list = "List-Id: Weekly Digest <digest.letters.example>\r\n";
  const std::string read_online = link("https://letters.example/read/1", "Read online");
  return {
      {"Dana Reyes <dana@reyes.example>", "lunch", 10},
      {"Dana Reyes <dana@reyes.example>", "lunch again", 11},
      {"Olga <olga@stranger.org>", "olga one", 12},
      {"Olga <olga@stranger.org>", "olga two", 13},
      {"Tom Field <tom@field.example>", "tom", 14},
      {"Jo <jo.bloggs@gmail.com>", "jo one", 15},
      {"Jo <jo.bloggs@gmail.com>", "jo two", 16},
      {"Weekly Digest <digest@news.letters.example>", "digest 1", 17, read_online, list},
      {"Weekly Digest <digest@news.letters.example>", "digest 2", 18, read_online, list},
      {"Weekly Digest <digest@news.letters.example>", "digest 3", 19, read_online, list},
      {"Travel Deals <deals@travelco.example>", "deal one", 20,
       link("https://links.travelco.example/d/1", "https://www.travelco.example/deal")},
      {"Travel Deals <deals@travelco.example>", "deal two", 21,
       link("https://links.travelco.example/d/2", "https://www.travelco.example/deal")},
      {"Brand Shop <offers@brandshop.com>", "shop", 22},
      {"Brand Shop <offers@brandshop.com>", "shop again", 23},
      {"Brand <news@mail.brandshop.com>", "third site, known sender", 24,
       link("https://click.brandshop.com/r/1", "https://www.brand.com/offer")},
      {"Brand <news@mail.brandnew-shop.com>", "third site, new sender", 25,
       link("https://click.brandnew-shop.com/r/1", "https://www.brand.com/offer")},
      {"Northbank <info@northbannk.com>", "doubled", 26},
      {"Northbank <info@northbannk.com>", "doubled again", 27},
      {"Northbank <info@norhtbank.com>", "swapped", 28},
      {"Scope Travel <desk@xn--e1argc3h.com>", "cyrillic", 29},
      {"Northbank <info@north-bank.com>", "hyphen", 30},
      {"Northbank <info@northbank.net>", "same name elsewhere", 31},
      {"Northbank <info@northbank.com.secure-login.example>", "starts like", 32},
      {"Security <alert@random-alerts.example>", "bare number link", 33,
       link("http://192.0.2.10/login", "https://www.northbank.com/login")},
      {"Pat <pat@pat-home.example>", "shortened link", 34, link("https://bit.ly/3xYz", "Photos")},
      {"Acme Payments <alerts@payments-notices.net>", "name elsewhere", 35},
      {"Acme Payments <alerts@payments-notices.net>", "name elsewhere again", 36},
      {"Nortbhank Support <help@servicedesk.example>", "misspelt name", 37},
      {"Pay Desk <pay@invoices.example>", "replies elsewhere", 38, "",
       "Reply-To: collect@other-place.example\r\n"},
      {"Scope Travel <desk@scope.com>", "real scope", 39},
      {"Acme Payments <billing@acmepay.com>", "real acme", 40},
      {"Northbank <help@northbank.com>", "real northbank", 41},
  };
}

// The same mail stored by a first sync and arriving one message after another through IDLE
// ends with the same verdicts: each is judged as of what came before it, however it came.
TEST_F(VerdictsOnDovecot, NewMailGetsTheVerdictsOfAFirstSync) {
  const std::vector<Mail> mail = mixed_mail();
  received(mail);
  run_task([&] { return settled(kWrittenTo.size() + mail.size()); });
  const Verdicts first_sync = shown_in(*host_.writer);
  ASSERT_EQ(first_sync.size(), mail.size());
  std::set<std::string> tiers;
  for (const auto& [subject, verdict] : first_sync) tiers.insert(verdict.tier);
  ASSERT_EQ(tiers, (std::set<std::string>{"caution", "clean", "danger"}));

  // The other way, in a Dovecot and store of their own: the Sent mail first, then the rest.
  peers::Dovecot dovecot;
  store::testing::TempDir dir;
  auto host = std::make_shared<SyncHost>();
  host->writer =
      std::make_shared<StoreWriter>(std::move(store::open_store(dir / "mail.db").writer));
  host->sync_log = dir / "sync.log";
  host->emit = [](std::string_view, std::string_view) {};
  host->credentials = credentials_;
  host->connect_account = app::account_connection;
  {
    auto writer = host->writer->lock();
    writer
        ->prepare(
            "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, servers) "
            "VALUES (1, 'Home', ?1, 'imap', 'home', 245, 0.14, ?2)")
        .bind_all(std::string(kAccount), store::write_servers_json({dovecot.imap_address(),
                                                                    "smtp://127.0.0.1:1", "alice"}))
        .run();
  }
  save_written_to(dovecot);
  const auto count = [&](const char* sql) {
    auto writer = host->writer->lock();
    return store::testing::scalar_int(*writer, sql);
  };
  const auto up_to_date = [&] {
    auto statuses = host->sync_statuses.lock();
    const auto found = statuses->find(1);
    return found != statuses->end() && found->second.kind == SyncStatus::Kind::UpToDate;
  };
  const auto stored_all = [&](std::size_t total) {
    return up_to_date() &&
           count("SELECT count(*) FROM safety") == static_cast<std::int64_t>(total) &&
           count("SELECT count(*) FROM safety WHERE provisional = 1") == 0;
  };
  RunningTask task(host);
  ASSERT_TRUE(eventually([&] { return stored_all(kWrittenTo.size()); }, 20s));
  for (const Mail& m : mail) dovecot.save("alice", "INBOX", rfc5322(m));
  ASSERT_TRUE(eventually([&] { return stored_all(kWrittenTo.size() + mail.size()); }, 60s));
  EXPECT_TRUE(task.stop());
  EXPECT_EQ(shown_in(*host->writer), first_sync);
}

}  // namespace
}  // namespace envelark::sync
