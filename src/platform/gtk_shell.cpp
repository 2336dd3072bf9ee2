// The desktop shell on GTK 3 and WebKitGTK: one web context for every app window, the app's URL
// schemes, the page bridge (a user script and a script message handler with replies), frameless
// windows that the page drags and the edges resize, and sign-in windows apart from all that.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "base/error.h"

#include "platform/icon.h"
#include "platform/shell.h"
#include "platform/system_facts.h"
#include "platform/window_state.h"
#include "platform/xdg_desktop.h"

namespace envelark::platform {

namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs a callback without letting an exception reach GTK.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "envelark: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "envelark: unexpected failure in a shell callback\n");
  }
}

constexpr int kEdge = 5;  // pixels of the frame that resize the frameless window

std::string navigation_target(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // No page needs device, location or notification rights of the web view.
  webkit_permission_request_deny(request);
  return TRUE;
}

class GtkShell;

// A top-level window holding one web view: what the app's windows and sign-in windows share.
class GtkViewWindow : public Window {
 public:
  void show() override {
    keep_on_a_monitor();
    gtk_widget_show_all(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  bool in_front() const {
    if (!gtk_widget_get_visible(window_) || !gtk_window_is_active(GTK_WINDOW(window_)))
      return false;
    GdkWindow* surface = gtk_widget_get_window(window_);
    return surface && !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
  }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void toggle_maximize() override {
    if (is_maximized())
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  }
  bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // A window left where no monitor is any more (one unplugged while it was hidden) comes back
  // centred on the primary monitor, no larger than its work area.
  void keep_on_a_monitor() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    // Enough of the top edge to grab it with the pointer.
    GdkRectangle grip{x, y, std::max(1, std::min(width, 100)), 40};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area;
      gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
      if (gdk_rectangle_intersect(&grip, &area, nullptr)) return;
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0)
      primary = gdk_display_get_monitor(display, 0);
    if (!primary) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(primary, &area);
    width = std::min(width, area.width);
    height = std::min(height, area.height);
    gtk_window_resize(window, width, height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  void run_script(const std::string& script) const {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 protected:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class GtkWebWindow final : public GtkViewWindow {
 public:
  GtkWebWindow(GtkShell& shell, const WindowConfig& config, WindowHandlers handlers);
  ~GtkWebWindow() override { gtk_widget_destroy(window_); }

  const std::string& label() const override { return config_.label; }
  void close() override {
    if (handlers_.close_requested) handlers_.close_requested();
  }
  void start_dragging() override {
    if (!press_.valid) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), press_.button, press_.x_root, press_.y_root,
                               press_.time);
    press_.valid = false;
  }

  WebKitUserContentManager* content() const { return content_.get(); }
  std::string page_uri() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

 private:
  static gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_view_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_frame_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_frame_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);

  std::optional<GdkWindowEdge> edge_at(double x, double y) const;

  GtkShell& shell_;
  WindowConfig config_;
  WindowHandlers handlers_;
  GRef<WebKitUserContentManager> content_;
  int width_ = 0, height_ = 0;
  struct Press {
    bool valid = false;
    int button = 0, x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

// A browser window for signing in to a service, in a web context of its own (see shell.h). It
// lives until its widget is destroyed, whoever does that; the shell then forgets it.
class GtkSignInWindow final : public GtkViewWindow {
 public:
  GtkSignInWindow(GtkShell& shell, std::uint64_t serial, const SignInWindowConfig& config,
                  SignInWindowHandlers handlers, GRef<WebKitWebContext> context, GtkWidget* owner);
  ~GtkSignInWindow() override {
    if (!window_) return;
    disconnect();
    gtk_widget_destroy(window_);
  }

  const std::string& label() const override { return label_; }
  void close() override;
  void start_dragging() override {}  // the window manager's title bar moves it

  std::uint64_t serial() const { return serial_; }
  // Asked to close: it goes on a later pass of the loop, and its label is free at once, so
  // that a new sign-in window may take it meanwhile.
  bool closing() const { return closing_; }
  void destroy() { gtk_widget_destroy(window_); }

 private:
  void disconnect() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkShell& shell_;
  std::uint64_t serial_;
  std::string label_;
  SignInWindowHandlers handlers_;
  bool closing_ = false;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(const ShellOptions& options) : options_(options) {
    context_.reset(webkit_web_context_new());
    // The page shows hostile mail: its web process runs in the sandbox.
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    // A memory cache of moderate size, where the document viewer's model keeps none: the page's
    // head asks for the interface font ahead, and only from the cache does its first layout get
    // it; without, it lays the first screen out in each stand-in font of the family list (a
    // font look-up each) before the font comes, most of the time to its first frame. Answers of
    // the app's own schemes never go to the disk cache.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation), this);
    }
    register_scheme_name(options.page_scheme);
    // Nothing the app shows is ever saved by the web view: a message's parts are saved by the
    // program itself, so a download from a body (a link, a dragged address) goes nowhere.
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);
  }

  ~GtkShell() override {
    if (refreshing_) g_cancellable_cancel(refreshing_.get());
    fail_waiting_replies();
    // Each one's destroyed handler still finds the shell whole.
    while (!sign_in_windows_.empty()) sign_in_windows_.back()->destroy();
    windows_.clear();
  }

  void register_scheme(const std::string& name, SchemeHandler handler) override {
    auto* entry = new SchemeEntry{this, std::move(handler)};
    webkit_web_context_register_uri_scheme(
        context_.get(), name.c_str(), on_scheme_request, entry,
        [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    if (name != options_.page_scheme) register_scheme_name(name);
  }

  void set_page_script(std::string source) override { page_script_ = std::move(source); }
  void set_message_handler(MessageHandler handler) override {
    message_handler_ = std::move(handler);
  }

  Window& create_window(const WindowConfig& config, WindowHandlers handlers) override {
    windows_.push_back(std::make_unique<GtkWebWindow>(*this, config, std::move(handlers)));
    return *windows_.back();
  }

  Window* find_window(std::string_view label) override { return view_window(label); }

  std::expected<Window*, std::string> create_sign_in_window(const SignInWindowConfig& config,
                                                            SignInWindowHandlers handlers) override;

  void run_script_in_window(std::string_view label, std::string script) override {
    if (GtkViewWindow* window = view_window(label)) window->run_script(script);
  }

  void evaluate_in_pages(std::string script) override {
    post_to_main([this, script = std::move(script)] {
      for (auto& window : windows_) window->run_script(script);
    });
  }

  void post_to_main(std::function<void()> task) override {
    bool schedule;
    {
      std::lock_guard lock(queue_mutex_);
      schedule = queue_.empty();
      queue_.push_back(std::move(task));
    }
    // Always later, never inside the caller's frame, even on the main thread.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }

  void watch_fd(int fd, std::function<void()> readable) override {
    auto* entry = new std::function<void()>(std::move(readable));
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          guarded([&] { (*static_cast<std::function<void()>*>(data))(); });
          return G_SOURCE_CONTINUE;
        },
        entry, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  int run(std::function<void()> ready) override {
    post_to_main(std::move(ready));
    gtk_main();
    return exit_code_;
  }

  void exit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

  WebKitWebContext* context() const { return context_.get(); }
  const ShellOptions& options() const { return options_; }
  const std::string& page_script() const { return page_script_; }

  GtkWebWindow* window_of(WebKitWebView* view) {
    for (auto& window : windows_)
      if (window->view() == view) return window.get();
    return nullptr;
  }
  GtkWebWindow* window_of(WebKitUserContentManager* content) {
    for (auto& window : windows_)
      if (window->content() == content) return window.get();
    return nullptr;
  }

  GtkSignInWindow* sign_in_window(std::uint64_t serial) {
    for (auto& window : sign_in_windows_)
      if (window->serial() == serial) return window.get();
    return nullptr;
  }
  // Its widget is being destroyed: the window is dropped.
  void forget(GtkSignInWindow* gone) {
    std::erase_if(sign_in_windows_, [gone](const auto& window) { return window.get() == gone; });
  }

  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  // Gives the page `text` as the reply's value, or fails the call when there is none; takes the
  // reply's reference. Main thread.
  void finish_reply(WebKitScriptMessageReply* reply, std::optional<std::string> text);

 private:
  GtkViewWindow* view_window(std::string_view label) {
    for (auto& window : windows_)
      if (window->label() == label) return window.get();
    for (auto& window : sign_in_windows_)
      if (window->label() == label && !window->closing()) return window.get();
    return nullptr;
  }

  struct SchemeEntry {
    GtkShell* shell;
    SchemeHandler handler;
  };

  void register_scheme_name(const std::string& name) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  static gboolean drain(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(shell->queue_mutex_);
        if (shell->queue_.empty()) break;
        task = std::move(shell->queue_.front());
        shell->queue_.pop_front();
      }
      guarded(task);
    }
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  // WebKit lent a value in this context just now. Main thread.
  void note_lent_context(JSCContext* context) {
    lent_context_.reset(JSC_CONTEXT(g_object_ref(context)));
    lent_at_ = std::chrono::steady_clock::now();
  }
  // A trivial script run in the main window hands back a value in the context WebKit uses now.
  void refresh_lent_context();
  static void on_refreshed(GObject* view, GAsyncResult* result, gpointer data);
  void fail_waiting_replies();

  ShellOptions options_;
  GRef<WebKitWebContext> context_;
  std::string page_script_;
  MessageHandler message_handler_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  std::vector<std::unique_ptr<GtkSignInWindow>> sign_in_windows_;
  std::uint64_t next_serial_ = 0;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  // WebKit reads a reply's value as a value of the one script context it keeps for the page's
  // messages and scripts' results, which it drops after ten seconds unused and makes anew when
  // next needed (so it ends one virtual machine and starts another); a value of any other
  // context (the shell's own, or one WebKit has dropped) is read across machines and corrupts
  // both. So a reply's value is made in the context WebKit lent a value in last, while that is
  // recent enough to be still in use; a reply that finds it older waits for a fresh one.
  GRef<JSCContext> lent_context_;
  std::chrono::steady_clock::time_point lent_at_;
  struct WaitingReply {
    WebKitScriptMessageReply* reply;
    std::string text;
  };
  std::vector<WaitingReply> waiting_replies_;
  GRef<GCancellable> refreshing_;  // while a fresh context is asked for
  int exit_code_ = 0;
};

// --- URL schemes ----------------------------------------------------------------------------

std::vector<std::byte> read_stream(GInputStream* stream) {
  std::vector<std::byte> bytes;
  if (!stream) return bytes;
  char buffer[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    auto* begin = reinterpret_cast<const std::byte*>(buffer);
    bytes.insert(bytes.end(), begin, begin + n);
  }
  return bytes;
}

// Answers a scheme request on the main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GRef<GInputStream> stream;
  gint64 length = static_cast<gint64>(response.body.size());
  if (!response.body_file.empty()) {
    GRef<GFile> file(g_file_new_for_path(response.body_file.c_str()));
    GFileInputStream* in = g_file_read(file.get(), nullptr, nullptr);
    GFileInfo* info =
        in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
           : nullptr;
    if (info) {
      length = g_file_info_get_size(info);
      g_object_unref(info);
      stream.reset(G_INPUT_STREAM(in));
    } else {
      if (in) g_object_unref(in);
      response = SchemeResponse{404, {}, {}, {}, {}};
      length = 0;
    }
  }
  if (!stream) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    stream.reset(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
  }
  GRef<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), response.status, nullptr);
  std::string type =
      response.content_type.empty() ? "application/octet-stream" : response.content_type;
  webkit_uri_scheme_response_set_content_type(reply.get(), type.c_str());
  // Custom headers replace the defaults, so the content type goes in again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  for (const Header& header : response.headers)
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// A scheme request until it is answered: once, whoever answers first and from whichever thread;
// one its handler dropped unanswered fails, so that the page's request ends.
class PendingSchemeRequest {
 public:
  PendingSchemeRequest(GtkShell* shell, WebKitURISchemeRequest* request)
      : shell_(shell), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;
  ~PendingSchemeRequest() { answer({500, "text/plain", {}, {}, {}}); }

  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    shell_->post_to_main([request = request_, response = std::move(response)]() mutable {
      finish_scheme_request(request, std::move(response));
      g_object_unref(request);
    });
  }

