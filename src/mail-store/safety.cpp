// Building the sender history from contacts, accounts and earlier verdicts, and writing the
// verdicts into `safety`.
#include "mail-store/safety.h"

#include <algorithm>
#include <map>
#include <utility>

#include "mail-core/unicode.h"
#include "mail-safety/auth.h"
#include "mail-safety/context.h"
#include "mail-safety/domain_lists.h"
#include "mail-safety/domains.h"
#include "mail-safety/normalise.h"
#include "mail-store/json_columns.h"

namespace envelark::store {
namespace {

using safety::AuthOutcome;
using safety::ContactCounts;
using safety::DomainParts;
using safety::Facts;

// The conversions of each contact's address and name that the history needs. They depend on
// the text alone, and without this every batch of new mail would redo them for every contact
// (most of the history's time). Each kind is emptied when it grows past a bound, so that all of
// it stays within some tens of megabytes; an address book larger than that is converted anew at
// each batch, as it was without this.
class ContactTexts {
 public:
  const std::string& lower(const std::string& address) {
    return remember(lower_, address, [](const std::string& a) { return safety::unicode_lower(a); });
  }
  const std::optional<DomainParts>& domain(const std::string& address) {
    return remember(domains_, address,
                    [](const std::string& a) { return safety::address_domain(a); });
  }
  const std::optional<DomainParts>& registrable(const std::string& domain) {
    return remember(registrable_, domain,
                    [](const std::string& d) { return safety::registrable_domain(d); });
  }
  const std::optional<std::string>& name_key(const std::string& name) {
    return remember(name_keys_, name,
                    [](const std::string& n) { return safety::display_name_key(n); });
  }

 private:
  static constexpr std::size_t kMostEntries = 50'000;

  template <class T, class Make>
  static const T& remember(std::unordered_map<std::string, T>& memo, const std::string& text,
                           Make make) {
    if (auto found = memo.find(text); found != memo.end()) return found->second;
    if (memo.size() >= kMostEntries) memo.clear();
    return memo.emplace(text, make(text)).first->second;
  }

  std::unordered_map<std::string, std::string> lower_;
  std::unordered_map<std::string, std::optional<DomainParts>> domains_;
  std::unordered_map<std::string, std::optional<DomainParts>> registrable_;
  std::unordered_map<std::string, std::optional<std::string>> name_keys_;
};

safety::SenderHistory build_history(Connection& connection) {
  ContactTexts& texts = connection.kept<ContactTexts>();
  safety::SenderHistory h;
  {
    Statement accounts = connection.cached("SELECT address FROM accounts");
    while (accounts.step()) {
      const std::string address = accounts.column_text(0);
      h.own_addresses.insert(safety::unicode_lower(address));
      const std::optional<DomainParts> own = safety::address_domain(address);
      if (own && !safety::is_consumer_mail_domain(own->domain)) h.own_domains.insert(own->domain);
    }
  }
  std::unordered_map<std::string, std::int64_t> danger;
  {
    Statement rows = connection.cached(
        "SELECT sender, COUNT(*) FROM safety WHERE tier = 'danger' GROUP BY sender");
    while (rows.step()) danger[texts.lower(rows.column_text(0))] = rows.column_int(1);
  }
  {
    Statement contacts = connection.cached(
        "SELECT email, MAX(name), SUM(received_count), SUM(sent_count) FROM contacts "
        "GROUP BY email");
    while (contacts.step()) {
      const std::string email = contacts.column_text(0);
      std::string key = texts.lower(email);
      if (h.own_addresses.contains(key)) continue;
      const auto found = danger.find(key);
      const ContactCounts counts{contacts.column_int(2), contacts.column_int(3),
                                 found == danger.end() ? 0 : found->second};
      h.contacts[key] = counts;
      if (const std::optional<DomainParts>& domain = texts.domain(email)) {
        ContactCounts& sums = h.domains[domain->domain];
        sums.received += counts.received;
        sums.sent += counts.sent;
        sums.danger += counts.danger;
      }
      const std::optional<std::string> name = contacts.column_opt_text(1);
      if (!name || !safety::is_known_plain(counts)) continue;
      if (const std::optional<std::string>& name_key = texts.name_key(*name))
        h.names[*name_key].push_back(std::move(key));
    }
  }
  const auto offer = [&](const std::string& domain) {
    if (const std::optional<DomainParts>& parts = texts.registrable(domain))
      safety::add_known_domain(h.known_domains, *parts);
  };
  for (const auto& [domain, counts] : h.domains) {
    if (safety::is_known_plain(counts)) offer(domain);
  }
  for (const std::string& domain : h.own_domains) offer(domain);
  return h;
}

// The batch's look-ups of earlier rows, each made once per sender, reply domain or list instead
// of once per message: a sender's or a list's rows are scanned whole when nothing matches, so
// per message they would cost more with every message stored. The rows don't change while a
// batch is assessed (its verdicts are written after the last one), so the answers hold for the
// whole batch. "Another message" is told from the message's own row by keeping two ids.
class EarlierRows {
 public:
  explicit EarlierRows(Connection& connection) : connection_(connection) {}

