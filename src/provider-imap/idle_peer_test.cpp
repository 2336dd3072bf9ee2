// The IDLE watcher against Dovecot (news from another client, the server ending the watch) and
// against the scripted server (bursts, renewal, refusal, a server without IDLE).
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "net/test_support.h"
#include "net/timeout.h"
#include "peers.h"
#include "provider-imap/idle.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::imap {
namespace {

using namespace std::chrono_literals;
using Item = std::optional<SyncResult<void>>;
const Item kWake = SyncResult<void>{};
const std::optional<Item> kEnd = Item();

// The item, or none when nothing came within `limit` (the stream still pending).
std::optional<Item> next_within(asio::io_context& io, provider::WatchStream& stream,
                                Duration limit) {
  return run_until_done(io, net::with_timeout(stream.next(), limit));
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

asio::awaitable<void> append_later(ImapSession& other, std::string message) {
  asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
  co_await pause.async_wait(asio::use_awaitable);
  auto live = co_await live_imap_session(other);
  if (!live) co_return;
  Command append("APPEND");
  append.string("INBOX").literal(message);
  (void)co_await slot_command(live->slot(), append);
}

TEST(DovecotWatch, AnotherClientsAppendWakesTheWatcherAndTheServersGoodbyeEndsIt) {
  asio::io_context io;
  peers::Dovecot dovecot;
  const auto provider = test_provider(dovecot.imaps_address(), dovecot.ca_file());
  auto session = run_until_done(io, open_imap_session(provider, "secret"));
  auto other = run_until_done(io, open_imap_session(provider, "secret"));
  ASSERT_TRUE(session && other);
  auto stream = run_until_done(io, (*session)->watch());
  ASSERT_TRUE(stream) << stream.error().text();
  // The first IDLE accepted gives a wake at once, for the round the engine runs right away.
  EXPECT_EQ(next_within(io, **stream, 5s), kWake);
  EXPECT_EQ(next_within(io, **stream, 300ms), std::nullopt);  // and then nothing without news

  asio::co_spawn(io, append_later(**other, "Subject: hi\r\n\r\nnews\r\n"), asio::detached);
  // Bounded only so that a lost wake fails the test instead of hanging it.
  EXPECT_EQ(next_within(io, **stream, 3s), kWake);

  EXPECT_FALSE((*session)->drop_connection->load());
  dovecot.kick("alice");
  EXPECT_EQ(next_within(io, **stream, 5s), kEnd);  // the end, not a failure
  EXPECT_TRUE((*session)->drop_connection->load());
  EXPECT_EQ(next_within(io, **stream, 1s), kEnd);
  // The main session was kicked too; it starts afresh by itself.
  EXPECT_TRUE(run_until_done(io, (*session)->list_remote_folders()));
}

constexpr std::string_view kInboxOnly =
    "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n";

struct Scripted {
  Scripted(std::string watch_block, Duration idle_period = 540s, Duration answer_limit = 15s)
      : server(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE MOVE") + std::string(kInboxOnly) +
               "---\n" + std::move(watch_block)) {
    auto provider = test_provider("imap://127.0.0.1:" + std::to_string(server.port()), "");
    provider.idle_period = idle_period;
    provider.idle_answer_limit = answer_limit;
    auto opened = run_until_done(io, open_imap_session(provider, "secret"));
    EXPECT_TRUE(opened) << opened.error().text();
    session = std::move(*opened);
  }
  void expect_followed() const {
    EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
  }
  asio::io_context io;
  peers::FakeImap server;
  std::unique_ptr<ImapSession> session;
};

TEST(ScriptedWatch, BurstsGiveOneWakeAndRenewalReportsWhatCameBetween) {
  Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") + scripted_select("INBOX", 7, 9, 3) +
                 "C: IDLE\nS: + idling\n"
                 "SLEEP: 0.3\nS: * 4 EXISTS\nSLEEP: 0.1\nS: * 3 FETCH (FLAGS (\\Seen))\n"
                 "S: * OK Still here\n"
                 "L: DONE\nS: * 2 EXPUNGE\nS: {tag} OK Idle completed\n"
                 "C: IDLE\nS: + idling again\nSLEEP: 0.2\nS: * BYE shutting down\nCLOSE\n",
             1500ms);
  auto stream = run_until_done(s.io, s.session->watch());
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);          // the first IDLE accepted
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);          // EXISTS and FETCH: one wake
  EXPECT_EQ(s.server.log().find("DONE"), std::string::npos);  // IDLE kept running meanwhile
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);          // the EXPUNGE during the renewal
  EXPECT_NE(s.server.log().find("DONE"), std::string::npos);
  EXPECT_EQ(next_within(s.io, **stream, 5s), kEnd);
  EXPECT_TRUE(s.session->drop_connection->load());
  s.expect_followed();
}

