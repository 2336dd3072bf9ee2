// The JMAP provider against the scripted JMAP server: session, raw calls, mailboxes, queries,
// changes and the push stream, with the server's failures and malformed answers.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "jmap_peer.h"
#include "net/test_support.h"
#include "provider-jmap/mailboxes.h"
#include "provider-jmap/provider.h"
#include "provider-jmap/push.h"
#include "provider-jmap/queries.h"

namespace envelark::jmap {
namespace {

using namespace std::chrono_literals;
using peers::JmapPeer;

// A script with the default session and these members besides.
std::string with_session(const std::string& members = {}) {
  // The members are raw JSON text without outer braces, for example "\"api\":{...}". The comma is
  // added just when there are some, since a trailing one would make the script invalid JSON.
  return "{\"session\":" + JmapPeer::default_session() + (members.empty() ? "" : ",") + members +
         "}";
}

JmapSettings settings_for(const JmapPeer& peer) {
  JmapSettings settings{peer.base_url(), std::nullopt, {}};
  // The peer serves HTTPS with a certificate of its own, so the client must be given the peer's CA
  // file to accept it.
  settings.client.extra_ca_file = peer.ca_file();
  settings.client.request_limit = 10s;
  // Short enough that a silent stream is noticed well within the 10 seconds the push tests wait
  // for it.
  settings.client.stream_silence_limit = 3s;
  return settings;
}

// The peer takes the token "good"; the test of a refused sign-in passes another one.
provider::SyncResult<JmapProvider> connect(const JmapPeer& peer, std::string token = "good") {
  return net::run_to_end(connect_jmap(settings_for(peer), std::move(token)));
}

JmapProvider connected(const JmapPeer& peer) {
  auto provider = connect(peer);
  // Throwing ends the test with the error's text, where going on would read a provider that isn't
  // there.
  if (!provider) throw std::runtime_error(provider.error().display_text());
  return std::move(*provider);
}

// The API requests' bodies so far, parsed.
std::vector<nlohmann::json> api_calls(const JmapPeer& peer) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : peer.requests()) {
    // Each recorded request is a JSON text whose "body" is again JSON held in a string, so it is
    // parsed twice. The record keeps growing when a new script is set, so a test that shares one
    // peer among several cases sees the earlier calls too.
    auto entry = nlohmann::json::parse(line);
    if (entry["path"] == "/jmap/api")
      out.push_back(nlohmann::json::parse(entry["body"].get<std::string>()));
  }
  return out;
}

std::vector<nlohmann::json> requests_to(const JmapPeer& peer, std::string_view prefix) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : peer.requests()) {
    auto entry = nlohmann::json::parse(line);
    // Matching by prefix also finds paths that carry a query string, as the event source's does.
    if (entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
  }
  return out;
}

TEST(JmapSessionPeer, ConnectsThroughTheWellKnownRedirectAndPicksTheMailAccount) {
  JmapPeer peer;
  peer.script(with_session());
  auto provider = connect(peer);
  ASSERT_TRUE(provider) << provider.error().display_text();
  EXPECT_EQ(provider->account_id, "A1");
  EXPECT_EQ(provider->session()->api_url, peer.base_url() + "/jmap/api");
  const auto requests = peer.requests();
  // Just two requests are made: the well-known address and the session it redirects to.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[0].find("/.well-known/jmap"), std::string::npos);
  EXPECT_NE(requests[1].find("/jmap/session"), std::string::npos);
}

TEST(JmapSessionPeer, FailuresOfTheSessionAreSorted) {
  JmapPeer peer;
  peer.script(with_session());
  // A refused token asks for a new sign-in, while the 503 below counts as a busy server and a
  // connection that can't be made has a code of its own.
  auto refused = connect(peer, "expired");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), FailureCode::SignInNeeded);

  peer.script(with_session(R"("session_status": 503)"));
  auto down = connect(peer);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(),
            provider::SyncError::of(FailureCode::Busy, "Server failed: 503 Service Unavailable",
                                    "HTTP 503"));

  JmapSettings unreachable = settings_for(peer);
  // The test relies on nothing listening on port 1, so the connection is refused at once and no
  // time limit has to pass.
  unreachable.base_url = "https://localhost:1";
  auto gone = net::run_to_end(connect_jmap(unreachable, "good"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), FailureCode::Connect);
  EXPECT_TRUE(gone.error().text().starts_with("Transport error: ")) << gone.error().text();
}

TEST(JmapSessionPeer, RedirectsGoOnlyToTheServicesOwnHostOverHttps) {
  JmapPeer peer;
  const std::string port = std::to_string(peer.port());
  for (const std::string& location : {"https://127.0.0.1:" + port + "/jmap/session",
                                      "http://localhost:" + port + "/jmap/session"}) {
    peer.script(with_session("\"well_known_location\":" + nlohmann::json(location).dump()));
    auto provider = connect(peer);
    ASSERT_FALSE(provider) << location;
    EXPECT_EQ(provider.error().code(), FailureCode::Other);
    // The session path was never asked for, which shows that the redirect was refused before it
    // was followed and not after.
    EXPECT_TRUE(requests_to(peer, "/jmap/session").empty()) << location;
  }
}

