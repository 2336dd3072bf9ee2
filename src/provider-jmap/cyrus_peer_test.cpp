// The JMAP provider against Cyrus IMAP, a real JMAP server: the session, mailboxes, the first
// sync's pages, changes made by another client, and a push stream that isn't offered.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "cyrus_peer.h"
#include "net/test_support.h"
#include "provider-jmap/mailboxes.h"
#include "provider-jmap/provider.h"
#include "provider-jmap/push.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {
namespace {

using namespace std::chrono_literals;
// Runs the JMAP provider end to end against a live Cyrus server held by the fixture. A test opens
// a provider with a token from that server, then drives each coroutine to completion with
// net::run_to_end and checks the result before using its value. Mail goes in through
// cyrus_.append, past the provider, so to the provider it looks like another client's work.
constexpr const char* kUser = "dave@example.org";

// The number ends up in the subject, the minute, the Message-ID and the body, so different numbers
// give distinct messages. Keep it to one digit: 3 gives 10:03:00, but 12 would give the invalid
// time 10:012:00.
std::string message(int n) {
  return "From: Erin <erin@example.net>\r\nTo: dave@example.org\r\nSubject: note " +
         std::to_string(n) + "\r\nDate: Mon, 1 Dec 2025 10:0" + std::to_string(n) +
         ":00 +0000\r\nMessage-ID: <n" + std::to_string(n) + "@example.net>\r\n\r\nbody " +
         std::to_string(n) + "\r\n";
}

class CyrusJmap : public ::testing::Test {
 protected:
  // Hands back the result as it is, so a test can look at a refusal as well as a success.
  provider::SyncResult<JmapProvider> connect(std::string token) {
    JmapSettings settings{cyrus_.base_url(), std::nullopt, {}};
    settings.client.extra_ca_file = cyrus_.ca_file();
    settings.client.request_limit = 20s;
    return net::run_to_end(connect_jmap(std::move(settings), std::move(token)));
  }
  // Throws on failure because gtest's ASSERT macros need a function returning void; gtest reports
  // the exception as a failed test.
  JmapProvider connected() {
    auto provider = connect(cyrus_.token(kUser));
    if (!provider) throw std::runtime_error(provider.error().display_text());
    return std::move(*provider);
  }
  // gtest builds a new fixture for every test, so this member is made and destroyed with each one.
  peers::Cyrus cyrus_;
};

TEST_F(CyrusJmap, OpensTheSessionWithASignedTokenAndRefusesAnyOther) {
  JmapProvider provider = connected();
  EXPECT_EQ(provider.account_id, kUser);
  const auto session = provider.session();
  EXPECT_TRUE(session->has_capability(kSubmissionCapability));
  // The added slash ends the host and port, so a longer port or host name that merely begins the
  // same doesn't match.
  EXPECT_TRUE(session->api_url.starts_with(cyrus_.base_url() + "/"));
  EXPECT_FALSE(session->event_source_url.empty());
  EXPECT_EQ(session->username, kUser);

  auto refused = connect("not-a-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), provider::SyncError::needs_sign_in());
}

TEST_F(CyrusJmap, MailboxesAreFoldersWithTheirRolesAndAFolderCanBeMade) {
  JmapProvider provider = connected();
  auto folders = net::run_to_end(list_remote_folders(provider));
  ASSERT_TRUE(folders) << folders.error().display_text();
  // Comparing the whole map makes an extra, missing or differently marked folder fail the test.
  std::map<std::string, provider::FolderRole> roles;
  for (const auto& folder : *folders) roles[folder.display_name] = folder.role;
  using Role = provider::FolderRole;
  EXPECT_EQ(roles, (std::map<std::string, Role>{{"Inbox", Role::Inbox},
                                                {"Sent", Role::Sent},
                                                {"Drafts", Role::Drafts},
                                                {"Trash", Role::Trash},
                                                {"Junk", Role::Spam},
                                                {"Archive", Role::Archive}}));
  auto made = net::run_to_end(create_folder(provider, "Snoozed"));
  ASSERT_TRUE(made) << made.error().display_text();
  auto again = net::run_to_end(list_remote_folders(provider));
  ASSERT_TRUE(again);
  bool listed = false;
  // The created folder is looked for by remote_name, so create_folder has to return the same
  // identifier that the listing uses, not the display name.
  for (const auto& folder : *again) listed |= folder.remote_name == *made;
  EXPECT_TRUE(listed);
}

TEST_F(CyrusJmap, PagesNewestFirstAndSeesAnotherClientsChanges) {
  for (int n = 1; n <= 3; ++n) cyrus_.append(kUser, "INBOX", message(n));
  JmapProvider provider = connected();
  // Taken after the three deliveries, so that asking for changes since this mark should find none.
  auto mark = net::run_to_end(folder_mark(provider));
  ASSERT_TRUE(mark) << mark.error().display_text();

  auto first = net::run_to_end(list_message_refs(provider, std::nullopt, 2));
  ASSERT_TRUE(first) << first.error().display_text();
  ASSERT_EQ(first->size(), 2U);
  // The last reference of a page is where the next one starts. Three messages in pages of two give
  // 2, then 1.
  auto rest = net::run_to_end(list_message_refs(provider, first->back(), 2));
  ASSERT_TRUE(rest) << rest.error().display_text();
  ASSERT_EQ(rest->size(), 1U);
  std::set<std::string> all(first->begin(), first->end());
  all.insert(rest->front());
  // Three distinct references show that the second page doesn't repeat the message it started
  // from.
  EXPECT_EQ(all.size(), 3U);

  // Nothing changed since the mark; then another client delivers one more.
  auto quiet = net::run_to_end(folder_changes(provider, *mark));
  ASSERT_TRUE(quiet) << quiet.error().display_text();
  EXPECT_TRUE(quiet->changed.empty());
  cyrus_.append(kUser, "INBOX", message(4));
  // Continues from the state the quiet answer gave, so that state must be usable in its turn.
  auto changes = net::run_to_end(folder_changes(provider, quiet->new_state));
  ASSERT_TRUE(changes) << changes.error().display_text();
  ASSERT_EQ(changes->changed.size(), 1U);
  EXPECT_FALSE(all.contains(changes->changed.front()));
  EXPECT_NE(changes->new_state, quiet->new_state);
  auto newest = net::run_to_end(list_message_refs(provider, std::nullopt, 1));
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, changes->changed);

  auto unknown = net::run_to_end(folder_changes(provider, "no-such-state"));
  ASSERT_FALSE(unknown);
  // A state the server doesn't know must not be taken for a rejected token, which would ask the
  // user to sign in again.
  EXPECT_NE(unknown.error().code(), FailureCode::SignInNeeded);
}

TEST_F(CyrusJmap, WithoutPushTheWatchWaitsForTheLoopsOwnTimer) {
  JmapProvider provider = connected();
  auto stream = net::run_to_end(watch(provider));
  ASSERT_TRUE(stream) << stream.error().display_text();
  cyrus_.append(kUser, "INBOX", message(5));
  using namespace asio::experimental::awaitable_operators;
  // The lambda's coroutine uses captures kept in the closure, a temporary that lives until the
  // full expression ends. run_to_end finishes within it, so the references stay valid.
  const bool woke = net::run_to_end([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    auto item = (*stream)->next();
    // The operator completes with the first side to succeed and cancels the other; index 0 is the
    // stream, 1 the timer.
    auto raced = co_await (std::move(item) || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 0;
  }());
  EXPECT_FALSE(woke);
}

TEST_F(CyrusJmap, RawCallsReachTheServer) {
  JmapProvider provider = connected();
  auto replies = net::run_to_end(
      jmap_call(provider, {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"},
                R"([["Mailbox/get",{"accountId":"dave@example.org","ids":[]},"0"],)"
                R"(["Email/get",{"accountId":"dave@example.org","ids":[]},"1"]])"));
  ASSERT_TRUE(replies) << replies.error().text();
  // Both calls ask for no ids, yet each still gets its own reply, in the order of the calls.
  ASSERT_EQ(replies->size(), 2U);
  const auto* second = (*replies)[1].array();
  ASSERT_TRUE(second);
  // A JMAP reply is an array of method name, arguments and call id, so element 0 is the name.
  EXPECT_EQ(*(*second)[0].string(), "Email/get");
  // A method the server refuses fails the whole call.
  auto refused = net::run_to_end(jmap_call(provider, {"urn:ietf:params:jmap:core"},
                                           R"([["Nothing/get",{"accountId":"x"},"0"]])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), FailureCode::Other);
}

}  // namespace
}  // namespace envelark::jmap
