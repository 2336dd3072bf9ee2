// The sign-in window on the real shell under a display, against a page server of the test's own:
// what it loads, what it refuses before anything is requested, pop-ups, the app out of its reach,
// its end, its owner, and pages over TLS.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "platform/shell.h"

namespace envelark::platform {
namespace {

using namespace std::chrono_literals;

// Drives real sign-in windows through a Shell and judges them from two sides: the requests a
// separate server process prints, and the addresses and end counts that the window's handlers
// record in the fixture. A test writes its pages into the server's folder, opens a window, steers
// it with scripts and pumps the GLib main loop until the awaited line or callback turns up. The
// loop runs on the test's own thread, so posted work waits until a test pumps. What mustn't happen
// is checked after a later event was seen or after some extra time.
constexpr const char* kTitle = "Sign-in window test";

// Reports the page's load to the server, so that the test knows the page is there.
constexpr const char* kLoadBeacon =
    "<script>addEventListener('load', () => fetch('/loaded?' + location.pathname.slice(1)))"
    "</script>";

// The page server (signin_pages.py) serving the pages a test writes, and what it was asked.
class PageServer {
 public:
  // Blocks until the server prints its first line, which must carry the port; anything else
  // throws, so a test never runs against a server that isn't listening.
  explicit PageServer(bool tls = false) : dir_("envelark-signin-pages") {
    std::vector<std::string> argv = {"/usr/bin/python3", ENVELARK_SIGNIN_PAGES, dir_.path()};
    if (tls) {
      // Made before the process starts, because the server gets the paths of the certificate and
      // key on its command line.
      ca_ = peers::make_test_ca(dir_.path());
      argv.insert(argv.end(), {"--tls", ca_.cert_file, ca_.key_file});
    }
    server_ = std::make_unique<peers::Process>(argv, dir_.path() + "/server.err", true);
    const std::string line = server_->read_line(10s);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the page server didn't start");
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + line.substr(5) + "/";
  }

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a window can ask for it. The beacon added to each page sends the path without its query:
  // "second.html?step=2" is reported as "GET /loaded?second.html".
  void page(const std::string& name, const std::string& body) const {
    std::ofstream(dir_.path() + "/" + name) << "<!doctype html><body>" << body << kLoadBeacon;
  }
  std::string url(const std::string& path) const { return base_ + path; }
  const std::string& server_certificate() const { return ca_.cert_file; }

  // What the server printed so far, one request per line ("GET /path?query").
  const std::vector<std::string>& lines() {
    // Takes lines until none comes within 5 ms. They are added to lines_, which is never cleared,
    // so each check looks at everything printed since the server started.
    for (std::string line = server_->read_line(5ms); !line.empty(); line = server_->read_line(5ms))
      lines_.push_back(line);
    return lines_;
  }
  // Compares whole lines, so a query has to be spelled out; saw_any_starting() is there for checks
  // on a path alone.
  bool saw(const std::string& line) { return std::ranges::count(lines(), line) > 0; }
  bool saw_any_starting(const std::string& start) {
    return std::ranges::any_of(lines(), [&](const std::string& l) { return l.starts_with(start); });
  }

 private:
  // Members are destroyed from the last to the first, so the server process is let go before the
  // folder it serves from.
  peers::TempDir dir_;
  peers::TestCa ca_;
  std::unique_ptr<peers::Process> server_;
  std::string base_;
  std::vector<std::string> lines_;
};

// Runs the main loop, as the shell's main thread does, until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  // Running out of time gives false and no test failure of its own, so callers wrap the call in an
  // expectation. A condition that already holds returns true without a turn of the loop.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE keeps the call from blocking: it handles what is ready and then lets `done` be checked
    // again, which matters for conditions that no GLib event announces, such as a line from the
    // server.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the main loop for a while, for whatever else would follow.
void pump_for(std::chrono::milliseconds span) {
  // The span has to stay below pump_until's default limit of 30 seconds, which would otherwise end
  // the wait early without a word.
  const auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > end; });
}