TEST(JmapSessionPeer, ARequestIsCutOffAtItsTimeLimit) {
  JmapPeer peer;
  // The answer stalls for 12 seconds, well past the limit of 5 set below, so the limit has to end
  // the request.
  peer.script(with_session(R"("api":{"Email/get":[{"stall":12,"args":{"state":"1"}}]})"));
  JmapSettings settings = settings_for(peer);
  // The limit covers the connection's own requests too: long enough for those on a busy machine.
  settings.client.request_limit = 5000ms;
  auto provider = net::run_to_end(connect_jmap(settings, "good"));
  // Connecting must succeed, because the stall applies to Email/get, which is first sent by
  // folder_mark.
  ASSERT_TRUE(provider);
  auto mark = net::run_to_end(folder_mark(*provider));
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().code(), FailureCode::TimedOut);
  EXPECT_TRUE(mark.error().text().starts_with("Transport error: ")) << mark.error().text();
}

TEST(JmapSessionPeer, ASignInWithoutAMailAccountIsRefusedNamingWhatItHas) {
  JmapPeer peer;
  auto session = nlohmann::json::parse(JmapPeer::default_session());
  // An account for the core capability alone doesn't do: a mail account is needed.
  session["primaryAccounts"] = {{"urn:ietf:params:jmap:core", "A1"}};
  peer.script(nlohmann::json{{"session", session}}.dump());
  auto only_core = connect(peer);
  ASSERT_FALSE(only_core);
  // The text lists the capabilities the sign-in does have as a JSON array, which becomes [] when
  // there are none.
  EXPECT_EQ(only_core.error(), provider::SyncError::ours(FailureCode::Refused,
                                                         "this sign-in has no mail account, only "
                                                         "[\"urn:ietf:params:jmap:core\"]"));
  session["primaryAccounts"] = nlohmann::json::object();
  peer.script(nlohmann::json{{"session", session}}.dump());
  auto none = connect(peer);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), provider::SyncError::ours(FailureCode::Refused,
                                                    "this sign-in has no mail account, only []"));
}

TEST(JmapSessionPeer, SessionUrlsAwayFromTheHostOrOffHttpsAreRefusedBeforeAnyTokenGoesThere) {
  JmapPeer peer;
  // One URL of the session is spoiled per case: another host, plain HTTP, a foreign host, and a
  // user name in front of the right host.
  const std::pair<const char*, std::string> cases[] = {
      {"apiUrl", "https://127.0.0.1:" + std::to_string(peer.port()) + "/jmap/api"},
      {"uploadUrl", "http://localhost:" + std::to_string(peer.port()) + "/up/"},
      {"downloadUrl", "https://elsewhere.example/{blobId}"},
      {"eventSourceUrl", "https://user@localhost:" + std::to_string(peer.port()) + "/ev"},
  };
  for (const auto& [member, url] : cases) {
    auto session = nlohmann::json::parse(JmapPeer::default_session());
    session[member] = url;
    peer.script(nlohmann::json{{"session", session}}.dump());
    auto provider = connect(peer);
    ASSERT_FALSE(provider) << member;
    EXPECT_EQ(provider.error().code(), FailureCode::Unreadable);
    // The error names the session member at fault, so the user of the text can tell which URL was
    // refused.
    EXPECT_NE(provider.error().text().find(member), std::string::npos) << provider.error().text();
  }
  // The peer's record covers the four cases together, so not one of them led to an API call.
  EXPECT_TRUE(api_calls(peer).empty());
}