// The engine waits for the stream among other wake-ups and gives up the request when one of
// those comes first: a request given up, while IDLE starts or runs, loses nothing.
TEST(ScriptedWatch, ARequestGivenUpLosesNothing) {
  Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") + scripted_select("INBOX", 7, 9, 3) +
             "C: IDLE\nSLEEP: 0.4\nS: + idling\nSLEEP: 0.4\nS: * 5 EXISTS\n");
  auto stream = run_until_done(s.io, s.session->watch());
  ASSERT_TRUE(stream);
  EXPECT_EQ(next_within(s.io, **stream, 100ms), std::nullopt);  // while IDLE is being started
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);
  EXPECT_EQ(next_within(s.io, **stream, 100ms), std::nullopt);  // while it runs
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);
  s.expect_followed();  // one IDLE only
}

// The engine races the stream against its other wake-ups and drops what the stream gives once
// another came first: a wait given up in the middle of a burst leaves the burst's wake for the
// next request instead of handing it to the loser of the race.
TEST(ScriptedWatch, ABurstCutShortByAnotherWakeUpIsReportedNext) {
  Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") + scripted_select("INBOX", 7, 9, 3) +
             "C: IDLE\nS: + idling\nSLEEP: 0.5\nS: * 5 EXISTS\n");
  auto stream = run_until_done(s.io, s.session->watch());
  ASSERT_TRUE(stream);
  EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);  // the IDLE accepted
  // The EXISTS comes 0.5 s on and its burst stays open for a quiet spell of 250 ms; the other
  // wake-up fires in the middle of it.
  auto race = [&]() -> asio::awaitable<std::optional<Item>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer other(co_await asio::this_coro::executor, 625ms);
    auto woken = co_await ((*stream)->next() || other.async_wait(asio::use_awaitable));
    if (woken.index() == 0) co_return std::get<0>(std::move(woken));
    co_return std::nullopt;
  };
  EXPECT_EQ(run_until_done(s.io, race()), std::nullopt);
  EXPECT_EQ(next_within(s.io, **stream, 100ms), kWake);
  s.expect_followed();  // one IDLE only
}

// The same on the program's runtime of several threads, each request given up a millisecond
// after it was made (by a caller that keeps whatever the request gave): the cancellation crosses
// from the caller's strand to the watcher's in the middle of its waits.
TEST(ScriptedWatch, ARequestGivenUpOnAnotherThreadLosesNothing) {
  Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") + scripted_select("INBOX", 7, 9, 3) +
             "C: IDLE\nSLEEP: 0.4\nS: + idling\nSLEEP: 0.4\nS: * 5 EXISTS\n");
  auto stream = run_until_done(s.io, s.session->watch());
  ASSERT_TRUE(stream);
  std::vector<Item> items;
  int requests = 0;
  auto watch = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    while (items.size() < 2) {
      auto give_up = std::make_shared<asio::cancellation_signal>();
      asio::steady_timer soon(executor, 1ms);
      soon.async_wait([give_up](std::error_code ec) {
        if (!ec) give_up->emit(asio::cancellation_type::terminal);
      });
      try {
        auto item = co_await asio::co_spawn(
            executor, (*stream)->next(),
            asio::bind_cancellation_slot(give_up->slot(), asio::use_awaitable));
        if (item) items.push_back(std::move(*item));
      } catch (const std::system_error& failure) {
        // A request given up ends as every cancelled wait does.
        EXPECT_EQ(failure.code(), asio::error::operation_aborted);
      }
      soon.cancel();
      ++requests;
    }
  };
  s.io.restart();
  asio::co_spawn(asio::make_strand(s.io), watch(), asio::detached);
  ASSERT_TRUE(net::run_on_threads(s.io, 4, 20s))
      << items.size() << " items in " << requests << " requests\n"
      << s.server.log();
  EXPECT_EQ(items, (std::vector<Item>{kWake, kWake}));
  EXPECT_GT(requests, 100);  // most given up
  s.expect_followed();       // one IDLE only
}

TEST(ScriptedWatch, RefusedIdleFailsOnceThenEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"S: {tag} NO IDLE not allowed now\n", "IDLE not allowed now"},
      {"S: {tag} BAD\n", "IDLE was refused"},
  };
  for (const auto& [answer, reason] : cases) {
    Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") + scripted_select("INBOX", 7, 9, 3) +
               "C: IDLE\n" + answer);
    auto stream = run_until_done(s.io, s.session->watch());
    ASSERT_TRUE(stream);
    EXPECT_EQ(next_within(s.io, **stream, 5s),
              std::optional<Item>(std::unexpected(
                  SyncError::other("lost the connection that watches for mail: " + reason))));
    EXPECT_EQ(next_within(s.io, **stream, 1s), kEnd);
    EXPECT_FALSE(s.session->drop_connection->load());
    s.expect_followed();
  }
}

