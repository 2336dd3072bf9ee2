// The store side of the safety assessment: what the store knows about the user's correspondence,
// gathered once per batch, the verdict of each message, and its `safety` row.
//
// Every call runs on the caller's thread with the writer connection, which the caller holds for
// the whole call. Errors are the connection's DbError.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mail-safety/facts.h"
#include "mail-safety/score.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

// One `safety` row as `write_safety_rows` stores it.
struct SafetyRow {
  safety::Verdict verdict;
  std::string sender;      // the facts' from_email, unchanged
  std::string facts_json;  // "{}" when the facts could not be written
  std::optional<std::string> reply_domain;
  std::optional<std::string> list_id;  // ASCII lower case
  std::int64_t message_id = 0;
  bool passed_auth = false;
  bool failed_auth = false;
  bool provisional = false;
};

using FactsItem = std::pair<std::int64_t, safety::Facts>;

// The safety facts of a fetched message, read at ingest from its sender, cleaned HTML,
// attachment names and headers; `trusted_ids` are the names with which the account's mail
// service stamps its Authentication-Results (empty when unknown: the outcome is "unknown").
safety::Facts facts_of_incoming(const IncomingMessage& incoming,
                                const std::vector<std::string>& trusted_ids);

// The mail of first syncs still waiting for its settled verdict when a run of re-scoring
// begins: each row's sender (lower-cased) and domain, when it was sent, and whether it is rated
// "danger". All of it arrived together with each page the run assesses, also once an earlier
// page's rows are settled, so it is read once for the whole run: a page then costs its own rows,
// not every waiting row of its senders and their domains again.
class WaitingRows {
 public:
  using At = std::pair<std::int64_t, std::int64_t>;  // (sent at, message id): the order of arrival
  struct Later {
    std::int64_t count = 0;
    std::int64_t danger = 0;
  };

  WaitingRows() = default;
  WaitingRows(WaitingRows&&) = default;
  WaitingRows& operator=(WaitingRows&&) = default;
  WaitingRows(const WaitingRows&) = delete;
  WaitingRows& operator=(const WaitingRows&) = delete;

  // Every waiting row of the store, whichever account it is in.
  static WaitingRows read(Connection& connection);
  // The verdicts of rows just written: their "danger" marks follow them.
  void take(const std::vector<SafetyRow>& rows);

  // The rows of a sender or a domain that arrived after `at`.
  Later after_sender(const std::string& sender, At at) const { return after(senders_, sender, at); }
  Later after_domain(const std::string& domain, At at) const { return after(domains_, domain, at); }
  // Whether the message is among the rows, and then whether it is marked "danger".
  std::optional<bool> danger_of(std::int64_t message_id) const;

 private:
  struct Keyed {
    std::vector<At> all;     // sorted
    std::vector<At> danger;  // sorted; those marked "danger"
  };
  struct Row {
    Keyed* sender = nullptr;
    Keyed* domain = nullptr;  // none for an address without one
    At at;
    bool danger = false;
  };
  static Later after(const std::unordered_map<std::string, Keyed>& by, const std::string& key,
                     At at);

  std::unordered_map<std::string, Keyed> senders_;
  std::unordered_map<std::string, Keyed> domains_;
  std::unordered_map<std::int64_t, Row> rows_;
};

// Scores each message against the store's sender history and upserts its row, all rows in one
// transaction. `settled` is off while the account's first sync runs: the rows are then marked
// provisional and scored without the first-contact boost. An empty list runs no query.
void assess_message(Connection& connection, std::vector<FactsItem> items, bool settled);

// The rows assess_message would write, worked out and not written. Only reads: `connection`
// can be a reader inside a read transaction, which then sees one state of the store throughout.
// Settled, with `waiting` (the run's, see WaitingRows), the waiting mail is taken from it instead
// of read from the store.
std::vector<SafetyRow> assess_rows(Connection& connection, const std::vector<FactsItem>& items,
                                   bool settled, const WaitingRows* waiting = nullptr);

// Upserts the rows on `message_id` in one transaction; nothing changes on failure.
void write_safety_rows(Connection& connection, const std::vector<SafetyRow>& rows);
// The verdicts of rows assessed again from their own stored facts: the columns those facts give
// stay as stored, so only the verdict and its provisional mark are written. A row that is gone
// meanwhile stays gone.
void write_reassessed_rows(Connection& connection, const std::vector<SafetyRow>& rows);

// Assesses again, settled, one page of up to 500 of the account's provisional rows, with the
// run's `waiting` rows, and writes it; true when the page was full, so that the caller goes on.
bool rescore_provisional(Connection& connection, std::int64_t account_id, WaitingRows& waiting);

// Whether any of the account's rows still waits to be assessed again, settled.
bool has_provisional_rows(Connection& connection, std::int64_t account_id);

// A result row of (message id, facts text).
std::pair<std::int64_t, std::string> read_id_facts_row(const Statement& row);

struct RecheckItem {
  std::int64_t message_id = 0;
  std::string facts;
  std::string sanitised_html;
  friend bool operator==(const RecheckItem&, const RecheckItem&) = default;
};

// Up to 100 of the account's messages with a safety row and cleaned HTML, ids above
// `after_id`, ascending.
std::vector<RecheckItem> messages_to_recheck(Connection& connection, std::int64_t account_id,
                                             std::int64_t after_id);

// The id of the account's message with that server id.
std::optional<std::int64_t> message_id_by_remote(Connection& connection, std::int64_t account_id,
                                                 const std::string& remote_id);

// Trusts the sender of a message for every account and assesses all the sender's rows again,
// settled: records the address (first spelling kept, later trusts move `trusted_at` and can only
// raise "despite failed authentication"), then rescores in one batch. False, with nothing
// written, when no message has that id. The trust row stays even when the rescoring fails.
bool trust_sender_of_message(Connection& connection, std::int64_t message_id, std::int64_t now);

}  // namespace envelark::store
