// Activation URLs and command lines: what is accepted, what a second start and this start's own
// arguments do, the actions on a real store, and the parked requests the page takes.
#include "app-desktop/activation.h"

#include <gtest/gtest.h>

#include <future>

#include "app-desktop/desktop.h"
#include "app-desktop/toasts.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/test_shell.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/test_support.h"

namespace envelark::app {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Flattens a parsed action to text such as "archive 42", so a table row can state kind and id in
// one string and a failure prints readably.
std::string describe(const std::optional<ActivationAction>& action) {
  if (!action) return "none";
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, OpenAction>) return "open";
        if constexpr (std::is_same_v<T, OpenConversationAction>)
          return "open " + std::to_string(a.id);
        if constexpr (std::is_same_v<T, ArchiveAction>) return "archive " + std::to_string(a.id);
        if constexpr (std::is_same_v<T, MarkReadAction>) return "read " + std::to_string(a.id);
        if constexpr (std::is_same_v<T, CopyCodeAction>) return "copy " + std::to_string(a.id);
      },
      *action);
}

TEST(ActivationUrls, OnlyKnownActionsAndOnlyWithTheKey) {
  const std::string k = std::string("?k=") + kKey;
  // Some rows hinge on the split: "archive/42/%2E%2e" removes its own id again, "#k=" puts the key
  // in the fragment, and the "+" after a key decodes to a space that makes it differ.
  struct Case {
    std::string url;
    const char* expected;
  } cases[] = {
      {"envelark://open", "open"},
      {"ENVELARK://open/", "open"},
      {" envelark://open\n", "open"},
      {"envelark://open?k=wrong", "open"},  // no key needed, none looked at
      {"envelark://Open", "none"},          // action words keep their case
      {"envelark://archive", "none"},
      {"envelark://archive/42" + k, "archive 42"},
      {"envelark://read/42" + k, "read 42"},
      {"envelark://copy/7" + k, "copy 7"},
      {"envelark://open/42" + k, "open 42"},
      {"envelark://Archive/42" + k, "none"},
      {"envelark://delete/42" + k, "none"},
      {"envelark://archive/42?k=" + std::string(kKey) + "0", "none"},
      {"envelark://archive/42?k=" + std::string(kKey).substr(1), "none"},
      {"envelark://archive/42", "none"},
      {"envelark://archive/42?K=" + std::string(kKey), "none"},
      {"envelark://archive/42?x=1&k=wrong&k=" + std::string(kKey), "archive 42"},
      {"envelark://archive/42?k=%30123456789abcdef0123456789abcdef", "archive 42"},
      {"envelark://archive/42?k=" + std::string(kKey) + "+", "none"},
      {"envelark://archive/42#k=" + std::string(kKey), "none"},
      {"envelark://archive/42/43" + k, "none"},
      {"envelark://archive/4a" + k, "none"},
      {"envelark://archive/+42" + k, "archive 42"},
      {"envelark://archive/-5" + k, "archive -5"},
      {"envelark://archive/9223372036854775807" + k, "archive 9223372036854775807"},
      {"envelark://archive/9223372036854775808" + k, "none"},
      {"envelark://archive//42/" + k, "archive 42"},
      {"envelark://archive/x/../42" + k, "archive 42"},
      {"envelark://archive/42/%2E%2e" + k, "none"},
      {"envelark://user@read:80/1" + k, "read 1"},
      {"envelark://read:99999/1" + k, "none"},
      {"envelark://re ad/1" + k, "none"},
      {"envelark:archive/42" + k, "none"},
      {"mailto:someone@example.com", "none"},
      {"not a url", "none"},
      {"", "none"},
  };
  // The URL is printed with a failure, since the rows share this one line.
  for (const Case& c : cases)
    EXPECT_EQ(describe(parse_activation_url(c.url, kKey)), c.expected) << c.url;
  // Without a key of its own, the program refuses every keyed action.
  EXPECT_EQ(describe(parse_activation_url("envelark://archive/42?k=", "")), "none");
  EXPECT_EQ(describe(parse_activation_url("envelark://archive/42", "")), "none");
  // Bringing the window up names no conversation, so it works even when the program has no key.
  EXPECT_EQ(describe(parse_activation_url("envelark://open", "")), "open");
}