 private:
  GtkShell* shell_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  GtkShell* shell = entry->shell;
  SchemeRequest incoming;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method ? method : "GET";
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  incoming.path = path ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          gchar* lower = g_ascii_strdown(name, -1);
          static_cast<std::vector<Header>*>(out)->push_back({lower, value});
          g_free(lower);
        },
        &incoming.headers);
  }
  if (incoming.method == "POST") {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    incoming.body = read_stream(body);
    if (body) g_object_unref(body);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (GtkWebWindow* window = shell->window_of(view)) {
      incoming.window_label = window->label();
      incoming.page_uri = window->page_uri();
    }
  }
  auto pending = std::make_shared<PendingSchemeRequest>(shell, request);
  SchemeResponder respond = [pending](SchemeResponse response) {
    pending->answer(std::move(response));
  };
  guarded([&] { entry->handler(std::move(incoming), respond); });
}

// --- Bridge messages ------------------------------------------------------------------------

// One bridge message's reply, held until it is finished. The responder built on it may be copied,
// called from any thread and more than once, or dropped unanswered: the first answer is the one
// the page gets, and a reply no one answered is finished as failed, so that WebKit's reply (and
// the page's promise) never waits for ever. WebKit's reply object is reached on the main thread
// only, where every answer crosses first.
class PendingReply {
 public:
  PendingReply(GtkShell* shell, WebKitScriptMessageReply* reply)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (answered_.exchange(true)) return;
    post(std::nullopt);
  }

  void answer(std::string text) {
    if (answered_.exchange(true)) return;
    post(std::move(text));
  }

 private:
  void post(std::optional<std::string> text);

  GtkShell* shell_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

