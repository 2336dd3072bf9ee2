// Building the sender history from contacts, accounts and earlier verdicts, and writing the
// verdicts into `safety`.
#include "mail-store/safety.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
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

// A contact's counts added to (sign 1) or taken from (sign -1) its domain's sums.
void add_to_sums(ContactCounts& sums, const ContactCounts& counts, int sign) {
  sums.received += sign * counts.received;
  sums.sent += sign * counts.sent;
  sums.danger += sign * counts.danger;
}

// What the sender history is made of.
struct HistoryRows {
  struct Contact {
    std::string email;
    std::optional<std::string> name;
    std::int64_t received = 0;
    std::int64_t sent = 0;
    friend bool operator==(const Contact&, const Contact&) = default;
  };
  std::vector<std::string> accounts;
  std::vector<Contact> contacts;  // in the order of the email column's collation
  std::unordered_map<std::string, std::int64_t> danger;  // by lower-cased sender
  std::unordered_map<std::string, std::string> names;    // by lower-cased address, when named
};

// Each address once, its counts summed over the accounts, in the order of the column's collation.
constexpr std::string_view kContactRows =
    "SELECT email, MAX(name), SUM(received_count), SUM(sent_count) FROM contacts "
    "GROUP BY email ORDER BY email";

// The rows as the store now holds them, `names` left out, and the contacts only `with_contacts`.
HistoryRows read_history_rows(Connection& connection, ContactTexts& texts, bool with_contacts) {
  HistoryRows rows;
  Statement accounts = connection.cached("SELECT address FROM accounts ORDER BY id");
  while (accounts.step()) rows.accounts.push_back(accounts.column_text(0));
  Statement danger = connection.cached(
      "SELECT sender, COUNT(*) FROM safety WHERE tier = 'danger' GROUP BY sender");
  while (danger.step()) rows.danger[texts.lower(danger.column_text(0))] = danger.column_int(1);
  if (!with_contacts) return rows;
  Statement contacts = connection.cached(kContactRows);
  while (contacts.step()) {
    rows.contacts.push_back({contacts.column_text(0), contacts.column_opt_text(1),
                             contacts.column_int(2), contacts.column_int(3)});
  }
  return rows;
}

// Moves a sender's danger count, and its domain's, by `delta` in the history, with the sender's
// place in its name's entry; false when the domain starts or stops counting as known, which
// only a new known-domain index shows.
bool shift_danger(safety::SenderHistory& h, const HistoryRows& rows, ContactTexts& texts,
                  const std::string& sender, const std::optional<std::string>& domain, int delta) {
  if (h.own_addresses.contains(sender)) return true;
  ContactCounts& counts = h.contacts[sender];
  const bool was_known = safety::is_known_plain(counts);
  counts.danger += delta;
  const auto named = rows.names.find(sender);
  if (was_known != safety::is_known_plain(counts) && named != rows.names.end()) {
    if (const std::optional<std::string>& key = texts.name_key(named->second)) {
      std::vector<std::string>& listed = h.names[*key];
      const auto at = std::lower_bound(listed.begin(), listed.end(), sender);
      if (!was_known) {
        listed.insert(at, sender);
      } else if (at != listed.end() && *at == sender) {
        listed.erase(at);
      }
    }
  }
  if (!domain) return true;
  ContactCounts& sums = h.domains[*domain];
  const bool domain_was_known = safety::is_known_plain(sums);
  sums.danger += delta;
  return domain_was_known == safety::is_known_plain(sums) ||
         safety::is_consumer_mail_domain(*domain) || h.own_domains.contains(*domain);
}

// The known-domain index of the history's domains and its own.
void index_known_domains(safety::SenderHistory& h, ContactTexts& texts) {
  h.known_domains = {};
  const auto offer = [&](const std::string& domain) {
    if (const std::optional<DomainParts>& parts = texts.registrable(domain))
      safety::add_known_domain(h.known_domains, *parts);
  };
  for (const auto& [domain, counts] : h.domains) {
    if (safety::is_known_plain(counts)) offer(domain);
  }
  for (const std::string& domain : h.own_domains) offer(domain);
}