  bool passed_auth(const std::string& sender, std::int64_t id) {
    auto [at, fresh] = passed_.try_emplace(sender);
    if (fresh) {
      at->second = ids(
          "SELECT message_id FROM safety WHERE sender = ?1 AND passed_auth = 1 LIMIT 2", sender);
    }
    return has_other(at->second, id);
  }

  bool reply_domain(const std::string& sender, const std::string& domain, std::int64_t id) {
    auto [at, fresh] = replies_.try_emplace({sender, domain});
    if (fresh) {
      at->second =
          ids("SELECT message_id FROM safety WHERE sender = ?1 AND reply_domain = ?2 LIMIT 2",
              sender, domain);
    }
    return has_other(at->second, id);
  }

  // Rows of the list not rated "danger", the message's own row left out.
  std::int64_t list_count(const std::string& list_id, const std::optional<std::string>& own_list,
                          bool own_danger) {
    auto [at, fresh] = lists_.try_emplace(list_id, 0);
    if (fresh) {
      Statement count =
          connection_.cached("SELECT COUNT(*) FROM safety WHERE list_id = ?1 AND tier <> 'danger'");
      count.bind_all(list_id);
      if (count.step()) at->second = count.column_int(0);
    }
    const bool own_counted = own_list == list_id && !own_danger;
    return at->second - (own_counted ? 1 : 0);
  }

 private:
  template <class... Args>
  std::vector<std::int64_t> ids(std::string_view sql, const Args&... args) {
    Statement query = connection_.cached(sql);
    query.bind_all(args...);
    std::vector<std::int64_t> found;
    while (query.step()) found.push_back(query.column_int(0));
    return found;
  }

  static bool has_other(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::ranges::any_of(ids, [id](std::int64_t other) { return other != id; });
  }

