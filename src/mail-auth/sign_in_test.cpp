// The interactive sign-in's steps with a scripted window and server: what each outcome of the
// page, the exchange and the address look-up ends with, and which grants are revoked.
#include "mail-auth/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "mail-auth/test_support.h"
#include "net/base64.h"
#include "platform/shell.h"

namespace envelark::auth {
namespace {

using namespace testing;

// Runs whole sign-ins with a fake server for HTTP and a fake shell for the window, then checks the
// result, the requests sent and the number of revocations. A test chooses what the page does
// through the shell's navigate function, which receives the first URL and can ask the navigation
// handler about further ones. Since the shell runs posted tasks in the posting thread, a page that
// answers at once lets sign_in_with run to the end. Tests with a page that waits drive their own
// io_context, so that they can cancel or start a second sign-in in between.
constexpr const char* kToken = "https://auth.test/token";
constexpr const char* kRevoke = "https://auth.test/revoke";
constexpr const char* kUserInfo = "https://auth.test/userinfo";

// Gives the three dot-separated parts of a token. Only the middle one carries data, the claims as
// base64url; the outer two are fixed letters.
std::string id_token(const std::string& claims) {
  return "h." + net::base64url_encode(claims) + ".s";
}

// A window that runs at once: what the page "does" is the test's `navigate`, given the first URL
// and a way to ask the window's navigation handler. As the real shell's, a closed window goes on
// a later pass of the loop and gives its label up at once.
class ScriptedWindow final : public platform::Window {
 public:
  ScriptedWindow(std::string label, std::function<void()> on_close)
      : label_(std::move(label)), on_close_(std::move(on_close)) {}
  const std::string& label() const override { return label_; }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  void toggle_maximize() override {}
  bool is_maximized() const override { return false; }
  // The flag must be set first: on_close_ posts the removal, and when no task is running that
  // removal happens at once and destroys this window. Nothing may touch the members after the
  // call.
  void close() override {
    closing_ = true;
    on_close_();
  }
  void start_dragging() override {}
  bool closing() const { return closing_; }

 private:
  std::string label_;
  std::function<void()> on_close_;
  bool closing_ = false;
};

class ScriptedShell final : public platform::Shell {
 public:
  // Returns the answers of the navigation handler for the URLs it asked about.
  std::function<void(const std::string& url, const std::function<bool(const std::string&)>& ask)>
      navigate;
  bool refuse_window = false;
  std::vector<platform::SignInWindowConfig> opened;
  int open_windows = 0;

  void register_scheme(const std::string&, platform::SchemeHandler) override {}
  void set_page_script(std::string) override {}
  void set_message_handler(platform::MessageHandler) override {}
  // Sign-in opens its window through create_sign_in_window, so reaching this ends the test run.
  platform::Window& create_window(const platform::WindowConfig&,
                                  platform::WindowHandlers) override {
    std::abort();
  }
  // A closing window is skipped although it is still in the list, which frees its label for a
  // successor straight away.
  platform::Window* find_window(std::string_view label) override {
    for (auto& window : windows_)
      if (window->label() == label && !window->closing()) return window.get();
    return nullptr;
  }
  std::expected<platform::Window*, std::string> create_sign_in_window(
      const platform::SignInWindowConfig& config,
      platform::SignInWindowHandlers handlers) override {
    // This text reaches stderr only; the user gets the sentence chosen in show_sign_in_window.
    if (refuse_window) return std::unexpected(std::string("no display"));
    // Fails if a sign-in asks for its window without first closing the one that holds the label.
    if (find_window(config.label))
      return std::unexpected("a window labelled " + config.label + " exists");
    opened.push_back(config);
    ++open_windows;
    auto destroyed = handlers.destroyed;
    // The close callback has to exist before the window it refers to, so it reads the pointer
    // through this shared cell, filled in once the window is made.
    auto self = std::make_shared<ScriptedWindow*>(nullptr);
    auto destroy = [this, self, destroyed] {
      // The pointer is copied when close is called and later only compared, never followed, so a
      // second removal for the same window finds nothing and stops.
      post_to_main([this, gone = *self, destroyed] {
        const auto at = std::ranges::find_if(windows_, [gone](auto& w) { return w.get() == gone; });
        if (at == windows_.end()) return;  // closed twice
        --open_windows;
        windows_.erase(at);
        // Runs from the task's own copy of the handler, because the erase above has just destroyed
        // the window and the callback stored in it.
        destroyed();
      });
    };
    ScriptedWindow* window =
        windows_.emplace_back(std::make_unique<ScriptedWindow>(config.label, destroy)).get();
    *self = window;
    // The page acts before this function returns, so the redirect can be delivered before the
    // sign-in hears that the window opened. The one-shot holds the URL until the sign-in takes it.
    if (navigate) navigate(config.url, handlers.allow_navigation);
    return window;
  }
  void run_script_in_window(std::string_view, std::string) override {}
  void evaluate_in_pages(std::string) override {}
  // A task posted from a task runs after it, as on the real loop.
  void post_to_main(std::function<void()> task) override {
    tasks_.push_back(std::move(task));
    // A nested call only queues its task. The outermost call empties the queue before it returns,
    // so posting from outside a task behaves like a direct call.
    if (running_) return;
    running_ = true;
    while (!tasks_.empty()) {
      auto next = std::move(tasks_.front());
      tasks_.pop_front();
      next();
    }
    running_ = false;
  }
  void watch_fd(int, std::function<void()>) override {}
  int run(std::function<void()>) override { return 0; }
  void exit(int) override {}

