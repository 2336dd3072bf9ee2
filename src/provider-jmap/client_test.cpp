// The pure pieces of the JMAP client and provider: URLs, sessions, failures, mailboxes.
#include <gtest/gtest.h>

#include "provider-jmap/mailboxes.h"
#include "provider-jmap/provider.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {
namespace {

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

// The host must match as a whole: "jmap.example.com.evil.net" starts with the right name, so a
// prefix comparison would hand it the token. The port is free, as the 8443 row shows, but a user
// name in front of the right host is enough to refuse the URL.
TEST(JmapUrls, TokenGoesOnlyToTheHostOverHttps) {
  struct Case {
    const char* url;
    bool loopback_switch;
    bool allowed;
  };
  // Every row runs with the loopback switch off and against the one host named in the loop. The
  // cases with the switch on need another expected host, so they stand below the loop.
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
  // The base has a port and a two-part path so that each kind of reference keeps a different share
  // of it: "/jmap/api/" keeps scheme, host and port, "api" replaces only what follows the last
  // slash, and "//other.example/x" keeps the scheme alone. The last two results leave the base's
  // host, so resolving is no host check; that is a separate step.
  const std::string base = "https://h.example:8443/.well-known/jmap";
  EXPECT_EQ(resolve_reference(base, "/jmap/api/"), "https://h.example:8443/jmap/api/");
  EXPECT_EQ(resolve_reference(base, "api"), "https://h.example:8443/.well-known/api");
  EXPECT_EQ(resolve_reference(base, "https://other.example/x"), "https://other.example/x");
  EXPECT_EQ(resolve_reference(base, "//other.example/x"), "https://other.example/x");
}

TEST(JmapUrls, TemplatesAreFilledPercentEncodedButKeepCommas) {
  // The comma stays bare because it separates the entries of the types list.
  EXPECT_EQ(expand_template("/ev?types={types}&closeafter={closeafter}&ping={ping}",
                            {{"types", "Email,Mailbox"}, {"closeafter", "no"}, {"ping", "60"}}),
            "/ev?types=Email,Mailbox&closeafter=no&ping=60");
  // A "/" inside a value is encoded, so the blob id "b/1" stays one path segment (b%2F1), and the
  // "&" of "a&b.pdf" can't start a new query parameter.
  EXPECT_EQ(
      expand_template("/d/{accountId}/{blobId}/{name}?type={type}", {{"accountId", "A 1"},
                                                                     {"blobId", "b/1"},
                                                                     {"name", "a&b.pdf"},
                                                                     {"type", "application/pdf"}}),
      "/d/A%201/b%2F1/a%26b.pdf?type=application%2Fpdf");
  // An unknown name becomes empty text, which leaves two slashes side by side, while a "{" that is
  // never closed is copied through as it stands.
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
  // The braces must come through resolving unencoded, since the template is filled in only later,
  // for each download.
  EXPECT_EQ(session->download_url, "https://h.example/d/{blobId}");
  EXPECT_EQ(session->upload_url, "https://h.example/u/");
  // An empty address stays empty instead of resolving to the session's own URL: empty is how the
  // client knows that the server has no push.
  EXPECT_EQ(session->event_source_url, "");
  EXPECT_EQ(session->primary_accounts.at("urn:ietf:params:jmap:mail"), "u1");
  EXPECT_EQ(session->max_objects_in_get, 256U);
  EXPECT_EQ(session->max_size_upload, 50000000U);
  EXPECT_TRUE(session->has_capability(kMailCapability));
  EXPECT_FALSE(session->has_capability(kSubmissionCapability));
  EXPECT_EQ(session->username, "dave@example.org");
}

// Text that is valid JSON but no object is refused as well ("[]"). The later rows each spoil one
// member and keep the others they give well formed, so a row fails for the reason beside it.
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

// Each failure the client makes carries its code from where it was seen: the HTTP client's, a
// status's, a method error's type; the sync engine gets the bare sign-in or reset for those codes.
TEST(JmapFailures, ClientFailuresBecomeTheirSyncErrors) {
  // refusal_of picks its reading by content type, so a reply made without `type` takes the bare
  // status path ("Server failed: ...").
  const auto reply = [](int status, std::string body = {}, std::string type = {}) {
    net::HttpResponse response{status, {}, std::move(body)};
    if (!type.empty()) response.headers.push_back({"content-type", std::move(type)});
    return refusal_of(response);
  };
  // Callers pass the members without the outer braces, which are added here; `status` is the HTTP
  // reply's own and may differ from the "status" member.
  const auto problem = [&](int status, std::string members) {
    return reply(status, "{" + members + "}", "application/problem+json");
  };
  // `arguments` must be valid JSON, as the parsed value is used straight away.
  const auto method = [](std::string arguments) {
    auto parsed = core::json::parse(arguments, 8);
    return method_failure(*parsed);
  };
  using provider::SyncError;
  struct Case {
    JmapClientFailure failure;
    SyncError error;
  };
  // In problem details the body's status outranks the reply's: HTTP 400 with "status":429 comes
  // out as Busy with protocol code "HTTP 429", and with "status":401 as a sign-in. Sign-in and
  // reset rows expect no text, since those errors drop it. A method error without a type still
  // gets a readable text, but no protocol code.
  const Case cases[] = {
      {reply(401), SyncError::needs_sign_in()},
      {transport_failure(net::HttpFailure(FailureCode::Other, "couldn't connect")),
       SyncError::other("Transport error: couldn't connect")},
      {transport_failure(net::HttpFailure(FailureCode::Connect, "Connection refused")),
       SyncError::of(FailureCode::Connect, "Transport error: Connection refused")},
      {problem(400, R"("status":401,"detail":"no")"), SyncError::needs_sign_in()},
      {problem(400, R"("status":429,"detail":"limit")"),
       SyncError::of(FailureCode::Busy, "Request failed: limit", "HTTP 429")},
      // The status decides, never the text that shows it.
      {problem(400, R"("status":400,"detail":"401 Unauthorized")"),
       SyncError::of(FailureCode::Other, "Request failed: 401 Unauthorized", "HTTP 400")},
      {reply(599),
       SyncError::of(FailureCode::Other, "Server failed: 599 <unknown status code>", "HTTP 599")},
      {reply(403), SyncError::of(FailureCode::Other, "Server failed: 403 Forbidden", "HTTP 403")},
      {reply(503),
       SyncError::of(FailureCode::Busy, "Server failed: 503 Service Unavailable", "HTTP 503")},
      {method(R"({"type":"cannotCalculateChanges"})"), SyncError::reset()},
      {method(R"({"type":"anchorNotFound"})"), SyncError::reset()},
      {method(R"({"type":"forbidden"})"),
       SyncError::of(FailureCode::Other, "Request failed: forbidden", "forbidden")},
      {method(R"({"type":"overQuota","description":"full"})"),
       SyncError::of(FailureCode::QuotaFull, "Request failed: overQuota: full", "overQuota")},
      {method(R"({"type":"serverUnavailable"})"),
       SyncError::of(FailureCode::Busy, "Request failed: serverUnavailable", "serverUnavailable")},
      {method("{}"), SyncError::other("Request failed: unknown method error")},
      {unreadable_reply("bad"), SyncError::of(FailureCode::Unreadable, "Parse error: bad")},
      {internal_failure("Server returned no results"),
       SyncError::of(FailureCode::Unreadable, "Internal error: Server returned no results")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_failure_into(c.failure), c.error) << c.failure.failure.detail();
  }
}

// "é" takes two bytes, so 300 characters must come to 600 bytes; counting bytes would stop after
// 150 of them. Text shorter than the limit comes back whole.
TEST(JmapFailures, ExcerptsCountCharactersNotBytes) {
  EXPECT_EQ(first_characters("abc", 300), "abc");
  EXPECT_EQ(first_characters(std::string(1000, 'x'), 300), std::string(300, 'x'));
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";  // é
  const std::string cut = first_characters(wide, 300);
  EXPECT_EQ(cut.size(), 600U);
  EXPECT_EQ(cut, wide.substr(0, 600));
}

// The role comes from the "role" member alone, compared without regard to case ("INBOX", "Sent"),
// and "junk" maps to Spam. A null, missing or unmapped role gives Custom and a missing name gives
// an empty one, but without an id there is no folder at all.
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
    // Stops on a row whose JSON is malformed, which would otherwise be dereferenced below.
    ASSERT_TRUE(value);
    EXPECT_EQ(mailbox_to_folder(*value), c.folder) << c.mailbox;
  }
}

// An id can be reported as both created and updated, so the input repeats "a" and the batch must
// hold it once. The removed ids, the new state "s2" and the flag for more changes pass through
// unchanged, and `present` stays unset.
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
