// The sending-address list, the From choice, the stored identities and the reading of the Gmail
// and JMAP answers, over a real store.
#include "app-accounts/identities.h"

#include <gtest/gtest.h>

#include "app/test_accounts.h"
#include "mail-store/settings.h"

namespace envelark::app {
namespace {

using Addresses = std::vector<SendingAddress>;

TEST(GmailSendAs, KeepsPrimaryAndAcceptedEntriesTrimmed) {
  // Three of the eight elements survive. The first passes on isPrimary although its status is
  // pending. The address capital@ fails because "Accepted" isn't the exact word "accepted",
  // string@ because the text "true" isn't a boolean, and the blank address is dropped although it
  // is primary.
  const Addresses kept = gmail_send_as_entries(R"({"sendAs":[
    {"sendAsEmail":"me@gmail.com","isPrimary":true,"verificationStatus":"pending","displayName":""},
    {"sendAsEmail":"pending@example.org","isPrimary":false,"verificationStatus":"pending"},
    {"sendAsEmail":"capital@example.org","verificationStatus":"Accepted"},
    {"sendAsEmail":"string@example.org","isPrimary":"true"},
    {"sendAsEmail":"   ","isPrimary":true},
    {"sendAsEmail":" work@example.org ","verificationStatus":"accepted","displayName":" Me at work "},
    "not an object",
    {"sendAsEmail":"me@gmail.com","isPrimary":true}
  ]})");
  EXPECT_EQ(kept, (Addresses{{"me@gmail.com", std::nullopt, std::nullopt},
                             {"work@example.org", "Me at work", std::nullopt},
                             {"me@gmail.com", std::nullopt, std::nullopt}}));
  for (const char* body : {"{}", R"({"sendAs":{}})", "[]", "not json"})
    EXPECT_TRUE(gmail_send_as_entries(body).empty()) << body;
}

// The response is the invocation array as the server sent it.
TEST(JmapIdentities, KeepsObjectsWithAnAddressTrimmedAndReadsNoListAsNone) {
  // A text that doesn't parse also gives an empty list, which the loop below would accept, so the
  // EXPECT_TRUE is what tells a mistyped sample from a response without identities.
  auto entries = [](std::string_view text) {
    auto parsed = core::json::parse(text, 16);
    EXPECT_TRUE(parsed) << text;
    return parsed ? jmap_identity_entries(*parsed) : Addresses{};
  };
  // A bad name costs only the name: I2's blank and I5's number both become none. A bad email costs
  // the whole entry, as for I3 and I4. The wildcard "*@example.org" is kept as it stands.
  EXPECT_EQ(entries(R"(["Identity/get",{"list":[
    {"id":"I1","email":" me@example.org ","name":" Me "},
    {"id":"I2","email":"*@example.org","name":"  "},
    {"id":"I3","email":"","name":"Blank"},
    {"id":"I4","email":7},
    "not an object",
    {"id":"I5","email":"me@example.org","name":3}]},"0"])"),
            (Addresses{{"me@example.org", "Me", std::nullopt},
                       {"*@example.org", std::nullopt, std::nullopt},
                       {"me@example.org", std::nullopt, std::nullopt}}));
  // The last sample holds a usable list, but at the top of an object: the list counts only inside
  // the arguments, the second element of the invocation array.
  for (const char* response :
       {R"(["Identity/get",{},"0"])", R"(["Identity/get",{"list":{}},"0"])",
        R"(["Identity/get",[],"0"])", R"(["Identity/get"])", R"({"list":[{"email":"a@b"}]})"})
    EXPECT_TRUE(entries(response).empty()) << response;
}

TEST(SendingAddressesJson, WritesEveryKeyAndReadsStrictly) {
  // The empty maskedFor of the second entry has to survive the round trip as an empty text. Turned
  // into null, it would make a masked address with no known purpose look like an ordinary one.
  const Addresses list = {{"a@example.org", std::nullopt, std::nullopt},
                          {"m@mask.example", std::nullopt, ""},
                          {"q\"@example.org", "Ann \\ B", std::nullopt}};
  const std::string json = sending_addresses_json(list);
  EXPECT_EQ(json, R"([{"email":"a@example.org","name":null,"maskedFor":null},)"
                  R"({"email":"m@mask.example","name":null,"maskedFor":""},)"
                  R"({"email":"q\"@example.org","name":"Ann \\ B","maskedFor":null}])");
  EXPECT_EQ(read_sending_addresses_json(" " + json + "\n"), list);
  EXPECT_EQ(sending_addresses_json({}), "[]");
  EXPECT_EQ(read_sending_addresses_json(R"([{"email":"a","other":1}])"),
            (Addresses{{"a", std::nullopt, std::nullopt}}));
  // Each text breaks one rule: no email, a repeated member, a name that isn't text, no array, an
  // element that isn't an object, and text after the array. The answer is none and not an empty
  // list, which keeps damage apart from a stored "[]".
  for (const char* bad :
       {R"([{"name":"x"}])", R"([{"email":"a","email":"b"}])", R"([{"email":"a","name":1}])",
        R"({"email":"a"})", R"([1])", R"([{"email":"a"}] x)"})
    EXPECT_EQ(read_sending_addresses_json(bad), std::nullopt) << bad;
}

