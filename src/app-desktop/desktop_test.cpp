// The registration with the desktop in temporary XDG folders, start at login and the mail-app
// choice through the dispatcher, and the tray's menu and close rule with a tray of the test's.
#include "app-desktop/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app-desktop/toasts.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/test_shell.h"
#include "mail-store/ingest.h"
#include "mail-store/schema.h"
#include "mail-store/settings.h"
#include "platform/icon.h"
#include "platform/window.h"
#include "platform/xdg_desktop.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so a missing file fails the caller's
// comparison with real content instead of throwing here. Binary mode keeps the icon's bytes exact.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own folder tree and points the XDG variables into it, so the code under test
// writes there and not to the desktop of whoever runs the tests. The variables belong to the whole
// process, so tests of this fixture can't run side by side in one process.
class Desktop : public ::testing::Test {
 protected:
  Desktop() {
    root_ = std::filesystem::temp_directory_path() /
            ("envelark-desktop-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that died before its destructor leaves its folder behind; clearing it first keeps an
    // old key or launcher entry from deciding the result.
    std::filesystem::remove_all(root_);
    // The space in the name sends a path with a space through the registration. The XDG folders
    // are left unmade: the registration has to create them, and a test can put a plain file in
    // their place to make it fail.
    std::filesystem::create_directories(root_ / "data dir");
    ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
    // Only an App built on shell_ has this window; each Start brings a shell of its own without
    // one.
    shell_.main_window = &window_;
  }
  ~Desktop() override { std::filesystem::remove_all(root_); }

  std::filesystem::path data_dir() const { return root_ / "data dir"; }

  // A start of the program on the same data directory: its own application handle and state.
  struct Start {
    FakeShell shell;
    Runtime runtime{2, 1};
    // Declared last because it is built from the shell and the runtime, and therefore destroyed
    // before them.
    App app{build_app_context(), shell, runtime};
    // Work still on the blocking pool uses the application handle.
    ~Start() { runtime.blocking().join(); }
    // The registration writes the files on the blocking pool, whose one thread takes its work
    // in turn: once this has run, the files are written.
    void register_now(const std::filesystem::path& data_dir) {
      register_with_desktop(app, data_dir);
      std::promise<void> done;
      // The promise is captured by reference, so the wait below must not be dropped: it keeps the
      // promise alive until the pool has used it.
      asio::post(runtime.blocking(), [&done] { done.set_value(); });
      done.get_future().wait();
    }
  };
  // Opens the same mail.db every time, which is how a later start finds the settings of an earlier
  // one. AppState has to be placed before register_now, which takes the action key from its store.
  std::unique_ptr<Start> start() {
    auto s = std::make_unique<Start>();
    store::StoreConnections store = store::open_store(data_dir() / "mail.db");
    s->app.states().place(
        std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), data_dir()));
    return s;
  }

  // Turns the callback answer into a return value by blocking until it comes. The text is JSON
  // when the command succeeds and a bare sentence when it fails, which is why the tests expect
  // quotes only around successful strings.
  static Answer call(App& app, std::string name, std::string_view json) {
    std::promise<Answer> answer;
    invoke_handler(Call(std::move(name), parse_json(json), &app),
                   [&](Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  std::filesystem::path root_;
  FakeShell shell_;
  FakeWindow window_;
};

TEST_F(Desktop, EveryStartRegistersTheProgramAndKeepsItsKey) {
  auto first = start();
  first->register_now(data_dir());
  // The Toasts state is placed before register_with_desktop returns; it doesn't depend on the
  // files written on the pool.
  const std::string key = first->app.states().get<Toasts>().action_key;
  // 16 random bytes at two hex digits each make 32 characters.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  {
    auto writer = first->app.states().get<AppState>().writer->lock();
    EXPECT_EQ(store::read_setting(*writer, "notifications.action_key"), key);
  }
  EXPECT_EQ(read_all(data_dir() / "toast-icon.png"), platform::envelope_icon_png(128));
  const std::string entry =
      read_all(root_ / "xdg-data" / "applications" / "com.envelark.mailclient.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mailto;x-scheme-handler/envelark;\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nIcon=" + (data_dir() / "toast-icon.png").string() + "\n"),
            std::string::npos);
  // The program's own links are its own at once; mail links only when the user asks.
  EXPECT_EQ(platform::default_handler("x-scheme-handler/envelark"),
            "com.envelark.mailclient.desktop");
  // The launcher entry lists mailto as a type it can open, but that alone doesn't make it the
  // default; choose_mail_app does that.
  EXPECT_EQ(platform::default_handler("x-scheme-handler/mailto"), std::nullopt);
  // The registration refreshes an autostart entry that exists and never makes a new one.
  EXPECT_FALSE(std::filesystem::exists(root_ / "xdg-config" / "autostart"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "toasts.log"));

  // The next start finds the files as they should be and leaves them alone.
  const std::filesystem::path launcher =
      root_ / "xdg-data" / "applications" / "com.envelark.mailclient.desktop";
  const auto icon_written = std::filesystem::last_write_time(data_dir() / "toast-icon.png");
  const auto entry_written = std::filesystem::last_write_time(launcher);
  // Moved back an hour, a file that is written again gets a time near now and stands out, however
  // coarse the file system's clock is.
  std::filesystem::last_write_time(data_dir() / "toast-icon.png", icon_written - 1h);
  std::filesystem::last_write_time(launcher, entry_written - 1h);
  // Joins the pool and lets go of the store before the next start opens the same data directory.
  first.reset();
  auto second = start();
  second->register_now(data_dir());
  EXPECT_EQ(second->app.states().get<Toasts>().action_key, key);
  EXPECT_EQ(std::filesystem::last_write_time(data_dir() / "toast-icon.png"), icon_written - 1h);
  EXPECT_EQ(std::filesystem::last_write_time(launcher), entry_written - 1h);
  // An entry that says something else is written again.
  std::ofstream(launcher, std::ios::app) << "NoDisplay=true\n";
  second.reset();
  auto third = start();
  third->register_now(data_dir());
  // Equality with the first text shows that the appended line is gone, so the entry was replaced
  // whole and not patched.
  EXPECT_EQ(read_all(launcher), entry);
}