gboolean GtkShell::on_message(WebKitUserContentManager* content, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  PageMessage message;
  if (GtkWebWindow* window = shell->window_of(content)) {
    message.window_label = window->label();
    message.page_uri = window->page_uri();
  }
  // The value is WebKit's and only lent for this call: the text is copied out now. Its context
  // is the one WebKit uses now, kept for the answers.
  shell->note_lent_context(jsc_value_get_context(value));
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message.text = text ? text : "";
    g_free(text);
  }
  auto pending = std::make_shared<PendingReply>(shell, reply);
  MessageResponder respond = [pending](std::string answer) { pending->answer(std::move(answer)); };
  if (shell->message_handler_)
    guarded([&] { shell->message_handler_(std::move(message), std::move(respond)); });
  else
    respond("");
  return TRUE;
}

void PendingReply::post(std::optional<std::string> text) {
  shell_->post_to_main([shell = shell_, reply = reply_, text = std::move(text)]() mutable {
    shell->finish_reply(reply, std::move(text));
  });
}

// WebKit keeps its context for ten idle seconds: one lent this recently is still the one it uses.
constexpr auto kLentContextInUse = std::chrono::seconds(5);

void GtkShell::finish_reply(WebKitScriptMessageReply* reply, std::optional<std::string> text) {
  if (!text) {
    webkit_script_message_reply_return_error_message(reply, "The call got no answer.");
    webkit_script_message_reply_unref(reply);
    return;
  }
  if (!lent_context_ || std::chrono::steady_clock::now() - lent_at_ > kLentContextInUse) {
    waiting_replies_.push_back({reply, std::move(*text)});
    refresh_lent_context();
    return;
  }
  // The whole text, NULs too.
  GBytes* bytes = g_bytes_new(text->data(), text->size());
  GRef<JSCValue> result(jsc_value_new_string_from_bytes(lent_context_.get(), bytes));
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, result.get());
  webkit_script_message_reply_unref(reply);
}