TEST(JmapRawCallPeer, RepliesAndFailuresOfARawCall) {
  JmapPeer peer;
  // No code means that the call succeeds with an empty list of responses. An empty text means that
  // the error's text isn't checked.
  struct Case {
    std::string api;
    std::optional<FailureCode> code;
    std::string text;
  };
  // Longer than the 300 characters of a body that an error's text keeps, so the cut shows in the
  // expected text.
  const std::string long_body(1000, 'b');
  // A 401 asks for a sign-in even when its body looks like a usable answer. A method error without
  // a type in text form is unreadable. A 200 answer whose methodResponses is missing or isn't an
  // array gives an empty list and no failure, so it is up to the caller to notice that its
  // response isn't there.
  const Case cases[] = {
      {R"({"X/get":[{"http":{"status":401,"content_type":"application/json","body":"{\"methodResponses\":[]}"}}]})",
       FailureCode::SignInNeeded, ""},
      {R"({"X/get":[{"http":{"status":500,"body":")" + long_body + R"("}}]})", FailureCode::Other,
       "500 Internal Server Error " + std::string(300, 'b')},
      {R"({"X/get":[{"http":{"status":200,"body":"{not json"}}]})", FailureCode::Unreadable, ""},
      {R"({"X/get":[{"error":{"type":"forbidden"}}]})", FailureCode::Other, "forbidden"},
      {R"({"X/get":[{"error":{}}]})", FailureCode::Unreadable, "unknown method error"},
      {R"({"X/get":[{"error":{"type":7}}]})", FailureCode::Unreadable, "unknown method error"},
      // The same request would be refused again: not worth trying again later.
      {R"({"X/get":[{"error":{"type":"requestTooLarge"}}]})", FailureCode::Refused,
       "requestTooLarge"},
      {R"({"X/get":[{"error":{"type":"invalidArguments"}}]})", FailureCode::Refused,
       "invalidArguments"},
      {R"({"X/get":[{"error":{"type":"cannotCalculateChanges"}}]})", FailureCode::Reset,
       "cannotCalculateChanges"},
      {R"({"X/get":[{"http":{"status":200,"body":"{\"sessionState\":\"x\"}"}}]})", std::nullopt,
       ""},
      {R"({"X/get":[{"http":{"status":200,"body":"{\"methodResponses\":{}}"}}]})", std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    peer.script(with_session("\"api\":" + c.api));
    // The provider connects anew for each case, after the script with that case's reply has been
    // set.
    JmapProvider provider = connected(peer);
    auto result = net::run_to_end(jmap_call(provider, {"urn:ietf:params:jmap:core"},
                                            R"([["X/get",{"accountId":"A1"},"0"]])"));
    if (!c.code) {
      ASSERT_TRUE(result) << c.api;
      EXPECT_TRUE(result->empty());
      continue;
    }
    ASSERT_FALSE(result) << c.api;
    EXPECT_EQ(result.error().code(), *c.code) << c.api;
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text);
    }
  }
  // A method error after a success still fails the call.
  peer.script(with_session(
      R"("api":{"Email/set":[{"args":{"updated":{}}}],"Other/get":[{"error":{"type":"forbidden"}}]})"));
  JmapProvider provider = connected(peer);
  // The Email/set response alone would be a success, yet the caller gets the second call's error
  // and none of the results. A failed call therefore doesn't prove that nothing was changed on the
  // server.
  auto mixed = net::run_to_end(
      jmap_call(provider, {"urn:ietf:params:jmap:core"},
                R"([["Email/set",{"accountId":"A1"},"0"],["Other/get",{"accountId":"A1"},"1"]])"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "forbidden");
  const auto calls = api_calls(peer);
  ASSERT_FALSE(calls.empty());
  // The last recorded call is this one, as the earlier cases' calls are still in the record. The
  // capabilities are sent just as the caller gave them.
  EXPECT_EQ(calls.back()["using"], nlohmann::json::array({"urn:ietf:params:jmap:core"}));
}

// The bytes of body the server got rid of for each endless answer, once it noticed the client
// stopped reading (it may notice after the client has given up).
std::vector<std::uint64_t> endless_sent(const JmapPeer& peer, std::size_t answers) {
  // Waits up to 200 times 50 ms, so 10 seconds. If the answers are still too few, the shorter list
  // is returned and the caller's size check fails.
  for (int tries = 0; tries < 200 && peer.endless_sent().size() < answers; ++tries)
    std::this_thread::sleep_for(50ms);
  return peer.endless_sent();
}

// A method call's answer is read up to the method calls' limit, however long the server would go
// on: a typed call and a raw one both fail there, saying so, and only about that much was read.
TEST(JmapRawCallPeer, AnAnswerThatRunsOnIsCutAtTheMethodLimit) {
  JmapPeer peer;
  peer.script(
      with_session(R"("api":{"Email/changes":[{"endless":true}],"X/get":[{"endless":true}]})"));
  JmapProvider provider = connected(peer);
  // Both calls give this text, but the typed one puts "Transport error: " before it while the raw
  // one returns it bare.
  const std::string too_large =
      "the answer is larger than " + std::to_string(kMaxMethodAnswer) + " bytes";
  auto changes = net::run_to_end(folder_changes(provider, "1"));
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().text(), "Transport error: " + too_large);
  auto raw = net::run_to_end(
      jmap_call(provider, {"urn:ietf:params:jmap:core"}, R"([["X/get",{"accountId":"A1"},"0"]])"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), too_large);
  const std::vector<std::uint64_t> sent = endless_sent(peer, 2);
  ASSERT_EQ(sent.size(), 2U);
  for (const std::uint64_t bytes : sent) {
    // The server must have sent at least the limit for the client to notice that it was passed.
    // The upper bound leaves room for bytes that were already on their way when the client stopped
    // reading.
    EXPECT_GE(bytes, kMaxMethodAnswer);
    EXPECT_LT(bytes, 2 * kMaxMethodAnswer);
  }
}

