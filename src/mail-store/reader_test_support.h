// A store fixture for the tests of the reading side: verdicts, logos and stored messages.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/ingest.h"
#include "mail-store/test_support.h"

namespace envelark::store::testing {

class ReaderTest : public StoreTest {
 protected:
  // Stores the messages in one batch.
  void store(std::vector<NewMessage> messages) { store_message(db_, messages); }

  // The conversation of the account's message with this remote id.
  std::int64_t conversation_of(std::int64_t account_id, std::string_view remote_id) {
    Statement select = db_.prepare("SELECT conversation_id FROM messages WHERE id = ?1");
    select.bind(1, message_id(account_id, remote_id));
    select.step();
    return select.column_int(0);
  }

  // A safety row as the assessment writes one; the facts text is stored as given.
  void add_verdict(std::int64_t message_id, std::string_view tier, std::string_view facts,
                   std::string_view reasons = "[]", std::string_view link_checks = "[]") {
    db_.prepare(
           "INSERT INTO safety (message_id, score, tier, reasons, facts, link_checks) "
           "VALUES (?1, 7, ?2, ?3, ?4, ?5)")
        .bind_all(message_id, tier, reasons, facts, link_checks)
        .run();
  }

  // Facts whose authentication came out as `outcome`.
  static std::string facts_with_outcome(std::string_view outcome) {
    return "{\"from_name\":null,\"from_email\":\"x@y\",\"auth\":{\"outcome\":\"" +
           std::string(outcome) + "\"},\"links\":{\"total\":0}}";
  }

  void add_logo(std::string_view domain, std::string_view kind) {
    db_.prepare(
           "INSERT INTO sender_logos (domain, image, updated_at, kind) VALUES (?1, x'00', 1, ?2)")
        .bind_all(domain, kind)
        .run();
  }

  // Runs a statement of the test's own, binding the arguments in order.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    db_.prepare(sql).bind_all(args...).run();
  }
};

}  // namespace envelark::store::testing
