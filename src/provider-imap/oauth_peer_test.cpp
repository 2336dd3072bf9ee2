// Signing in to Dovecot with XOAUTH2, the access token checked by the local authorization
// server: the chain from an issued token to a folder listing, and the tokens it must refuse.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <set>

#include "oauth_peer.h"
#include "peers.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

class DovecotOAuth : public ::testing::Test {
 protected:
  ImapProvider provider(bool password_sign_in) const {
    auto provider = test_provider(dovecot.imaps_address(), dovecot.ca_file());
    provider.password_sign_in = password_sign_in;
    return provider;
  }

  SyncResult<std::unique_ptr<ImapSession>> open(const std::string& token) {
    return run_until_done(io, open_imap_session(provider(false), token));
  }

  asio::io_context io;
  peers::OAuthServer oauth;
  peers::Dovecot dovecot{
      {.oauth = peers::Dovecot::OAuthIntrospection{oauth.introspection_url(), oauth.ca_file()}}};
};

TEST_F(DovecotOAuth, AnIssuedTokenSignsInAndListsFolders) {
  const auto tokens = oauth.issue_token("alice", "mail");
  auto session = open(tokens.access_token);
  ASSERT_TRUE(session) << ::testing::PrintToString(session.error());
  auto folders = run_until_done(io, (*session)->list_remote_folders());
  ASSERT_TRUE(folders) << folders.error().text();
  std::set<std::string> names;
  for (const auto& folder : *folders) names.insert(folder.remote_name);
  EXPECT_EQ(names, (std::set<std::string>{"INBOX", "Sent", "Drafts", "Trash", "Junk", "Archive"}));

  // Dovecot really asked: the token went to the introspection endpoint as a form.
  bool asked = false;
  for (const auto& request : oauth.requests()) {
    asked |= request.method == "POST" && request.path == "/introspect" &&
             request.headers.at("content-type") == "application/x-www-form-urlencoded" &&
             request.body.starts_with("token=" + tokens.access_token + "&");
  }
  EXPECT_TRUE(asked);

  // The password mechanisms are still there beside it.
  auto by_password = run_until_done(io, open_imap_session(provider(true), "secret"));
  EXPECT_TRUE(by_password) << ::testing::PrintToString(by_password.error());
}

TEST_F(DovecotOAuth, RevokedExpiredMadeUpAndOtherUsersTokensNeedSignIn) {
  const auto revoked = oauth.issue_token("alice");
  oauth.revoke(revoked.refresh_token);
  oauth.set_options({.expires_in = 0});
  const auto expired = oauth.issue_token("alice");
  oauth.set_options({});
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"revoked with its grant", revoked.access_token},
      {"expired", expired.access_token},
      {"made up", "at-made-up"},
      {"another user's", oauth.issue_token("bob").access_token},
  };
  for (const auto& c : cases) {
    auto session = open(c.token);
    EXPECT_FALSE(session) << c.what;
    if (!session) {
      EXPECT_EQ(session.error(), SyncError::needs_sign_in()) << c.what;
    }
  }
}

TEST_F(DovecotOAuth, AnAuthorizationServerThatFailsIsNotASignInProblem) {
  const auto tokens = oauth.issue_token("alice");
  oauth.script("POST /introspect", {{.status = 500, .body = "down"}});
  auto session = open(tokens.access_token);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code(), FailureCode::Busy);
  EXPECT_TRUE(session.error().text().starts_with("Temporary authentication failure"))
      << session.error().text();
  // The answer was used up: the next sign-in is checked as usual again.
  EXPECT_TRUE(open(tokens.access_token));
}

}  // namespace
}  // namespace envelark::imap
