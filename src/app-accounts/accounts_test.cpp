// The account commands without servers: their sentences, the listing, looks, removal and the
// credential store's refusals, through the dispatcher as the page calls them.
#include "app-accounts/accounts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app-accounts/account_commands.h"
#include "app/errors.h"
#include "app/test_accounts.h"
#include "net/test_support.h"

namespace envelark::app {
namespace {

using testing::AccountsTest;

// Every call that sends these details is expected to fail before an account is made, so the blank
// label is never what the sentence is about.
constexpr const char* kDetails = R"({"label":"","glyph":"home","hue":210,"chroma":0.14})";

// Three outcomes are pinned: a refused password gets the app-password advice, a refusal's own text
// reaches the user word for word, and other failures are replaced by a sentence about the
// connection.
TEST(PasswordErrorText, EachKindHasItsSentence) {
  using provider::SyncError;
  // The label is the wording set into "Couldn't reach the … server": "sending" gives "the sending
  // server", "incoming mail" gives "the incoming mail server". The sign-in and refusal sentences
  // come out without it.
  struct Case {
    SyncError error;
    std::string label, sentence;
  } cases[] = {
      {SyncError::needs_sign_in(), "incoming mail",
       "That password didn't work. Many providers need an app password for other mail apps: "
       "look for it in your account's security settings."},
      // A refusal naming a host speaks of a connection; it must not read as a network failure.
      {SyncError::refused("mail.example.org won't encrypt the connection, so Envelark can't send "
                          "through it."),
       "sending",
       "mail.example.org won't encrypt the connection, so Envelark can't send through it."},
      {SyncError::refused("smtp://mail.example.org needs an encrypted connection"), "sending",
       "smtp://mail.example.org needs an encrypted connection"},
      {SyncError::refused("This mail server is missing a feature Envelark needs to keep mail up "
                          "to date."),
       "incoming mail",
       "This mail server is missing a feature Envelark needs to keep mail up to date."},
      {SyncError::other("couldn't reach mail.example.org: timed out"), "sending",
       "Couldn't reach the sending server. Check the settings and your internet."},
      {SyncError::reset(), "incoming mail",
       "Couldn't reach the incoming mail server. Check the settings and your internet."},
  };
  for (const Case& c : cases) EXPECT_EQ(password_error_text(c.error, c.label), c.sentence);
}

// Compares the whole text first, so a key moved, dropped or spaced differently fails; the later
// checks search for fragments, since only the status members matter there.
TEST(AccountSummariesJson, KeysInOrderAndEveryStatus) {
  store::AccountRow imap{
      1,
      "Work",
      "me@example.org",
      store::Service::Imap,
      "briefcase",
      210,
      0.14,
      store::MailServers{"imaps://mail.example.org", "smtps://mail.example.org", "me"}};
  // Awkward values on purpose: a quote and a non-ASCII letter in the label, a negative hue, and an
  // infinite chroma, which JSON has no number for and which must come out as null.
  store::AccountRow google{2,
                           "Gé \"q\"",
                           "g@example.com",
                           store::Service::Google,
                           "home",
                           -3.5,
                           std::numeric_limits<double>::infinity(),
                           std::nullopt};
  std::vector<AccountSummary> summaries = {
      {imap, std::nullopt, 4},
      {google, sync::SyncStatus::offline("the server timed out"), 0},
  };
  // With no status recorded the account reads as "syncing". Whole hues and chromas keep a decimal
  // (210 becomes 210.0), while id and unread are plain integers. The offline text "the server
  // timed out" isn't shown; a sentence for the user takes its place.
  EXPECT_EQ(
      account_summaries_json(summaries),
      R"([{"id":1,"label":"Work","address":"me@example.org","service":"imap",)"
      R"("glyph":"briefcase","hue":210.0,"chroma":0.14,"servers":{"imap":)"
      R"("imaps://mail.example.org","smtp":"smtps://mail.example.org","username":"me"},)"
      R"("unread":4,"status":"syncing","statusDetail":null},)"
      R"({"id":2,"label":"Gé \"q\"","address":"g@example.com","service":"google",)"
      R"("glyph":"home","hue":-3.5,"chroma":null,"servers":null,"unread":0,)"
      R"("status":"offline","statusDetail":"Gé \"q\": Couldn't connect. Check your internet."}])");
  EXPECT_EQ(account_summaries_json({}), "[]");
  // The title bar names the account and the server: the failure's own, else the account's.
  Failure refused(FailureCode::Connect, "couldn't reach smtp.example.org: Connection refused");
  // With a host of its own the failure's sentence names smtp.example.org and the prefix is just
  // "Work:". The two failures below carry none, so the prefix becomes "Work (mail.example.org):"
  // from the row's servers. The Google row above has no servers and gets the label alone.
  refused.at_host("smtp.example.org");
  const std::pair<Failure, std::string_view> offline[] = {
      {refused, R"("statusDetail":"Work: Couldn't reach smtp.example.org. Try again later.")"},
      {Failure(FailureCode::TimedOut, "the mail server stopped answering"),
       R"("statusDetail":"Work (mail.example.org): Couldn't connect. Check your internet.")"},
      {Failure(FailureCode::QuotaFull, "Mailbox is full", "OVERQUOTA"),
       R"("statusDetail":"Work (mail.example.org): Your mailbox on the server is full. )"
       R"(Delete some mail and try again.")"},
  };
  for (const auto& [failure, detail] : offline) {
    const std::string json =
        account_summaries_json({{imap, sync::SyncStatus::offline(failure), 0}});
    EXPECT_NE(json.find(detail), std::string::npos) << json;
  }
  std::vector<AccountSummary> states;
  // Kinds other than offline leave statusDetail null, even for a row whose servers could be named.
  for (auto kind : {sync::SyncStatus::Kind::UpToDate, sync::SyncStatus::Kind::SignInNeeded})
    states.push_back({imap, sync::SyncStatus{kind, {}}, 0});
  const std::string json = account_summaries_json(states);
  EXPECT_NE(json.find(R"("status":"up-to-date","statusDetail":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("status":"sign-in-needed","statusDetail":null)"), std::string::npos);
}

