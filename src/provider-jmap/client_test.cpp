// The pure pieces of the JMAP client and provider: URLs, sessions, failure kinds, mailboxes.
#include <gtest/gtest.h>

#include "provider-jmap/mailboxes.h"
#include "provider-jmap/provider.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {
namespace {

using Kind = JmapClientFailure::Kind;
using SyncKind = provider::SyncError::Kind;

TEST(JmapUrls, TrustedHostIsTheBaseUrlsHostAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com:8443/path/x", "api.example.com"},
      {"https://api.example.com", "api.example.com"},
      {"api.example.com:443/x", "api.example.com"},
      {"api.example.com/x", "api.example.com"},
      {"", ""},
  };
  for (const auto& [base, host] : cases) EXPECT_EQ(trusted_host_of(base), host) << base;
}

TEST(JmapUrls, TokenGoesOnlyToTheHostOverHttps) {
  struct Case {
    const char* url;
    bool loopback_switch;
    bool allowed;
  };
  const Case cases[] = {
      {"https://jmap.example.com/api", false, true},
      {"https://jmap.example.com:8443/api", false, true},
      {"http://jmap.example.com/api", false, false},
      {"https://evil.example.net/api", false, false},
      {"https://jmap.example.com.evil.net/api", false, false},
      {"https://user@jmap.example.com/api", false, false},
      {"ftp://jmap.example.com/api", false, false},
      {"/relative", false, false},
      {"http://127.0.0.1:8080/api", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_may_go(c.url, "jmap.example.com", c.loopback_switch), c.allowed) << c.url;
  }
  EXPECT_TRUE(token_may_go("http://127.0.0.1:8080/api", "127.0.0.1", true));
  EXPECT_FALSE(token_may_go("http://127.0.0.1:8080/api", "127.0.0.1", false));
  EXPECT_FALSE(token_may_go("http://localhost:8080/api", "localhost", true));
}

TEST(JmapUrls, ReferencesResolveAgainstTheSessionUrl) {
  const std::string base = "https://h.example:8443/.well-known/jmap";
  EXPECT_EQ(resolve_reference(base, "/jmap/api/"), "https://h.example:8443/jmap/api/");
  EXPECT_EQ(resolve_reference(base, "api"), "https://h.example:8443/.well-known/api");
  EXPECT_EQ(resolve_reference(base, "https://other.example/x"), "https://other.example/x");
  EXPECT_EQ(resolve_reference(base, "//other.example/x"), "https://other.example/x");
}

TEST(JmapUrls, TemplatesAreFilledPercentEncodedButKeepCommas) {
  EXPECT_EQ(expand_template("/ev?types={types}&closeafter={closeafter}&ping={ping}",
                            {{"types", "Email,Mailbox"}, {"closeafter", "no"}, {"ping", "60"}}),
            "/ev?types=Email,Mailbox&closeafter=no&ping=60");
  EXPECT_EQ(
      expand_template("/d/{accountId}/{blobId}/{name}?type={type}", {{"accountId", "A 1"},
                                                                     {"blobId", "b/1"},
                                                                     {"name", "a&b.pdf"},
                                                                     {"type", "application/pdf"}}),
      "/d/A%201/b%2F1/a%26b.pdf?type=application%2Fpdf");
  EXPECT_EQ(expand_template("/x/{unknown}/{open", {}), "/x//{open");
}

TEST(JmapSessionReading, ReadsUrlsAccountsAndLimits) {
  auto session = read_session(
      R"({"capabilities":{"urn:ietf:params:jmap:core":{"maxObjectsInGet":256,"maxSizeUpload":50000000},
          "urn:ietf:params:jmap:mail":{}},
          "primaryAccounts":{"urn:ietf:params:jmap:mail":"u1"},"apiUrl":"/jmap/",
          "downloadUrl":"/d/{blobId}","uploadUrl":"https://h.example/u/","eventSourceUrl":"",
          "username":"dave@example.org","state":"7"})",
      "https://h.example/jmap");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->api_url, "https://h.example/jmap/");
  EXPECT_EQ(session->download_url, "https://h.example/d/{blobId}");
  EXPECT_EQ(session->upload_url, "https://h.example/u/");
  EXPECT_EQ(session->event_source_url, "");
  EXPECT_EQ(session->primary_accounts.at("urn:ietf:params:jmap:mail"), "u1");
  EXPECT_EQ(session->max_objects_in_get, 256U);
  EXPECT_EQ(session->max_size_upload, 50000000U);
  EXPECT_TRUE(session->has_capability(kMailCapability));
  EXPECT_FALSE(session->has_capability(kSubmissionCapability));
  EXPECT_EQ(session->username, "dave@example.org");
}

