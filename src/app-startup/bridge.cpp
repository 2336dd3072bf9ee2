// Carrying calls between the page and the dispatcher, and serving the page's files.
#include "app-startup/bridge.h"

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "app-page/first_screen.h"
#include "app-page/page_files.h"
#include "app/app.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/test_hooks.h"
#include "base/log.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "platform/shell.h"

namespace envelark::app {

namespace {

// A channel of one call: pieces numbered in the order the body sent them.
class PageChannel final : public Channel {
 public:
  PageChannel(App& app, std::uint64_t id) : app_(app), id_(id) {}
  void send(std::string piece_json) override {
    std::uint64_t seq = sent_.fetch_add(1);
    app_.shell().evaluate_in_pages(fmt::format(
        "window.envelarkNative&&window.envelarkNative.__piece({},{},{})", id_, seq, piece_json));
  }
  std::uint64_t id() const { return id_; }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  App& app_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> sent_{0};
};

// The channels one call opened, so that the answer can say how many pieces went out.
struct CallChannels {
  std::mutex mutex;
  std::vector<std::shared_ptr<PageChannel>> channels;
};

std::string envelope(const Answer& answer, CallChannels* channels) {
  std::string text;
  core::json::Writer out(text);
  out.begin_object();
  if (!answer.ok) {
    out.string("err", answer.text);
  } else {
    out.raw("ok", answer.text).begin_object("sent");
    if (channels) {
      std::lock_guard lock(channels->mutex);
      for (const auto& channel : channels->channels) {
        out.u64(std::to_string(channel->id()), channel->sent());
      }
    }
    out.end_object();
  }
  out.end_object();
  return text;
}

// The shell's own operations the page may call (its rights were checked before).
Answer shell_operation(App& app, std::string_view key) {
  platform::Window* window = app.main_window();
  std::string_view operation = key.substr(std::string_view("plugin:").size());
  if (operation == "app|version") return {true, core::json::quote(app.context().version)};
  if (operation == "app|name") return {true, core::json::quote(app.context().product_name)};
  if (operation == "app|identifier") return {true, core::json::quote(app.context().identifier)};
  if (operation == "event|listen" || operation == "event|unlisten") return {true, "null"};
  if (window) {
    if (operation == "window|minimize") return window->minimize(), Answer{true, "null"};
    if (operation == "window|toggle_maximize" || operation == "window|internal_toggle_maximize")
      return window->toggle_maximize(), Answer{true, "null"};
    if (operation == "window|close") return window->close(), Answer{true, "null"};
    if (operation == "window|start_dragging") return window->start_dragging(), Answer{true, "null"};
    if (operation == "window|is_maximized")
      return {true, window->is_maximized() ? "true" : "false"};
  }
  return {false, fmt::format("The shell can't do {} here.", operation)};
}

// Runs one call from the page; `reply` gets the envelope text once.
void carry_call(App& app, std::string_view window_label, std::string_view page_uri,
                std::string name, std::variant<Json, RawBody> payload,
                std::function<void(std::string)> reply) {
  if (auto refusal = refuse_call(name, window_label, page_uri)) {
    reply(envelope({false, *refusal}, nullptr));
    return;
  }
  if (name.starts_with("plugin:")) {
    reply(envelope(shell_operation(app, name), nullptr));
    return;
  }
  auto channels = std::make_shared<CallChannels>();
  ChannelOpener opener = [&app, channels](std::uint64_t id) -> std::shared_ptr<Channel> {
    auto channel = std::make_shared<PageChannel>(app, id);
    std::lock_guard lock(channels->mutex);
    channels->channels.push_back(channel);
    return channel;
  };
  std::string unknown = fmt::format("command {} not found", name);
  Call call(std::move(name), std::move(payload), &app, std::move(opener));
  bool handled = invoke_handler(std::move(call), [reply, channels](Answer answer) {
    reply(envelope(answer, channels.get()));
  });
  if (!handled) reply(envelope({false, unknown}, nullptr));
}

void on_page_message(App& app, platform::PageMessage message, platform::MessageResponder reply) {
  Json parsed;
  try {
    parsed = parse_json(message.text);
  } catch (const JsonReadError&) {
    reply(envelope({false, "The page sent a call the shell couldn't read."}, nullptr));
    return;
  }
  auto* object = std::get_if<Json::Object>(&parsed.value);
  const std::string* name = nullptr;
  Json args{Json::Object{}};
  if (object) {
    for (JsonMember& member : *object) {
      if (member.name == "cmd") name = member.value.string();
      if (member.name == "args") args = std::move(member.value);
    }
  }
  if (!name) {
    reply(envelope({false, "The page sent a call the shell couldn't read."}, nullptr));
    return;
  }
  carry_call(app, message.window_label, message.page_uri, *name, std::move(args), reply);
}

std::vector<std::byte> bytes_of(std::string_view text) {
  auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return {begin, begin + text.size()};
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Raw-body calls: POST ipc://local/<command> from the app's own page.
void on_ipc_request(App& app, platform::SchemeRequest request, platform::SchemeResponder respond) {
  std::string origin(kPageOrigin);
  auto answer = [respond, origin](std::string text) {
    platform::SchemeResponse response;
    response.content_type = "application/json";
    response.headers.push_back({"Access-Control-Allow-Origin", origin});
    response.body = bytes_of(text);
    respond(std::move(response));
  };
  if (request.method == "OPTIONS") {
    platform::SchemeResponse response;
    response.status = 204;
    response.headers = {{"Access-Control-Allow-Origin", origin},
                        {"Access-Control-Allow-Methods", "POST"},
                        {"Access-Control-Allow-Headers", "*"}};
    respond(std::move(response));
    return;
  }
  std::string name =
      percent_decoded(std::string_view(request.path).substr(request.path.starts_with('/') ? 1 : 0));
  // The page's own origin only: a frame of another origin may reach this scheme too.
  const std::string* sender = request.header("origin");
  if (request.method != "POST" || !sender || *sender != kPageOrigin) {
    answer(envelope({false, fmt::format("Command {} not allowed by ACL", name)}, nullptr));
    return;
  }
  RawBody body;
  body.bytes = std::move(request.body);
  for (platform::Header& header : request.headers)
    body.headers.emplace_back(std::move(header.name), std::move(header.value));
  carry_call(app, request.window_label, request.page_uri, std::move(name), std::move(body), answer);
}

// The first screen's icons, as the page build drew them; read once.
const std::map<std::string, std::string, std::less<>>& first_screen_icons() {
  static const std::map<std::string, std::string, std::less<>> icons = [] {
    std::map<std::string, std::string, std::less<>> out;
    ServedFile file = serve_page_file(embedded_page_files(), "/first-screen-icons.json", "");
    if (file.path != "/first-screen-icons.json") return out;
    auto parsed = core::json::parse(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()), 4);
    if (!parsed || !parsed->object()) return out;
    for (const core::json::Member& member : *parsed->object()) {
      if (const std::string* svg = member.value.string()) out.emplace(member.name, *svg);
    }
    return out;
  }();
  return icons;
}

// The page with the window's first screen in it, from the store as it is now; a store that
// can't be read, or holds no account, leaves the page as built and its start as before.
void add_first_screen(App& app, ServedFile& file) {
  try {
    std::optional<FirstScreen> screen = read_first_screen(app, std::time(nullptr));
    if (!screen) return;
    screen->icons = first_screen_icons();
    std::string page = with_first_screen(
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()),
        first_screen_html(*screen));
    file.bytes = bytes_of(page);
  } catch (const std::exception&) {
    log_current_failure("the first screen");
  }
}

void on_page_request(App& app, const std::string& policy, const platform::SchemeRequest& request,
                     const platform::SchemeResponder& respond) {
  platform::SchemeResponse response;
  try {
    ServedFile file = serve_page_file(embedded_page_files(), request.path, policy);
    if (file.path == "/index.html") add_first_screen(app, file);
    if (hold_page_script_for_tests(file.path))
      response.headers.push_back({"Cache-Control", "no-store"});
    response.content_type = file.content_type;
    if (file.policy) response.headers.push_back({"Content-Security-Policy", *file.policy});
    response.body = std::move(file.bytes);
  } catch (const std::exception& error) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = bytes_of(error.what());
  }
  respond(std::move(response));
}

}  // namespace

void install_bridge(App& app) {
  platform::Shell& shell = app.shell();
  shell.set_page_script(std::string(bridge_script()));
  shell.set_message_handler(
      [&app](platform::PageMessage message, platform::MessageResponder reply) {
        on_page_message(app, std::move(message), std::move(reply));
      });
  // The page's files are unpacked on the blocking pool: the script is most of a megabyte, and
  // the main thread meanwhile carries the new page's start; the first screen is read from the
  // store there too. The task holds its own copy of the policy, and the handle, which stops the
  // runtime (this pool with it) before it goes.
  shell.register_scheme("app", [&app](platform::SchemeRequest request,
                                      platform::SchemeResponder respond) {
    asio::post(app.runtime().blocking(),
               [&app, policy = app.context().policy, request = std::move(request),
                respond = std::move(respond)] { on_page_request(app, policy, request, respond); });
  });
  shell.register_scheme("ipc",
                        [&app](platform::SchemeRequest request, platform::SchemeResponder respond) {
                          on_ipc_request(app, std::move(request), std::move(respond));
                        });
}

}  // namespace envelark::app
