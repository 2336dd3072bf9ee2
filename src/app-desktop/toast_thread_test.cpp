// The notification thread against a real store and a recording notification centre: which new
// mail is shown, the per-account switch, the open conversation, withdrawals and the unread
// indicators.
#include "app-desktop/toast_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/command_test_support.h"
#include "mail-store/conversations.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;

class RecordingCentre final : public platform::NotificationCentre {
 public:
  std::expected<void, std::string> show(const std::string& tag, const platform::Notification& n,
                                        bool quiet) override {
    std::lock_guard lock(mutex);
    std::string line = "show " + tag + " " + n.summary;
    for (const std::string& body : n.body_lines) line += " | " + body;
    orders.push_back(line + (quiet ? " (quiet)" : ""));
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    return {};
  }
  std::expected<void, std::string> remove(const std::string& tag) override {
    std::lock_guard lock(mutex);
    orders.push_back("remove " + tag);
    std::erase(tags, tag);
    return {};
  }
  std::expected<std::vector<std::string>, std::string> shown_tags() override {
    std::lock_guard lock(mutex);
    ++listings;
    if (unreadable) return std::unexpected(std::string("no centre"));
    return tags;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(orders, {});
  }
  std::mutex mutex;
  std::vector<std::string> orders, tags;
  int listings = 0;
  bool unreadable = false;
};

class ToastThreadTest : public testing::CommandTest {
 protected:
  ToastThreadTest() {
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'a@example.com', 'imap', 'home', 245, 0.14), "
        "(2, 'Work', 'A@example.com', 'imap', 'work', 100, 0.14);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(10, 1, 'INBOX', 'inbox', 'INBOX'), (11, 1, 'Archive', 'archive', 'Archive'), "
        "(20, 2, 'INBOX', 'inbox', 'INBOX');");
    auto [sender, channel] = ToastChannel::make();
    toasts_ = std::make_shared<Toasts>();
    toasts_->channel = std::move(sender);
    toasts_->data_dir = dir_.path();
    app_.states().place(toasts_);
    auto centre = std::make_unique<RecordingCentre>();
    centre_ = centre.get();
    ToastLoopContext context;
    context.action_key = "k";
    context.data_dir = dir_.path();
    context.backend = std::move(centre);
    context.writer = state_->writer;
    context.toasts = toasts_;
    context.main_window_in_front = [this] { return in_front_.load(); };
    context.show_unread = [this](std::int64_t total) {
      std::lock_guard lock(centre_->mutex);
      totals_.push_back(total);
    };
    context.channel = channel;
    channel_ = channel;
    thread_ =
        std::thread([context = std::move(context)]() mutable { toast_loop(std::move(context)); });
  }
  ~ToastThreadTest() override {
    channel_->close();
    thread_.join();
  }

  // A message of its own conversation, unread, in `folder`, sent at `sent_at`.
  void add(std::int64_t account, const std::string& remote_id, std::int64_t folder,
           std::int64_t sent_at = 100, const std::string& from = "Pat") {
    auto m = message(account, remote_id, "thread-" + remote_id, sent_at, folder);
    m.from_name = from;
    m.subject = "About " + remote_id;
    m.snippet = "Text of " + remote_id;
    store({m});
  }
  std::int64_t conversation(const std::string& remote_id) {
    return scalar("SELECT conversation_id FROM messages WHERE remote_id = '" + remote_id + "'");
  }
  void send(ToastMessage message) { toasts_->channel(std::move(message)); }
  // The orders the thread gives once it has handled everything sent so far (and its refresh).
  // The thread lists the centre at the start of a refresh, so the listing of a second refresh,
  // asked for once the first has begun, is what says the first one has finished; the second
  // changes nothing more. (Two asked for together would make one refresh.)
  std::vector<std::string> settled() {
    const int before = listings();
    for (int round = 1; round <= 2; ++round) {
      send(Refresh{});
      for (int i = 0; i < 1000 && listings() < before + round; ++i)
        std::this_thread::sleep_for(10ms);
    }
    return centre_->taken();
  }
  int listings() {
    std::lock_guard lock(centre_->mutex);
    return centre_->listings;
  }
  std::vector<std::int64_t> totals() {
    std::lock_guard lock(centre_->mutex);
    return totals_;
  }
  std::string log() {
    std::ifstream in(dir_.path() / "toasts.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<Toasts> toasts_;
  RecordingCentre* centre_ = nullptr;
  std::atomic<bool> in_front_{false};
  std::vector<std::int64_t> totals_;
  std::shared_ptr<ToastChannel> channel_;
  std::thread thread_;
};

TEST_F(ToastThreadTest, OnlyUnreadInboxMailOutsideTheDangerTierIsShown) {
  add(1, "inbox", 10);
  add(1, "archived", 11);
  add(1, "read", 10);
  add(1, "danger", 10);
  add(1, "caution", 10);
  sql("UPDATE messages SET unread = 0 WHERE remote_id = 'read';"
      "INSERT INTO safety (message_id, score, tier) SELECT id, 90, 'danger' FROM messages "
      "WHERE remote_id = 'danger';"
      "INSERT INTO safety (message_id, score, tier) SELECT id, 40, 'caution' FROM messages "
      "WHERE remote_id = 'caution';");
  send(NewMail{1, {"not-stored", "inbox", "archived", "read", "danger", "caution", "x"}});
  const std::string inbox = std::to_string(conversation("inbox"));
  const std::string caution = std::to_string(conversation("caution"));
  EXPECT_EQ(settled(),
            (std::vector<std::string>{
                "show conversation-" + inbox + " Pat | About inbox | Text of inbox | Home",
                "show conversation-" + caution + " Pat | About caution | Text of caution | Home"}));
  // Another account's remote ids name nothing here.
  send(NewMail{2, {"inbox"}});
  EXPECT_EQ(settled(), std::vector<std::string>{});
  EXPECT_EQ(log(), "");
}

TEST_F(ToastThreadTest, ABatchIsOrderedBySentTime) {
  add(1, "late", 10, 300, "Ann");
  add(1, "early", 10, 100, "Bo");
  add(1, "middle", 10, 200, "Cy");
  add(1, "also-middle", 10, 200, "Di");
  send(NewMail{1, {"late", "early", "middle", "also-middle"}});
  std::vector<std::string> orders = settled();
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders.back(), "show summary 4 new messages | Bo, Cy and 2 more");
}