// The history from the rows read, with `danger` as each sender's count of "danger" rows. Each
// name's addresses are in the order of their text. `folded`, when given, tells whether two rows
// came to one address once lower-cased (the later one then stands for both).
safety::SenderHistory build_history(const HistoryRows& rows,
                                    const std::unordered_map<std::string, std::int64_t>& danger,
                                    ContactTexts& texts, bool* folded = nullptr) {
  safety::SenderHistory h;
  for (const std::string& address : rows.accounts) {
    h.own_addresses.insert(safety::unicode_lower(address));
    const std::optional<DomainParts> own = safety::address_domain(address);
    if (own && !safety::is_consumer_mail_domain(own->domain)) h.own_domains.insert(own->domain);
  }
  for (const HistoryRows::Contact& contact : rows.contacts) {
    std::string key = texts.lower(contact.email);
    if (h.own_addresses.contains(key)) continue;
    const auto found = danger.find(key);
    const ContactCounts counts{contact.received, contact.sent,
                               found == danger.end() ? 0 : found->second};
    const auto [at, fresh] = h.contacts.insert_or_assign(key, counts);
    if (!fresh && folded) *folded = true;
    if (const std::optional<DomainParts>& domain = texts.domain(contact.email))
      add_to_sums(h.domains[domain->domain], counts, 1);
    if (!contact.name || !safety::is_known_plain(counts)) continue;
    if (const std::optional<std::string>& name_key = texts.name_key(*contact.name))
      h.names[*name_key].push_back(std::move(key));
  }
  for (auto& [key, listed] : h.names) std::ranges::sort(listed);
  index_known_domains(h, texts);
  return h;
}

// The sender history as this connection last saw the store, kept from one call to the next:
// without it each batch of a first sync would build it whole again from every contact, a cost
// that grows with the mailbox at every batch. The rows are read again at each call (one pass
// over the contacts' index), and only the contacts that changed, and the senders whose count of
// "danger" rows changed, are worked into the history again. It is built whole the first time,
// when the accounts change, while two rows come to one address, and after a call that had to
// build it anew for itself.
class KeptHistory {
 public:
  void refresh(Connection& connection, ContactTexts& texts) {
    HistoryRows fresh = read_history_rows(connection, texts, false);
    if (!valid_ || folded_ || fresh.accounts != rows_.accounts) return build(connection, texts);
    // Until the end, rows_ and the history are between two states.
    valid_ = false;
    // The lower-cased addresses whose part changes, with their rows as they now are in `next`
    // (none for a contact gone); those whose danger count alone changed are in `danger_only`.
    std::vector<HistoryRows::Contact> next;
    next.reserve(rows_.contacts.size() + 64);
    std::unordered_map<std::string, std::optional<std::size_t>> changed;
    std::vector<std::string> order;
    // False when the address changes twice: two rows that come to one address.
    const auto change = [&](std::string key, std::optional<std::size_t> now) {
      if (!changed.try_emplace(key, now).second) return false;
      order.push_back(std::move(key));
      return true;
    };
    std::vector<HistoryRows::Contact>& was = rows_.contacts;
    std::size_t i = 0;
    Statement contacts = connection.cached(kContactRows);
    for (bool more = contacts.step(); more || i < was.size();) {
      const std::string_view email = more ? contacts.column_view(0) : std::string_view();
      const int side = !more ? -1 : i == was.size() ? 1 : nocase_compare(was[i].email, email);
      if (side < 0) {
        if (!change(texts.lower(was[i++].email), std::nullopt)) return build(connection, texts);
        continue;
      }
      const std::optional<std::string_view> name = contacts.column_opt_view(1);
      const std::int64_t received = contacts.column_int(2);
      const std::int64_t sent = contacts.column_int(3);
      const bool same_address = side == 0;
      if (same_address && was[i].email == email && was[i].name == name &&
          was[i].received == received && was[i].sent == sent) {
        next.push_back(std::move(was[i++]));
      } else {
        std::string key = texts.lower(std::string(email));
        // A new row for an address the history has from another row, or two rows changing one
        // address: only a whole build tells which stands for it.
        if ((!same_address && history_.contacts.contains(key)) || !change(key, next.size()))
          return build(connection, texts);
        next.push_back({std::string(email),
                        name ? std::optional<std::string>(*name) : std::nullopt, received, sent});
        if (same_address) ++i;
      }
      more = contacts.step();
    }
    std::unordered_set<std::string> danger_only;
    const auto compare_danger = [&](const auto& one, const auto& other) {
      for (const auto& [sender, count] : one) {
        const auto found = other.find(sender);
        if ((found == other.end() || found->second != count) && !changed.contains(sender)) {
          danger_only.insert(sender);
          change(sender, std::nullopt);
        }
      }
    };
    compare_danger(rows_.danger, fresh.danger);
    compare_danger(fresh.danger, rows_.danger);

    std::unordered_map<std::string, bool> was_known;  // by domain touched
    for (const std::string& key : order) {
      const std::optional<DomainParts>& domain = texts.domain(key);
      if (domain) {
        was_known.try_emplace(domain->domain, safety::is_known_plain(safety::domain_counts(
                                                  history_, domain->domain)));
      }
      std::optional<Part> part = take_off(key, domain, texts);
      if (!danger_only.contains(key)) {
        const std::optional<std::size_t> now = changed.at(key);
        part = now ? std::optional<Part>(Part{next[*now].received, next[*now].sent, next[*now].name})
                   : std::nullopt;
      }
      if (!part) continue;
      const auto found = fresh.danger.find(key);
      put_on(key, domain, *part, found == fresh.danger.end() ? 0 : found->second, texts);
    }
    bool index_holds = true;
    for (const auto& [domain, known] : was_known) {
      const bool now = safety::is_known_plain(safety::domain_counts(history_, domain));
      if (known && !now) index_holds = false;
      if (!known && now && index_holds) {
        if (const std::optional<DomainParts>& parts = texts.registrable(domain))
          safety::add_known_domain(history_.known_domains, *parts);
      }
    }
    if (!index_holds) index_known_domains(history_, texts);
    rows_.contacts = std::move(next);
    rows_.danger = std::move(fresh.danger);
    valid_ = true;
  }

