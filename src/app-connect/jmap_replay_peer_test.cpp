// A JMAP account through the sync engine against Cyrus: the first sync stores the mail in its
// folders, mail another client adds reaches the store on the next round, and queued changes and
// a queued send reach the server (the send once, to the SMTP sink, and into Sent).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "app-connect/jmap_account.h"
#include "cyrus_peer.h"
#include "mail-store/queue.h"
#include "mail-sync/account_task.h"
#include "mail-sync/test_support.h"
#include "net/test_support.h"
#include "peers.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "dave@example.org";

std::string note(const std::string& id) {
  return "From: Erin <erin@example.net>\r\nTo: dave@example.org\r\nSubject: " + id +
         "\r\nMessage-ID: <" + id + "@example.net>\r\n\r\nHello.\r\n";
}

class JmapReplayOnCyrus : public testing::EngineTest {
 protected:
  JmapReplayOnCyrus() {
    cyrus_.append(kUser, "INBOX", note("one"));
    cyrus_.append(kUser, "INBOX", note("two"));
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::int64_t in_role(const std::string& role) {
    return scalar(
        "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id = mf.folder_id "
        "WHERE f.role = '" +
        role + "'");
  }
  std::string remote_id(const std::string& subject) {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT remote_id FROM messages WHERE subject = ?1");
    select.bind(1, subject);
    return select.step() ? select.column_text(0) : "";
  }
  std::string folder_remote(const std::string& role) {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT remote_id FROM folders WHERE role = ?1");
    select.bind(1, role);
    return select.step() ? select.column_text(0) : "";
  }
  void queue(const store::MailOp& op) {
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, op, 0);
  }

  peers::SmtpSink sink_{{peers::SmtpSink::Mode::Open, {}, "PLAIN"}};
  peers::Cyrus cyrus_{{{{kUser, "secret"}}, sink_.port()}};
};

TEST_F(JmapReplayOnCyrus, SyncsChangesAndSendsThroughTheEngine) {
  jmap::JmapClientOptions options;
  options.extra_ca_file = cyrus_.ca_file();
  options.request_limit = 20s;
  PasswordCredential credential(cyrus_.token(kUser));
  net::WakeSignal wake;
  asio::io_context io;
  // The task and its stop share one strand: the signal is no more thread-safe than the task.
  auto strand = asio::make_strand(io);
  asio::cancellation_signal stop;
  asio::co_spawn(strand,
                 supervise_account(
                     host_, 1, credential,
                     app::connect_jmap_account(host_.writer, 1, cyrus_.base_url(), options), wake),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::jthread runner([&] { net::run_on_threads(io, 2, 120s); });
  const auto finish = [&] {
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    runner.join();
  };

  EXPECT_TRUE(eventually([&] { return in_role("inbox") == 2; }))
      << peers::read_file(host_.sync_log.string());
  EXPECT_FALSE(remote_id("one").empty());

  // Another client's message arrives; the next round brings it.
  cyrus_.append(kUser, "INBOX", note("three"));
  wake.notify();
  EXPECT_TRUE(eventually([&] { return in_role("inbox") == 3; }));

  // Read, flag and move, then a send, queued as the actions and the composer queue them.
  const std::string inbox = folder_remote("inbox"), archive = folder_remote("archive");
  queue(store::SetRead{{remote_id("one")}, true});
  queue(store::SetFlagged{{remote_id("one")}, true});
  queue(store::Move{{remote_id("two")}, {inbox}, {archive}});
  store::OutgoingMail mail;
  mail.message_id = "engine-send@example.org";
  mail.from = {"Dave", kUser};
  mail.to = {{std::nullopt, "erin@example.net"}};
  mail.bcc = {{std::nullopt, "hidden@example.com"}};
  mail.subject = "From the engine";
  mail.text = "Hi.";
  mail.drafts = folder_remote("drafts");
  mail.sent = folder_remote("sent");
  queue(store::Send{mail});
  wake.notify();
  EXPECT_TRUE(eventually([&] { return scalar("SELECT count(*) FROM ops") == 0; }));
  // The next round brings the server's side of every change back into the store.
  wake.notify();
  EXPECT_TRUE(eventually([&] {
    return in_role("sent") == 1 && in_role("archive") == 1 &&
           scalar(
               "SELECT count(*) FROM messages WHERE subject = 'one' AND flagged = 1 AND "
               "unread = 0") == 1;
  })) << peers::read_file(host_.sync_log.string());
  finish();
  ASSERT_EQ(sink_.messages().size(), 1u);
  EXPECT_EQ(sink_.messages()[0].find("hidden@example.com"), std::string::npos);
  EXPECT_NE(sink_.envelopes()[0].find("hidden@example.com"), std::string::npos);
}

}  // namespace
}  // namespace envelark::sync
