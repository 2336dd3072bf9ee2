// The stored secret's two JSON forms, and saving, loading and deleting it through a store.
#include "mail-sync/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory_credentials.h"

namespace envelark::sync {
namespace {

// Checks the secret's JSON text by itself first, then the account functions over an in-memory
// store. The SecretJson tests compare exact output, round trips, a table of accepted and refused
// inputs, and error texts that must not leak the password. The AccountSecret tests follow entries
// through saving, replacing, loading and deleting, and then make the store fail. The message is
// spelled out again because the one in credentials.cpp sits in an unnamed namespace.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Secret";

// Whole strings are compared, so a changed key order or an added space fails here even though
// parse_secret would still accept the text.
TEST(SecretJson, WritesEachFormCompactInItsKeyOrder) {
  EXPECT_EQ(secret_json(Password{"pw"}), R"({"password":"pw"})");
  EXPECT_EQ(secret_json(Grant{"client", "refresh", "mail openid"}),
            R"({"clientId":"client","refreshToken":"refresh","scope":"mail openid"})");
  // Quote, backslash and control characters escaped; everything else as UTF-8.
  EXPECT_EQ(secret_json(Password{"a\"b\\c\nd\x01\xC3\xA9\xF0\x9F\x94\x91"}),
            "{\"password\":\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9\xF0\x9F\x94\x91\"}");
}

TEST(SecretJson, EveryWrittenSecretReadsBack) {
  // Empty texts are included because parse_secret tests whether a member is a text, not whether it
  // has content: Password "" must come back as a password, and three empty texts as a grant.
  const Secret secrets[] = {
      Password{""},
      Password{"p\"w\\\n\t d\xC3\xA9j\xC3\xA0 \xE2\x80\x94"},
      Grant{"", "", ""},
      Grant{"id.apps", "1//0e-\"tok\"", "https://mail.example/ openid"},
  };
  for (const Secret& secret : secrets) {
    auto read = parse_secret(secret_json(secret));
    // ASSERT rather than EXPECT, since *read below needs a value; a failure ends the whole test,
    // and the remaining secrets go unchecked.
    ASSERT_TRUE(read) << secret_json(secret) << ": " << read.error();
    EXPECT_EQ(*read, secret) << secret_json(secret);
  }
}

// The alternative held in expected decides the check: a Secret must be equal to the result, while
// a string_view must begin the error text.
struct ReadCase {
  std::string_view text;
  std::variant<Secret, std::string_view> expected;  // the secret, or how the error text starts
};

TEST(SecretJson, ReadsByKeysAndRefusesWhatFitsNeither) {
  const ReadCase cases[] = {
      // The two forms, in any key order, with white space around.
      {R"({"password":"pw"})", Password{"pw"}},
      {" \t\r\n{ \"scope\" : \"s\", \"clientId\":\"c\", \"refreshToken\":\"r\" }\n",
       Grant{"c", "r", "s"}},
      {R"({"password":"a\"b\\c\nd\u00e9"})", Password{"a\"b\\c\nd\xC3\xA9"}},
      // A grant is tried first; keys of neither form are passed over.
      {R"({"clientId":"c","refreshToken":"r","scope":"s","password":"pw"})", Grant{"c", "r", "s"}},
      {R"({"password":"pw","clientId":"c"})", Password{"pw"}},
      {R"({"clientId":"c","refreshToken":"r","scope":"s","extra":[1,{"x":null}]})",
       Grant{"c", "r", "s"}},
      {R"({"comment":5,"password":"pw"})", Password{"pw"}},
      // A grant key of another type makes it no grant, but a password may still be there.
      {R"({"clientId":"c","refreshToken":"r","scope":null,"password":"pw"})", Password{"pw"}},
      // The sequence forms.
      {R"(["c","r","s"])", Grant{"c", "r", "s"}},
      {R"(["pw"])", Password{"pw"}},

      // Neither form.
      {R"({"clientId":"c","refreshToken":"r"})", kNoVariant},
      {R"({})", kNoVariant},
      {R"({"Password":"pw"})", kNoVariant},
      {R"({"clientId":"c","refreshToken":"r","scope":7})", kNoVariant},
      {R"({"password":5})", kNoVariant},
      {R"({"password":null})", kNoVariant},
      {R"({"password":["pw"]})", kNoVariant},
      {R"({"password":true})", kNoVariant},
      {R"("pw")", kNoVariant},
      {"42", kNoVariant},
      {"null", kNoVariant},
      {"[]", kNoVariant},
      {R"(["c","r"])", kNoVariant},
      {R"(["c","r","s","x"])", kNoVariant},
      {R"([5])", kNoVariant},
      {R"(["c",null,"s"])", kNoVariant},

