// New-mail notifications on a real freedesktop notification service (python3-dbusmock's
// notification daemon on a private session bus): what the program sends for new mail the sync
// engine hands over, and a button pressed there archiving the conversation in the store.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

#include "app-desktop/activation.h"
#include "app-desktop/desktop.h"
#include "app-desktop/toasts.h"
#include "app-mail/actions.h"
#include "app/command_test_support.h"
#include "app/pending.h"
#include "mail-store/json_columns.h"
#include "mail-store/settings.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/host.h"
#include "peers.h"
#include "platform/memory_credentials.h"
#include "platform/notifications.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;

// daemon_up() asks the bus whether this name has an owner, and call_mock() sends to the same name
// and the path below, so both have to match what the mock daemon's template claims.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Waits at most five seconds for the daemon. Returns null after a failed call, so callers check
// before reading; a reply belongs to the caller, who unrefs it.
GVariant* call_mock(GDBusConnection* bus, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, "org.freedesktop.DBus.Mock",
                                                method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  if (error) {
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded and the test goes on with a null reply.
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return reply;
}

// One recorded call of the daemon: its method and its arguments as GVariant text.
struct Recorded {
  std::string method;
  GVariant* arguments;  // owned
};

// The constructor works in a fixed order: environment, daemon, bus connection, stored mail, and
// last the desktop registration that connects the program to the bus. Tests then hand over new
// mail and read back through calls() what reached the daemon.
class NotificationsPeer : public testing::CommandTest {
 protected:
  NotificationsPeer() {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg-config").c_str(), 1);
    // The first test's buttons and escaped body go with the `actions` and `body-markup`
    // capabilities announced here.
    daemon_ = std::make_unique<peers::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template",
                                 "notification_daemon", "--parameters",
                                 R"({"capabilities": "body body-markup actions"})"},
        (dir_.path() / "daemon.out").string(), false);
    // The connection is GLib's shared one for the session bus, held by a reference that the
    // destructor drops. No error is asked for, so a failure shows as null.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Gives the daemon about five seconds to claim its name before anything is sent to it. Running
    // out of tries isn't reported here; the tests assert daemon_up() first for that reason.
    for (int i = 0; i < 500 && !daemon_up(); ++i) std::this_thread::sleep_for(10ms);
    // The ampersand in the label shows whether the notification body is escaped: the tests expect
    // `Home &amp; Play`. Folders 10 and 11 are the ones the archive test counts rows in.
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home & Play', 'me@home.example', 'imap', 'home', 245, 0.14);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(10, 1, 'INBOX', 'inbox', 'INBOX'), (11, 1, 'Archive', 'archive', 'Archive');");
    auto m = message(1, "m1", "thread-1", 100, 10);
    // The angle brackets are expected unchanged in the title, which isn't markup, unlike the body.
    m.from_name = "Pat <Ops>";
    m.subject = "Your sign-in code";
    // The digits in this text are what the expected `Copy 123456` button offers.
    m.snippet = "Your verification code is 123456";
    store({m});
    app_.states().place<ActivationActions>(message_activation_actions(state_));
    app_.states().place(std::make_shared<PendingOpen>());
    shell_.main_window = &window_;
    NotificationDesktop desktop;
    // A factory for the notification centre: it takes the callback for pressed buttons and returns
    // the real freedesktop implementation, so the tests go over the bus in both directions.
    desktop.centre = [](std::function<void(const std::string&)> activated) {
      return platform::freedesktop_notifications({"Envelark", "com.envelark.mailclient", ""},
                                                 std::move(activated));
    };
    register_with_desktop(app_, dir_.path(), std::move(desktop));
  }
  ~NotificationsPeer() override {
    if (bus_) g_object_unref(bus_);
  }

  bool daemon_up() {
    // The question goes to the bus itself, which can answer while the notification service isn't
    // there yet. A failed call counts as not up.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return false;
    // GLib writes a gboolean, which is as wide as an int, so a C++ bool would be too small to
    // receive it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The daemon's calls of `method` so far, as GVariant text of their arguments.
  std::vector<std::string> calls(const std::string& method) {
    std::vector<std::string> out;
    // The reply is an array of pairs: a timestamp, and the call's arguments as an array of
    // variants. If the call fails the list is empty and call_mock() has already recorded the
    // failure.
    GVariant* reply = call_mock(bus_, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(tav))", &iter);
    guint64 at = 0;
    GVariantIter* arguments = nullptr;
    // g_variant_iter_next() hands out a new inner iterator and new argument references on each
    // round, so the body frees them itself; leaving the loop early would leak them.
    while (g_variant_iter_next(iter, "(tav)", &at, &arguments)) {
      std::string text;
      GVariant* argument = nullptr;
      while (g_variant_iter_next(arguments, "v", &argument)) {
        // FALSE leaves out type annotations, so an unsigned id prints as `1` and not `uint32 1`.
        // The expected texts rely on this.
        gchar* printed = g_variant_print(argument, FALSE);
        text += std::string(text.empty() ? "" : " ; ") + printed;
        g_free(printed);
        g_variant_unref(argument);
      }
      g_variant_iter_free(arguments);
      out.push_back(text);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // Polls (running this thread's main context, where the bus's signals arrive) until `done`.
  bool eventually(const std::function<bool()>& done) {
    // Up to 500 rounds of 10 ms, so about five seconds plus the time `done` takes. A true result
    // means the condition held once, not that it stays so.
    for (int i = 0; i < 500; ++i) {
      // Handles everything already waiting without blocking. With sleeping alone, a button press
      // would never be dispatched to the program's callback.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<peers::Process> daemon_;
  GDBusConnection* bus_ = nullptr;
  FakeWindow window_;
};

TEST_F(NotificationsPeer, NewMailIsShownAndItsArchiveButtonArchivesTheConversation) {
  ASSERT_TRUE(daemon_up());
  // As the sync engine hands over a pass's new mail.
  sync::notify_new_mail(*state_->sync, 1, {"m1"});
  // Has to be fatal, since the next line reads the first element.
  ASSERT_TRUE(eventually([&] { return calls("Notify").size() == 1; }));
  const std::string notify = calls("Notify")[0];
  // Compares the arguments up to the hints dictionary and checks the hints one by one, so their
  // order doesn't matter. The action list alternates key and label, which makes `button-1` the
  // Archive button pressed below.
  EXPECT_EQ(notify.substr(0, notify.find(" ; {")),
            "'Envelark' ; 0 ; '' ; 'Pat <Ops>' ; "
            "'Your sign-in code\\nYour verification code is 123456\\nHome &amp; Play' ; "
            "['default', 'Open', 'button-0', 'Copy 123456', 'button-1', 'Archive', 'button-2', "
            "'Mark as read']")
      << notify;
  EXPECT_NE(notify.find("'category': <'email.arrived'>"), std::string::npos) << notify;
  EXPECT_NE(notify.find("'desktop-entry': <'com.envelark.mailclient'>"), std::string::npos);
  EXPECT_NE(notify.find("'sound-name': <'message-new-email'>"), std::string::npos);

  // The user presses Archive on the daemon's notification (its id is 1).
  GVariantBuilder args;
  // ActionInvoked carries an unsigned id and an action key, the `us` signature passed to
  // EmitSignal. g_variant_new() ends the builder when it takes it in, so the builder needs no
  // clean-up.
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(1));
  g_variant_builder_add(&args, "v", g_variant_new_string("button-1"));
  GVariant* emitted = call_mock(
      bus_, "EmitSignal",
      g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args));
  if (emitted) g_variant_unref(emitted);
  const std::string in_archive =
      "SELECT count(*) FROM message_folders JOIN messages ON messages.id = message_id "
      "WHERE remote_id = 'm1' AND folder_id = 11";
  EXPECT_TRUE(eventually([&] { return scalar(in_archive) == 1; }));
  // One row in the archive and none in the inbox together show a move and not a copy.
  EXPECT_EQ(scalar("SELECT count(*) FROM message_folders WHERE folder_id = 10"), 0);
  // Out of the inbox, its notification is taken back at the next look.
  EXPECT_TRUE(eventually([&] { return calls("CloseNotification").size() == 1; }));
  EXPECT_EQ(calls("CloseNotification")[0], "1");
}

TEST_F(NotificationsPeer, AQuickSummaryUpdateReplacesTheSummaryQuietly) {
  ASSERT_TRUE(daemon_up());
  // The fixture has stored m1 already; these three get a conversation each.
  for (const char* id : {"m2", "m3", "m4"})
    store({message(1, id, std::string("thread-") + id, 100, 10)});
  sync::notify_new_mail(*state_->sync, 1, {"m1", "m2", "m3"});
  ASSERT_TRUE(eventually([&] { return calls("Notify").size() == 1; }));
  EXPECT_TRUE(calls("Notify")[0].starts_with("'Envelark' ; 0 ; '' ; '3 new messages' ; "))
      << calls("Notify")[0];
  sync::notify_new_mail(*state_->sync, 1, {"m4"});
  ASSERT_TRUE(eventually([&] { return calls("Notify").size() == 2; }));
  const std::string update = calls("Notify")[1];
  // The second argument is the id being replaced: 1, the first notification, where a new one has
  // 0. The count carries on from the summary shown: 3 + 1 = 4.
  EXPECT_TRUE(update.starts_with("'Envelark' ; 1 ; '' ; '4 new messages' ; ")) << update;
  EXPECT_NE(update.find("'suppress-sound': <true>"), std::string::npos) << update;
  EXPECT_EQ(update.find("sound-name"), std::string::npos) << update;
}

TEST_F(NotificationsPeer, NothingForAnAccountSwitchedOff) {
  ASSERT_TRUE(daemon_up());
  EXPECT_EQ(ok("set_account_notifications", R"({"accountId":1,"on":false})"), "null");
  sync::notify_new_mail(*state_->sync, 1, {"m1"});
  // There is no event to wait for when nothing should come, so the test allows a fixed time before
  // it looks.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(calls("Notify").size(), 0u);
}

TEST_F(NotificationsPeer, MailASyncStoresRaisesOneNotificationUnlessSwitchedOff) {
  ASSERT_TRUE(daemon_up());
  peers::Dovecot dovecot;
  auto mail = [](const std::string& id, const std::string& subject) {
    return "From: Ann Lee <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
           "\r\nDate: Thu, 03 Dec 2026 09:00:00 +0000\r\nMessage-ID: <" + id +
           "@example.org>\r\nContent-Type: text/plain\r\n\r\nSee you at noon.\r\n";
  };
  dovecot.deliver("alice", "INBOX", {mail("old", "Already here")});
  // Clears the fixture's mail and folders, so that the counts below cover just what the sync
  // stores.
  sql("DELETE FROM messages; DELETE FROM conversations; DELETE FROM folders;");
  state_->writer->lock()
      ->prepare("UPDATE accounts SET address = 'alice@example.org', servers = ?1 WHERE id = 1")
      .bind_all(store::write_servers_json({dovecot.imap_address(), "smtp://127.0.0.1:1", "alice"}))
      .run();
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  // Credentials, event forwarding and the password are all in place before the sync starts, so its
  // first pass finds them.
  state_->sync->credentials = credentials;
  state_->sync->emit = [this](std::string_view event, std::string_view payload) {
    app_.emit(event, payload);
  };
  ASSERT_TRUE(sync::save_password(*credentials, 1, "secret"));
  sync::start_account_sync(state_->sync, runtime_.executor(), 1);
  const std::string count = "SELECT count(*) FROM messages";
  ASSERT_TRUE(eventually([&] { return scalar(count) == 1; }));
  // The row is stored by now; this leaves time for an unwanted notification to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls("Notify").size(), 0u);  // the first sync's mail was there before

  dovecot.deliver("alice", "INBOX", {mail("new", "Lunch on Friday")});
  ASSERT_TRUE(eventually([&] { return calls("Notify").size() == 1; }));
  const std::string notify = calls("Notify")[0];
  EXPECT_NE(notify.find("'Ann Lee' ; 'Lunch on Friday\\nSee you at noon.\\nHome &amp; Play'"),
            std::string::npos)
      << notify;

  EXPECT_EQ(ok("set_account_notifications", R"({"accountId":1,"on":false})"), "null");
  dovecot.deliver("alice", "INBOX", {mail("newer", "Dinner")});
  // Three rows are `old`, `new` and `newer`. Waiting for the third shows that the mail did arrive,
  // so the unchanged notification count comes from the switch and not from a slow sync.
  ASSERT_TRUE(eventually([&] { return scalar(count) == 3; }));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(calls("Notify").size(), 1u);
  sync::stop_account_sync(*state_->sync, 1);
}

}  // namespace
}  // namespace envelark::app