// Looks among GTK's own windows and not the shell's, so a test can check the real window behind a
// label. With several of the same title the last in the list wins; with none the result is null.
GtkWindow* toplevel_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* at = all; at; at = at->next) {
    // A window without a title gives null here, which must not reach the string comparison.
    const char* its = gtk_window_get_title(GTK_WINDOW(at->data));
    if (its && title == its) found = GTK_WINDOW(at->data);
  }
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(all);
  return found;
}

// Counts every toplevel of the process, hidden ones too, so tests compare it with an earlier count
// and not with a fixed number.
int toplevel_count() {
  GList* all = gtk_window_list_toplevels();
  int count = static_cast<int>(g_list_length(all));
  g_list_free(all);
  return count;
}

// A script that follows a link to `uri` as a click would.
std::string click_to(const std::string& uri) {
  // The braces keep `a` local to the block, so the script can run twice in one page without
  // declaring a name again. `uri` lands between single quotes as it is and must not contain one.
  return "{ const a = document.createElement('a'); a.href = '" + uri +
         "'; document.body.append(a); a.click(); }";
}

std::string escaped(const std::string& text) {
  // With no reserved characters allowed, "a?b=c&d" becomes "a%3Fb%3Dc%26d". A whole address thus
  // fits into one query value, and its own "&" doesn't split it.
  char* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result = out;
  // GLib allocated the text, so it is copied first and then released with GLib's own function.
  g_free(out);
  return result;
}

class SignInWindowTest : public ::testing::Test {
 protected:
  SignInWindowConfig config(const std::string& path) const {
    SignInWindowConfig config;
    config.label = "sign-in";
    config.url = server_->url(path);
    config.title = kTitle;
    return config;
  }
  SignInWindowHandlers handlers() {
    // Notes the address before the verdict, so refused navigations are in asked_ too. allow_ is
    // looked up on each call, which lets a test change the rule while the window is open.
    return {[this](const std::string& uri) {
              asked_.push_back(uri);
              return allow_(uri);
            },
            [this] { ++destroyed_; }};
  }
  // Opens the window on `path` and waits for the page to load.
  Window* open(const std::string& path) { return open(config(path)); }
  Window* open(const SignInWindowConfig& config) {
    // Starts the count again for each window, so a test can open several in turn; asked_ keeps
    // growing until the test clears it.
    destroyed_ = 0;
    auto window = shell_->create_sign_in_window(config, handlers());
    if (!window) {
      ADD_FAILURE() << window.error();
      return nullptr;
    }
    const std::string loaded = "GET /loaded?" + config.url.substr(server_->url("").size());
    // A page that doesn't load is recorded as a failure, but the window is still returned; null
    // means only that it couldn't be built.
    EXPECT_TRUE(pump_until([&] { return server_->saw(loaded); }))
        << "never loaded: " << loaded << "\n"
        << what_happened();
    return *window;
  }
  // Waits for the window's end, then a little longer for a second one that mustn't come.
  void expect_destroyed_once() {
    EXPECT_TRUE(pump_until([&] { return destroyed_ > 0; }));
    pump_for(300ms);
    EXPECT_EQ(destroyed_, 1);
    // Asks both the shell and GTK, since one could have forgotten the window while the other still
    // holds it.
    EXPECT_EQ(shell_->find_window("sign-in"), nullptr);
    EXPECT_EQ(toplevel_titled(kTitle), nullptr);
  }
  std::string what_happened() {
    std::string text = "asked:";
    for (const auto& uri : asked_) text += " " + uri;
    text += "\nthe server got:";
    for (const auto& line : server_->lines()) text += "\n  " + line;
    return text;
  }
  bool asked(const std::string& uri) const { return std::ranges::count(asked_, uri) > 0; }

  // Declared before the shell, which calls into them as it goes.
  std::vector<std::string> asked_;
  int destroyed_ = 0;
  std::function<bool(const std::string&)> allow_ = [](const std::string&) { return true; };
  std::unique_ptr<PageServer> server_ = std::make_unique<PageServer>();
  std::unique_ptr<Shell> shell_ = create_shell({});
};