  const HistoryRows& rows() const { return rows_; }
  safety::SenderHistory& history() { return history_; }
  // The history was changed in a way that only a whole build puts right.
  void invalidate() { valid_ = false; }

 private:
  struct Part {
    std::int64_t received = 0;
    std::int64_t sent = 0;
    std::optional<std::string> name;
  };

  // SQLite's NOCASE: ASCII letters folded, then the bytes.
  static int nocase_compare(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t k = 0; k < n; ++k) {
      const auto x = static_cast<unsigned char>(core::ascii_lower(a[k]));
      const auto y = static_cast<unsigned char>(core::ascii_lower(b[k]));
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }

  void build(Connection& connection, ContactTexts& texts) {
    HistoryRows fresh = read_history_rows(connection, texts, true);
    folded_ = false;
    history_ = build_history(fresh, fresh.danger, texts, &folded_);
    for (const HistoryRows::Contact& contact : fresh.contacts) {
      if (contact.name) fresh.names[texts.lower(contact.email)] = *contact.name;
    }
    rows_ = std::move(fresh);
    valid_ = true;
  }

  // Takes the address's part out of the history, handing back what it was made of.
  std::optional<Part> take_off(const std::string& key, const std::optional<DomainParts>& domain,
                               ContactTexts& texts) {
    std::optional<std::string> name;
    if (const auto named = rows_.names.find(key); named != rows_.names.end()) {
      name = std::move(named->second);
      rows_.names.erase(named);
    }
    const auto found = history_.contacts.find(key);
    if (found == history_.contacts.end()) return std::nullopt;
    const ContactCounts counts = found->second;
    history_.contacts.erase(found);
    if (domain) add_to_sums(history_.domains[domain->domain], counts, -1);
    if (name && safety::is_known_plain(counts)) unlist(key, *name, texts);
    return Part{counts.received, counts.sent, std::move(name)};
  }

  void put_on(const std::string& key, const std::optional<DomainParts>& domain, const Part& part,
              std::int64_t danger, ContactTexts& texts) {
    if (part.name) rows_.names[key] = *part.name;
    if (history_.own_addresses.contains(key)) return;
    const ContactCounts counts{part.received, part.sent, danger};
    history_.contacts[key] = counts;
    if (domain) add_to_sums(history_.domains[domain->domain], counts, 1);
    if (!part.name || !safety::is_known_plain(counts)) return;
    if (const std::optional<std::string>& name_key = texts.name_key(*part.name)) {
      std::vector<std::string>& listed = history_.names[*name_key];
      listed.insert(std::ranges::lower_bound(listed, key), key);
    }
  }

  void unlist(const std::string& key, const std::string& name, ContactTexts& texts) {
    const std::optional<std::string>& name_key = texts.name_key(name);
    if (!name_key) return;
    const auto entry = history_.names.find(*name_key);
    if (entry == history_.names.end()) return;
    std::vector<std::string>& listed = entry->second;
    const auto at = std::ranges::lower_bound(listed, key);
    if (at != listed.end() && *at == key) listed.erase(at);
    if (listed.empty()) history_.names.erase(entry);
  }

