// How an account's IMAP access is built from its row and the host's services.
#include "app-connect/account_connect.h"

#include <gtest/gtest.h>

#include "mail-auth/client.h"

namespace envelark::app {
namespace {

// The sync task and the commands that fetch from the server build an account's IMAP access
// the same way.
TEST(AccountImapProvider, FromTheServiceOrTheAccountsOwnServers) {
  sync::SyncHost host;
  store::AccountRow row;
  row.address = "me@gmail.example";
  row.service = store::Service::Google;
  EXPECT_EQ(account_imap_provider(host, row).error(), "This account needs you to sign in again.");
  host.google = auth::ServicePreset{"imaps://imap.gmail.example:993", nullptr};
  host.google_smtp = "smtps://smtp.gmail.example:465";
  auto google = account_imap_provider(host, row);
  ASSERT_TRUE(google);
  EXPECT_EQ(google->imap_address, "imaps://imap.gmail.example:993");
  EXPECT_EQ(google->smtp_address, "smtps://smtp.gmail.example:465");
  EXPECT_EQ(google->user_name, "me@gmail.example");
  EXPECT_FALSE(google->password_sign_in);

  row.service = store::Service::Imap;
  EXPECT_EQ(account_imap_provider(host, row).error(),
            "This account's server settings are missing. Remove it and add it again.");
  row.servers = store::MailServers{"imaps://own.example", "smtps://own.example", "me"};
  auto own = account_imap_provider(host, row);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->imap_address, "imaps://own.example");
  EXPECT_EQ(own->user_name, "me");
  EXPECT_TRUE(own->password_sign_in);

  row.service = store::Service::Fastmail;
  EXPECT_FALSE(account_imap_provider(host, row));
}

}  // namespace
}  // namespace envelark::app