// What a refresh's callback gets: the shell, and its own hold on the cancellable that tells it
// the shell has gone.
struct Refresh {
  GtkShell* shell;
  GRef<GCancellable> cancellable;
};

void GtkShell::refresh_lent_context() {
  if (refreshing_) return;
  if (windows_.empty()) {
    fail_waiting_replies();
    return;
  }
  refreshing_.reset(g_cancellable_new());
  auto* refresh =
      new Refresh{this, GRef<GCancellable>(G_CANCELLABLE(g_object_ref(refreshing_.get())))};
  webkit_web_view_evaluate_javascript(windows_.front()->view(), "0", -1, nullptr, nullptr,
                                      refreshing_.get(), on_refreshed, refresh);
}

void GtkShell::on_refreshed(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Refresh> refresh(static_cast<Refresh*>(data));
  GError* error = nullptr;
  GRef<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
  if (error) g_error_free(error);
  if (g_cancellable_is_cancelled(refresh->cancellable.get())) return;
  GtkShell* shell = refresh->shell;
  shell->refreshing_.reset();
  if (!value) {
    // The page runs no script now: nothing could take the answers.
    shell->fail_waiting_replies();
    return;
  }
  shell->note_lent_context(jsc_value_get_context(value.get()));
  auto waiting = std::move(shell->waiting_replies_);
  shell->waiting_replies_.clear();
  for (WaitingReply& next : waiting) shell->finish_reply(next.reply, std::move(next.text));
}