TEST_F(Desktop, AKeyOfAnotherFormIsKeptAndAStartAtLoginEntryFollowsTheProgram) {
  auto s = start();
  {
    auto writer = s->app.states().get<AppState>().writer->lock();
    // Stored before the registration, so ensure_action_key finds a value and returns it as it is;
    // the form isn't checked, and no new key replaces it.
    store::write_setting(*writer, "notifications.action_key", std::string("NOT-HEX"));
  }
  const std::filesystem::path autostart =
      root_ / "xdg-config" / "autostart" / "com.envelark.mailclient.desktop";
  std::filesystem::create_directories(autostart.parent_path());
  // An entry from another location that the user has switched off: the path should change and the
  // switch should not.
  std::ofstream(autostart) << "[Desktop Entry]\nExec=/old/place/envelark --background\n"
                              "X-GNOME-Autostart-enabled=false\n";
  s->register_now(data_dir());
  EXPECT_EQ(s->app.states().get<Toasts>().action_key, "NOT-HEX");
  const std::string refreshed = read_all(autostart);
  EXPECT_EQ(refreshed.find("/old/place"), std::string::npos) << refreshed;
  EXPECT_NE(refreshed.find(platform::executable_path()->string()), std::string::npos);
  EXPECT_NE(refreshed.find("X-GNOME-Autostart-enabled=false\n"), std::string::npos);
  // The entry exists but is switched off, and the command reports the switch, not the presence of
  // the file.
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "false");
}

TEST_F(Desktop, FailuresAreLoggedAndNeverStopTheStart) {
  // The desktop's folder can't be made: one line, and the notifications' state is there.
  std::ofstream(root_ / "xdg-data") << "a file where a folder should be";
  auto s = start();
  s->register_now(data_dir());
  EXPECT_TRUE(s->app.states().find<Toasts>());
  std::string log = read_all(data_dir() / "toasts.log");
  EXPECT_TRUE(log.starts_with("couldn't register with the desktop: ")) << log;
  // The icon goes to the data directory and succeeds; the launcher entry then fails and the
  // remaining steps are skipped, so there is one line and not one per step.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Without its key the program runs without notifications.
  std::filesystem::remove(data_dir() / "toasts.log");
  auto broken = start();
  // The temporary lock ends with this statement. Held any longer, it would block register_now,
  // which locks the same writer to read the key.
  broken->app.states().get<AppState>().writer->lock()->execute_batch("DROP TABLE settings");
  broken->register_now(data_dir());
  EXPECT_FALSE(broken->app.states().find<Toasts>());
  log = read_all(data_dir() / "toasts.log");
  EXPECT_TRUE(log.starts_with("toasts are off: ")) << log;
  // The missing key ends the registration before the file work is posted, so the folder that still
  // can't be made adds no second line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(Desktop, StartAtLoginThroughTheCommands) {
  auto s = start();
  const std::filesystem::path autostart =
      root_ / "xdg-config" / "autostart" / "com.envelark.mailclient.desktop";
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "false");
  Answer off = call(s->app, "set_autostart", R"({"on":false})");  // nothing there: fine
  EXPECT_TRUE(off.ok) << off.text;
  EXPECT_EQ(call(s->app, "set_autostart", R"({"on":true})").text, "null");
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "true");
  // The quote before the flag closes the quoted program path, which lets a path with spaces work
  // in the Exec line.
  EXPECT_NE(read_all(autostart).find(platform::executable_path()->string() + "\" --background\n"),
            std::string::npos);
  // Turned off in the session's settings, then on again in the program.
  std::ofstream(autostart, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "false");
  // Unlike the refresh at start, the command doesn't ask to keep the user's switch, so an explicit
  // "on" overrides the Hidden line.
  EXPECT_EQ(call(s->app, "set_autostart", R"({"on":true})").text, "null");
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "true");
  EXPECT_EQ(call(s->app, "set_autostart", R"({"on":false})").text, "null");
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_EQ(call(s->app, "autostart_enabled", "{}").text, "false");

  // The argument is read before the lock and before any file is touched, so a bad call changes
  // nothing.
  EXPECT_EQ(call(s->app, "set_autostart", "{}").text,
            "invalid args `on` for command `set_autostart`: missing field `on`");
  std::filesystem::remove_all(autostart.parent_path());
  std::ofstream(autostart.parent_path()) << "not a folder";
  Answer refused = call(s->app, "set_autostart", R"({"on":true})");
  EXPECT_FALSE(refused.ok);
  // The user gets the fixed sentence; the detailed reason goes to stderr.
  EXPECT_EQ(refused.text, "Your desktop didn't allow that change.");
}