TEST(JmapMailboxesPeer, ListsEveryMailboxInTheServersOrder) {
  JmapPeer peer;
  // Two folders with the same name and role are both kept. The entry without an id is left out, a
  // null name becomes an empty one and a null role becomes Custom.
  peer.script(with_session(R"("api":{"Mailbox/get":[{"args":{"state":"1","notFound":[],"list":[
      {"id":"i1","name":"Inbox","role":"inbox"},{"id":"i2","name":"Inbox","role":"inbox"},
      {"name":"no id"},{"id":"c","name":null,"role":null}]}}]})"));
  JmapProvider provider = connected(peer);
  auto folders = net::run_to_end(list_remote_folders(provider));
  ASSERT_TRUE(folders) << folders.error().display_text();
  using Role = provider::FolderRole;
  EXPECT_EQ(*folders, (std::vector<provider::RemoteFolder>{{"i1", "Inbox", Role::Inbox},
                                                           {"i2", "Inbox", Role::Inbox},
                                                           {"c", "", Role::Custom}}));
  const auto calls = api_calls(peer);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["methodCalls"][0][0], "Mailbox/get");
  // Just the three properties the listing uses are asked for.
  EXPECT_EQ(calls[0]["methodCalls"][0][1],
            (nlohmann::json{{"accountId", "A1"}, {"properties", {"id", "name", "role"}}}));
  EXPECT_EQ(calls[0]["using"],
            nlohmann::json::array({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}));
}

TEST(JmapMailboxesPeer, UnusableListingsAreFailuresNeverAnEmptyAccount) {
  JmapPeer peer;
  // An id of the wrong type fails the whole listing, whereas an entry with no id at all is merely
  // left out, as the test above shows. The last case has no response in it.
  const char* cases[] = {
      R"({"args":{"state":"1"}})",                       // no list
      R"({"args":{"list":{}}})",                         // list of a wrong type
      R"({"args":{"list":[{"id":5,"name":"x"}]}})",      // id of a wrong type
      R"({"args":{"list":[{"id":"a","name":["x"]}]}})",  // name of a wrong type
      R"({"args":{"list":[7]}})",                        // not a mailbox
      R"({"name":"Email/get","args":{"list":[]}})",      // the answer to another method
      R"({"http":{"status":200,"body":"{\"methodResponses\":[]}"}})",
  };
  for (const char* reply : cases) {
    peer.script(with_session(std::string(R"("api":{"Mailbox/get":[)") + reply + "]}"));
    JmapProvider provider = connected(peer);
    auto folders = net::run_to_end(list_remote_folders(provider));
    ASSERT_FALSE(folders) << reply;
    EXPECT_EQ(folders.error().code(), FailureCode::Unreadable) << reply;
  }
  // An empty list that is really there is a good answer, so the failures above come from the shape
  // of the replies and not from the lack of folders.
  peer.script(with_session(R"("api":{"Mailbox/get":[{"args":{"list":[]}}]})"));
  JmapProvider provider = connected(peer);
  auto empty = net::run_to_end(list_remote_folders(provider));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JmapMailboxesPeer, ABareRefusalIsDiagnosedWithAPlainRequest) {
  const std::string long_body(1000, 'z');
  // The first reply refuses the listing and the second answers the plain request that follows it.
  struct Case {
    std::string replies;
    std::string text;
  };
  // Whatever the second answer is, the first refusal leads the text. A plain request that works
  // shows that the listing itself was at fault. In the last case the text ends in a space, because
  // the status line is followed by an empty body.
  const Case cases[] = {
      {R"({"http":{"status":400,"body":"bad"}},{"args":{"list":[]}})",
       "400 Bad Request; a plain request worked, so the refused one was malformed"},
      {R"({"http":{"status":400,"body":"bad"}},{"http":{"status":500,"body":")" + long_body +
           R"("}})",
       "400 Bad Request; asked again: 500 Internal Server Error " + std::string(300, 'z')},
      {R"({"http":{"status":403,"body":""}},{"http":{"status":401,"body":""}})",
       "403 Forbidden; asked again: 401 Unauthorized "},
  };
  for (const Case& c : cases) {
    // A new peer for each case, since the record of requests grows and the count below must cover
    // this case alone.
    JmapPeer peer;
    peer.script(with_session(R"("api":{"Mailbox/get":[)" + c.replies + "]}"));
    JmapProvider provider = connected(peer);
    auto folders = net::run_to_end(list_remote_folders(provider));
    ASSERT_FALSE(folders);
    // The outcome stays a refusal even when the second answer is a 401; that one doesn't turn it
    // into a request to sign in.
    EXPECT_EQ(folders.error(), provider::SyncError::refused(c.text));
    const auto calls = api_calls(peer);
    ASSERT_EQ(calls.size(), 2U);
    // The plain request asks for no ids and names no properties, so it has as little in it as
    // possible that a server could object to.
    EXPECT_EQ(calls[1].dump(),
              R"({"methodCalls":[["Mailbox/get",{"accountId":"A1","ids":[]},"0"]],)"
              R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
  }
}

