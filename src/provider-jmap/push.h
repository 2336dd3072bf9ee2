// The account's push stream as the sync engine's watch: each state change the server pushes
// wakes the account loop.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "mail-provider/provider.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// How long a stream the server closed cleanly holds off its end, so that a server that closes
// at once can't make the account reconnect in a tight loop. The loop's other wake-ups still
// run meanwhile.
struct PushBackOff {
  std::chrono::milliseconds clean_end_wait{5'000};
};

// Opens the event stream (types "Email,Mailbox", closeafter "no", ping 60). A 401 is
// SignInNeeded. A server that offers no push (no event source, or 204) gives a stream that never
// wakes: the loop's own timer then polls. A stream that stays silent past the client's silence
// limit has the server asked with Core/echo: when it answers, the stream is opened again and one
// wake yielded (a round then finds what the silence may have hidden); when the request or the
// new stream fails, that failure is yielded once and the watch ends, like a broken stream (the
// engine's back-off then spaces the reconnections). A clean end comes after the back-off.
asio::awaitable<provider::SyncResult<std::unique_ptr<provider::WatchStream>>> watch(
    JmapProvider& provider, PushBackOff back_off = {});

}  // namespace envelark::jmap