  HistoryRows rows_;
  safety::SenderHistory history_;
  bool valid_ = false;
  bool folded_ = false;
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

// The messages of one assessment call, which count as stored mail for each other: their
// senders are already counted among the contacts, so their verdicts, their proofs of origin,
// their reply domains and their lists count too, whether or not their rows are written yet.
//
// Mail that arrives together (one batch, or the whole of a first sync, whose rows wait
// provisionally for the assessment that follows it) is also put in the order it was sent: a
// message's sender and domain are known only from the mail that came before it, as if each had
// arrived on its own. Otherwise two messages of a new sender would make each other known mail,
// and a verdict would depend on how its message reached the store.
class CallRows {
 public:
  CallRows(Connection& connection, const std::vector<FactsItem>& items, const HistoryRows& stored,
           ContactTexts& texts, bool settled, const WaitingRows* waiting)
      : danger_(items.size(), false), waiting_(settled ? waiting : nullptr) {
    Statement own = connection.cached(
        "SELECT m.sent_at, s.tier, s.list_id, s.sender, s.provisional FROM messages m "
        "LEFT JOIN safety s ON s.message_id = m.id WHERE m.id = ?1");
    std::unordered_set<std::int64_t> ids;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [id, facts] = items[i];
      ids.insert(id);
      Item item;
      item.sender = texts.lower(facts.from_email);
      item.nocase_sender = core::ascii_lower(facts.from_email);
      item.reply_domain = reply_domain_of(facts);
      if (facts.list_id) item.list_id = core::ascii_lower(*facts.list_id);
      std::int64_t sent_at = 0;
      // New mail, or a first sync's waiting for its settled verdict; a settled row assessed
      // again (a trust, a link re-check) is judged by the whole store.
      bool arriving = true;
      own.bind(1, id);
      if (own.step()) {
        sent_at = own.column_int(0);
        if (const std::optional<std::string> tier = own.column_opt_text(1)) {
          item.stored_danger = *tier == "danger";
          item.stored_list = own.column_opt_text(2);
          item.stored_sender = texts.lower(own.column_text(3));
          arriving = own.column_bool(4);
        }
      }
      own.reset();
      if (facts.auth.outcome == AuthOutcome::Proven) proven_[item.nocase_sender].push_back(i);
      if (item.reply_domain) replies_[{item.nocase_sender, *item.reply_domain}].push_back(i);
      if (item.list_id) lists_[*item.list_id].push_back(i);
      if (item.stored_list && !item.stored_danger) ++stored_in_list_[*item.stored_list];
      add_sibling(facts.from_email, {sent_at, id}, i, false, arriving, texts);
      senders_.push_back(facts.from_email);
      items_state_.push_back(std::move(item));
    }
    if (settled && !waiting_) add_waiting_siblings(connection, stored, ids, texts);
  }

  const std::optional<std::string>& reply_domain(std::size_t i) const {
    return items_state_[i].reply_domain;
  }
  const std::optional<std::string>& list_id(std::size_t i) const { return items_state_[i].list_id; }
  bool danger(std::size_t i) const { return danger_[i]; }

  // The store's danger counts with the call's own stored rows taken off and its verdicts of the
  // last pass put on instead.
  std::unordered_map<std::string, std::int64_t> danger_counts(
      std::unordered_map<std::string, std::int64_t> stored) const {
    for (const Item& item : items_state_) {
      if (!item.stored_danger) continue;
      if (auto found = stored.find(item.stored_sender); found != stored.end() && found->second > 0)
        --found->second;
    }
    for (std::size_t i = 0; i < items_state_.size(); ++i) {
      if (danger_[i]) ++stored[items_state_[i].sender];
    }
    return stored;
  }

  // Message i's sender and domain counts as they stood when it arrived, when mail that came
  // after it is counted in `history`.
  void counts_as_of(std::size_t i, const safety::SenderHistory& history,
                    safety::AssessmentContext& context) const {
    const Sibling& self = siblings_[i];
    if (!self.arriving) return;
    context.sender_counts = as_of(by_sender_, self.sender, self.at,
                                  safety::contact_counts(history, self.sender), false);
    if (self.domain) {
      context.sender_domain_counts = as_of(by_domain_, *self.domain, self.at,
                                           safety::domain_counts(history, *self.domain), true);
    }
  }

