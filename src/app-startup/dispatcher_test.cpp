// Matching command names, where bodies run, states, and the settings commands end to end.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app-mail/settings_commands.h"
#include "app-remote/remote.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/command_test.h"
#include "app/pending.h"
#include "app/runtime.h"
#include "app/test_shell.h"
#include "mail-store/schema.h"

namespace envelark::app {
namespace {

// Calls commands by name with JSON arguments and compares the exact text of the answers, which
// makes the error wording part of what is held fixed. A test places only the states it needs, and
// calls made before that check the refusal for a missing state. Order matters within a test, since
// later calls read what earlier ones stored, took or changed.
class DispatcherTest : public CommandTest {};

TEST_F(DispatcherTest, KnowsExactlyItsCommandNames) {
  // A set drops repeats, so 71 is the number of distinct names. Adding or removing a command means
  // changing it.
  std::set<std::string_view> names(command_names().begin(), command_names().end());
  EXPECT_EQ(names.size(), 71u);
  // Names match by exact bytes: a capital letter, a trailing space or an empty name finds nothing,
  // and a window plugin name is not the dispatcher's to answer.
  for (std::string_view name : {"Search", "search ", "", "plugin:window|close"})
    EXPECT_EQ(call(std::string(name), "{}").text, "<unhandled>") << name;
}

TEST_F(DispatcherTest, ACommandWhoseStateWasNeverPlacedIsRefusedByName) {
  // The arguments lack the message id as well, yet the answer names the state: the state is looked
  // up before the arguments are read.
  EXPECT_EQ(call("one_time_code", "{}").text,
            "state `state` is not available to command `one_time_code`");
  // The same for one answered at once.
  EXPECT_EQ(call("update_state", "{}").text,
            "state `updates` is not available to command `update_state`");
}

TEST_F(DispatcherTest, PendingRequestsAreTakenOnce) {
  app_.states().place(std::make_shared<PendingOpen>());
  app_.states().place(std::make_shared<PendingCompose>());
  *app_.states().get<PendingOpen>().slot.lock() = 42;
  EXPECT_EQ(call("take_pending_open", "{}").text, "42");
  // The first call emptied the slot, so the same question now gives null.
  EXPECT_EQ(call("take_pending_open", "{}").text, "null");
  *app_.states().get<PendingCompose>().slot.lock() =
      ComposeRequest{{"a@example.com"}, {}, {}, "Hi", std::nullopt};
  EXPECT_EQ(call("take_pending_compose", "{}").text,
            R"({"to":["a@example.com"],"cc":[],"bcc":[],"subject":"Hi","body":null})");
  EXPECT_EQ(call("take_pending_compose", "{}").text, "null");
}

TEST_F(DispatcherTest, MissingStateIsRefusedByKey) {
  Answer answer = call("get_setting", R"({"key":"a"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "state `state` is not available to command `get_setting`");
}

TEST_F(DispatcherTest, RemoteImagesSayWhetherAProxyFetchesThem) {
  EXPECT_EQ(call("remote_images", "{}").text,
            "state `remote` is not available to command `remote_images`");
  auto remote = std::make_shared<RemoteSettings>();
  app_.states().place(remote);
  EXPECT_EQ(call("remote_images", "{}").text, R"({"proxied":false})");
  // The test keeps its own pointer to the placed settings, so this change is seen by the next call
  // without placing them again.
  remote->image_proxy_base_url = "https://proxy.example";
  EXPECT_EQ(call("remote_images", "{}").text, R"({"proxied":true})");
}

TEST_F(DispatcherTest, RemoteImageRefusalsSayWhyEachPictureIsNeverAskedFor) {
  auto remote = std::make_shared<RemoteSettings>();
  app_.states().place(remote);
  const std::string_view urls =
      R"({"urls":["https://news.example/a.png","http://news.example/b.png","https://10.0.0.5/c.png"]})";
  // One entry per address, in the order sent: null for the https one, "insecure" for plain http,
  // "private" for 10.0.0.5.
  EXPECT_EQ(call("remote_image_refusals", urls).text, R"([null,"insecure","private"])");
  // An empty list is a valid question with an empty answer, while a bare string or a missing list
  // is an error.
  EXPECT_EQ(call("remote_image_refusals", R"({"urls":[]})").text, "[]");
  EXPECT_FALSE(call("remote_image_refusals", R"({"urls":"https://news.example/a.png"})").ok);
  EXPECT_FALSE(call("remote_image_refusals", "{}").ok);
  // Through a proxy, every such address is the proxy's to fetch.
  remote->image_proxy_base_url = "https://proxy.example";
  EXPECT_EQ(call("remote_image_refusals", urls).text, "[null,null,null]");
}

TEST_F(DispatcherTest, SettingsRoundTrip) {
  place_state();
  EXPECT_EQ(call("get_setting", R"({"key":"block_images"})").text, "null");
  EXPECT_EQ(call("set_setting", R"({"key":"block_images","value":"on"})").text, "null");
  EXPECT_EQ(call("get_setting", R"({"key":"block_images"})").text, R"("on")");
  // Only the page's own keys are reachable, in their exact spelling.
  EXPECT_EQ(call("get_setting", R"({"key":"Block_images"})").text, kUnknownSetting);
  // The raw string holds JSON escapes, so the stored value has real quotes, a line break, one
  // backslash and a non-ASCII letter. The read below must escape them again the same way.
  EXPECT_EQ(call("set_setting", R"({"key":"signature:3","value":"a \"q\"\n\\ é"})").text, "null");
  EXPECT_EQ(call("get_setting", R"({"key":"signature:3"})").text, R"("a \"q\"\n\\ é")");
  // An empty string is a value of its own and reads back as "", not as the null of an unset key.
  EXPECT_EQ(call("set_setting", R"({"key":"your-name:3","value":""})").text, "null");
  EXPECT_EQ(call("get_setting", R"({"key":"your-name:3"})").text, R"("")");
  // Leaving `value` out clears the key just as null does: the "on" stored above is gone at the
  // next read.
  EXPECT_EQ(call("set_setting", R"({"key":"block_images"})").text, "null");
  EXPECT_EQ(call("get_setting", R"({"key":"block_images"})").text, "null");
  // Clearing a key that was never set succeeds too.
  EXPECT_EQ(call("set_setting", R"({"key":"signature:9","value":null})").text, "null");

  EXPECT_EQ(call("set_setting", R"({"key":"signature:3","value":true})").text,
            "invalid args `value` for command `set_setting`: invalid type: boolean `true`, "
            "expected a string");
  EXPECT_EQ(call("set_setting", R"({"value":"x"})").text,
            "invalid args `key` for command `set_setting`: missing field `key`");
  // Neither refused call above touched the stored text.
  EXPECT_EQ(call("get_setting", R"({"key":"signature:3"})").text, R"("a \"q\"\n\\ é")");
}

TEST_F(DispatcherTest, TrustSender) {
  EXPECT_EQ(call("trust_sender", R"({"messageId":1})").text,
            "state `state` is not available to command `trust_sender`");
  place_state();
  // A number in quotes is not converted; the id must be a JSON number.
  EXPECT_EQ(call("trust_sender", R"({"messageId":"1"})").text,
            "invalid args `messageId` for command `trust_sender`: invalid type: string \"1\", "
            "expected i64");
  // An id that names no message answers null and records nothing.
  Answer answer = call("trust_sender", R"({"messageId":77})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  // The writer stays locked until the test ends, so commands that need it belong above this line.
  auto writer = app_.states().get<AppState>().writer->lock();
  store::Statement count = writer->prepare("SELECT count(*) FROM trusted_senders");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 0);
}

TEST_F(DispatcherTest, FindMailServersAnswersWithoutAState) {
  // Neither address has a domain to ask about, so nothing goes to the network.
  EXPECT_EQ(call("find_mail_servers", R"({"address":" no-at-sign "})").text,
            R"({"kind":"nothing"})");
  EXPECT_EQ(call("find_mail_servers", R"({"address":"me@localhost"})").text,
            R"({"kind":"nothing"})");
  EXPECT_EQ(call("find_mail_servers", "{}").text,
            "invalid args `address` for command `find_mail_servers`: missing field `address`");
}

TEST_F(DispatcherTest, EventsReachEveryPageAsScripts) {
  // The payload is JSON text and goes into the script as it stands, so "7" arrives as the number
  // 7, while the event name is quoted.
  app_.emit("mail-changed", "7");
  ASSERT_EQ(shell_.scripts.size(), 1u);
  EXPECT_NE(shell_.scripts[0].find("__emit(\"mail-changed\",7)"), std::string::npos);
}

}  // namespace
}  // namespace envelark::app