TEST(JmapSessionReading, UnusableSessionsAreRefused) {
  const char* cases[] = {
      "not json",
      "[]",
      R"({"capabilities":{}})",                                     // no apiUrl
      R"({"apiUrl":"/a"})",                                         // no capabilities
      R"({"apiUrl":"/a","capabilities":[]})",                       // capabilities of a wrong type
      R"({"apiUrl":7,"capabilities":{}})",                          // apiUrl of a wrong type
      R"({"apiUrl":"/a","capabilities":{},"primaryAccounts":[]})",  // accounts of a wrong type
  };
  for (const char* text : cases) EXPECT_FALSE(read_session(text, "https://h/")) << text;
}

TEST(JmapFailures, ClientFailuresAreClassified) {
  struct Case {
    JmapClientFailure failure;
    JmapErrorKind::Form form;
    std::string text;
  };
  auto make = [](Kind kind, std::string text, std::optional<int> status = {},
                 std::string type = {}) {
    return JmapClientFailure{kind, std::move(text), status, std::move(type)};
  };
  using Form = JmapErrorKind::Form;
  const Case cases[] = {
      {make(Kind::Transport, "refused", 401), Form::SignInNeeded, ""},
      {make(Kind::Transport, "couldn't connect"), Form::ClientFailure,
       "Transport error: couldn't connect"},
      {make(Kind::Problem, "no", 401), Form::SignInNeeded, ""},
      {make(Kind::Problem, "limit", 429), Form::ClientFailure, "Request failed: limit"},
      // The status decides, never the text that shows it.
      {make(Kind::Status, "401 Unauthorized", 401), Form::SignInNeeded, ""},
      {make(Kind::Status, "401 Unauthorized", 400), Form::ClientFailure,
       "Server failed: 401 Unauthorized"},
      {make(Kind::Status, "40"), Form::ClientFailure, "Server failed: 40"},
      {make(Kind::Status, "403 Forbidden"), Form::ClientFailure, "Server failed: 403 Forbidden"},
      {make(Kind::Method, "cannotCalculateChanges", {}, "cannotCalculateChanges"), Form::StartOver,
       ""},
      {make(Kind::Method, "anchorNotFound", {}, "anchorNotFound"), Form::StartOver, ""},
      {make(Kind::Method, "forbidden", {}, "forbidden"), Form::ClientFailure,
       "Request failed: forbidden"},
      {make(Kind::Parse, "bad"), Form::ClientFailure, "Parse error: bad"},
      {make(Kind::Internal, "Server returned no results"), Form::ClientFailure,
       "Internal error: Server returned no results"},
      {make(Kind::Set, "x"), Form::ClientFailure, "Set failed: x"},
  };
  for (const Case& c : cases) {
    const JmapErrorKind kind = classify_jmap_error(c.failure);
    EXPECT_EQ(kind.form(), c.form) << c.failure.text;
    if (c.form == Form::ClientFailure) {
      EXPECT_EQ(kind.text(), c.text);
    }
  }
}

