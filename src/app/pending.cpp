// The take commands of the parked requests.
#include "app/pending.h"

#include "app/command.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"

namespace envelark::app {

// Hands a parked request to the page by swapping its slot with nothing, so the same request is not
// given out twice. An empty slot answers null.
std::string take_pending_open(const Call&, PendingOpen& pending) {
  std::optional<std::int64_t> id = std::exchange(*pending.slot.lock(), std::nullopt);
  return id ? std::to_string(*id) : reply_null();
}

std::string take_pending_compose(const Call&, PendingCompose& pending) {
  // The lock is a temporary that ends with this statement, so the JSON is built without it.
  std::optional<ComposeRequest> request = std::exchange(*pending.slot.lock(), std::nullopt);
  if (!request) return reply_null();
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .string_list("to", request->to)
      .string_list("cc", request->cc)
      .string_list("bcc", request->bcc)
      .optional_string("subject", request->subject)
      .optional_string("body", request->body)
      .end_object();
  return out;
}

}  // namespace envelark::app