  Connection& connection_;
  std::map<std::string, std::vector<std::int64_t>> passed_;
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> replies_;
  std::map<std::string, std::int64_t> lists_;
};

// The registrable domain of the first Reply-To address outside the sender's own domain.
std::optional<std::string> reply_domain_of(const Facts& facts) {
  const std::optional<DomainParts> sender = safety::address_domain(facts.from_email);
  if (!sender) return std::nullopt;
  for (const std::string& address : facts.reply_to) {
    const std::optional<DomainParts> reply = safety::address_domain(address);
    if (reply && reply->domain != sender->domain) return reply->domain;
  }
  return std::nullopt;
}

SafetyRow assess_one(Connection& connection, const safety::SenderHistory& history,
                     EarlierRows& earlier, std::int64_t id, const Facts& facts, bool settled) {
  SafetyRow row;
  row.message_id = id;
  row.sender = facts.from_email;
  row.reply_domain = reply_domain_of(facts);
  if (facts.list_id) row.list_id = core::ascii_lower(*facts.list_id);

  safety::AssessmentContext context(history);
  context.provisional = !settled;
  {
    Statement trusted =
        connection.cached("SELECT despite_failed_auth FROM trusted_senders WHERE email = ?1");
    trusted.bind(1, facts.from_email);
    if (trusted.step()) context.trusted = trusted.column_bool(0);
  }
  std::optional<std::string> own_list;
  {
    Statement own = connection.cached("SELECT tier, list_id FROM safety WHERE message_id = ?1");
    own.bind(1, id);
    if (own.step()) {
      context.already_danger = own.column_text(0) == "danger";
      own_list = own.column_opt_text(1);
    }
  }
  context.earlier_passed_auth = earlier.passed_auth(facts.from_email, id);
  if (row.reply_domain) {
    context.earlier_reply_domain = earlier.reply_domain(facts.from_email, *row.reply_domain, id);
  }
  if (row.list_id) {
    context.list_count = earlier.list_count(*row.list_id, own_list, context.already_danger);
  }

  row.verdict = safety::score_message(facts, context);
  row.facts_json = safety::write_facts_json(facts).value_or("{}");
  const AuthOutcome outcome = facts.auth.outcome;
  row.passed_auth = outcome == AuthOutcome::Proven;
  row.failed_auth = outcome == AuthOutcome::Failed || outcome == AuthOutcome::FailedEnforced;
  row.provisional = !settled;
  return row;
}

}  // namespace

safety::Facts facts_of_incoming(const IncomingMessage& incoming,
                                const std::vector<std::string>& trusted_ids) {
  const NewMessage& m = incoming.message;
  safety::SafetyMessage message{m.from_email, m.from_name, m.sanitised_html, {}};
  for (const IncomingAttachment& attachment : m.attachments)
    message.attachment_names.push_back(attachment.name);
  safety::SafetyHeaders headers{incoming.authentication_results, {}, incoming.list_id};
  for (const MessageAddress& address : incoming.reply_to) headers.reply_to.push_back(address.email);
  return safety::read_auth_facts(message, headers, trusted_ids);
}

std::vector<SafetyRow> assess_rows(Connection& connection, const std::vector<FactsItem>& items,
                                   bool settled) {
  std::vector<SafetyRow> rows;
  if (items.empty()) return rows;
  const safety::SenderHistory history = build_history(connection);
  EarlierRows earlier(connection);
  rows.reserve(items.size());
  for (const auto& [id, facts] : items)
    rows.push_back(assess_one(connection, history, earlier, id, facts, settled));
  return rows;
}

void assess_message(Connection& connection, std::vector<FactsItem> items, bool settled) {
  if (items.empty()) return;
  write_safety_rows(connection, assess_rows(connection, items, settled));
}

namespace {

// Each row in one transaction. ?1 to ?6 are the message id, the verdict and its provisional mark;
// with `whole`, ?7 to ?12 are the columns its facts give.
void write_rows(Connection& connection, std::string_view sql, const std::vector<SafetyRow>& rows,
                bool whole) {
  with_transaction(connection, [&] {
    Statement statement = connection.cached(sql);
    for (const SafetyRow& row : rows) {
      const safety::Verdict& v = row.verdict;
      statement.bind_all(row.message_id, v.score, safety::safety_tier_name(v.tier),
                         write_string_list_json(v.reasons),
                         safety::write_link_checks_json(v.link_checks).value_or("[]"),
                         row.provisional);
      if (whole) {
        statement.bind(7, row.sender).bind(8, row.facts_json).bind(9, row.passed_auth);
        statement.bind(10, row.failed_auth).bind(11, row.reply_domain).bind(12, row.list_id);
      }
      statement.run();
      statement.reset();
    }
  });
}

}  // namespace

void write_safety_rows(Connection& connection, const std::vector<SafetyRow>& rows) {
  write_rows(connection,
             "INSERT INTO safety (message_id, score, tier, reasons, link_checks, provisional, "
             "sender, facts, passed_auth, failed_auth, reply_domain, list_id) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
             "ON CONFLICT (message_id) DO UPDATE SET score = excluded.score, "
             "tier = excluded.tier, reasons = excluded.reasons, "
             "link_checks = excluded.link_checks, provisional = excluded.provisional, "
             "sender = excluded.sender, facts = excluded.facts, "
             "passed_auth = excluded.passed_auth, failed_auth = excluded.failed_auth, "
             "reply_domain = excluded.reply_domain, list_id = excluded.list_id",
             rows, true);
}

void write_reassessed_rows(Connection& connection, const std::vector<SafetyRow>& rows) {
  write_rows(connection,
             "UPDATE safety SET score = ?2, tier = ?3, reasons = ?4, link_checks = ?5, "
             "provisional = ?6 WHERE message_id = ?1",
             rows, false);
}

std::pair<std::int64_t, std::string> read_id_facts_row(const Statement& row) {
  return {row.column_int(0), row.column_text(1)};
}

bool rescore_provisional(Connection& connection, std::int64_t account_id) {
  constexpr std::size_t kPage = 500;
  std::vector<FactsItem> items;
  {
    // Walked from the provisional rows (a partial index holds only those), never from the
    // account's messages: a page then costs its own rows, not a pass over the whole account.
    Statement page = connection.cached(
        "SELECT s.message_id, s.facts FROM safety s CROSS JOIN messages m "
        "ON m.id = s.message_id WHERE s.provisional = 1 AND m.account_id = ?1 LIMIT ?2");
    page.bind_all(account_id, static_cast<std::int64_t>(kPage));
    while (page.step()) {
      auto [id, facts] = read_id_facts_row(page);
      items.emplace_back(id, safety::read_facts_json(facts));
    }
  }
  const bool full = items.size() == kPage;
  assess_message(connection, std::move(items), true);
  return full;
}

std::vector<RecheckItem> messages_to_recheck(Connection& connection, std::int64_t account_id,
                                             std::int64_t after_id) {
  Statement page = connection.cached(
      "SELECT m.id, s.facts, b.sanitised_html FROM messages m "
      "JOIN safety s ON s.message_id = m.id JOIN bodies b ON b.message_id = m.id "
      "WHERE m.account_id = ?1 AND m.id > ?2 AND b.sanitised_html IS NOT NULL "
      "ORDER BY m.id LIMIT 100");
  page.bind_all(account_id, after_id);
  std::vector<RecheckItem> items;
  while (page.step())
    items.push_back({page.column_int(0), page.column_text(1), page.column_text(2)});
  return items;
}

std::optional<std::int64_t> message_id_by_remote(Connection& connection, std::int64_t account_id,
                                                 const std::string& remote_id) {
  Statement find =
      connection.cached("SELECT id FROM messages WHERE account_id = ?1 AND remote_id = ?2");
  find.bind_all(account_id, remote_id);
  if (!find.step()) return std::nullopt;
  return find.column_int(0);
}

bool trust_sender_of_message(Connection& connection, std::int64_t message_id, std::int64_t now) {
  std::string sender;
  bool failed = false;
  {
    Statement message = connection.cached(
        "SELECT m.from_email, s.failed_auth FROM messages m "
        "LEFT JOIN safety s ON s.message_id = m.id WHERE m.id = ?1");
    message.bind(1, message_id);
    if (!message.step()) return false;
    sender = message.column_text(0);
    failed = message.column_opt_int(1).value_or(0) != 0;
  }
  connection
      .cached(
          "INSERT INTO trusted_senders (email, trusted_at, despite_failed_auth) "
          "VALUES (?1, ?2, ?3) ON CONFLICT (email) DO UPDATE SET trusted_at = excluded.trusted_at, "
          "despite_failed_auth = max(despite_failed_auth, excluded.despite_failed_auth)")
      .bind_all(sender, now, failed)
      .run();
  std::vector<FactsItem> items;
  {
    Statement rows = connection.cached("SELECT message_id, facts FROM safety WHERE sender = ?1");
    rows.bind(1, sender);
    while (rows.step()) {
      auto [id, facts] = read_id_facts_row(rows);
      items.emplace_back(id, safety::read_facts_json(facts));
    }
  }
  assess_message(connection, std::move(items), true);
  return true;
}

}  // namespace envelark::store
