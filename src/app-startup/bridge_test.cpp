// The bridge's wiring: messages from the page reach the dispatcher only from the app's own page
// in the main window, and page files are served from the app's origin.
#include "app-startup/bridge.h"

#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "app/runtime.h"
#include "app/test_shell.h"

namespace envelark::app {
namespace {

// Drives the page bridge through a FakeShell: SetUp lets install_bridge hang its handlers on the
// shell, and the tests then call those handlers as the shell would. A message goes in through
// shell_.messages and a page request through shell_.schemes, and both answer by callback. The
// helpers post and serve turn that callback into a plain return value by waiting on a future. No
// test places any state in app_, so a command that gets past the permission check answers that its
// state is missing.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { install_bridge(app_); }

  // Blocks until the handler replies, with no time limit, so a handler that drops its reply hangs
  // the test instead of failing it.
  std::string post(std::string window, std::string page, std::string text) {
    std::promise<std::string> reply;
    shell_.messages({std::move(window), std::move(page), std::move(text)},
                    [&](std::string answer) { reply.set_value(std::move(answer)); });
    return reply.get_future().get();
  }

  platform::SchemeResponse serve(const std::string& scheme, platform::SchemeRequest request) {
    std::promise<platform::SchemeResponse> reply;
    // at() throws for a scheme that was never registered, which fails the test here.
    shell_.schemes.at(scheme)(std::move(request),
                              [&](platform::SchemeResponse r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }

  FakeShell shell_;
  Runtime runtime_{2, 1};
  // Declared last because it is built from shell_ and runtime_: members are destroyed in reverse
  // order, so the app goes before both.
  App app_{build_app_context(), shell_, runtime_};
};

TEST_F(BridgeTest, CallsAreCheckedAndAnswered) {
  const std::string page = "app://local/index.html";
  EXPECT_EQ(post("main", page, R"({"cmd":"search","args":{"query":"x"}})"),
            R"({"err":"state `state` is not available to command `search`"})");
  EXPECT_EQ(post("main", page, R"({"cmd":"plugin:app|version"})"), R"({"ok":"0.2.1","sent":{}})");
  EXPECT_EQ(post("main", page, R"({"cmd":"plugin:window|set_size"})"),
            R"({"err":"Command plugin:window|set_size not allowed by ACL"})");
  // Same page, other window: the window label alone is enough to refuse a command that "main" may
  // call.
  EXPECT_EQ(post("sign-in", page, R"({"cmd":"search","args":{}})"),
            R"({"err":"Command search not allowed by ACL"})");
  // The reverse case: the right window showing a foreign page is refused too.
  EXPECT_EQ(post("main", "https://example.com/", R"({"cmd":"list_accounts"})"),
            R"({"err":"Command list_accounts not allowed by ACL"})");
  EXPECT_EQ(post("main", page, R"({"cmd":"nope"})"), R"({"err":"command nope not found"})");
  EXPECT_EQ(post("main", page, "not json"),
            R"({"err":"The page sent a call the shell couldn't read."})");
}

TEST_F(BridgeTest, RawCallsNeedTheAppsOrigin) {
  auto call = [&](std::string origin) {
    platform::SchemeRequest request;
    request.method = "POST";
    request.path = "/stage_attachment";
    // An empty origin leaves the header out, so call("") covers a request with no origin header.
    // The window and page address stay the app's own throughout, so only this header decides the
    // outcome.
    if (!origin.empty()) request.headers.push_back({"origin", origin});
    request.window_label = "main";
    request.page_uri = "app://local/";
    auto response = serve("ipc", request);
    return std::string(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  };
  // Let through: the command itself answers (this app has no state for it).
  EXPECT_EQ(call("app://local"),
            R"({"err":"state `state` is not available to command `stage_attachment`"})");
  EXPECT_EQ(call("mailpart://x"), R"({"err":"Command stage_attachment not allowed by ACL"})");
  EXPECT_EQ(call(""), R"({"err":"Command stage_attachment not allowed by ACL"})");
}

TEST_F(BridgeTest, ThePageIsServedWithItsPolicy) {
  platform::SchemeRequest request;
  request.method = "GET";
  request.path = "/";
  auto response = serve("app", request);
  EXPECT_EQ(response.content_type, "text/html");
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].name, "Content-Security-Policy");
  // Only the start of the script rule is matched, so the hash itself can change without breaking
  // this.
  EXPECT_NE(response.headers[0].value.find("script-src 'self' 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace envelark::app
