// The JMAP ingest over a real store: messages whose mailboxes have no local folder stay out, and
// only the service's own Authentication-Results count.
#include "provider-jmap/email_fetch.h"

#include <gtest/gtest.h>

#include "mail-safety/facts.h"
#include "mail-store/safety.h"
#include "mail-store/test_support.h"
#include "provider-jmap/email_convert.h"

namespace envelark::jmap {
namespace {

// Runs the ingest against a test database and reads back what was stored and how the sender was
// judged. The fixture adds one account with one local folder, builds connections that have no
// session, and makes messages carrying a passing stamp from "mx.example". Each test passes a batch
// to ingest_jmap_message and then queries the same database, so the outcome depends only on the
// folders and on the trusted list.
constexpr std::int64_t kAccount = 1;

class JmapIngest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(kAccount, "me@example.org", "fastmail");
    // The only mailbox with a local folder; "MB-new" in the tests is one the map doesn't have.
    folders_ = {{"MB-inbox", add_folder(kAccount, "MB-inbox", store::Role::Inbox)}};
  }
  store::StoreWriter writer() {
    // Runs the work at once on the test's own connection, so its rows can be read as soon as the
    // ingest returns.
    return [this](const std::function<void(store::Connection&)>& work) { work(db_); };
  }
  static JmapProvider connection(std::optional<std::vector<std::string>> trusted) {
    JmapProvider provider;
    provider.client = std::make_shared<JmapClient>("t", "localhost", JmapClientOptions{});
    provider.account_id = "A1";
    provider.trusted_authentication_servers = std::move(trusted);
    return provider;
  }
  static store::IncomingMessage email(const std::string& id, std::vector<std::string> mailboxes) {
    store::IncomingMessage m;
    m.message.remote_id = id;
    m.message.thread_id = "T" + id;
    m.message.from_email = "ann@example.com";
    m.message.sent_at = 100;
    m.folders = std::move(mailboxes);
    // The stamp begins with the id of the server that wrote it, which is what the trusted list is
    // compared with. Its passes are for example.com, the domain of from_email.
    m.authentication_results = {
        "mx.example; dkim=pass header.i=@example.com; spf=pass smtp.mailfrom=ann@example.com; "
        "dmarc=pass (p=REJECT) header.from=example.com"};
    return m;
  }
  bool stored(const std::string& id) {
    return store::message_id_by_remote(db_, kAccount, id).has_value();
  }
  safety::AuthOutcome outcome(const std::string& id) {
    auto select = db_.prepare("SELECT facts FROM safety WHERE message_id = ?1");
    select.bind(1, message_id(kAccount, id));
    // A message without a row of facts answers Unknown, just as one whose facts say so.
    return select.step() ? safety::read_facts_json(select.column_text(0)).auth.outcome
                         : safety::AuthOutcome::Unknown;
  }
  store::FolderMap folders_;
};

TEST_F(JmapIngest, AMessageInNoKnownMailboxIsKeptOut) {
  std::vector<store::IncomingMessage> batch;
  batch.push_back(email("known", {"MB-new", "MB-inbox"}));
  batch.push_back(email("unknown", {"MB-new"}));
  batch.push_back(email("nowhere", {}));
  ingest_jmap_message(connection(std::nullopt), kAccount, writer(), folders_, std::move(batch));
  EXPECT_TRUE(stored("known"));
  EXPECT_FALSE(stored("unknown"));
  EXPECT_FALSE(stored("nowhere"));
  // "known" is in two mailboxes but gets one row, for the one with a local folder.
  EXPECT_EQ(store::testing::scalar_int(db_, "SELECT count(*) FROM message_folders"), 1);
}

TEST_F(JmapIngest, OnlyTheTrustedServersStampCounts) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    // Both rounds write to one database, so each needs an id of its own.
    const std::string id = trusted ? "trusted" : "untrusted";
    std::vector<store::IncomingMessage> batch;
    batch.push_back(email(id, {"MB-inbox"}));
    // Without a list of its own and without a session, the connection trusts nobody.
    auto servers = trusted ? std::optional<std::vector<std::string>>({"mx.example"}) : std::nullopt;
    ingest_jmap_message(connection(servers), kAccount, writer(), folders_, std::move(batch));
    // The messages differ only in their ids, so the trusted list alone makes the difference.
    EXPECT_EQ(outcome(id), trusted ? safety::AuthOutcome::Proven : safety::AuthOutcome::Unknown);
  }
}

}  // namespace
}  // namespace envelark::jmap