// Two ways to get an account: add_row writes a bare row beneath the commands, and create goes
// through create_account with its credential, sync task and event. Tests that need a chosen id or
// a half-made account use the first.
class AccountCommands : public AccountsTest {
 protected:
  // Leaves the servers out and adds neither credential nor sync task. The texts are joined into
  // the SQL as they are, so an address or service passed here must not contain a single quote.
  void add_row(std::int64_t id, std::string_view address, std::string_view service) {
    execute("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES (" +
            std::to_string(id) + ", 'L', '" + std::string(address) + "', '" + std::string(service) +
            "', 'g', 1, 1)");
  }
  // Runs the coroutine to its end on the calling thread's behalf, so what it throws arrives here
  // and the tests can catch UserMessage around the call. The default label has spaces around it to
  // show the trimming.
  std::int64_t create(std::string address, NewAccountCredential credential,
                      store::Service service = store::Service::Imap,
                      std::string label = "  Mine ") {
    return net::run_to_end(create_account(app_, *state_, service,
                                          store::AccountDetails{label, "home", 1, 2},
                                          std::move(address), std::move(credential)));
  }
  // The quote, backslash and newline would be damaged by a credential form that didn't escape
  // them. Accounts are created although the servers point at port 1 of this machine, so creation
  // must not depend on their answering.
  NewPassword password() {
    return {"p\"w\\\n", {"imap://127.0.0.1:1", "smtp://127.0.0.1:1", "me"}};
  }
};

TEST_F(AccountCommands, AnAccountIsCreatedOnceWithItsCredential) {
  // The leading space stays in the stored address, while the label "  Mine " is stored as "Mine":
  // only the label is trimmed.
  const std::int64_t id = create(" me@example.org", password());
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE label = 'Mine' AND address = "
                  "' me@example.org'"),
            1);
  // Read back from the credential store itself, not from the row, and compared with every special
  // character in place.
  auto secret = sync::load_account_secret(*credentials_, id);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, sync::Secret(sync::Password{"p\"w\\\n"}));
  // The event carries the account's id, which is 1 for the first row of an empty table.
  EXPECT_EQ(events_named("mail-changed"), std::vector<std::string>{"mail-changed 1"});
  EXPECT_EQ(state_->sync->sync_tasks.lock()->count(id), 1u);

  try {
    // The same bytes again, leading space included; the sentence repeats the address exactly as
    // given.
    create(" me@example.org", password());
    ADD_FAILURE() << "added twice";
  } catch (const UserMessage& refused) {
    EXPECT_STREQ(refused.what(), " me@example.org is already added.");
  }
  // Letter case makes another address; a blank label becomes the address.
  const std::int64_t other = create("Me@example.org", password(), store::Service::Imap, " \t");
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE id = " + std::to_string(other) +
                  " AND label = 'Me@example.org'"),
            1);
}