TEST_F(Desktop, ChoosingEnvelarkForMailLinks) {
  auto s = start();
  Answer chosen = call(s->app, "choose_mail_app", "{}");
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.text, "\"Envelark now opens your email links.\"");
  EXPECT_EQ(platform::default_handler("x-scheme-handler/mailto"),
            "com.envelark.mailclient.desktop");
  // There was no register_now in this test, so the command itself wrote the entry that the default
  // refers to.
  EXPECT_TRUE(std::filesystem::exists(root_ / "xdg-data" / "applications" /
                                      "com.envelark.mailclient.desktop"));

  std::filesystem::remove_all(root_ / "xdg-config");
  // The data folder still works, so the launcher entry can be written and the failure comes from
  // the next step, setting the default under the config folder.
  std::ofstream(root_ / "xdg-config") << "not a folder";
  Answer refused = call(s->app, "choose_mail_app", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(
      refused.text,
      "Couldn't make Envelark your email app. Choose it for email in your desktop's settings.");
}

// A tray that records what it is told. Tooltip and badge are locked because the test reads them
// while updates may be arriving; each is set under its own lock, so shows() can briefly pair a new
// tooltip with the old badge.
class FakeTray final : public platform::Tray {
 public:
  void set_tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltip = text;
  }
  void set_badge(const std::string& text) override {
    std::lock_guard lock(mutex);
    badge = text;
  }
  bool shown() const override { return on_desktop; }
  std::string shows() {
    std::lock_guard lock(mutex);
    return tooltip + " [" + badge + "]";
  }
  std::mutex mutex;
  std::string tooltip, badge;
  bool on_desktop = true;
};

TEST_F(Desktop, TheTrayItsMenuAndClosingTheWindow) {
  Runtime runtime{2, 1};
  App app{build_app_context(), shell_, runtime};
  platform::TrayConfig seen;
  std::function<void(const std::string&)> choose;
  // Borrowed: the DesktopState inside the app owns the tray, so the pointer is good for as long as
  // the app lives.
  FakeTray* tray = nullptr;
  build_tray(app, data_dir(),
             [&](const platform::TrayConfig& config, std::function<void(const std::string&)> chosen)
                 -> std::expected<std::unique_ptr<platform::Tray>, std::string> {
               // Copied, because the config is a local of build_tray and is gone once that
               // returns.
               seen = config;
               choose = std::move(chosen);
               auto made = std::make_unique<FakeTray>();
               tray = made.get();
               return made;
             });
  EXPECT_EQ(seen.id, "main");
  EXPECT_EQ(seen.tooltip, "Envelark");
  ASSERT_EQ(seen.menu.size(), 3u);
  EXPECT_EQ(seen.menu[0].id + "/" + seen.menu[0].text, "open/Open Envelark");
  EXPECT_EQ(seen.menu[1].id, "");
  EXPECT_EQ(seen.menu[2].id + "/" + seen.menu[2].text, "quit/Quit Envelark");
  EXPECT_EQ(read_all(seen.icon_folder / (seen.icon_name + ".png")),
            platform::envelope_icon_png(32));

  choose("open");
  EXPECT_EQ(window_.shown, 1);
  // An unknown id does nothing; the exit code checked below is still untouched after it.
  choose("other");
  close_main_window(app);  // the tray shows the icon: the window only hides
  EXPECT_EQ(window_.hidden, 1);
  EXPECT_EQ(shell_.exit_code, -1);
  tray->on_desktop = false;  // no tray on the desktop any more: closing ends the program
  close_main_window(app);
  EXPECT_EQ(shell_.exit_code, 0);
  // Closing has already left 0 here, so without this reset the check after "quit" would pass even
  // if quitting did nothing.
  shell_.exit_code = -1;
  choose("quit");
  EXPECT_EQ(shell_.exit_code, 0);
  EXPECT_EQ(tray_tooltip(0), "Envelark");
  EXPECT_EQ(tray_tooltip(3), "Envelark, 3 unread");
}