TEST_F(SignInWindowTest, TheFirstPageALinkAndAFormPostLoadAndEachIsAskedFirst) {
  server_->page("first.html", "<a id=next href='/second.html?step=2'>next</a>");
  server_->page("second.html",
                "<form id=form method=post action='/posted.html'>"
                "<input name=user value=alice></form>");
  server_->page("posted.html", "signed in");
  ASSERT_NE(open("first.html"), nullptr);

  shell_->run_script_in_window("sign-in", "document.getElementById('next').click()");
  EXPECT_TRUE(pump_until([&] { return server_->saw("GET /loaded?second.html"); }));
  shell_->run_script_in_window("sign-in", "document.getElementById('form').submit()");
  EXPECT_TRUE(pump_until([&] { return server_->saw("GET /loaded?posted.html"); }));

  EXPECT_TRUE(server_->saw("POST /posted.html"));
  EXPECT_TRUE(server_->saw("BODY user=alice"));
  // Compared as a whole, so an extra ask, a repeated one or another order fails as well. The load
  // beacons are fetches and not navigations, so they aren't in the list.
  EXPECT_EQ(asked_, (std::vector<std::string>{server_->url("first.html"),
                                              server_->url("second.html?step=2"),
                                              server_->url("posted.html")}));
}

TEST_F(SignInWindowTest, ARefusedNavigationIsAskedWithItsFullAddressAndNeverRequested) {
  server_->page("start.html", "start");
  server_->page("after.html", "after");
  const std::string refused_page = server_->url("refused.html?code=abc&state=x%20y");
  const std::string callback = server_->url("fastmail/callback?code=c0de&state=s1");
  const std::string portless_callback = "http://127.0.0.1/fastmail/callback?code=c0de&state=s2";
  const std::string app_uri = "com.example.app:/?code=c0de&state=s3";
  // Allows this server's pages except those under "refused" and "fastmail". The address without a
  // port and the app's own scheme fail the first condition, as neither starts with the server's
  // prefix.
  allow_ = [&](const std::string& uri) {
    return uri.starts_with(server_->url("")) && !uri.starts_with(server_->url("refused")) &&
           !uri.starts_with(server_->url("fastmail"));
  };
  struct Case {
    const char* name;
    std::string script;
    std::string refused;
  };
  // The first four reach the refused page straight from the open page. The last three start with
  // an allowed address under "redirect", so the filter has to be asked again for the redirect's
  // target.
  const Case cases[] = {
      {"a link", click_to(refused_page), refused_page},
      {"a script", "location.href = '" + refused_page + "'", refused_page},
      {"a form post",
       "{ const f = document.createElement('form'); f.method = 'post'; f.action = '" +
           refused_page + "'; document.body.append(f); f.submit(); }",
       refused_page},
      {"a subframe",
       "{ const f = document.createElement('iframe'); f.src = '" + refused_page +
           "'; document.body.append(f); }",
       refused_page},
      {"a server redirect", click_to(server_->url("redirect?to=" + escaped(callback))), callback},
      {"a server redirect to a loopback callback",
       click_to(server_->url("redirect?to=" + escaped(portless_callback))), portless_callback},
      {"a server redirect to an app's own scheme",
       click_to(server_->url("redirect?to=" + escaped(app_uri))), app_uri},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window* window = open("start.html");
    ASSERT_NE(window, nullptr);
    shell_->run_script_in_window("sign-in", c.script);
    // Matches the full address, so a filter that was given it without its query, or with "%20"
    // decoded, would fail here.
    EXPECT_TRUE(pump_until([&] { return asked(c.refused); }));
    // A page that loads after it shows that the refused one had its chance to be requested.
    shell_->run_script_in_window("sign-in", click_to(server_->url("after.html")));
    EXPECT_TRUE(pump_until([&] { return server_->saw("GET /loaded?after.html"); }));
    EXPECT_FALSE(server_->saw_any_starting("GET /refused"));
    EXPECT_FALSE(server_->saw_any_starting("POST /refused"));
    EXPECT_FALSE(server_->saw_any_starting("GET /fastmail"));
    // Closed and waited for in each round, because the next one opens a window under the same
    // label.
    window->close();
    expect_destroyed_once();
    // Several cases share one refused address, so an ask left over from the last case would
    // satisfy the next one's wait. Clearing comes after the window's end, when it can add no more.
    asked_.clear();
  }
}

