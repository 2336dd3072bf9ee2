// get_setting and set_setting: one statement each on the writer connection, for the page's keys;
// and what the page learns of how pictures in mail are fetched.
#include "app-mail/settings_commands.h"

#include <optional>
#include <vector>

#include "app-remote/remote.h"
#include "app/app_state.h"
#include "app/command.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-store/settings.h"

namespace envelark::app {

bool is_page_setting(std::string_view key) {
  if (key == "sender_photos" || key == "block_images") return true;
  for (std::string_view prefix : {"signature:", "your-name:"}) {
    if (!key.starts_with(prefix)) continue;
    std::string_view id = key.substr(prefix.size());
    return !id.empty() && id.size() <= 19 &&
           id.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

namespace {

// The back end's own keys (the notification action key, the sync markers, identities) are
// never the page's to read or change.
std::string read_page_key(const Call& call) {
  std::string key = read_text_argument(call, "key");
  if (!is_page_setting(key)) throw Error(std::string(kUnknownSetting));
  return key;
}

}  // namespace

asio::awaitable<std::string> get_setting(const Call& call, AppState& state) {
  std::string key = read_page_key(call);
  std::optional<std::string> value;
  {
    auto writer = state.writer->lock();
    value = store::read_setting(*writer, key);
  }
  co_return value ? core::json::quote(*value) : reply_null();
}

asio::awaitable<std::string> set_setting(const Call& call, AppState& state) {
  std::string key = read_page_key(call);
  std::optional<std::string> value = read_optional_text_argument(call, "value");
  {
    auto writer = state.writer->lock();
    store::write_setting(*writer, key, value);
  }
  co_return reply_null();
}

std::string remote_images(const Call&, RemoteSettings& remote) {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .boolean("proxied", !remote.image_proxy_base_url.empty())
      .end_object();
  return out;
}

std::string remote_image_refusals(const Call& call, RemoteSettings& remote) {
  const std::vector<std::string> urls = read_record_argument(call, "urls", [](const Json& value) {
    std::vector<std::string> texts;
    for (const Json& item : json_to_array(value)) texts.push_back(json_to_string(item));
    return texts;
  });
  std::string out;
  core::json::Writer(out).array(urls, [&](core::json::Writer& writer, const std::string& url) {
    const std::optional<ImageRefusal> refusal = remote_image_refusal(remote, url);
    if (!refusal) {
      writer.null();
    } else {
      writer.string(*refusal == ImageRefusal::Insecure ? "insecure" : "private");
    }
  });
  return out;
}

}  // namespace envelark::app