 private:
  std::vector<std::unique_ptr<ScriptedWindow>> windows_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

// The query value of a URL.
std::string param(const std::string& url, const std::string& name) {
  // The URL must parse, since the result is dereferenced unchecked. The first pair with the name
  // wins, and an absent name gives an empty string.
  for (auto& [key, value] : net::parse_form(net::parse_url(url)->query.value_or("")))
    if (key == name) return value;
  return {};
}

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    server_->script("GET", kFirstPath, {{200, good_metadata()}});
    host_->shell = &shell_;
    // The page answers with the code for the state it was given.
    shell_.navigate = [](const std::string& url, const auto& ask) {
      ask(std::string(kRedirectUri) +
          "?code=C&iss=https%3A%2F%2Fauth.test&state=" + param(url, "state"));
    };
  }
  static constexpr const char* kRedirectUri = "http://127.0.0.1/test/callback";

  // Blocks until the sign-in ends, so it suits only pages that answer at once or sign-ins that
  // fail before the page.
  std::expected<SignedIn, std::string> sign_in_with(
      OAuthProvider provider, store::Service service = store::Service::Google) {
    ServicePreset preset{"https://mail.test", fake_client(std::move(provider), server_)};
    return run_to_end(sign_in(host_, service, preset, std::nullopt));
  }
  // The members are pasted in after expires_in, so the text must be empty or begin with a comma,
  // as in ,"refresh_token":"R".
  void answer_token(const std::string& members) {
    server_->script(
        "POST", kToken,
        {{200, R"({"access_token":"A","token_type":"Bearer","expires_in":3600)" + members + "}"}});
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  ScriptedShell shell_;
  std::shared_ptr<SignInHost> host_ = std::make_shared<SignInHost>();
};

TEST_F(SignInTest, ExchangesTheCodeAndTakesTheAddressFromTheIdToken) {
  answer_token(R"(,"refresh_token":"R","id_token":")" + id_token(R"({"email":"a@x.test"})") + "\"");
  OAuthProvider provider = test_provider();
  provider.userinfo_endpoint = kUserInfo;
  auto signed_in = sign_in_with(provider);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->address, "a@x.test");
  // The token answer names no scope, so the grant records the scope that was requested.
  EXPECT_EQ(signed_in->grant, (Grant{"client-1", "R", "mail offline_access"}));
  EXPECT_EQ(signed_in->access.access_token, "A");
  // The user-info endpoint is set but not asked, because the ID token already gave an email.
  EXPECT_EQ(server_->count(kUserInfo), 0u);
  EXPECT_EQ(shell_.open_windows, 0);
  ASSERT_EQ(shell_.opened.size(), 1u);
  EXPECT_EQ(shell_.opened[0].title, "Sign in to Test");
  EXPECT_EQ(shell_.opened[0].parent_label, "main");