TEST(JmapFailures, EveryKindBecomesItsSyncError) {
  EXPECT_EQ(jmap_error_into(JmapErrorKind::sign_in_needed()), provider::SyncError::needs_sign_in());
  EXPECT_EQ(jmap_error_into(JmapErrorKind::start_over()), provider::SyncError::reset());
  EXPECT_EQ(jmap_error_into(JmapErrorKind::refused("no")), provider::SyncError::refused("no"));
  EXPECT_EQ(jmap_error_into(JmapErrorKind::temporary("later")),
            provider::SyncError::other("later"));
  EXPECT_EQ(jmap_error_into(JmapErrorKind::client(failure(Kind::Transport, "down"))),
            provider::SyncError::other("Transport error: down"));
  // Codes the layers above judge by: the transport's, a status, a method's error type.
  JmapClientFailure unreachable = failure(Kind::Transport, "Connection refused");
  unreachable.transport = FailureCode::Connect;
  EXPECT_EQ(jmap_error_into(JmapErrorKind::client(unreachable)),
            provider::SyncError::of(FailureCode::Connect, "Transport error: Connection refused"));
  EXPECT_EQ(
      jmap_error_into(JmapErrorKind::client(JmapClientFailure{Kind::Problem, "slow down", 429, {}}))
          .code(),
      FailureCode::Busy);
  EXPECT_EQ(jmap_error_into(JmapErrorKind::client(
                JmapClientFailure{Kind::Set, "full", std::nullopt, "overQuota"})),
            provider::SyncError::of(FailureCode::QuotaFull, "Set failed: full", "overQuota"));
  EXPECT_EQ(jmap_error_into(JmapErrorKind::temporary("serverUnavailable", FailureCode::Busy)),
            provider::SyncError::of(FailureCode::Busy, "serverUnavailable"));
}

TEST(JmapFailures, ExcerptsCountCharactersNotBytes) {
  EXPECT_EQ(first_characters("abc", 300), "abc");
  EXPECT_EQ(first_characters(std::string(1000, 'x'), 300), std::string(300, 'x'));
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";  // é
  const std::string cut = first_characters(wide, 300);
  EXPECT_EQ(cut.size(), 600U);
  EXPECT_EQ(cut, wide.substr(0, 600));
}

TEST(JmapMailboxes, MailboxesBecomeFoldersWithRoles) {
  struct Case {
    const char* mailbox;
    std::optional<provider::RemoteFolder> folder;
  };
  using Role = provider::FolderRole;
  const Case cases[] = {
      {R"({"id":"m1","name":"Inbox","role":"inbox"})",
       provider::RemoteFolder{"m1", "Inbox", Role::Inbox}},
      {R"({"id":"m1","name":"Inbox","role":"INBOX"})",
       provider::RemoteFolder{"m1", "Inbox", Role::Inbox}},
      {R"({"id":"m2","name":"Spam","role":"junk"})",
       provider::RemoteFolder{"m2", "Spam", Role::Spam}},
      {R"({"id":"m3","name":"I","role":"important"})",
       provider::RemoteFolder{"m3", "I", Role::Custom}},
      {R"({"id":"m4","name":"X","role":null})", provider::RemoteFolder{"m4", "X", Role::Custom}},
      {R"({"id":"m5","name":"X","role":"flagged"})",
       provider::RemoteFolder{"m5", "X", Role::Custom}},
      {R"({"id":"m6"})", provider::RemoteFolder{"m6", "", Role::Custom}},
      {R"({"id":"m7","name":"Sent","role":"Sent"})",
       provider::RemoteFolder{"m7", "Sent", Role::Sent}},
      {R"({"id":"m8","role":"trash"})", provider::RemoteFolder{"m8", "", Role::Trash}},
      {R"({"id":"m9","role":"archive"})", provider::RemoteFolder{"m9", "", Role::Archive}},
      {R"({"id":"m0","role":"drafts"})", provider::RemoteFolder{"m0", "", Role::Drafts}},
      {R"({"name":"no id"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = core::json::parse(c.mailbox, 16);
    ASSERT_TRUE(value);
    EXPECT_EQ(mailbox_to_folder(*value), c.folder) << c.mailbox;
  }
}

TEST(JmapChanges, CreatedAndUpdatedBecomeOneListOfDistinctIds) {
  const provider::ChangeBatch batch = to_change_batch({{"a", "b", "a"}, {"c"}, "s2", true});
  EXPECT_EQ(batch.changed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch.removed, (std::vector<std::string>{"c"}));
  EXPECT_EQ(batch.position, "s2");
  EXPECT_TRUE(batch.more);
  EXPECT_FALSE(batch.present);
}

}  // namespace
}  // namespace envelark::jmap
