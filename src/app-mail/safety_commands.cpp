// trust_sender: the whole store stretch under one hold of the writer, so that no other writer
// changes the sender's rows between the trust and their rescoring.
#include "app-mail/safety_commands.h"

#include <algorithm>
#include <chrono>

#include "app/app_state.h"
#include "app/command.h"
#include "mail-store/safety.h"

namespace envelark::app {

asio::awaitable<std::string> trust_sender(const Call& call, AppState& state) {
  const std::int64_t message_id = read_integer_argument(call, "messageId");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  {
    auto writer = state.writer->lock();
    store::trust_sender_of_message(*writer, message_id, now);
  }
  co_return reply_null();
}

}  // namespace envelark::app