TEST(JmapMailboxesPeer, SignInAndProblemRefusalsGetNoSecondRequest) {
  struct Case {
    const char* reply;
    provider::SyncError error;
  };
  // These replies already say what is wrong, so they are sorted without asking again. A problem
  // document's own status outranks the HTTP one: 403 with a status of 401 inside asks for a
  // sign-in. Its "detail" becomes the text, as "slow down" does.
  const Case cases[] = {
      {R"({"http":{"status":401,"body":""}})", provider::SyncError::needs_sign_in()},
      {R"({"http":{"status":429,"content_type":"application/problem+json","body":"{\"type\":\"urn:x\",\"status\":429,\"detail\":\"slow down\"}"}})",
       provider::SyncError::of(FailureCode::Busy, "Request failed: slow down", "HTTP 429")},
      {R"({"http":{"status":403,"content_type":"application/problem+json","body":"{\"status\":401,\"title\":\"no\"}"}})",
       provider::SyncError::needs_sign_in()},
      {R"({"error":{"type":"serverFail"}})",
       provider::SyncError::of(FailureCode::Other, "Request failed: serverFail", "serverFail")},
  };
  for (const Case& c : cases) {
    JmapPeer peer;
    peer.script(with_session(std::string(R"("api":{"Mailbox/get":[)") + c.reply + "]}"));
    JmapProvider provider = connected(peer);
    auto folders = net::run_to_end(list_remote_folders(provider));
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error(), c.error) << c.reply;
    // The one request is the listing itself; no plain request followed it.
    EXPECT_EQ(api_calls(peer).size(), 1U);
  }
}

TEST(JmapMailboxesPeer, CreatingAFolder) {
  struct Case {
    const char* reply;
    provider::SyncResult<std::string> result;
  };
  // The description is preferred to the type, and "refused" stands in when both are missing. An
  // answer with neither "created" nor "notCreated", or with no responses at all, is unreadable and
  // not a success, because there is no folder id to return.
  const Case cases[] = {
      {R"({"args":{"created":{"new":{"id":"m9"}}}})", std::string("m9")},
      {R"({"args":{"notCreated":{"new":{"type":"invalidProperties","description":"bad name"}}}})",
       std::unexpected(provider::SyncError::refused("bad name"))},
      {R"({"args":{"notCreated":{"new":{"type":"forbidden"}}}})",
       std::unexpected(provider::SyncError::refused("forbidden"))},
      {R"({"args":{"notCreated":{"new":{}}}})",
       std::unexpected(provider::SyncError::ours(FailureCode::Refused, "refused"))},
      {R"({"args":{}})", std::unexpected(provider::SyncError::of(
                             FailureCode::Unreadable, "the server didn't say what it made"))},
      {R"({"http":{"status":200,"body":"{}"}})",
       std::unexpected(
           provider::SyncError::of(FailureCode::Unreadable, "the server didn't say what it made"))},
  };
  for (const Case& c : cases) {
    JmapPeer peer;
    peer.script(with_session(std::string(R"("api":{"Mailbox/set":[)") + c.reply + "]}"));
    JmapProvider provider = connected(peer);
    // The quotation marks in the name check that it is escaped on its way into the request; the
    // comparison below is made on the parsed JSON.
    EXPECT_EQ(net::run_to_end(create_folder(provider, "Snoozed \"x\"")), c.result) << c.reply;
    const auto calls = api_calls(peer);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(
        calls[0]["methodCalls"][0][1],
        (nlohmann::json{{"accountId", "A1"}, {"create", {{"new", {{"name", "Snoozed \"x\""}}}}}}));
  }
}

