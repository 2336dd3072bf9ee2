// sync_now and cancel_sign_in.
#include "app-mail/sync_commands.h"

#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "mail-auth/sign_in.h"

namespace envelark::app {

// Passes two commands straight on, one to the sync host and one to the sign-in code with the app's
// shell, answering null.
asio::awaitable<std::string> sync_now(const Call&, AppState& state) {
  sync::sync_now(*state.sync);
  co_return reply_null();
}

std::string cancel_sign_in(const Call& call) {
  auth::cancel_sign_in(call.app().shell());
  return reply_null();
}

}  // namespace envelark::app