void GtkShell::fail_waiting_replies() {
  auto waiting = std::move(waiting_replies_);
  waiting_replies_.clear();
  for (WaitingReply& next : waiting) finish_reply(next.reply, std::nullopt);
}

void GtkShell::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "envelark");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the main window's own web view, built under automation control.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* shell = static_cast<GtkShell*>(self);
                     return shell->windows_.empty() ? nullptr : shell->windows_.front()->view();
                   }),
                   self);
}

// --- Windows --------------------------------------------------------------------------------

GtkWebWindow::GtkWebWindow(GtkShell& shell, const WindowConfig& config, WindowHandlers handlers)
    : shell_(shell), config_(config), handlers_(std::move(handlers)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  // The frame that resizes a frameless window comes on top of the page's size, not out of it.
  const int frame = !config.decorations && config.resizable ? 2 * kEdge : 0;
  gtk_window_set_default_size(window, static_cast<int>(config.width) + frame,
                              static_cast<int>(config.height) + frame);
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width) + frame;
  hints.min_height = static_cast<int>(config.min_height) + frame;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_accept_focus(window, config.focus);
  if (!config.decorations && config.resizable) {
    // A thin frame of the window's own that resizes it; the page covers the rest.
    gtk_container_set_border_width(GTK_CONTAINER(window_), kEdge);
    gtk_widget_add_events(window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(on_frame_motion), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_frame_press), this);
  }

  content_.reset(webkit_user_content_manager_new());
  if (!shell.page_script().empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(shell.page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "envelark",
                                                                         nullptr);
  g_signal_connect(content_.get(), "script-message-with-reply-received::envelark",
                   G_CALLBACK(GtkShell::on_message), &shell);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context(), "user-content-manager", content_.get(),
      "is-controlled-by-automation", shell.options().automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_view_release), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_view_key), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(deny_permission), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);

  std::string uri = shell.options().page_scheme + "://local/" + config.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (config.visible) {
    show();
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
}

// The mouse's back and forward buttons, as X numbers them.
constexpr guint kBackButton = 8, kForwardButton = 9;

gboolean GtkWebWindow::on_view_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  // Kept from WebKit, which would go back or forward in the view's own history.
  if (event->button == kBackButton || event->button == kForwardButton) return TRUE;
  // The page asks to start a move from its own mousedown handler; remember the press for it.
  if (event->type == GDK_BUTTON_PRESS)
    me->press_ = {true, static_cast<int>(event->button), static_cast<int>(event->x_root),
                  static_cast<int>(event->y_root), event->time};
  return FALSE;
}

gboolean GtkWebWindow::on_view_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->button != kBackButton && event->button != kForwardButton) return FALSE;
  auto* me = static_cast<GtkWebWindow*>(self);
  if (me->handlers_.navigation_button) {
    NavigationButton button =
        event->button == kBackButton ? NavigationButton::back : NavigationButton::forward;
    guarded([&] { me->handlers_.navigation_button(button); });
  }
  return TRUE;
}

namespace {

// The page's name for a key, for the keys its window-wide handler knows; none for the rest.
std::optional<std::string> page_key_name(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return "Delete";
    case GDK_KEY_F5: return "F5";
    case GDK_KEY_Left: return "ArrowLeft";
    case GDK_KEY_Right: return "ArrowRight";
    default: break;
  }
  const gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0 || !g_unichar_isgraph(c)) return std::nullopt;
  char text[8] = {};
  g_unichar_to_utf8(c, text);
  return std::string(text);
}

}  // namespace

gboolean GtkWebWindow::on_view_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  if (!me->handlers_.key_pressed) return FALSE;
  std::optional<std::string> key = page_key_name(event->keyval);
  if (!key) return FALSE;
  KeyPress press{
      std::move(*key), (event->state & GDK_CONTROL_MASK) != 0, (event->state & GDK_MOD1_MASK) != 0,
      (event->state & (GDK_META_MASK | GDK_SUPER_MASK)) != 0, (event->state & GDK_SHIFT_MASK) != 0};
  guarded([&] { me->handlers_.key_pressed(press); });
  return FALSE;
}