TEST(JmapQueriesPeer, StateAndPagesAreAskedAsTheServerExpects) {
  JmapPeer peer;
  // The peer gives the replies of each method in turn, so the first Email/query gets e1 to e3 and
  // the second gets e4 and e5.
  peer.script(with_session(R"("api":{
      "Email/get":[{"args":{"state":"st-9","list":[],"notFound":[]}}],
      "Email/query":[{"args":{"ids":["e1","e2","e3"]}},{"args":{"ids":["e4","e5"]}}]})"));
  JmapProvider provider = connected(peer);
  EXPECT_EQ(net::run_to_end(folder_mark(provider)), std::string("st-9"));
  // Without an anchor the listing starts at the newest message.
  EXPECT_EQ(net::run_to_end(list_message_refs(provider, std::nullopt, 3)),
            (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(net::run_to_end(list_message_refs(provider, std::string("e3"), 3)),
            (std::vector<std::string>{"e4", "e5"}));
  const auto calls = api_calls(peer);
  // The second page came back with 2 of the 3 ids asked for, so the provider may ask on for the
  // rest; more than three calls are therefore allowed.
  ASSERT_GE(calls.size(), 3U);
  // The state is fetched with an empty list of ids, so no message comes along with it.
  EXPECT_EQ(calls[0]["methodCalls"][0][1],
            (nlohmann::json{
                {"accountId", "A1"}, {"ids", nlohmann::json::array()}, {"properties", {"id"}}}));
  const nlohmann::json sort = {{{"property", "receivedAt"}, {"isAscending", false}}};
  EXPECT_EQ(calls[1]["methodCalls"][0][1],
            (nlohmann::json{{"accountId", "A1"}, {"sort", sort}, {"limit", 3}}));
  // The offset of 1 starts the page at the message after the anchor, so e3 isn't listed again.
  EXPECT_EQ(calls[2]["methodCalls"][0][1], (nlohmann::json{{"accountId", "A1"},
                                                           {"sort", sort},
                                                           {"limit", 3},
                                                           {"anchor", "e3"},
                                                           {"anchorOffset", 1}}));
}

TEST(JmapQueriesPeer, AServerThatCapsThePageIsAskedOnSoOnlyTheEndIsShort) {
  JmapPeer peer;
  // This server gives at most 2 ids at a time, though 4 are asked for.
  peer.script(with_session(R"("api":{"Email/query":[
      {"args":{"ids":["e1","e2"]}},{"args":{"ids":["e3","e4"]}},{"args":{"ids":["e5"]}},
      {"args":{"ids":[]}}]})"));
  JmapProvider provider = connected(peer);
  EXPECT_EQ(net::run_to_end(list_message_refs(provider, std::nullopt, 4)),
            (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  // One id followed by an empty answer means the end was reached. A caller may thus take a result
  // shorter than its limit as the last page.
  EXPECT_EQ(net::run_to_end(list_message_refs(provider, std::string("e4"), 4)),
            (std::vector<std::string>{"e5"}));
  const auto calls = api_calls(peer);
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[1]["methodCalls"][0][1]["anchor"], "e2");
  // The follow-up asks for the remainder alone, 4 - 2 = 2, so the joined page can't grow past the
  // limit the caller gave.
  EXPECT_EQ(calls[1]["methodCalls"][0][1]["limit"], 2);
  EXPECT_EQ(calls[3]["methodCalls"][0][1]["anchor"], "e5");
}

TEST(JmapQueriesPeer, ADeletedAnchorIsPickedUpFromTheNearestSurvivorElseStartsOver) {
  JmapPeer peer;
  peer.script(with_session(R"("api":{
      "Email/query":[{"args":{"ids":["e1","e2","e3"]}},{"error":{"type":"anchorNotFound"}},
                     {"args":{"ids":["e3b","e4","e5"]}},{"error":{"type":"anchorNotFound"}}],
      "Email/get":[{"args":{"list":[{"id":"e1"}],"notFound":["e2"]}}]})"));
  JmapProvider provider = connected(peer);
  // This listing matters beyond its count: it lets the provider remember the ids it has handed
  // out, and the recovery below looks among these.
  ASSERT_EQ(net::run_to_end(list_message_refs(provider, std::nullopt, 3)).value().size(), 3U);
  // e3 went; e2 too; e1 is still there, so the walk goes on after e1.
  EXPECT_EQ(net::run_to_end(list_message_refs(provider, std::string("e3"), 3)),
            (std::vector<std::string>{"e3b", "e4", "e5"}));
  auto calls = api_calls(peer);
  // The first listing, the query that fails on e3, the check of the remembered ids and the query
  // from the survivor.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[2]["methodCalls"][0][0], "Email/get");
  // The ids listed before the lost anchor are checked in one request; e3 itself is already known
  // to be gone.
  EXPECT_EQ(calls[2]["methodCalls"][0][1]["ids"], nlohmann::json::array({"e1", "e2"}));
  EXPECT_EQ(calls[3]["methodCalls"][0][1]["anchor"], "e1");
  // An anchor this connection never listed can't be placed: the first sync starts over.
  JmapProvider fresh = connected(peer);
  auto lost = net::run_to_end(list_message_refs(fresh, std::string("e4"), 3));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), provider::SyncError::reset());
}