TEST_F(Desktop, WithoutATrayClosingEndsTheProgram) {
  Runtime runtime{2, 1};
  App app{build_app_context(), shell_, runtime};
  build_tray(app, data_dir(),
             [](const platform::TrayConfig&, std::function<void(const std::string&)>)
                 -> std::expected<std::unique_ptr<platform::Tray>, std::string> {
               return std::unexpected(std::string("no StatusNotifier host"));
             });
  EXPECT_EQ(read_all(data_dir() / "toasts.log"), "no tray icon: no StatusNotifier host\n");
  // A failed factory makes build_tray return before it places a DesktopState, so closing finds no
  // tray and exits rather than hiding the window.
  close_main_window(app);
  EXPECT_EQ(window_.hidden, 0);
  EXPECT_EQ(shell_.exit_code, 0);
}

}  // namespace
}  // namespace envelark::app

namespace envelark::app {
namespace {

// Polls until `what()` answers `expected`, for at most five seconds; answers the last value.
std::string eventually(const std::function<std::string()>& what, const std::string& expected) {
  std::string value;
  // The count is tested before the call, so there are at most 500 calls with 10 ms between them.
  // The last value is kept, so a failed expectation prints what was really shown.
  for (int i = 0; i < 500 && (value = what()) != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return value;
}

TEST_F(Desktop, TheTrayShowsTheUnreadInboxConversations) {
  auto s = start();
  FakeTray* tray = nullptr;
  build_tray(s->app, data_dir(),
             [&](const platform::TrayConfig&, std::function<void(const std::string&)>)
                 -> std::expected<std::unique_ptr<platform::Tray>, std::string> {
               auto made = std::make_unique<FakeTray>();
               tray = made.get();
               return made;
             });
  s->register_now(data_dir());
  // The fake starts with an empty tooltip and would show " []", so this text proves that the
  // Refresh queued by the registration reached the tray.
  EXPECT_EQ(eventually([&] { return tray->shows(); }, "Envelark []"), "Envelark []");
  {
    // The block releases the writer before the event goes out, since the notification thread is
    // given the same writer.
    auto writer = s->app.states().get<AppState>().writer->lock();
    writer->execute_batch(
        "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
        "VALUES (1, 'A', 'a@example.com', 'imap', 'home', 245, 0.14);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) "
        "VALUES (10, 1, 'INBOX', 'inbox', 'INBOX');");
    std::vector<store::NewMessage> messages(3);
    for (int i = 0; i < 3; ++i) {
      messages[i].account_id = 1;
      messages[i].remote_id = "m" + std::to_string(i);
      messages[i].thread_id = "t" + std::to_string(i);
      messages[i].folder_ids = {10};
      messages[i].from_email = "pat@example.com";
      messages[i].sent_at = 100 + i;
      // Messages 0 and 2 are unread and 1 is read. Each has a thread of its own, so two unread
      // messages make two unread conversations and the badge says 2.
      messages[i].unread = i != 1;
    }
    store::store_message(*writer, messages);
  }
  s->app.emit("mail-changed", "1");
  EXPECT_EQ(eventually([&] { return tray->shows(); }, "Envelark, 2 unread [2]"),
            "Envelark, 2 unread [2]");
  s->app.emit("window-resized", "null");  // other events don't count
  {
    auto writer = s->app.states().get<AppState>().writer->lock();
    writer->execute_batch("UPDATE messages SET unread = 0");
    // The plain UPDATE changes only the messages, so the conversations they belong to are
    // recomputed by hand. The second one had nothing unread and needs no refresh.
    store::refresh_conversation(*writer, 1);
    store::refresh_conversation(*writer, 3);
  }
  // The listener takes this event as well as "mail-changed"; using it here covers the other name.
  s->app.emit("sync-status", "1");
  EXPECT_EQ(eventually([&] { return tray->shows(); }, "Envelark []"), "Envelark []");
}

}  // namespace
}  // namespace envelark::app