TEST_F(AccountCommands, ARefusedCredentialLeavesNothing) {
  // From here the credential store refuses, so the row is already wanted but its secret can't be
  // kept.
  credentials_->fail_with("The keyring is locked");
  try {
    create("me@example.org", password());
    ADD_FAILURE() << "created without its credential";
  } catch (const UserMessage& refused) {
    // The store's own words, "The keyring is locked", must not be what the user reads.
    EXPECT_EQ(refused.what(), kCouldNotSaveSignIn);
  }
  // Row, event and sync task are checked separately: an account that couldn't keep its credential
  // must neither stay in the table, nor be announced, nor start syncing.
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(state_->sync->sync_tasks.lock()->empty());
}

TEST_F(AccountCommands, SentencesBeforeAnyServerIsAsked) {
  // " nobody " has no "@", so it is turned down by its form, before the servers at port 1 could
  // give a connection failure instead.
  EXPECT_EQ(
      failure(
          "add_password_account",
          std::string(R"({"details":)") + kDetails +
              R"(,"address":" nobody ","password":"x","servers":{"imap":"imap://127.0.0.1:1","smtp":"smtp://127.0.0.1:1","username":"u"}})"),
      "That doesn't look like an email address.");
  // Arguments are read before the address is judged, so the missing details are reported first.
  EXPECT_EQ(failure("add_password_account", R"({"address":"a@b"})"),
            "invalid args `details` for command `add_password_account`: missing field `details`");
  // add_row gives no servers, so there is nothing to try the new password against, and the account
  // can't be repaired by reconnecting.
  add_row(3, "g@example.com", "google");
  EXPECT_EQ(failure("reconnect_with_password", R"({"accountId":3,"password":"x"})"),
            "This account's server settings are missing. Remove it and add it again.");
  // One argument object serves all four commands. sending_addresses reads just accountId, so the
  // extra password member has to be harmless to it.
  for (const char* name :
       {"reconnect_with_password", "reconnect_account", "remove_account", "sending_addresses"})
    EXPECT_EQ(failure(name, R"({"accountId":99,"password":"x"})"), kAccountRemoved) << name;
  // Without a window or a preset, a sign-in answers at once.
  EXPECT_EQ(failure("add_account", std::string(R"({"service":"imap","details":)") + kDetails + "}"),
            "This account signs in with a password.");
  // A service outside the known three fails while the arguments are read; "imap" above is a known
  // one and is turned down by the command itself.
  EXPECT_EQ(failure("add_account", std::string(R"({"service":"aol","details":)") + kDetails + "}"),
            "invalid args `service` for command `add_account`: unknown variant `aol`, expected "
            "one of `fastmail`, `google`, `imap`");
}

TEST_F(AccountCommands, ListingChangingAndTheLookOfAnAccount) {
  EXPECT_EQ(ok("list_accounts", "{}"), "[]");
  // Inserted with the higher id first, so a listing in insertion order would fail the comparison
  // below.
  add_row(9, "c@example.org", "imap");
  add_row(2, "a@example.org", "google");
  state_->sync->sync_statuses.lock()->insert_or_assign(
      9, sync::SyncStatus::offline("This server is busy."));
  const std::string listed = ok("list_accounts", "{}");
  EXPECT_LT(listed.find(R"("id":2)"), listed.find(R"("id":9)"));
  // The row has no servers, so the prefix is "L:" with no host in brackets, and the recorded text
  // follows unchanged.
  EXPECT_NE(listed.find(R"("status":"offline","statusDetail":"L: This server is busy.")"),
            std::string::npos);

  // The label is a space, a no-break space and an ideographic space: white space beyond ASCII has
  // to count as blank too.
  EXPECT_EQ(
      failure(
          "update_account",
          R"({"accountId":2,"details":{"label":" \u00a0\u3000","glyph":"x","hue":1,"chroma":1}})"),
      "An account needs a name.");
  // The label loses its spaces but the glyph keeps them, and a chroma of -1 is stored as given;
  // the listing below shows all three.
  EXPECT_EQ(
      ok("update_account",
         R"({"accountId":2,"details":{"label":"  Home  ","glyph":" water ","hue":0,"chroma":-1}})"),
      "null");
  EXPECT_NE(
      ok("list_accounts", "{}")
          .find(
              R"("label":"Home","address":"a@example.org","service":"google","glyph":" water ","hue":0.0,"chroma":-1.0)"),
      std::string::npos);
  // An id without an account changes nothing and still tells the page.
  EXPECT_EQ(ok("update_account",
               R"({"accountId":77,"details":{"label":"X","glyph":"x","hue":1,"chroma":1}})"),
            "null");
  // Two events for three updates: the one refused for its blank name raised none.
  EXPECT_EQ(events_named("sync-status"),
            (std::vector<std::string>{"sync-status 2", "sync-status 77"}));
}

// Two accounts get the same set of rows, files and secrets, and one is removed. Each check then
// asks either that account 1's part is gone or that account 12's is still there.
TEST_F(AccountCommands, RemovalTakesEverythingOfTheAccountOnly) {
  // 12 begins with the digit 1, so a removal that matched keys or file names by prefix would take
  // the second account's things as well.
  add_row(1, "a@example.org", "imap");
  add_row(12, "b@example.org", "imap");
  for (std::int64_t id : {1, 12}) {
    const std::string account = std::to_string(id);
    execute("INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (" + account +
            ", " + account +
            ", 't');"
            "INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, "
            "subject, snippet, sent_at, search_key) VALUES (" +
            account + ", " + account + ", " + account + ", 'r', 'x@y', 's', 's', 1, " + account +
            ");"
            "INSERT INTO messages_fts (rowid, subject, people, body) VALUES (" +
            account +
            ", 'hello', '', '');"
            "INSERT INTO attachments (id, message_id, name, mime_type, size) VALUES (" +
            account + ", " + account + ", 'a.txt', 'text/plain', 1);");
    ASSERT_TRUE(sync::save_password(*credentials_, id, "pw"));
  }
  // Account 1 owns the first three keys, in both the colon and the dot form. The other three must
  // survive: "identities:11" looks like "identities:1" with more behind it, and "block_images"
  // belongs to no account.
  execute(
      "INSERT INTO settings (key, value) VALUES ('identities:1', '[]'), ('your-name:1', 'A'), "
      "('notifications.muted.1', '1'), ('signature:12', 'B'), ('identities:11', '[]'), "
      "('block_images', 'on')");
  std::filesystem::create_directories(state_->parts);
  for (const char* name : {"1", "12"}) std::ofstream(state_->parts / name) << "part";
  state_->sync->sync_statuses.lock()->insert_or_assign(1, sync::SyncStatus{});

  EXPECT_EQ(ok("remove_account", R"({"accountId":1})"), "null");
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE account_id = 1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM conversations WHERE account_id = 1"), 0);
  // Both messages were indexed with "hello", so one match left means that account 1's search entry
  // went and account 12's stayed.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key IN ('signature:12', 'identities:11', "
                  "'block_images')"),
            3);
  // The check before shows that the right three keys remain; this total shows that nothing else
  // does.
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 3);
  EXPECT_FALSE(std::filesystem::exists(state_->parts / "1"));
  EXPECT_TRUE(std::filesystem::exists(state_->parts / "12"));
  EXPECT_FALSE(sync::load_account_secret(*credentials_, 1));
  EXPECT_TRUE(sync::load_account_secret(*credentials_, 12));
  EXPECT_TRUE(state_->sync->sync_statuses.lock()->empty());
  EXPECT_EQ(events_named("mail-changed"), std::vector<std::string>{"mail-changed 1"});
  // A second removal finds no row and says so, and the event count stays at one because nothing
  // changed.
  EXPECT_EQ(failure("remove_account", R"({"accountId":1})"), kAccountRemoved);
  EXPECT_EQ(events_named("mail-changed").size(), 1u);
}

TEST_F(AccountCommands, ARemovalThatFailsKeepsEveryRow) {
  add_row(1, "a@example.org", "imap");
  // The trigger makes the delete of the account row fail, and the settings key is there to show
  // whether work done around that delete is undone with it.
  execute(
      "INSERT INTO settings (key, value) VALUES ('identities:1', '[]');"
      "CREATE TRIGGER refuse BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'disk "
      "I/O error'); END;");
  // The trigger's "disk I/O error" text is not passed on; the user gets the general sentence for a
  // store failure.
  EXPECT_EQ(failure("remove_account", R"({"accountId":1})"),
            "Couldn't read your mail. Try restarting Envelark.");
  // One transaction: the settings went back with the refused delete.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'identities:1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 1);
}

}  // namespace
}  // namespace envelark::app