TEST(JmapQueriesPeer, ChangesAndTheirFailures) {
  JmapPeer peer;
  // The six replies answer the six calls below in order: a good one, a state the server can't go
  // back to, and four malformed ones.
  peer.script(with_session(R"("api":{"Email/changes":[
      {"args":{"oldState":"1","newState":"2","hasMoreChanges":true,"created":["c1"],"updated":["u1"],"destroyed":["d1"]}},
      {"error":{"type":"cannotCalculateChanges"}},
      {"args":{"newState":"3","hasMoreChanges":false,"created":[],"updated":[]}},
      {"args":{"newState":4,"hasMoreChanges":false,"created":[],"updated":[],"destroyed":[]}},
      {"args":{"newState":"5","hasMoreChanges":"no","created":[],"updated":[],"destroyed":[]}},
      {"args":{"newState":"6","hasMoreChanges":false,"created":[1],"updated":[],"destroyed":[]}}]})"));
  JmapProvider provider = connected(peer);
  // Created and updated ids come back joined in one list, the destroyed ones apart. The last two
  // members are the new state and whether more changes wait.
  EXPECT_EQ(net::run_to_end(folder_changes(provider, "1")),
            (JmapChanges{{"c1", "u1"}, {"d1"}, "2", true}));
  // The server no longer knows the way from the old state, so the answer is a reset and not an
  // ordinary failure.
  EXPECT_EQ(net::run_to_end(folder_changes(provider, "2")),
            std::unexpected(provider::SyncError::reset()));
  // In turn: no "destroyed" list, a new state that is a number, a "hasMoreChanges" that is text,
  // and a created id that is a number. Taking these as good could lose changes, since the state
  // would move on without them.
  for (int malformed = 0; malformed < 4; ++malformed) {
    auto changes = net::run_to_end(folder_changes(provider, "2"));
    ASSERT_FALSE(changes);
    EXPECT_EQ(changes.error().code(), FailureCode::Unreadable);
    EXPECT_TRUE(changes.error().text().starts_with("Parse error: ")) << changes.error().text();
  }
  const auto calls = api_calls(peer);
  EXPECT_EQ(calls[0]["methodCalls"][0][1],
            (nlohmann::json{{"accountId", "A1"}, {"sinceState", "1"}, {"maxChanges", 200}}));
}

// The next item of the watch, or none when `limit` passes first.
std::optional<std::optional<provider::SyncResult<void>>> next_within(
    provider::WatchStream& stream, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The result has three layers: no outer value means that the time ran out, no inner value means
  // that the stream has ended, and otherwise there is an item, good or failed. The lambda's
  // references live in a temporary that lasts until run_to_end returns, so the coroutine may use
  // them.
  return net::run_to_end(
      [&]() -> asio::awaitable<std::optional<std::optional<provider::SyncResult<void>>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto item = stream.next();
        // Whichever finishes first cancels the other. When the timer wins, the pending next() is
        // cut off, yet later calls may use the same stream again, so a watch must bear that.
        auto raced = co_await (std::move(item) || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(raced));
      }());
}

TEST(JmapPushPeer, StateChangesWakeAndPingsAndBadEventsDont) {
  JmapPeer peer;
  // Two of the five items wake the loop. The first change names just the account "other" and still
  // counts. The last one spreads its JSON over two data lines, which have to be joined before it
  // can be parsed. The ping, the comment and the event that isn't JSON pass unseen.
  peer.script(with_session(R"("events":{"items":[
      {"after":0.1,"event":"ping","data":"{\"@type\":\"Ping\",\"interval\":60}"},
      {"after":0.1,"event":"state","data":"{\"@type\":\"StateChange\",\"changed\":{\"other\":{\"Thread\":\"9\"}}}"},
      {"after":0.1,"raw":": a comment\r\n\r\n"},
      {"after":0.1,"event":"state","data":"not json"},
      {"after":0.1,"raw":"event: state\r\ndata: {\"@type\":\"StateChange\",\r\ndata: \"changed\":{\"A1\":{\"Email\":\"2\"}}}\r\n\r\n"}],
      "then":"pings"})"));
  JmapProvider provider = connected(peer);
  auto stream = net::run_to_end(watch(provider));
  ASSERT_TRUE(stream) << stream.error().display_text();
  for (int change = 0; change < 2; ++change) {
    auto item = next_within(**stream, 5s);
    // The item came in time and isn't the end of the stream; the line after it checks that it is
    // no failure either.
    ASSERT_TRUE(item && *item) << change;
    EXPECT_TRUE(**item) << change;
  }
  // Pings keep coming, and none of them wakes the loop.
  EXPECT_FALSE(next_within(**stream, 2500ms));
  const auto events = requests_to(peer, "/jmap/events");
  // The bad event didn't cost the connection: the stream was opened once for the whole test.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["path"], "/jmap/events?types=Email,Mailbox&closeafter=no&ping=60");
  EXPECT_EQ(events[0]["accept"], "text/event-stream");
  // No earlier event is named, since a stream starts from the present.
  EXPECT_TRUE(events[0]["last_event_id"].is_null());
  EXPECT_TRUE(events[0]["auth"]);
}