TEST_F(ToastThreadTest, TheSwitchAndRemovedAccountsSilenceAnAccount) {
  add(1, "m1", 10);
  add(2, "m2", 20);
  EXPECT_EQ(ok("account_notifications", R"({"accountId":1})"), "true");
  EXPECT_EQ(ok("set_account_notifications", R"({"accountId":1,"on":false})"), "null");
  EXPECT_EQ(ok("set_account_notifications", R"({"accountId":1,"on":false})"), "null");
  EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key = 'notifications.muted.a@example.com' "
                   "AND value = '1'"),
            1);
  EXPECT_EQ(ok("account_notifications", R"({"accountId":1})"), "false");
  // Addresses differing in case are separate switches.
  EXPECT_EQ(ok("account_notifications", R"({"accountId":2})"), "true");
  send(NewMail{1, {"m1"}});
  send(NewMail{2, {"m2"}});
  std::vector<std::string> orders = settled();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].starts_with("show conversation-" + std::to_string(conversation("m2"))));

  EXPECT_EQ(ok("set_account_notifications", R"({"accountId":1,"on":true})"), "null");
  EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key LIKE 'notifications.muted.%'"), 0);
  // Any value at all means off, whoever wrote it.
  sql("INSERT INTO settings (key, value) VALUES ('notifications.muted.a@example.com', '')");
  EXPECT_EQ(ok("account_notifications", R"({"accountId":1})"), "false");
  send(NewMail{1, {"m1"}});
  EXPECT_EQ(settled(), std::vector<std::string>{});

  for (const char* command : {"account_notifications", "set_account_notifications"})
    EXPECT_EQ(failed(command, R"({"accountId":99,"on":true})"), "That account has been removed.");
  EXPECT_NE(failed("set_account_notifications", R"({"accountId":1})").find("on"),
            std::string::npos);
  sql("DELETE FROM settings; DELETE FROM accounts WHERE id = 1");
  send(NewMail{1, {"m1"}});
  EXPECT_EQ(settled(), std::vector<std::string>{});
}

TEST_F(ToastThreadTest, TheConversationOnScreenGetsNoNotification) {
  add(1, "open", 10);
  add(1, "other", 10);
  *toasts_->open_conversation.lock() = conversation("open");
  in_front_ = true;
  send(NewMail{1, {"open"}});
  EXPECT_EQ(settled(), std::vector<std::string>{});
  send(NewMail{1, {"other"}});
  EXPECT_EQ(settled().size(), 1u);
  in_front_ = false;  // minimised, hidden or behind another window
  send(NewMail{1, {"open"}});
  std::vector<std::string> orders = settled();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].starts_with("show conversation-" + std::to_string(conversation("open"))));
}

