// The desktop shell: the event loop, the web view's URL schemes, the bridge between the page and
// native code, and the windows. The Linux build backs it with GTK 3 and WebKitGTK.
//
// Everything here is called on the main thread unless it says otherwise.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace envelark::platform {

struct Header {
  std::string name;  // lower-case
  std::string value;
};

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;
  std::vector<Header> headers;
  std::vector<std::byte> body;  // what a POST carried
  std::string window_label;     // the window of the page that asked; empty when unknown
  std::string page_uri;         // that page's address

  const std::string* header(std::string_view name) const {
    for (const Header& h : headers)
      if (h.name == name) return &h.value;
    return nullptr;
  }
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<Header> headers;
  std::vector<std::byte> body;
  // When set, the body is this file's content instead, streamed to the page as it reads; a file
  // that can't be opened answers 404 without headers.
  std::string body_file;
};

// Delivers the response; call exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Must return at once; the response may follow later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// A message the page posted through the bridge.
struct PageMessage {
  std::string window_label;
  std::string page_uri;
  std::string text;
};
// Settles the page's promise with `reply` (text the page script reads); once, from any thread.
using MessageResponder = std::function<void(std::string reply)>;
using MessageHandler = std::function<void(PageMessage, MessageResponder)>;

enum class NavigationButton { back, forward };

// A key pressed in the web view, by its value as the page names it ("u", "#", "Delete", "F5",
// "ArrowLeft") and the modifiers held.
struct KeyPress {
  std::string key;
  bool ctrl = false, alt = false, meta = false, shift = false;
};

struct WindowHandlers {
  // A page asked for a new window or a navigation away from the app; `user_initiated` when the
  // user clicked. Nothing is ever loaded in the app for it.
  std::function<void(const std::string& uri, bool user_initiated)> open_elsewhere;
  // A right click that no script of the page answered, outside a text field: over a message's
  // frame, whose script never runs, the page still shows its own menu there. The web view's own
  // menu never shows for it. `x` and `y` are in the page's CSS pixels.
  std::function<void(double x, double y)> menu_requested;
  // The mouse's back or forward button was released over the web view. WebKit sees neither its
  // press nor its release (it passes neither to the page's scripts and would navigate the view
  // itself): the page decides what they do.
  std::function<void(NavigationButton)> navigation_button;
  // Every key press of a character, Delete, F5 or the left and right arrows, before the page
  // sees it. With the focus in a message's frame, whose script never runs, no script of the page
  // hears the key at all: the page's window-wide keys still act on what they show.
  std::function<void(const KeyPress&)> key_pressed;
  std::function<void()> resized;
  // The user or the page asked to close the window.
  std::function<void()> close_requested;
};

// A browser window of its own in which a person signs in to a service. It shares nothing with
// the app's windows: its web context is ephemeral and sandboxed, none of the app's schemes,
// page script or bridge are in reach, and evaluate_in_pages never runs in it.
struct SignInWindowConfig {
  std::string label;  // as find_window looks it up; unique among the windows
  std::string url;    // the first page, an absolute http or https address
  std::string title;
  double width = 480, height = 720;  // inner size, logical pixels
  std::string parent_label;          // when a window of this label exists it becomes the owner
  // Tests only: their server's own certificate (a PEM file), trusted for that one host, since
  // the test authority isn't in the system store.
  std::string trusted_certificate_file, trusted_host;
};

struct SignInWindowHandlers {
  // Before every navigation of the window (the first page, links, form posts, server redirects,
  // script navigations, subframes), with the target's full address; false refuses it and
  // nothing is requested. Pop-ups never get here: they are refused without a look.
  std::function<bool(const std::string& uri)> allow_navigation;
  // Exactly once, however the window went (close(), the user, the shell's end); the Window is
  // gone by then.
  std::function<void()> destroyed;
};

struct ShellOptions {
  // The scheme and host the app's own page is served from, as in "app://local/".
  std::string page_scheme = "app";
  // Lets a WebDriver session drive the window (the web view is built under its control).
  bool automation = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Before the first window: a scheme served by `handler`, marked secure and CORS-enabled.
  virtual void register_scheme(const std::string& name, SchemeHandler handler) = 0;
  // Before the first window: a script run in the top frame of every page before the page's own.
  virtual void set_page_script(std::string source) = 0;
  virtual void set_message_handler(MessageHandler handler) = 0;

  // Builds a window showing `config.url` below the page scheme's origin.
  virtual Window& create_window(const WindowConfig& config, WindowHandlers handlers) = 0;
  virtual Window* find_window(std::string_view label) = 0;

  // Builds and shows a sign-in window, or says why it couldn't. Its close() destroys it, soon
  // after and never inside the call; from close() on, find_window no longer finds it and its
  // label is free for a new window.
  virtual std::expected<Window*, std::string> create_sign_in_window(
      const SignInWindowConfig& config, SignInWindowHandlers handlers) = 0;
  // Runs `script` in the top frame of the window with that label, if there is one.
  virtual void run_script_in_window(std::string_view label, std::string script) = 0;

  // Runs `script` in the top frame of every app page (never a sign-in window's). Any thread;
  // scripts run in the order given.
  virtual void evaluate_in_pages(std::string script) = 0;
  // Runs `task` on the main thread. Any thread; tasks run in the order given.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Calls `readable` on the main thread whenever `fd` can be read.
  virtual void watch_fd(int fd, std::function<void()> readable) = 0;

  // Runs the event loop until exit(); `ready` is called once the loop runs.
  virtual int run(std::function<void()> ready) = 0;
  virtual void exit(int code) = 0;
};

// The shell of this platform. Fails when there is no display.
std::unique_ptr<Shell> create_shell(const ShellOptions& options);

// Hands `uri` to the desktop's default handler; false when none took it.
bool open_with_desktop(const std::string& uri);

}  // namespace envelark::platform