// A stream silent past its limit doesn't make the account offline while the server answers: the
// server is asked once (Core/echo), the stream opened again and the loop woken for a round, in
// case the silence hid a change. Only a request that fails is a failure, once, and then the end.
TEST(JmapPushPeer, ASilentStreamIsOpenedAgainWhileTheServerAnswers) {
  JmapPeer peer;
  peer.script(with_session(R"("events":{"items":[],"then":"silent"})"));
  JmapProvider provider = connected(peer);
  auto stream = net::run_to_end(watch(provider));
  ASSERT_TRUE(stream);
  for (std::size_t silence = 1; silence <= 2; ++silence) {
    auto item = next_within(**stream, 10s);
    ASSERT_TRUE(item && *item) << silence;
    EXPECT_TRUE(**item) << (**item).error().text();
    // One opening by watch and one more after each silence, so 2 and then 3.
    EXPECT_EQ(requests_to(peer, "/jmap/events").size(), silence + 1);
  }
  const auto calls = api_calls(peer);
  // One question for each silence, two in all.
  ASSERT_EQ(calls.size(), 2U);
  for (const auto& call : calls) {
    EXPECT_EQ(call["methodCalls"][0][0], "Core/echo");
  }

  // The same silence, but now the question to the server is answered with a 503.
  peer.script(with_session(
      R"("events":{"items":[],"then":"silent"},"api":{"Core/echo":[{"http":{"status":503}}]})"));
  JmapProvider away = connected(peer);
  auto silent = net::run_to_end(watch(away));
  ASSERT_TRUE(silent);
  auto item = next_within(**silent, 10s);
  ASSERT_TRUE(item && *item);
  ASSERT_FALSE(**item);
  EXPECT_EQ((**item).error(),
            provider::SyncError::of(FailureCode::Busy, "Server failed: 503 Service Unavailable",
                                    "HTTP 503"));
  // The failure is reported once and the next call finds the stream ended; it must not wait for
  // the time limit.
  auto end = next_within(**silent, 1s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // Three openings by the first watch and one by this one. The record outlives the change of
  // script, and a failed question is not followed by another opening.
  EXPECT_EQ(requests_to(peer, "/jmap/events").size(), 4U);
}

TEST(JmapPushPeer, AnEventWithoutEndIsAFailureNotABottomlessBuffer) {
  JmapPeer peer;
  // The doubled backslash leaves \n as a JSON escape, which the peer turns into a line break. The
  // data line itself has no end, and its 1,300,000 bytes are more than the 1,048,576 allowed for
  // an event.
  const std::string endless = "event: state\\ndata: " + std::string(1'300'000, 'x');
  peer.script(with_session(R"("events":{"items":[{"raw":")" + endless + R"("}],"then":"silent"})"));
  JmapProvider provider = connected(peer);
  auto stream = net::run_to_end(watch(provider));
  ASSERT_TRUE(stream);
  auto item = next_within(**stream, 10s);
  ASSERT_TRUE(item && *item);
  ASSERT_FALSE(**item);
  EXPECT_EQ((**item).error().code(), FailureCode::TooLarge);
  // After the failure the stream is over, and no further bytes are read into its buffer.
  auto end = next_within(**stream, 1s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(JmapPushPeer, AClosedStreamEndsOnlyAfterTheBackOff) {
  JmapPeer peer;
  peer.script(with_session(R"("events":{"items":[],"then":"close"})"));
  JmapProvider provider = connected(peer);
  // The back-off is shortened to 1.5 seconds, which falls between the 1 second in which nothing
  // may come and the 5 seconds in which the end must.
  auto stream = net::run_to_end(watch(provider, PushBackOff{std::chrono::milliseconds(1500)}));
  ASSERT_TRUE(stream);
  const auto started = std::chrono::steady_clock::now();
  // Not at once: the account would reconnect in a tight loop.
  auto early = next_within(**stream, 1s);
  EXPECT_FALSE(early) << (early && *early && !**early ? (**early).error().text() : "");
  // The wait cut off after a second hasn't used up the end of the stream: it still arrives here.
  auto end = next_within(**stream, 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(JmapPushPeer, NoPushFallsBackToPollingAndRefusalsFailTheWatch) {
  JmapPeer peer;
  // Cyrus without push answers the event source with 204.
  peer.script(with_session(R"("events":{"status":204})"));
  JmapProvider provider = connected(peer);
  auto silent = net::run_to_end(watch(provider));
  // The watch itself succeeds and then stays silent. An error or an end here would look like a
  // lost connection, although the server just has no push.
  ASSERT_TRUE(silent);
  EXPECT_FALSE(next_within(**silent, 1500ms));

  auto session = nlohmann::json::parse(JmapPeer::default_session());
  // A session without an event source is treated like the 204 above.
  session.erase("eventSourceUrl");
  peer.script(nlohmann::json{{"session", session}}.dump());
  JmapProvider without = connected(peer);
  auto none = net::run_to_end(watch(without));
  ASSERT_TRUE(none);
  EXPECT_FALSE(next_within(**none, 500ms));

  peer.script(with_session(R"("events":{"status":401})"));
  JmapProvider refused = connected(peer);
  auto unauthorised = net::run_to_end(watch(refused));
  // A refusal fails the opening of the watch, so the caller learns of it at once and not from the
  // stream's first item.
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error(), provider::SyncError::needs_sign_in());

  peer.script(with_session(R"("events":{"status":503})"));
  JmapProvider busy = connected(peer);
  auto unavailable = net::run_to_end(watch(busy));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(),
            provider::SyncError::of(FailureCode::Busy, "Server failed: 503 Service Unavailable",
                                    "HTTP 503"));
}

}  // namespace
}  // namespace envelark::jmap