TEST_F(ToastThreadTest, NotificationsOfMailReadOrMovedElsewhereAreTakenBack) {
  add(1, "a", 10);
  add(1, "b", 10);
  add(1, "c", 10);
  send(NewMail{1, {"a", "b"}});
  EXPECT_EQ(settled().size(), 2u);
  EXPECT_EQ(totals(), std::vector<std::int64_t>{3});
  const std::int64_t a = conversation("a"), b = conversation("b");
  {
    auto writer = state_->writer->lock();
    writer->execute_batch(
        "UPDATE messages SET unread = 0 WHERE remote_id = 'a';"
        "UPDATE message_folders SET folder_id = 11 WHERE message_id = "
        "(SELECT id FROM messages WHERE remote_id = 'b')");
    store::refresh_conversation(*writer, a);
    store::refresh_conversation(*writer, b);
  }
  {
    std::lock_guard lock(centre_->mutex);
    centre_->tags.push_back("conversation-x");  // not a conversation's: left alone
  }
  EXPECT_EQ(settled(), (std::vector<std::string>{"remove conversation-" + std::to_string(a),
                                                 "remove conversation-" + std::to_string(b)}));
  EXPECT_EQ(totals(), (std::vector<std::int64_t>{3, 1}));
  // The same total again sets nothing, until the window was shown.
  settled();
  EXPECT_EQ(totals(), (std::vector<std::int64_t>{3, 1}));
  send(WindowShown{});
  settled();
  EXPECT_EQ(totals(), (std::vector<std::int64_t>{3, 1, 1}));
}

TEST_F(ToastThreadTest, ASummaryGoesWhenTheUserDismissedIt) {
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) add(1, id, 10);
  send(NewMail{1, {"a", "b", "c"}});
  EXPECT_EQ(settled().back(), "show summary 3 new messages | Pat");
  send(NewMail{1, {"d"}});  // within 30 s: folded in, quietly
  EXPECT_EQ(settled(),
            (std::vector<std::string>{"remove conversation-" + std::to_string(conversation("d")),
                                      "show summary 4 new messages | Pat (quiet)"}));
  {
    std::lock_guard lock(centre_->mutex);
    std::erase(centre_->tags, "summary");
  }
  EXPECT_EQ(settled(), std::vector<std::string>{});  // forgotten, nothing to take back
  send(NewMail{1, {"e", "f"}});
  EXPECT_EQ(settled().size(), 2u);  // conversation notifications again
}

TEST_F(ToastThreadTest, ASummaryGoesWhenItsMailIsRead) {
  for (const char* id : {"a", "b", "c"}) add(1, id, 10);
  send(NewMail{1, {"a", "b", "c"}});
  EXPECT_EQ(settled().back(), "show summary 3 new messages | Pat");
  const std::vector<std::int64_t> ids = {conversation("a"), conversation("b"), conversation("c")};
  sql("UPDATE messages SET unread = 0 WHERE remote_id IN ('a', 'b')");
  {
    auto writer = state_->writer->lock();
    for (std::int64_t id : ids) store::refresh_conversation(*writer, id);
  }
  EXPECT_EQ(settled(), std::vector<std::string>{});  // one of its conversations is still unread
  sql("UPDATE messages SET unread = 0");
  {
    auto writer = state_->writer->lock();
    store::refresh_conversation(*writer, ids[2]);
  }
  EXPECT_EQ(settled(), std::vector<std::string>{"remove summary"});
}

TEST_F(ToastThreadTest, AnUnreadableCentreIsLoggedAndTheBadgeStillFollows) {
  add(1, "a", 10);
  centre_->unreadable = true;
  settled();
  EXPECT_EQ(log().substr(0, 38), "couldn't read Action Center: no centre");
  EXPECT_EQ(totals(), std::vector<std::int64_t>{1});
  EXPECT_EQ(unread_badge(0), "");
  EXPECT_EQ(unread_badge(9), "9");
  EXPECT_EQ(unread_badge(12), "9+");
}

TEST_F(ToastThreadTest, AStoreThatCantBeReadDropsTheBatchWithALine) {
  add(1, "a", 10);
  sql("DROP TABLE safety");
  send(NewMail{1, {"a"}});
  settled();
  EXPECT_TRUE(log().starts_with("couldn't read new mail: ")) << log();
}

}  // namespace
}  // namespace envelark::app