  // The exchange carries the verifier whose challenge the page was given.
  const net::HttpRequest exchange = server_->sent().back();
  const auto pairs = net::parse_form(exchange.body);
  // The pairs are read by position: the client id is at 0, the code at 3 and the verifier at 4.
  // Reordering the form in exchange_code therefore breaks these checks.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"client_id", "client-1"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"code", "C"}));
  EXPECT_EQ(pkce_challenge(pairs[4].second), param(shell_.opened[0].url, "code_challenge"));
}

TEST_F(SignInTest, EndsWithTheSentenceOfWhatWentWrong) {
  // An empty error marks the case that must succeed. Without a refresh token there is nothing to
  // revoke; once there is one, each failure here must give it back. The empty email in the ID
  // token counts as none, so that case goes on to the user-info answer, where the 401 ends it.
  struct Case {
    std::string token_members;
    std::vector<Answer> user_info;
    std::string error;
    bool revoked;
  } cases[] = {
      {"", {}, "Signing in didn't work. The server did not grant lasting access.", false},
      {R"(,"refresh_token":"R","scope":"other")",
       {},
       "Signing in didn't work. Envelark needs access to your mail. Sign in again and allow it.",
       true},
      {R"(,"refresh_token":"R","id_token":")" + id_token(R"({"email":""})") + "\"",
       {{401, ""}},
       "Couldn't tell which account you signed in to. Try again.",
       true},
      {R"(,"refresh_token":"R")",
       {{200, "not json"}},
       "Couldn't tell which account you signed in to. Try again.",
       true},
      {R"(,"refresh_token":"R")", {{200, R"({"email":"u@x.test"})"}}, "", false},
  };
  for (const Case& c : cases) {
    // A new server for each case starts the request counts at zero and keeps one case's scripted
    // answers out of the next.
    server_ = std::make_shared<FakeServer>();
    server_->script("GET", kFirstPath, {{200, good_metadata()}});
    answer_token(c.token_members);
    server_->script("GET", kUserInfo, c.user_info);
    OAuthProvider provider = test_provider();
    provider.userinfo_endpoint = kUserInfo;
    auto result = sign_in_with(provider);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->address, "u@x.test");
      // The user-info request is the last one sent, as its email settles the address.
      EXPECT_EQ(server_->sent().back().headers.at(0).value, "Bearer A");
    } else {
      EXPECT_EQ(result.error(), c.error) << c.token_members;
    }
    EXPECT_EQ(server_->count(kRevoke), c.revoked ? 1u : 0u) << c.token_members;
  }
}