std::optional<GdkWindowEdge> GtkWebWindow::edge_at(double x, double y) const {
  if (is_maximized()) return std::nullopt;
  bool left = x < kEdge * 2, right = x >= width_ - kEdge * 2;
  bool top = y < kEdge * 2, bottom = y >= height_ - kEdge * 2;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean GtkWebWindow::on_frame_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  static constexpr const char* kCursors[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                             "e-resize",  "sw-resize", "s-resize",  "se-resize"};
  auto edge = me->edge_at(event->x, event->y);
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkCursor* cursor =
      edge ? gdk_cursor_new_from_name(gdk_window_get_display(window), kCursors[*edge]) : nullptr;
  gdk_window_set_cursor(window, cursor);
  if (cursor) g_object_unref(cursor);
  return FALSE;
}

gboolean GtkWebWindow::on_frame_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  auto edge = me->edge_at(event->x, event->y);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(me->window_), *edge, 1, static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  return TRUE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([&] { static_cast<GtkWebWindow*>(self)->close(); });
  return TRUE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  if (event->width != me->width_ || event->height != me->height_) {
    me->width_ = event->width;
    me->height_ = event->height;
    if (me->handlers_.resized) guarded(me->handlers_.resized);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    // A maximised window has no edges to resize from.
    bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    if (!me->config_.decorations && me->config_.resizable)
      gtk_container_set_border_width(GTK_CONTAINER(me->window_), maximized ? 0 : kEdge);
    if (me->handlers_.resized) guarded(me->handlers_.resized);
  }
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string target = navigation_target(decision);
  std::string own = me->shell_.options().page_scheme + "://local/";
  // The app's own pages, the frames it writes itself and its message parts load in place.
  bool in_place =
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with(own) || target.starts_with("about:") || target.starts_with("mailpart:"));
  if (in_place) return FALSE;
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  webkit_policy_decision_ignore(decision);
  if (me->handlers_.open_elsewhere) guarded([&] { me->handlers_.open_elsewhere(target, clicked); });
  return TRUE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* me = static_cast<GtkWebWindow*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool clicked = webkit_navigation_action_is_user_gesture(action);
  if (uri && me->handlers_.open_elsewhere)
    guarded([&] { me->handlers_.open_elsewhere(uri, clicked); });
  return nullptr;
}

gboolean GtkWebWindow::on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent* event,
                                       WebKitHitTestResult* hit, gpointer self) {
  // Text fields keep the web view's cut, copy and paste.
  if (webkit_hit_test_result_context_is_editable(hit)) return FALSE;
  auto* me = static_cast<GtkWebWindow*>(self);
  double x = 0, y = 0;
  // A menu asked for from the keyboard has no place; nothing opens for it.
  if (event && gdk_event_get_coords(event, &x, &y) && me->handlers_.menu_requested) {
    double zoom = webkit_web_view_get_zoom_level(view);
    if (zoom <= 0) zoom = 1;
    guarded([&] { me->handlers_.menu_requested(x / zoom, y / zoom); });
  }
  return TRUE;
}

// --- Sign-in windows -----------------------------------------------------------------------

std::expected<Window*, std::string> GtkShell::create_sign_in_window(
    const SignInWindowConfig& config, SignInWindowHandlers handlers) {
  if (!handlers.allow_navigation)
    return std::unexpected("a sign-in window needs a navigation filter");
  if (view_window(config.label))
    return std::unexpected("a window labelled " + config.label + " exists");
  const char* scheme = g_uri_peek_scheme(config.url.c_str());  // interned, lower case
  std::string_view first = scheme ? scheme : "";
  if (first != "http" && first != "https")
    return std::unexpected("the sign-in page isn't an http or https address: " + config.url);
  if (config.trusted_certificate_file.empty() != config.trusted_host.empty())
    return std::unexpected("a trusted certificate goes with its host");

  // Ephemeral, so nothing of one sign-in outlives its window.
  GRef<WebKitWebContext> context(webkit_web_context_new_ephemeral());
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  if (!config.trusted_certificate_file.empty()) {
    GError* error = nullptr;
    GRef<GTlsCertificate> certificate(
        g_tls_certificate_new_from_file(config.trusted_certificate_file.c_str(), &error));
    if (!certificate) {
      std::string why = error->message;
      g_error_free(error);
      return std::unexpected("can't read the trusted certificate: " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(),
                                                      config.trusted_host.c_str());
  }
  GtkViewWindow* owner = config.parent_label.empty() ? nullptr : view_window(config.parent_label);
  sign_in_windows_.push_back(
      std::make_unique<GtkSignInWindow>(*this, ++next_serial_, config, std::move(handlers),
                                        std::move(context), owner ? owner->widget() : nullptr));
  return sign_in_windows_.back().get();
}

GtkSignInWindow::GtkSignInWindow(GtkShell& shell, std::uint64_t serial,
                                 const SignInWindowConfig& config, SignInWindowHandlers handlers,
                                 GRef<WebKitWebContext> context, GtkWidget* owner)
    : shell_(shell), serial_(serial), label_(config.label), handlers_(std::move(handlers)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  if (owner) gtk_window_set_transient_for(window, GTK_WINDOW(owner));

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr));
  // The view may outlive this object a little while WebKit lets go of it: the context goes
  // with the view.
  g_object_set_data_full(G_OBJECT(view_), "envelark-context", context.release(), g_object_unref);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // Pop-ups are refused without a look at where they lead.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(deny_permission), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The window manager's close takes the default path: the widget is destroyed.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  webkit_web_view_load_uri(view_, config.url.c_str());
  show();
}