TEST(ActivationUrls, Ids) {
  EXPECT_EQ(parse_id("0"), 0);
  EXPECT_EQ(parse_id("+17"), 17);
  // The lowest 64-bit value is accepted only with its minus sign; the table above refuses the same
  // digits without one.
  EXPECT_EQ(parse_id("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // The Arabic digits are multi-byte in UTF-8 and none of their bytes is an ASCII digit; the row
  // of twenty nines overflows.
  for (const char* refused :
       {"", "+", "-", "+-1", "1 ", " 1", "0x10", "1e3", "١٢", "99999999999999999999"})
    EXPECT_EQ(parse_id(refused), std::nullopt) << refused;
}

// The message actions and code finder as activation sees them, over the real store: archiving
// moves the conversation's inbox messages to the archive folder.
class StoreActions final : public ActivationActions {
 public:
  // Keeps a reference to the state, so the AppState must outlive this object.
  StoreActions(AppState& state, std::int64_t inbox, std::int64_t archive)
      : state_(state), inbox_(inbox), archive_(archive) {}
  std::expected<void, std::string> archive(std::int64_t id) override {
    // Recorded before the refusal is considered, so a refused attempt is listed too.
    archived.push_back(id);
    // Returns before the store is touched, so a refused archive moves nothing.
    if (refuse) return std::unexpected(std::string("This account doesn't have that folder."));
    // Takes the writer lock itself, which works because activation doesn't hold it while an action
    // runs.
    auto writer = state_.writer->lock();
    store::move_conversation_messages(*writer, id, inbox_, archive_);
    return {};
  }
  std::expected<void, std::string> mark_read(std::int64_t id) override {
    // Only notes the id and leaves the store alone; the "mail-changed" event that follows comes
    // from activation's own account lookup.
    read.push_back(id);
    return {};
  }
  std::optional<Code> find_one_time_code(std::string_view subject, std::string_view text) override {
    // Keeps what was searched, so a test can tell whether the body or the snippet was passed.
    looked_in = std::string(subject) + " | " + std::string(text);
    if (text.find("123 456") == std::string_view::npos) return std::nullopt;
    // The two forms differ on purpose: a clipboard holding "123456" proves that the copied form
    // was used and not the shown one.
    return Code{"123 456", "123456"};
  }
  std::vector<std::int64_t> archived, read;
  std::string looked_in;
  bool refuse = false;

 private:
  AppState& state_;
  std::int64_t inbox_, archive_;
};

// Sets up account 3 with an inbox, an archive and three messages, and an app whose outside effects
// land in members the tests can inspect.
class Activation : public store::testing::StoreTest {
 protected:
  Activation() {
    add_account(3, "me@home.example");
    inbox_ = add_folder(3, "INBOX", store::Role::Inbox);
    archive_ = add_folder(3, "Archive", store::Role::Archive);
    // "m1" and "m2" share "t1" and so form one conversation with "m2" the newer; "m3" stands
    // alone, to show that an action leaves other conversations be.
    std::vector<store::NewMessage> messages{message(3, "m1", "t1", 100, inbox_),
                                            message(3, "m2", "t1", 200, inbox_),
                                            message(3, "m3", "t2", 300, inbox_)};
    // A whitespace body with the code in the snippet forces copying to fall back on the snippet.
    messages[1].text = " \n\t ";
    messages[1].snippet = "Your code is 123 456";
    store::store_message(db_, messages);
    // The conversation ids are given out by the store, so they are read back instead of assumed.
    conversation_ = store::testing::scalar_int(
        db_, "SELECT conversation_id FROM messages WHERE remote_id = 'm1'");
    other_ = store::testing::scalar_int(
        db_, "SELECT conversation_id FROM messages WHERE remote_id = 'm3'");
    // Seeding through db_ has to be finished here: the store's writer and reader move into the
    // state, and later access goes through its lock.
    auto state =
        std::make_shared<AppState>(std::move(store_.writer), std::move(store_.reader), dir_.path());
    // Taken before the pointer is moved away; the app's states keep the object alive.
    state_ = state.get();
    app_.states().place(std::move(state));
    app_.states().place(std::make_shared<PendingOpen>());
    app_.states().place(std::make_shared<PendingCompose>());
    auto toasts = std::make_shared<Toasts>();
    toasts->action_key = kKey;
    toasts->channel = [this](ToastMessage message) { toast_messages_.push_back(message); };
    app_.states().place(toasts);
    auto desktop = std::make_shared<DesktopState>();
    // Looks at the flag on each call, so a test can make the clipboard fail halfway through.
    desktop->copy_text = [this](const std::string& text) -> std::expected<void, std::string> {
      if (clipboard_refuses_) return std::unexpected(std::string("the clipboard is in use"));
      clipboard_ = text;
      return {};
    };
    app_.states().place(desktop);
    shell_.main_window = &window_;
  }

  // Kept out of the constructor so that one test can run without any mail actions.
  void with_actions() {
    auto actions = std::make_shared<StoreActions>(*state_, inbox_, archive_);
    actions_ = actions.get();
    // The type is spelled out so the object is filed under the interface, which is what activation
    // looks up.
    app_.states().place<ActivationActions>(actions);
  }

  std::string url(const std::string& action, std::int64_t id) const {
    return "envelark://" + action + "/" + std::to_string(id) + "?k=" + kKey;
  }

  // The events raised, as "name payload".
  std::vector<std::string> events() const {
    // A script ending in __emit("mail-changed",3) loses its prefix and closing bracket, leaving
    // mail-changed",3 which is cut at the first quote and comma into "mail-changed 3".
    std::vector<std::string> out;
    const std::string prefix = "window.envelarkNative&&window.envelarkNative.__emit(\"";
    for (const std::string& script : shell_.scripts) {
      // Scripts that raise no event are passed over.
      if (!script.starts_with(prefix)) continue;
      std::string rest = script.substr(prefix.size(), script.size() - prefix.size() - 1);
      std::size_t quote = rest.find("\",");
      out.push_back(rest.substr(0, quote) + " " + rest.substr(quote + 2));
    }
    return out;
  }

  Answer call(std::string name, std::string_view json) {
    // The answer may arrive on another thread, so the call waits for it; that also keeps the
    // locals captured by reference alive long enough.
    std::promise<Answer> answer;
    invoke_handler(Call(std::move(name), parse_json(json), &app_),
                   [&](Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  // Expects the message to sit in a single folder, as the seeded ones do both before and after a
  // move.
  std::int64_t folder_of(std::string_view remote_id) {
    auto writer = state_->writer->lock();
    return store::testing::scalar_int(
        *writer,
        "SELECT folder_id FROM message_folders JOIN messages ON messages.id = message_id "
        "WHERE remote_id = '" +
            std::string(remote_id) + "'");
  }

  // The order matters: the app takes the shell and the runtime, so both are declared before it and
  // destroyed after it.
  FakeShell shell_;
  Runtime runtime_{2, 1};
  App app_{build_app_context(), shell_, runtime_};
  FakeWindow window_;
  // This pointer and the next don't own anything; the objects belong to the app's states.
  AppState* state_ = nullptr;
  StoreActions* actions_ = nullptr;
  std::vector<ToastMessage> toast_messages_;
  // Empty means nothing was copied, which an empty string couldn't tell apart from copying one.
  std::optional<std::string> clipboard_;
  bool clipboard_refuses_ = false;
  std::int64_t inbox_ = 0, archive_ = 0, conversation_ = 0, other_ = 0;
};

TEST_F(Activation, WhatASecondStartDoesByItsArguments) {
  with_actions();
  struct Case {
    std::vector<std::string> arguments;
    int shown;
    std::vector<std::string> events;
  } cases[] = {
      {{"envelark"}, 1, {}},
      {{"envelark", "--background"}, 0, {}},
      {{"envelark", "--verbose", "x"}, 1, {}},
      {{"envelark", "envelark://open"}, 1, {}},
      {{"envelark", "envelark://open", "--background"}, 1, {}},
      {{"envelark", "mailto:ann@example.com?subject=Hi", "envelark://open"},
       1,
       {"compose-requested null"}},
      {{"envelark", url("open", 42)}, 1, {"open-conversation 42"}},
      // Refused URLs do nothing at all, the window included.
      {{"envelark", "envelark://archive/42?k=wrong"}, 0, {}},
      {{"envelark", "envelark://archive/42"}, 0, {}},
      {{"envelark", "envelark://archive/42?k="}, 0, {}},
      {{"envelark", "envelark://Open"}, 0, {}},
      {{"envelark", "envelark://read/4x?k=" + std::string(kKey)}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    // Cleared for each row, so counts and events belong to that row alone. Parked requests are
    // left in place and checked after the loop.
    window_.shown = 0;
    shell_.scripts.clear();
    on_second_instance(app_, c.arguments);
    EXPECT_EQ(window_.shown, c.shown);
    EXPECT_EQ(events(), c.events);
  }
  // None of the refused archive URLs got as far as the action.
  EXPECT_TRUE(actions_->archived.empty());
  // Parked by the mail link row and untouched by the rows after it; the link has no body, hence
  // the null.
  EXPECT_EQ(call("take_pending_compose", "{}").text,
            R"({"to":["ann@example.com"],"cc":[],"bcc":[],"subject":"Hi","body":null})");
  EXPECT_EQ(call("take_pending_open", "{}").text, "42");
  // Taking a request empties its slot, so the second call finds nothing.
  EXPECT_EQ(call("take_pending_open", "{}").text, "null");
}

TEST_F(Activation, ArchiveAndReadActOnTheStoreWithoutTheWindow) {
  with_actions();
  on_second_instance(app_, {"envelark", url("archive", conversation_)});
  EXPECT_EQ(actions_->archived, std::vector<std::int64_t>{conversation_});
  EXPECT_EQ(folder_of("m1"), archive_);
  // One id moves both messages of the conversation, while the other conversation stays in the
  // inbox.
  EXPECT_EQ(folder_of("m2"), archive_);
  EXPECT_EQ(folder_of("m3"), inbox_);
  on_second_instance(app_, {"envelark", url("read", other_)});
  EXPECT_EQ(actions_->read, std::vector<std::int64_t>{other_});
  // The payload is the account, 3, and not the conversation's id.
  EXPECT_EQ(events(), (std::vector<std::string>{"mail-changed 3", "mail-changed 3"}));
  EXPECT_EQ(window_.shown, 0);

  // A failed action tells the user its own sentence; an unknown conversation raises nothing.
  shell_.scripts.clear();
  actions_->refuse = true;
  on_second_instance(app_, {"envelark", url("archive", other_)});
  actions_->refuse = false;
  // The action itself succeeds for 999, but no account is found for it, so no event follows.
  on_second_instance(app_, {"envelark", url("read", 999)});
  EXPECT_EQ(events(),
            std::vector<std::string>{"mail-notice \"This account doesn't have that folder.\""});
}

TEST_F(Activation, WithoutMessageActionsTheUserIsToldSo) {
  on_second_instance(app_, {"envelark", url("archive", conversation_)});
  EXPECT_EQ(events(), std::vector<std::string>{
                          "mail-notice \"That isn't available in this version of Envelark yet.\""});
  // The message is still in the inbox: the notice took the place of the action.
  EXPECT_EQ(folder_of("m1"), inbox_);
}

TEST_F(Activation, CopyingACodeFromTheNewestMessage) {
  with_actions();
  // The newest message's text is blank: its subject and snippet are searched.
  on_second_instance(app_, {"envelark", url("copy", conversation_)});
  // The subject is searched along with the snippet that replaced the blank body.
  EXPECT_EQ(actions_->looked_in, "Subject of m2 | Your code is 123 456");
  EXPECT_EQ(clipboard_, "123456");
  EXPECT_EQ(events(), std::vector<std::string>{});

  on_second_instance(app_, {"envelark", url("copy", other_)});  // no code in it
  on_second_instance(app_, {"envelark", url("copy", 999)});     // no such conversation
  clipboard_refuses_ = true;
  on_second_instance(app_, {"envelark", url("copy", conversation_)});
  // The first two notices read alike but come about differently: the finder ran on the other
  // conversation without success, while 999 had no message to search.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"mail-notice \"That code isn't available any more.\"",
                                      "mail-notice \"That code isn't available any more.\"",
                                      "mail-notice \"the clipboard is in use\""}));
  EXPECT_EQ(window_.shown, 0);
}

TEST_F(Activation, NoCodeIsCopiedFromMailTheVerdictFlags) {
  with_actions();
  for (const char* tier : {"caution", "danger"}) {
    // Old verdicts are deleted first, so each round has just one, on the newest message "m2".
    state_->writer->lock()->execute_batch(
        std::string("DELETE FROM safety; INSERT INTO safety (message_id, score, tier) "
                    "SELECT id, 50, '") +
        tier + "' FROM messages WHERE remote_id = 'm2'");
    // Emptied so that a copy in this round can't be confused with an earlier one.
    clipboard_.reset();
    on_second_instance(app_, {"envelark", url("copy", conversation_)});
    EXPECT_EQ(clipboard_, std::nullopt) << tier;
  }
  // One notice for each tier, as the scripts aren't cleared between rounds.
  EXPECT_EQ(events(),
            std::vector<std::string>(
                2, "mail-notice \"This email might not be safe, so its code isn't copied.\""));
  // Only one verdict row is left, so no condition is needed. The same message now gives up its
  // code, which shows that the tier alone made the difference.
  state_->writer->lock()->execute_batch("UPDATE safety SET tier = 'clean'");
  on_second_instance(app_, {"envelark", url("copy", conversation_)});
  EXPECT_EQ(clipboard_, "123456");
}

TEST_F(Activation, ThisStartsOwnArgumentsNeverShowTheWindowByThemselves) {
  handle_launch_arguments(app_, {"envelark"});
  handle_launch_arguments(app_, {"envelark", "--background"});
  // The wrong key makes this a refused URL, which leaves both window and events alone.
  handle_launch_arguments(app_, {"envelark", "envelark://read/1?k=wrong"});
  EXPECT_EQ(window_.shown, 0);
  EXPECT_EQ(events(), std::vector<std::string>{});
  // A mail link or an open URL brings it up because their request needs it.
  handle_launch_arguments(app_, {"envelark", "mailto:bob@example.com"});
  EXPECT_EQ(window_.shown, 1);
  handle_launch_arguments(app_, {"envelark", url("open", 5)});
  handle_launch_arguments(app_, {"envelark", url("open", 6)});
  // One showing for the mail link and one for each of the two open URLs.
  EXPECT_EQ(window_.shown, 3);
  // Two before the page takes them: only the later one is parked.
  EXPECT_EQ(call("take_pending_open", "{}").text, "6");
  // Both opens raised their event, although the slot kept just the later id.
  EXPECT_EQ(events(), (std::vector<std::string>{"compose-requested null", "open-conversation 5",
                                                "open-conversation 6"}));
}

TEST_F(Activation, ThePageTellsWhichConversationItShows) {
  EXPECT_EQ(call("set_open_conversation", R"({"id":12})").text, "null");
  EXPECT_EQ(*app_.states().get<Toasts>().open_conversation.lock(), 12);
  EXPECT_EQ(call("set_open_conversation", R"({"id":null})").text, "null");
  EXPECT_EQ(*app_.states().get<Toasts>().open_conversation.lock(), std::nullopt);
  *app_.states().get<Toasts>().open_conversation.lock() = 4;
  // The slot was set to 4 beforehand, so an absent id is seen to clear it and not merely to leave
  // it empty.
  EXPECT_EQ(call("set_open_conversation", "{}").text, "null");
  EXPECT_EQ(*app_.states().get<Toasts>().open_conversation.lock(), std::nullopt);
  // One refresh for each of the three calls so far, including those that cleared the id.
  EXPECT_EQ(toast_messages_, std::vector<ToastMessage>(3, Refresh{}));
  // An id of the wrong type is an error and isn't treated as absent.
  EXPECT_FALSE(call("set_open_conversation", R"({"id":"x"})").ok);
}

TEST(ActivationWithoutStates, NothingIsParkedButTheEventsStillGo) {
  FakeShell shell;
  Runtime runtime{2, 1};
  App app{build_app_context(), shell, runtime};
  on_second_instance(app, {"envelark", "mailto:a@example.com"});
  // No toasts state means an empty key, and the empty "k" in the URL must not be taken as matching
  // it.
  on_second_instance(app, {"envelark", "envelark://open/1?k="});  // no key: refused
  // An assertion that ends the test, because the next line reads the first script. One script also
  // shows that the refused URL sent none.
  ASSERT_EQ(shell.scripts.size(), 1u);
  EXPECT_NE(shell.scripts[0].find("compose-requested"), std::string::npos);
  Answer refused;
  // The answer is read straight after without waiting, so this refusal has to be delivered before
  // invoke_handler returns.
  invoke_handler(Call("set_open_conversation", parse_json(R"({"id":1})"), &app),
                 [&](Answer a) { refused = std::move(a); });
  EXPECT_EQ(refused.text, "state `toasts` is not available to command `set_open_conversation`");
}

}  // namespace
}  // namespace envelark::app