      // A repeated name, whichever it is.
      {R"({"password":"a","password":"b"})", "duplicate field `password`"},
      {R"({"clientId":"c","refreshToken":"r","scope":"s","clientId":"d"})",
       "duplicate field `clientId`"},
      {R"({"password":"pw","note":1,"note":2})", "duplicate field `note`"},

      // Not one JSON value.
      {R"({"password":"pw"} x)", "the stored secret is not JSON (at byte "},
      {R"({"password":"pw"}{})", "the stored secret is not JSON (at byte "},
      {"", "the stored secret is not JSON (at byte "},
      {R"({"password":'pw'})", "the stored secret is not JSON (at byte "},
      {R"({"password":"p)"
       "\x01"
       R"("})",
       "the stored secret is not JSON (at byte "},
      {R"({"x":[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]],"password":"pw"})",
       "the stored secret nests too deeply"},
  };
  for (const ReadCase& c : cases) {
    auto read = parse_secret(c.text);
    // The pointer is null for the refusal cases, which sends them to the else branch.
    if (const Secret* secret = std::get_if<Secret>(&c.expected)) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *secret) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only the start is compared, because the JSON errors go on with a byte position that
      // differs from case to case.
      EXPECT_THAT(read.error(), ::testing::StartsWith(std::get<std::string_view>(c.expected)))
          << c.text;
    }
  }
}

TEST(SecretJson, AComplaintNeverQuotesTheSecret) {
  // Four ways to break the JSON close to the password: an unclosed string, text after the object,
  // an unknown escape, and a bare word.
  for (std::string_view text : {R"({"password":"hunter2)", R"({"password":"hunter2"}hunter2)",
                                R"({"password":"hunter2\q"})", R"(hunter2)"}) {
    auto read = parse_secret(text);
    ASSERT_FALSE(read) << text;
    // Searching for "hunter" without the final digit also catches an error that quotes just part
    // of the password.
    EXPECT_EQ(read.error().find("hunter"), std::string::npos) << read.error();
  }
}

class AccountSecret : public ::testing::Test {
 protected:
  using Key = platform::MemoryCredentialStore::Key;
  // GoogleTest builds a new fixture for each test, so no entries or forced failures carry over
  // from one to the next.
  platform::MemoryCredentialStore store_;
};

TEST_F(AccountSecret, LivesUnderTheAccountsEntryAndIsReplaced) {
  ASSERT_TRUE(save_password(store_, 7, "pw"));
  auto entries = store_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, (Key{"Envelark", "account-7"}));
  // Read from the store directly, so the saved form is checked without relying on
  // load_account_secret.
  EXPECT_EQ(entries.begin()->second.secret, R"({"password":"pw"})");
  EXPECT_EQ(entries.begin()->second.label, "Envelark account 7");
  EXPECT_EQ(load_account_secret(store_, 7), (Secret{Password{"pw"}}));

  Grant grant{"c", "r", "s"};
  ASSERT_TRUE(save_grant(store_, 7, grant));
  ASSERT_TRUE(save_password(store_, 8, "other"));
  // Three saves leave two entries: the grant replaced the password of account 7, and account 8 got
  // its own.
  EXPECT_EQ(store_.entries().size(), 2u);
  EXPECT_EQ(load_account_secret(store_, 7), (Secret{grant}));
  EXPECT_EQ(load_account_secret(store_, 8), (Secret{Password{"other"}}));

  ASSERT_TRUE(delete_account_secret(store_, 7));
  EXPECT_EQ(load_account_secret(store_, 7), std::unexpected("No matching credential found"));
  // Deleting account 7 must leave the entry of account 8 as it was.
  EXPECT_EQ(load_account_secret(store_, 8), (Secret{Password{"other"}}));
}

TEST_F(AccountSecret, MissingEntriesAndStoreFailuresAreErrors) {
  EXPECT_EQ(load_account_secret(store_, 3), std::unexpected("No matching credential found"));
  EXPECT_EQ(delete_account_secret(store_, 3), std::unexpected("No matching credential found"));

  // Written straight to the store, as the save functions can't produce half a grant. The text is
  // valid JSON and the entry exists, so the load gets as far as parse_secret and fails there.
  ASSERT_TRUE(store_.write({"Envelark", "account-3"}, "", R"({"clientId":"c"})"));
  EXPECT_EQ(load_account_secret(store_, 3), std::unexpected(std::string(kNoVariant)));

  // Account 3 has an entry by now, so the errors below come from the store and not from a missing
  // entry.
  store_.fail_with("The name is not activatable");
  const auto failed = std::unexpected("The name is not activatable");
  EXPECT_EQ(load_account_secret(store_, 3), failed);
  EXPECT_EQ(save_password(store_, 3, "pw"), failed);
  EXPECT_EQ(save_grant(store_, 3, Grant{"c", "r", "s"}), failed);
  EXPECT_EQ(delete_account_secret(store_, 3), failed);
}

}  // namespace
}  // namespace envelark::sync