TEST_F(SignInWindowTest, PopUpsGiveNoWindowAndNoRequest) {
  server_->page("start.html", "<a id=blank target=_blank href='/popup-link.html'>new</a>");
  server_->page("after.html", "after");
  ASSERT_NE(open("start.html"), nullptr);
  // Counted with the sign-in window already open, so the number must stay exactly the same.
  const int windows = toplevel_count();

  // Tries a link with a target, a script's window.open without a click, and one from inside a
  // click handler, since browsers commonly treat a pop-up that follows a click more leniently.
  shell_->run_script_in_window("sign-in", "document.getElementById('blank').click()");
  shell_->run_script_in_window("sign-in", "window.open('/popup-script.html')");
  shell_->run_script_in_window("sign-in",
                               "{ const b = document.createElement('button');"
                               "  b.onclick = () => window.open('/popup-click.html'); "
                               "document.body.append(b); b.click(); }");
  // An ordinary navigation goes last; once its page has loaded, the pop-ups before it have had
  // their turn.
  shell_->run_script_in_window("sign-in", click_to(server_->url("after.html")));
  EXPECT_TRUE(pump_until([&] { return server_->saw("GET /loaded?after.html"); }));

  EXPECT_EQ(toplevel_count(), windows);
  EXPECT_FALSE(server_->saw_any_starting("GET /popup"));
  // The filter isn't consulted for pop-ups either, so allowing everything, as it does here, can't
  // let one through.
  EXPECT_TRUE(std::ranges::none_of(
      asked_, [](const std::string& uri) { return uri.find("popup") != std::string::npos; }));
}

TEST_F(SignInWindowTest, TheAppsSchemesPageScriptBridgeAndScriptsAreOutOfReach) {
  int scheme_requests = 0;
  shell_->register_scheme("app", [&](SchemeRequest, SchemeResponder respond) {
    ++scheme_requests;
    respond({200, "text/html", {}, {}, {}});
  });
  // The scheme, page script and message handler are all set up before the window opens, so their
  // absence in it can't come from nothing having been registered.
  shell_->set_page_script("fetch('/page-script-ran')");
  shell_->set_message_handler([](PageMessage, MessageResponder respond) { respond(""); });
  // The page reports on itself: the optional chaining turns a missing object at any level into
  // "absent" without an error, and the image and the fetch try the app's scheme as subresources.
  server_->page(
      "start.html",
      "<img src='app://local/image'><script>"
      "fetch('/bridge-' + (window.webkit?.messageHandlers?.envelark ? 'present' : 'absent'));"
      "fetch('app://local/fetched').catch(() => {});</script>");
  server_->page("after.html", "after");
  ASSERT_NE(open("start.html"), nullptr);
  EXPECT_TRUE(pump_until([&] { return server_->saw("GET /bridge-absent"); }));

  // Asked, allowed, and still nothing is served; in a frame, so that the page stays.
  shell_->run_script_in_window("sign-in",
                               "{ const f = document.createElement('iframe');"
                               "  f.src = 'app://local/navigated'; document.body.append(f); }");
  EXPECT_TRUE(pump_until([&] { return asked("app://local/navigated"); }));
  shell_->evaluate_in_pages("fetch('/evaluated')");
  // After the scripts above, in the order posted.
  shell_->post_to_main(
      [&] { shell_->run_script_in_window("sign-in", click_to(server_->url("after.html"))); });
  EXPECT_TRUE(pump_until([&] { return server_->saw("GET /loaded?after.html"); }));

  // One count covers the image, the fetch and the frame, since each would have gone through the
  // same handler.
  EXPECT_EQ(scheme_requests, 0);
  EXPECT_FALSE(server_->saw("GET /page-script-ran"));
  EXPECT_FALSE(server_->saw("GET /evaluated"));
}

