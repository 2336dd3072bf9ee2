// get_setting and set_setting: one statement each on the writer connection.
#include "app/settings_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "mail-core/json.h"
#include "mail-store/settings.h"

namespace envelark::app {

asio::awaitable<std::string> get_setting(const Call& call) {
  AppState& state = call_state<AppState>(call, "state");
  std::string key = read_text_argument(call, "key");
  std::optional<std::string> value;
  {
    auto writer = state.writer->lock();
    // The value is copied out inside this block, so the writer is free again before the reply is
    // built.
    value = store::read_setting(*writer, key);
  }
  // A stored empty text is answered as "" in quotes, which keeps it distinct from a key with no
  // value.
  co_return value ? core::json::quote(*value) : reply_null();
}

asio::awaitable<std::string> set_setting(const Call& call) {
  AppState& state = call_state<AppState>(call, "state");
  std::string key = read_text_argument(call, "key");
  // Both arguments are read before the lock is taken, so a malformed one fails without touching
  // the store.
  std::optional<std::string> value = read_optional_text_argument(call, "value");
  {
    auto writer = state.writer->lock();
    store::write_setting(*writer, key, value);
  }
  co_return reply_null();
}

}  // namespace envelark::app
