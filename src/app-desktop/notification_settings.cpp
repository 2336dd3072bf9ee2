// The notification switch commands.
#include "app-desktop/notification_settings.h"

#include "app-accounts/accounts.h"
#include "app/app_state.h"
#include "app/command.h"
#include "mail-store/settings.h"

namespace envelark::app {

// Stores and reads each account's notification switch as a setting that exists only while the
// account is muted. Both commands look the account up by id first, because the key is built from
// its address, and both go through the locked writer in a scope that ends before the reply.
std::string muted_setting_key(std::string_view address) {
  return "notifications.muted." + std::string(address);
}

asio::awaitable<std::string> set_account_notifications(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const bool on = read_flag_argument(call, "on");
  const store::AccountRow account = check_account_exists(state, account_id);
  {
    auto writer = state.writer->lock();
    // Switching on passes no value instead of a \"0\", because the reader below tests only for
    // presence and would take any stored text as muted.
    store::write_setting(*writer, muted_setting_key(account.address),
                         on ? std::nullopt : std::optional<std::string>("1"));
  }
  co_return reply_null();
}

asio::awaitable<std::string> account_notifications(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const store::AccountRow account = check_account_exists(state, account_id);
  bool muted = false;
  {
    auto writer = state.writer->lock();
    muted = store::read_setting(*writer, muted_setting_key(account.address)).has_value();
  }
  co_return muted ? "false" : "true";
}

}  // namespace envelark::app