// A server may end an IDLE by itself with a tagged completion: the watcher starts the next one
// at once and gives a wake, rather than waiting out the period for news that can't come.
TEST(ScriptedWatch, AnIdleTheServerEndsIsStartedAgainAtOnce) {
  const std::string accepted = scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") +
                               scripted_select("INBOX", 7, 9, 3) +
                               "C: IDLE\nS: + idling\nSLEEP: 0.3\n";
  const std::string cases[] = {
      accepted + "S: {tag} OK IDLE terminated\nC: IDLE\nS: + idling again\n",
      accepted + "S: {tag} NO Idle timeout\nC: IDLE\nS: + idling again\n",
      // Ended in the middle of a burst of changes.
      accepted + "S: * 4 EXISTS\nS: {tag} OK done\nC: IDLE\nS: + idling again\n",
  };
  for (const auto& block : cases) {
    Scripted s(block);
    auto stream = run_until_done(s.io, s.session->watch());
    ASSERT_TRUE(stream);
    EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);  // the first IDLE accepted
    // Bounded well below the 540 s period, which is what a missed completion would cost.
    EXPECT_EQ(next_within(s.io, **stream, 5s), kWake) << block;
    EXPECT_EQ(next_within(s.io, **stream, 300ms), std::nullopt);  // then idling quietly
    const std::string log = s.server.log();
    EXPECT_EQ(occurrences(log, " IDLE\n"), 2u) << log;  // started again, without a DONE
    EXPECT_EQ(log.find("DONE"), std::string::npos);
    s.expect_followed();
  }
  // A server that won't take the next IDLE fails the watch as a refusal at the start would.
  Scripted refused(accepted + "S: {tag} OK IDLE terminated\nC: IDLE\nS: {tag} NO not now\n");
  auto stream = run_until_done(refused.io, refused.session->watch());
  ASSERT_TRUE(stream);
  EXPECT_EQ(next_within(refused.io, **stream, 5s), kWake);
  EXPECT_EQ(next_within(refused.io, **stream, 5s),
            std::optional<Item>(std::unexpected(
                SyncError::other("lost the connection that watches for mail: not now"))));
  refused.expect_followed();
}

// A watch connection that goes silent (its server or the way there gone without a word) is given
// up at its next renewal, once the server hasn't answered within the limit, instead of idling
// on until a renewal minutes away; the session's own connection, which likely went the same way,
// is marked to be replaced rather than checked first. By default that is within a minute.
TEST(ScriptedWatch, ASilentConnectionIsGivenUpAtTheNextRenewal) {
  const std::string idling = scripted_sign_in("IMAP4rev1 CONDSTORE IDLE") +
                             scripted_select("INBOX", 7, 9, 3) + "C: IDLE\nS: + idling\n";
  const std::pair<std::string, std::string> cases[] = {
      {"DONE unanswered", idling + "L: DONE\nHANG\n"},
      {"the next IDLE unanswered", idling + "L: DONE\nS: {tag} OK done\nC: IDLE\nHANG\n"},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    Scripted s(block, 300ms, 300ms);
    auto stream = run_until_done(s.io, s.session->watch());
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(next_within(s.io, **stream, 5s), kWake);
    // Bounded well below a real renewal, which is what a wait for nothing would cost; a server
    // gone silent, as the user's sentence tells it.
    EXPECT_EQ(next_within(s.io, **stream, 5s),
              std::optional<Item>(std::unexpected(SyncError::of(
                  FailureCode::TimedOut, "lost the connection that watches for mail: no answer"))));
    EXPECT_TRUE(s.session->drop_connection->load());
    EXPECT_EQ(next_within(s.io, **stream, 1s), kEnd);
    s.expect_followed();
  }
  const ImapProvider defaults = new_imap_provider("imaps://a.example", "smtps://a.example", "a");
  EXPECT_LE(defaults.idle_period + defaults.idle_answer_limit, 60s);
}

TEST(ScriptedWatch, WithoutIdleNothingIsSelectedAndNothingComes) {
  Scripted s(scripted_sign_in("IMAP4rev1 CONDSTORE"));
  auto stream = run_until_done(s.io, s.session->watch());
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(next_within(s.io, **stream, 300ms), std::nullopt);
  s.expect_followed();
  EXPECT_EQ(s.server.log().find("SELECT"), std::string::npos);
}

}  // namespace
}  // namespace envelark::imap