  // Another message of the call from the same sender (compared as the column compares) proved
  // its origin.
  bool other_passed_auth(std::size_t i) const {
    return has_other(proven_, items_state_[i].nocase_sender, i);
  }
  bool other_reply_domain(std::size_t i) const {
    const Item& item = items_state_[i];
    return item.reply_domain && has_other(replies_, {item.nocase_sender, *item.reply_domain}, i);
  }
  // The stored rows of the list counted without the call's own, which count by their verdicts
  // of the last pass instead; message i itself is left out.
  std::int64_t list_count(std::size_t i, std::int64_t stored_not_danger) const {
    const std::string& list = *items_state_[i].list_id;
    std::int64_t count = stored_not_danger;
    if (auto found = stored_in_list_.find(list); found != stored_in_list_.end())
      count -= found->second;
    for (const std::size_t j : lists_.at(list)) count += j != i && !danger_[j] ? 1 : 0;
    return count;
  }

  // Takes the pass's verdicts; each message whose verdict turned "danger" (+1) or out of it
  // (-1), and whether that can change another: another message of the call shares its sender,
  // domain or list, or `history` (the pass's) counts its sender or domain as known, which puts
  // them among the names and domains that the other messages are compared with.
  struct Turned {
    std::vector<std::pair<std::size_t, int>> messages;
    bool matters = false;
  };
  Turned take(const std::vector<SafetyRow>& rows, const safety::SenderHistory& history) {
    Turned turned;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool now = rows[i].verdict.tier == safety::SafetyTier::Danger;
      if (now == danger_[i]) continue;
      danger_[i] = now;
      turned.messages.emplace_back(i, now ? 1 : -1);
      const Sibling& self = siblings_[i];
      const std::optional<std::string>& list = items_state_[i].list_id;
      turned.matters =
          turned.matters || shared_in_call(by_sender_.at(self.sender)) ||
          (self.domain && shared_in_call(by_domain_.at(*self.domain))) ||
          (list && lists_.at(*list).size() > 1) ||
          safety::is_known_plain(safety::contact_counts(history, self.sender)) ||
          (self.domain && safety::is_known_plain(safety::domain_counts(history, *self.domain)));
    }
    return turned;
  }

  const std::string& sender(std::size_t i) const { return siblings_[i].sender; }
  // The senders of the call's own stored rows rated "danger", once for each.
  std::vector<std::string> stored_danger_senders() const {
    std::vector<std::string> senders;
    for (const Item& item : items_state_) {
      if (item.stored_danger) senders.push_back(item.stored_sender);
    }
    return senders;
  }
  const std::optional<std::string>& domain(std::size_t i) const { return siblings_[i].domain; }

 private:
  static constexpr std::size_t kNotInCall = static_cast<std::size_t>(-1);

  struct Item {
    std::string sender;         // lower-cased
    std::string nocase_sender;  // ASCII lower case, as the sender column compares
    std::optional<std::string> reply_domain;
    std::optional<std::string> list_id;
    bool stored_danger = false;
    std::optional<std::string> stored_list;
    std::string stored_sender;
  };
  // A message that arrived together with the call's; the first ones are the call's own, in
  // its order.
  struct Sibling {
    std::string sender;  // lower-cased
    std::optional<std::string> domain;
    std::pair<std::int64_t, std::int64_t> at;  // (sent at, id): the order they came in
    std::size_t call_index = kNotInCall;
    bool stored_danger = false;  // for those outside the call
    bool arriving = true;
  };

  // The mail of first syncs still waiting for its settled assessment arrived with the call's:
  // that of the call's senders, and of the other addresses of their domains (consumer mail
  // domains aside, whose addresses are strangers to each other). Asked sender by sender, so
  // that only their rows are read.
  void add_waiting_siblings(Connection& connection, const HistoryRows& stored,
                            const std::unordered_set<std::int64_t>& ids, ContactTexts& texts) {
    std::unordered_set<std::string> domains;
    std::vector<std::string> addresses;
    std::unordered_set<std::string> asked;
    const auto ask = [&](const std::string& address) {
      if (asked.insert(texts.lower(address)).second) addresses.push_back(address);
    };
    const std::size_t own = siblings_.size();
    for (std::size_t i = 0; i < own; ++i) {
      if (!siblings_[i].arriving) continue;
      ask(senders_[i]);
      const std::optional<std::string>& domain = siblings_[i].domain;
      if (domain && !safety::is_consumer_mail_domain(*domain)) domains.insert(*domain);
    }
    if (!domains.empty()) {
      for (const HistoryRows::Contact& contact : stored.contacts) {
        const std::optional<DomainParts>& domain = texts.domain(contact.email);
        if (domain && domains.contains(domain->domain)) ask(contact.email);
      }
    }
    Statement waiting = connection.cached(
        "SELECT s.message_id, m.sent_at, s.tier = 'danger' FROM safety s "
        "CROSS JOIN messages m ON m.id = s.message_id "
        "WHERE s.sender = ?1 AND s.provisional = 1");
    for (const std::string& address : addresses) {
      waiting.bind(1, address);
      while (waiting.step()) {
        const std::int64_t id = waiting.column_int(0);
        if (ids.contains(id)) continue;
        add_sibling(address, {waiting.column_int(1), id}, kNotInCall, waiting.column_bool(2), true,
                    texts);
      }
      waiting.reset();
    }
  }

  void add_sibling(const std::string& from_email, std::pair<std::int64_t, std::int64_t> at,
                   std::size_t call_index, bool stored_danger, bool arriving, ContactTexts& texts) {
    Sibling sibling{texts.lower(from_email), std::nullopt, at, call_index, stored_danger, arriving};
    if (const std::optional<DomainParts>& domain = texts.domain(from_email))
      sibling.domain = domain->domain;
    const std::size_t index = siblings_.size();
    by_sender_[sibling.sender].push_back(index);
    if (sibling.domain) by_domain_[*sibling.domain].push_back(index);
    siblings_.push_back(std::move(sibling));
  }

  // More than one of the call's own messages among `indices` (the call's come first).
  bool shared_in_call(const std::vector<std::size_t>& indices) const {
    return std::ranges::count_if(indices, [&](std::size_t j) { return j < danger_.size(); }) > 1;
  }

  bool sibling_danger(const Sibling& sibling) const {
    return sibling.call_index == kNotInCall ? sibling.stored_danger : danger_[sibling.call_index];
  }

  // `counts` without the siblings under `key` (a sender, or a domain) that came after `at`; none
  // when there are none.
  std::optional<ContactCounts> as_of(
      const std::unordered_map<std::string, std::vector<std::size_t>>& by, const std::string& key,
      std::pair<std::int64_t, std::int64_t> at, ContactCounts counts, bool domain) const {
    const auto found = by.find(key);
    if (found == by.end()) return std::nullopt;
    std::int64_t later = 0;
    std::int64_t later_danger = 0;
    if (waiting_) {
      const WaitingRows::Later stored =
          domain ? waiting_->after_domain(key, at) : waiting_->after_sender(key, at);
      later = stored.count;
      later_danger = stored.danger;
    }
    for (const std::size_t index : found->second) {
      const Sibling& sibling = siblings_[index];
      if (sibling.at <= at) continue;
      // The run's waiting rows count the call's own as stored; here they count as the call has
      // them (by its last pass, and only while arriving).
      if (waiting_ && sibling.call_index != kNotInCall) {
        if (const std::optional<bool> indexed = waiting_->danger_of(sibling.at.second)) {
          --later;
          later_danger -= *indexed ? 1 : 0;
        }
      }
      if (!sibling.arriving) continue;
      ++later;
      later_danger += sibling_danger(sibling) ? 1 : 0;
    }
    if (later == 0) return std::nullopt;
    counts.received = std::max<std::int64_t>(counts.received - later, 0);
    counts.danger = std::max<std::int64_t>(counts.danger - later_danger, 0);
    return counts;
  }

  template <class Key>
  static bool has_other(const std::map<Key, std::vector<std::size_t>>& by, const Key& key,
                        std::size_t i) {
    const auto found = by.find(key);
    return found != by.end() &&
           std::ranges::any_of(found->second, [i](std::size_t j) { return j != i; });
  }

  std::vector<Item> items_state_;
  std::vector<bool> danger_;
  std::vector<Sibling> siblings_;
  std::vector<std::string> senders_;  // the call's, as its facts give them
  std::unordered_map<std::string, std::vector<std::size_t>> by_sender_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_domain_;
  std::map<std::string, std::vector<std::size_t>> proven_;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> replies_;
  std::map<std::string, std::vector<std::size_t>> lists_;
  std::map<std::string, std::int64_t> stored_in_list_;
  const WaitingRows* waiting_;  // the run's waiting rows, instead of reading them
};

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

  // Rows of the list not rated "danger".
  std::int64_t list_count(const std::string& list_id) {
    auto [at, fresh] = lists_.try_emplace(list_id, 0);
    if (fresh) {
      Statement count =
          connection_.cached("SELECT COUNT(*) FROM safety WHERE list_id = ?1 AND tier <> 'danger'");
      count.bind_all(list_id);
      if (count.step()) at->second = count.column_int(0);
    }
    return at->second;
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

// The kept history lent to one call, which changes it for its own messages (their stored
// verdicts taken off, its passes' put on), and handed back as it was when the call ends.
class LentHistory {
 public:
  LentHistory(KeptHistory& kept, ContactTexts& texts) : kept_(kept), texts_(texts) {}
  LentHistory(const LentHistory&) = delete;
  LentHistory& operator=(const LentHistory&) = delete;
  ~LentHistory() { give_back(); }

  safety::SenderHistory& history() { return kept_.history(); }

  // As shift_danger.
  bool shift(const std::string& sender, const std::optional<std::string>& domain, int delta) {
    shifts_.push_back({sender, domain, delta});
    return shift_danger(kept_.history(), kept_.rows(), texts_, sender, domain, delta);
  }
  // The history built anew with these danger counts: only a whole build puts it back.
  void rebuild(const std::unordered_map<std::string, std::int64_t>& danger) {
    rebuilt_ = true;
    kept_.history() = build_history(kept_.rows(), danger, texts_);
  }

 private:
  struct Shift {
    std::string sender;
    std::optional<std::string> domain;
    int delta = 0;
  };

  void give_back() noexcept {
    if (rebuilt_) return kept_.invalidate();
    try {
      for (auto shift = shifts_.rbegin(); shift != shifts_.rend(); ++shift)
        shift_danger(kept_.history(), kept_.rows(), texts_, shift->sender, shift->domain,
                     -shift->delta);
    } catch (...) {
      kept_.invalidate();
    }
  }

  KeptHistory& kept_;
  ContactTexts& texts_;
  std::vector<Shift> shifts_;
  bool rebuilt_ = false;
};

SafetyRow assess_one(Connection& connection, const safety::SenderHistory& history,
                     EarlierRows& earlier, const CallRows& call, std::size_t i, std::int64_t id,
                     const Facts& facts, bool settled) {
  SafetyRow row;
  row.message_id = id;
  row.sender = facts.from_email;
  row.reply_domain = call.reply_domain(i);
  row.list_id = call.list_id(i);

  safety::AssessmentContext context(history);
  context.provisional = !settled;
  {
    Statement trusted =
        connection.cached("SELECT despite_failed_auth FROM trusted_senders WHERE email = ?1");
    trusted.bind(1, facts.from_email);
    if (trusted.step()) context.trusted = trusted.column_bool(0);
  }
  // Its own verdict of the last pass is among the danger counts, as a stored one would be.
  context.already_danger = call.danger(i);
  context.earlier_passed_auth =
      earlier.passed_auth(facts.from_email, id) || call.other_passed_auth(i);
  if (row.reply_domain) {
    context.earlier_reply_domain =
        earlier.reply_domain(facts.from_email, *row.reply_domain, id) || call.other_reply_domain(i);
  }
  if (row.list_id) context.list_count = call.list_count(i, earlier.list_count(*row.list_id));
  call.counts_as_of(i, history, context);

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
                                   bool settled, const WaitingRows* waiting) {
  std::vector<SafetyRow> rows;
  if (items.empty()) return rows;
  ContactTexts& texts = connection.kept<ContactTexts>();
  KeptHistory& kept = connection.kept<KeptHistory>();
  kept.refresh(connection, texts);
  const HistoryRows& stored = kept.rows();
  CallRows call(connection, items, stored, texts, settled, waiting);
  EarlierRows earlier(connection);
  LentHistory lent(kept, texts);
  // The call's own stored verdicts don't count: its verdicts of the last pass do.
  for (const std::string& sender : call.stored_danger_senders()) {
    if (!lent.history().contacts.contains(sender)) continue;
    const std::optional<DomainParts>& domain = texts.domain(sender);
    if (!lent.shift(sender, domain ? std::optional(domain->domain) : std::nullopt, -1)) {
      lent.rebuild(call.danger_counts(stored.danger));
      break;
    }
  }
  // A verdict of "danger" takes its sender's mail out of the known one, which can turn another
  // message of the call "danger" in turn: the passes go on until no verdict turns. A pass can only
  // add to the danger counts of the one before, so few are ever needed; the bound is for safety.
  // A provisional verdict is made again once the first sync is over: one pass will do for it.
  const int most_passes = settled ? 8 : 1;
  for (int pass = 1;; ++pass) {
    const safety::SenderHistory& history = lent.history();
    rows.clear();
    rows.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      rows.push_back(assess_one(connection, history, earlier, call, i, items[i].first,
                                items[i].second, settled));
    }
    if (pass == most_passes) break;
    const CallRows::Turned turned = call.take(rows, history);
    if (!turned.matters) break;
    // The verdicts that turned change only their senders' counts: the history follows them,
    // and is built anew only where the known domains change.
    bool index_holds = true;
    for (const auto& [i, delta] : turned.messages)
      index_holds = lent.shift(call.sender(i), call.domain(i), delta) && index_holds;
    if (!index_holds) lent.rebuild(call.danger_counts(stored.danger));
  }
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

bool rescore_provisional(Connection& connection, std::int64_t account_id, WaitingRows& waiting) {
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
  const std::vector<SafetyRow> rows = assess_rows(connection, items, true, &waiting);
  write_reassessed_rows(connection, rows);
  waiting.take(rows);
  return full;
}

WaitingRows WaitingRows::read(Connection& connection) {
  ContactTexts& texts = connection.kept<ContactTexts>();
  WaitingRows waiting;
  Statement rows = connection.cached(
      "SELECT s.message_id, m.sent_at, s.sender, s.tier = 'danger' FROM safety s "
      "CROSS JOIN messages m ON m.id = s.message_id WHERE s.provisional = 1");
  while (rows.step()) {
    const std::string sender = rows.column_text(2);
    Row row;
    row.at = {rows.column_int(1), rows.column_int(0)};
    row.danger = rows.column_bool(3);
    row.sender = &waiting.senders_[texts.lower(sender)];
    if (const std::optional<DomainParts>& domain = texts.domain(sender))
      row.domain = &waiting.domains_[domain->domain];
    for (Keyed* keyed : {row.sender, row.domain}) {
      if (keyed == nullptr) continue;
      keyed->all.push_back(row.at);
      if (row.danger) keyed->danger.push_back(row.at);
    }
    waiting.rows_.emplace(row.at.second, row);
  }
  for (auto* by : {&waiting.senders_, &waiting.domains_}) {
    for (auto& [key, keyed] : *by) {
      std::ranges::sort(keyed.all);
      std::ranges::sort(keyed.danger);
    }
  }
  return waiting;
}

void WaitingRows::take(const std::vector<SafetyRow>& rows) {
  for (const SafetyRow& written : rows) {
    const auto found = rows_.find(written.message_id);
    if (found == rows_.end()) continue;
    Row& row = found->second;
    const bool danger = written.verdict.tier == safety::SafetyTier::Danger;
    if (danger == row.danger) continue;
    row.danger = danger;
    for (Keyed* keyed : {row.sender, row.domain}) {
      if (keyed == nullptr) continue;
      const auto at = std::ranges::lower_bound(keyed->danger, row.at);
      if (danger) {
        keyed->danger.insert(at, row.at);
      } else if (at != keyed->danger.end() && *at == row.at) {
        keyed->danger.erase(at);
      }
    }
  }
}

std::optional<bool> WaitingRows::danger_of(std::int64_t message_id) const {
  const auto found = rows_.find(message_id);
  if (found == rows_.end()) return std::nullopt;
  return found->second.danger;
}

WaitingRows::Later WaitingRows::after(const std::unordered_map<std::string, Keyed>& by,
                                      const std::string& key, At at) {
  const auto found = by.find(key);
  if (found == by.end()) return {};
  const auto later = [&](const std::vector<At>& sorted) {
    return static_cast<std::int64_t>(sorted.end() - std::ranges::upper_bound(sorted, at));
  };
  return {later(found->second.all), later(found->second.danger)};
}

bool has_provisional_rows(Connection& connection, std::int64_t account_id) {
  Statement any = connection.cached(
      "SELECT EXISTS (SELECT 1 FROM safety s CROSS JOIN messages m ON m.id = s.message_id "
      "WHERE s.provisional = 1 AND m.account_id = ?1)");
  any.bind(1, account_id);
  return any.step() && any.column_bool(0);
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