TEST_F(SignInTest, ThePageAndTheWindowDecideBeforeAnyExchange) {
  using Navigate =
      std::function<void(const std::string&, const std::function<bool(const std::string&)>&)>;
  struct Case {
    Navigate navigate;
    std::string error;
  } cases[] = {
      {[](const std::string& url, const auto& ask) {
         // The state "old" is not the one in the page's URL, so the code beside it must not be
         // exchanged.
         ask(std::string(kRedirectUri) + "?code=C&iss=https%3A%2F%2Fauth.test&state=old" +
             url.substr(0, 0));
       },
       "Signing in didn't work. That sign-in had expired. Try again."},
      {[](const std::string& url, const auto& ask) {
         // The state is the right one here, so the outcome comes from the error parameter and not
         // from a mismatch.
         ask(std::string(kRedirectUri) +
             "?error=access_denied&iss=https%3A%2F%2Fauth.test&state=" + param(url, "state"));
       },
       "Test didn't let Envelark in, so nothing was added. If you pressed Allow, this account's "
       "plan may not allow other apps."},
      {[](const std::string&, const auto&) {}, "cancelled"},  // the window is closed below
  };
  for (const Case& c : cases) {
    shell_.navigate = c.navigate;
    ServicePreset preset{"https://mail.test", fake_client(test_provider(), server_)};
    asio::io_context io;
    auto future = asio::co_spawn(io, sign_in(host_, store::Service::Google, preset, std::nullopt),
                                 asio::use_future);
    // Gives the first two cases time to finish and the third time to reach its wait for the page.
    io.run_for(std::chrono::milliseconds(200));
    // Closes the window of the third case, which is what ends it. For the other two the window is
    // already gone and this does nothing.
    cancel_sign_in(shell_);
    io.run();
    EXPECT_EQ(future.get().error(), c.error);
  }
  EXPECT_EQ(server_->count(kToken), 0u);

  // The refusal for an empty client id comes before discovery, so the number of requests must not
  // move.
  const std::size_t sent_before = server_->sent().size();
  OAuthProvider no_client = test_provider();
  no_client.client->client_id.clear();
  EXPECT_EQ(sign_in_with(no_client).error(), "Test sign-in isn't set up in this build.");
  EXPECT_EQ(server_->sent().size(), sent_before);

  shell_.refuse_window = true;
  EXPECT_EQ(sign_in_with(test_provider()).error(), "Couldn't open the sign-in window. Try again.");
  // The window is still set to be refused, yet the password sentence appears, because the service
  // is checked before a window is asked for.
  EXPECT_EQ(sign_in_with(test_provider(), store::Service::Imap).error(),
            "This account signs in with a password.");
}

TEST_F(SignInTest, ASecondSignInTakesTheWindowOverAndTheFirstEndsCancelled) {
  answer_token(R"(,"refresh_token":"R","id_token":")" + id_token(R"({"email":"a@x.test"})") + "\"");
  // Keeps the answering page for the second sign-in while the first gets a page that does nothing.
  auto answers = shell_.navigate;
  shell_.navigate = [](const std::string&, const auto&) {};  // the first page waits for the user
  ServicePreset preset{"https://mail.test", fake_client(test_provider(), server_)};
  asio::io_context io;
  auto first = asio::co_spawn(io, sign_in(host_, store::Service::Google, preset, std::nullopt),
                              asio::use_future);
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(shell_.open_windows, 1);
  // The old window is still there, going, when the new one asks for its label.
  shell_.navigate = answers;
  auto second = asio::co_spawn(io, sign_in(host_, store::Service::Google, preset, std::nullopt),
                               asio::use_future);
  io.run();
  // The second sign-in closed the first one's window, and its removal delivered an empty redirect,
  // which reads as cancelled. The first then sees that its own window is gone and leaves the newer
  // one alone.
  EXPECT_EQ(first.get().error(), "cancelled");
  auto signed_in = second.get();
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->address, "a@x.test");
  EXPECT_EQ(shell_.opened.size(), 2u);
  EXPECT_EQ(shell_.open_windows, 0);
}

TEST_F(SignInTest, TheWindowCatchesTheRedirectAndKeepsToHttpsPages) {
  std::vector<std::pair<std::string, bool>> answers;
  shell_.navigate = [&](const std::string& url, const auto& ask) {
    // Only the exact about:blank is let through, not the one with a fragment. The last target
    // differs from the redirect in its port alone.
    for (const std::string& target :
         {std::string("about:blank"), std::string("about:blank#x"),
          std::string("http://auth.test/login"), std::string("https://auth.test/login"),
          std::string("http://127.0.0.1:8080/test/callback?code=C")})
      answers.emplace_back(target, ask(target));
    answers.emplace_back("redirect",
                         ask(std::string(kRedirectUri) +
                             "?code=C&iss=https%3A%2F%2Fauth.test&state=" + param(url, "state")));
  };
  answer_token(R"(,"refresh_token":"R","id_token":")" + id_token(R"({"email":"a@x.test"})") + "\"");
  // Success also proves that the target on port 8080 was not taken for the redirect: the first
  // delivery wins, and that URL has no state to match.
  ASSERT_TRUE(sign_in_with(test_provider()));
  const std::vector<std::pair<std::string, bool>> expected = {
      {"about:blank", true},
      {"about:blank#x", false},
      {"http://auth.test/login", false},
      {"https://auth.test/login", true},
      {"http://127.0.0.1:8080/test/callback?code=C", false},
      {"redirect", false}};
  EXPECT_EQ(answers, expected);
}