TEST_F(SignInWindowTest, DestroyedComesOnceHoweverTheWindowGoes) {
  server_->page("start.html", "start");
  struct Case {
    const char* name;
    std::function<void(Window&)> end;
  };
  const Case cases[] = {
      {"close()",
       [&](Window& window) {
         window.close();
         // No loop has run since close(), so a count above 0 could only come from inside the call.
         EXPECT_EQ(destroyed_, 0) << "close() must not destroy inside the call";
       }},
      {"close() twice",
       [](Window& window) {
         // The second call comes before the loop runs, while the first one's destruction is still
         // pending, and must not lead to a second `destroyed`.
         window.close();
         window.close();
       }},
      {"close() from the navigation filter",
       [&](Window& window) {
         // Closes the window while its navigation still waits for the filter's answer, as a caller
         // would on recognising its callback address.
         allow_ = [&](const std::string&) {
           window.close();
           return false;
         };
         shell_->run_script_in_window("sign-in", click_to(server_->url("callback?code=1")));
       }},
      {"the window manager's close",
       [](Window&) {
         GtkWindow* toplevel = toplevel_titled(kTitle);
         // A failed ASSERT leaves only this lambda; the test itself goes on to
         // expect_destroyed_once().
         ASSERT_NE(toplevel, nullptr);
         gtk_window_close(toplevel);
       }},
      {"the shell's end",
       [&](Window&) {
         // Unlike close(), ending the shell must report the window's end before it returns, hence
         // the check without pumping.
         shell_.reset();
         EXPECT_EQ(destroyed_, 1);
         // A new shell is needed at once, because expect_destroyed_once() looks the label up in
         // it.
         shell_ = create_shell({});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back in every round, because one case leaves a filter that refuses everything and refers
    // to a window that is gone by then.
    allow_ = [](const std::string&) { return true; };
    Window* window = open("start.html");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(shell_->find_window("sign-in"), window);
    c.end(*window);
    expect_destroyed_once();
  }
}

TEST_F(SignInWindowTest, AClosedWindowGivesItsLabelUpAtOnce) {
  server_->page("start.html", "start");
  ASSERT_NE(open("start.html"), nullptr);
  int second_destroyed = 0;  // the first one's end is counted in destroyed_
  Window* first = shell_->find_window("sign-in");
  first->close();
  EXPECT_EQ(shell_->find_window("sign-in"), nullptr);
  // Has a counter of its own, so that the ends of two windows with the same label can be told
  // apart.
  auto second = shell_->create_sign_in_window(
      config("start.html"), {[](const std::string&) { return true; }, [&] { ++second_destroyed; }});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*second, first);
  EXPECT_EQ(shell_->find_window("sign-in"), *second);
  EXPECT_TRUE(pump_until([&] { return destroyed_ > 0; }));
  pump_for(300ms);
  EXPECT_EQ(destroyed_, 1);  // the first window's handlers
  EXPECT_EQ(second_destroyed, 0);
  // Repeated after the first window is really gone: its late clean-up must not take the label away
  // from the window that now has it.
  EXPECT_EQ(shell_->find_window("sign-in"), *second);
  (*second)->close();
  // The handler refers to a local variable, and the shell outlives this function, so the window
  // has to end before the test returns.
  EXPECT_TRUE(pump_until([&] { return second_destroyed > 0; }));
}

TEST_F(SignInWindowTest, TheParentWindowOwnsIt) {
  // Answers with an empty page, just enough for the main window to have something to load.
  shell_->register_scheme("app", [](SchemeRequest, SchemeResponder respond) {
    respond({200, "text/html", {}, {}, {}});
  });
  shell_->create_window({.label = "main", .url = "index.html", .title = "Main test window"}, {});
  server_->page("start.html", "start");

  SignInWindowConfig owned = config("start.html");
  owned.parent_label = "main";
  ASSERT_NE(open(owned), nullptr);
  // The transient parent is how GTK records a window's owner.
  EXPECT_EQ(gtk_window_get_transient_for(toplevel_titled(kTitle)),
            toplevel_titled("Main test window"));
  shell_->find_window("sign-in")->close();
  expect_destroyed_once();

  SignInWindowConfig orphan = config("start.html");
  // A label that no window has is no error; the sign-in window then simply has no owner.
  orphan.parent_label = "nowhere";
  ASSERT_NE(open(orphan), nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(toplevel_titled(kTitle)), nullptr);
}

TEST_F(SignInWindowTest, AWindowThatCantBeBuiltSaysWhy) {
  server_->page("start.html", "start");
  // Stays open for the whole test, so that the label "sign-in" is taken for the first case.
  ASSERT_NE(open("start.html"), nullptr);
  struct Case {
    const char* name;
    std::function<void(SignInWindowConfig&, SignInWindowHandlers&)> change;
  };
  const Case cases[] = {
      {"the label taken",
       [](SignInWindowConfig& c, SignInWindowHandlers&) { c.label = "sign-in"; }},
      {"a relative address",
       [](SignInWindowConfig& c, SignInWindowHandlers&) { c.url = "start.html"; }},
      {"another scheme",
       [](SignInWindowConfig& c, SignInWindowHandlers&) { c.url = "file:///etc/passwd"; }},
      {"no navigation filter",
       [](SignInWindowConfig&, SignInWindowHandlers& h) { h.allow_navigation = nullptr; }},
      {"a certificate without its host",
       [](SignInWindowConfig& c, SignInWindowHandlers&) {
         c.trusted_certificate_file = "/nonexistent.pem";
       }},
      {"a certificate that isn't there",
       [](SignInWindowConfig& c, SignInWindowHandlers&) {
         // The host is given this time, which leaves the missing file as the only thing to object
         // to.
         c.trusted_certificate_file = "/nonexistent.pem";
         c.trusted_host = "127.0.0.1";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInWindowConfig changed = config("start.html");
    // Each case starts from a working configuration under a free label and changes one thing, so
    // the failure has a single cause.
    changed.label = "other";
    SignInWindowHandlers changed_handlers = handlers();
    c.change(changed, changed_handlers);
    const int windows = toplevel_count();
    auto window = shell_->create_sign_in_window(changed, std::move(changed_handlers));
    ASSERT_FALSE(window.has_value());
    EXPECT_FALSE(window.error().empty());
    // A failed attempt must not leave a half-built window behind.
    EXPECT_EQ(toplevel_count(), windows);
  }
}

TEST_F(SignInWindowTest, APageOverTlsLoadsOnlyWithTheServersCertificateTrusted) {
  // Replaces the plain server before config() is called, since that takes its addresses from
  // server_.
  server_ = std::make_unique<PageServer>(true);
  server_->page("secure.html", "secure");
  SignInWindowConfig trusted = config("secure.html");
  trusted.trusted_certificate_file = server_->server_certificate();
  trusted.trusted_host = "127.0.0.1";
  Window* window = open(trusted);
  ASSERT_NE(window, nullptr);
  window->close();
  expect_destroyed_once();

  // The same server, a window of its own: the trust given to the last one went with it.
  // The first window may leave a refused connection of its own behind, so a TLS failure alone
  // doesn't say the second window has tried yet: wait for its ask as well.
  ASSERT_TRUE(shell_->create_sign_in_window(config("secure.html"), handlers()).has_value());
  // This window is made without open(), which would wait for a load that mustn't come. asked_
  // still holds the first window's ask, so the second one brings the count to 2.
  EXPECT_TRUE(pump_until([&] {
    return std::ranges::count(asked_, server_->url("secure.html")) == 2 &&
           server_->saw_any_starting("TLS-FAILED");
  }));
  pump_for(1s);
  // The single request is the trusted window's; the second window never got past the TLS
  // handshake.
  EXPECT_EQ(std::ranges::count(server_->lines(), "GET /secure.html"), 1);
  EXPECT_EQ(std::ranges::count(asked_, server_->url("secure.html")), 2);
}

}  // namespace
}  // namespace envelark::platform
