// The wake-up signal's wait.
#include "net/wake.h"

#include <asio/use_awaitable.hpp>

namespace envelark::net {

asio::awaitable<void> WakeSignal::wait() { co_await channel_.async_receive(asio::use_awaitable); }

}  // namespace envelark::net