class SendingAddresses : public testing::AccountsTest {
 protected:
  // The sent folder and the conversation are there so that sent() only has to add a message and
  // its folder link. The values of account 4 are repeated by hand in load() and choose(); change
  // them together, since the id finds the settings and messages and the label and address show up
  // in the results.
  SendingAddresses() {
    execute(
        "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(4, 'Work', 'me@example.org', 'google', 'g', 1, 1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES (1, 4, 'Sent', "
        "'sent', 'Sent');"
        "INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (1, 4, 't');");
  }
  // The name goes into the SQL as it is, so a caller passes NULL or a text with its own single
  // quotes; the email gets its quotes here. The last argument becomes sent_at and so decides which
  // message is newest.
  void sent(int id, const std::string& email, const std::string& name, int at) {
    execute(
        "INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, "
        "from_name, subject, snippet, sent_at) VALUES (" +
        std::to_string(id) + ", 1, 4, 'r" + std::to_string(id) + "', '" + email + "', " + name +
        ", 's', 's', " + std::to_string(at) +
        ");"
        "INSERT INTO message_folders (message_id, folder_id) VALUES (" +
        std::to_string(id) + ", 1)");
  }
  void setting(const std::string& key, const std::string& value) {
    auto writer = state_->writer->lock();
    store::write_setting(*writer, key, value);
  }
  Addresses load() {
    store::AccountRow account{4, "Work", "me@example.org", store::Service::Google, "g", 1, 1, {}};
    auto reader = state_->reader.lock();
    return load_sending_addresses(*reader, account);
  }
  // Works through the writer connection where load() uses the reader: the list code takes
  // whichever connection its caller holds locked.
  std::expected<store::Person, std::string> choose(std::optional<std::string> requested) {
    store::AccountRow account{4, "Work", "me@example.org", store::Service::Google, "g", 1, 1, {}};
    auto writer = state_->writer->lock();
    return choose_sending_address(*writer, account, requested);
  }
};

TEST_F(SendingAddresses, TheAccountAloneAndNamesFromSentMail) {
  EXPECT_EQ(load(), (Addresses{{"me@example.org", std::nullopt, std::nullopt}}));
  // The newest message has no name; an older one does. Other senders are never listed.
  sent(1, "me@example.org", "NULL", 30);
  // Message 1, at 30, is newer but nameless, so the search has to go on to this one at 20. The
  // address matches despite its capitals, and " Older Me " is trimmed.
  sent(2, "ME@example.org", "' Older Me '", 20);
  // At 40 this is the newest message of all, so its name would win if names weren't tied to the
  // address.
  sent(3, "someone@example.org", "'Someone'", 40);
  EXPECT_EQ(load(), (Addresses{{"me@example.org", "Older Me", std::nullopt}}));
  EXPECT_EQ(ok("sending_addresses", R"({"accountId":4})"),
            R"([{"email":"me@example.org","name":"Older Me","maskedFor":null}])");
}

TEST_F(SendingAddresses, IdentitiesMaskedAddressesAndYourName) {
  setting("identities:4",
          R"([{"email":"ME@example.org","name":"From identity"},)"
          R"({"email":"*@team.example","name":"Team"},{"email":"x@example.org","maskedFor":"y"}])");
  // A blank description and domain give an empty purpose for on@, while for wait@ the description
  // "Shop" is taken before the domain "shop.example".
  execute(
      "INSERT INTO masked_addresses (account_id, remote_id, email, state, description, "
      "for_domain, created_at) VALUES "
      "(4, 'm1', 'on@mask.example', 'enabled', '  ', '', '2024-01-02'),"
      "(4, 'm2', 'wait@mask.example', 'pending', 'Shop', 'shop.example', '2024-01-01'),"
      "(4, 'm3', 'off@mask.example', 'disabled', 'Old', '', '2023-01-01'),"
      "(4, 'm4', 'gone@mask.example', 'deleted', 'Gone', '', '2023-01-01')");
  EXPECT_EQ(load(), (Addresses{{"me@example.org", "From identity", std::nullopt},
                               {"*@team.example", "Team", std::nullopt},
                               {"x@example.org", std::nullopt, std::nullopt},
                               {"on@mask.example", std::nullopt, ""},
                               {"wait@mask.example", std::nullopt, "Shop"}}));
  // The user's own choice, once trimmed, outranks the names stored with identities: both "From
  // identity" and "Team" give way to "Ann".
  setting("your-name:4", "  Ann  ");
  Addresses named = load();
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(named[0].name, "Ann");
  EXPECT_EQ(named[1].name, "Ann");
  // One bad element discards every identity.
  setting("identities:4", R"([{"email":"a@example.org"},{"name":"no email"}])");
  // Three are left: the account's own address and the two masked ones, enabled and pending.
  EXPECT_EQ(load().size(), 3u);
}

TEST_F(SendingAddresses, TheFromOfAMessage) {
  setting("identities:4", R"([{"email":"*@Team.example","name":"Team"},)"
                          R"({"email":"boss@team.example","name":"Boss"}])");
  struct Case {
    std::optional<std::string> requested;
    std::optional<store::Person> from;
  } cases[] = {
      {std::nullopt, store::Person{std::nullopt, "me@example.org"}},
      {"  ", store::Person{std::nullopt, "me@example.org"}},
      {" ME@Example.org ", store::Person{std::nullopt, "ME@Example.org"}},
      {"anyone@TEAM.example", store::Person{"Team", "anyone@TEAM.example"}},
      {"boss@team.example", store::Person{"Boss", "boss@team.example"}},
      {"stranger@example.org", std::nullopt},
  };
  for (const Case& c : cases) {
    auto chosen = choose(c.requested);
    if (c.from) {
      EXPECT_EQ(chosen, *c.from) << c.requested.value_or("(none)");
    } else {
      // The address is written out because a single case is refused; another refused request in
      // the table would need its own sentence.
      EXPECT_EQ(chosen, std::unexpected(std::string("Work can't send from stranger@example.org.")));
    }
  }
}

}  // namespace
}  // namespace envelark::app