TEST_F(SignInTest, ANewSignInCancelsTheOneWaiting) {
  // With an empty function the window opens and no page ever acts in it.
  shell_.navigate = {};
  ServicePreset preset{"https://mail.test", fake_client(test_provider(), server_)};
  asio::io_context io;
  auto first = asio::co_spawn(io, sign_in(host_, store::Service::Google, preset, std::nullopt),
                              asio::use_future);
  io.run_for(std::chrono::milliseconds(200));
  auto second = asio::co_spawn(io, sign_in(host_, store::Service::Google, preset, std::nullopt),
                               asio::use_future);
  io.run_for(std::chrono::milliseconds(200));
  // The first sign-in must have ended within the run above; nothing drives the io_context during
  // get(), so it would otherwise block for good.
  EXPECT_EQ(first.get().error(), "cancelled");
  // The window left open is the second one's, which the first must not close as it winds up.
  EXPECT_EQ(shell_.open_windows, 1);
  cancel_sign_in(shell_);
  io.run();
  EXPECT_EQ(second.get().error(), "cancelled");
}

TEST_F(SignInTest, ASelfRegisteredClientTakesTheAddressFromTheMailSession) {
  server_->script("POST", "https://auth.test/register", {{201, R"({"client_id":"fresh"})"}});
  answer_token(R"(,"refresh_token":"R","id_token":")" + id_token(R"({"email":"other@x.test"})") +
               "\"");
  OAuthProvider provider = test_provider();
  // Without a built-in client the sign-in registers one, which is where the id "fresh" comes from.
  provider.client.reset();
  host_->first_mail_request =
      [](std::string url,
         std::string token) -> asio::awaitable<std::expected<std::string, std::string>> {
    // Succeeds only for the preset's server URL and the new access token, so a mix-up of the two
    // arguments shows as a failed sign-in.
    if (url == "https://mail.test" && token == "A") co_return std::string("me@mail.test");
    co_return std::unexpected(std::string("wrong session"));
  };
  auto signed_in = sign_in_with(provider, store::Service::Fastmail);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->address, "me@mail.test");
  // The ID token's email is kept in the result, but for this service the address comes from the
  // mail session.
  EXPECT_EQ(signed_in->email, "other@x.test");
  EXPECT_EQ(signed_in->grant.client_id, "fresh");

  host_->first_mail_request =
      [](std::string, std::string) -> asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("This account needs you to sign in again."));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sign_in_with(provider, store::Service::Fastmail).error(),
            "Signed in, but your mail didn't load. Try again.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "first mail request: This account needs you to sign in again.\n");
  // Two sign-ins ran against this server and only the failed one gave its grant back.
  EXPECT_EQ(server_->count(kRevoke), 1u);
}

// The counts add up over the three calls. A built-in client's grant is kept when the address is
// among the accounts (0) and revoked when it is not (1). A registered client's grant is revoked
// even though the address is known (2).
TEST_F(SignInTest, AnOrphanGrantIsKeptOnlyForAnExistingBuiltInClientAccount) {
  const Grant grant{"c", "R", "mail"};
  OAuthProvider registered = test_provider();
  registered.client.reset();
  run_to_end(
      discard_orphan_grant(fake_client(test_provider(), server_), {"a@x.test"}, "a@x.test", grant));
  EXPECT_EQ(server_->count(kRevoke), 0u);
  run_to_end(
      discard_orphan_grant(fake_client(test_provider(), server_), {"b@x.test"}, "a@x.test", grant));
  EXPECT_EQ(server_->count(kRevoke), 1u);
  run_to_end(
      discard_orphan_grant(fake_client(registered, server_), {"a@x.test"}, "a@x.test", grant));
  EXPECT_EQ(server_->count(kRevoke), 2u);
}

}  // namespace
}  // namespace envelark::auth