void GtkSignInWindow::close() {
  closing_ = true;
  // Later, never inside the caller's frame: the caller is often the navigation filter, run
  // while the web view is still deciding.
  shell_.post_to_main([shell = &shell_, serial = serial_] {
    if (GtkSignInWindow* window = shell->sign_in_window(serial)) window->destroy();
  });
}

gboolean GtkSignInWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  auto* me = static_cast<GtkSignInWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      std::string target = navigation_target(decision);
      bool allowed = false;
      guarded([&] { allowed = me->handlers_.allow_navigation(target); });
      if (allowed)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default: return FALSE;
  }
}

void GtkSignInWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkSignInWindow*>(self);
  me->disconnect();
  // Its web process serves this view alone; ended now, it never sees its context's network
  // process go first.
  webkit_web_view_terminate_web_process(me->view_);
  me->window_ = nullptr;
  me->view_ = nullptr;
  auto destroyed = std::move(me->handlers_.destroyed);
  me->shell_.forget(me);  // `me` is gone from here on
  if (destroyed) guarded(destroyed);
}

constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
using WindowIconPixels = std::vector<std::vector<std::uint8_t>>;

WindowIconPixels draw_window_icons() {
  WindowIconPixels drawn;
  for (int size : kWindowIconSizes) drawn.push_back(envelope_icon_rgba(size));
  return drawn;
}

// Every window's icon, in the sizes desktops ask for: the program's own artwork.
void set_window_icon(WindowIconPixels drawn) {
  GList* icons = nullptr;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const int size = kWindowIconSizes[i];
    auto* pixels = new std::vector<std::uint8_t>(std::move(drawn[i]));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        pixels);
    icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

std::unique_ptr<Shell> create_shell(const ShellOptions& options) {
  // Without a graphics processor the web view's OpenGL is Mesa's software rasteriser, on which
  // Skia's GPU painting compiles its shaders on the processor at every start and paints the first
  // frames slowest of all: Skia's CPU painter is faster there. So is painting the page straight
  // into the window without the compositor, whose layers that rasteriser would draw once more
  // (the first painted list comes about a tenth sooner). The web processes inherit the choices;
  // ones already in the environment stand.
  if (!has_graphics_device()) {
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
  // The window class the launcher entry names (GTK takes it from here, as no arguments reach it).
  // Once a process: GLib keeps each name it was given. GDK makes the class of it ("Envelark").
  if (!g_get_prgname()) g_set_prgname(std::string(kWindowName).c_str());
  // Drawing the icons takes a while; they are drawn while GTK starts, not before the window.
  std::future<WindowIconPixels> icons = std::async(std::launch::async, draw_window_icons);
  if (!gtk_init_check(nullptr, nullptr))
    throw Error("no display to open the window on", FailureCode::Local);
  set_window_icon(icons.get());
  return std::make_unique<GtkShell>(options);
}

bool window_in_front(const Window& window) {
  const auto* view = dynamic_cast<const GtkViewWindow*>(&window);
  return view && view->in_front();
}

bool open_with_desktop(const std::string& uri) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) {
    std::fprintf(stderr, "envelark: couldn't open a link: %s\n", error->message);
    g_error_free(error);
  }
  return ok;
}

}  // namespace envelark::platform
