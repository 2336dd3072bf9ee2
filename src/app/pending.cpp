// The take commands of the parked requests.
#include "app/pending.h"

#include "app/command.h"
#include "mail-core/json.h"

namespace envelark::app {

std::string take_pending_open(const Call&, PendingOpen& pending) {
  std::optional<std::int64_t> id = std::exchange(*pending.slot.lock(), std::nullopt);
  return id ? std::to_string(*id) : reply_null();
}

std::string take_pending_compose(const Call&, PendingCompose& pending) {
  std::optional<ComposeRequest> request = std::exchange(*pending.slot.lock(), std::nullopt);
  if (!request) return reply_null();
  std::string out = "{\"to\":";
  core::json::append_string_list(out, request->to);
  out += ",\"cc\":";
  core::json::append_string_list(out, request->cc);
  out += ",\"bcc\":";
  core::json::append_string_list(out, request->bcc);
  out += ",\"subject\":";
  core::json::append_optional_string(out, request->subject);
  out += ",\"body\":";
  core::json::append_optional_string(out, request->body);
  out += '}';
  return out;
}

}  // namespace envelark::app
