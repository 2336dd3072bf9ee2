// The take commands of the parked requests.
#include "app/pending.h"

#include <nlohmann/json.hpp>

#include "app/command.h"

namespace envelark::app {

std::string take_pending_open(const Call& call) {
  auto& pending = call_state<PendingOpen>(call, "pending");
  std::optional<std::int64_t> id = std::exchange(*pending.slot.lock(), std::nullopt);
  return id ? std::to_string(*id) : reply_null();
}

std::string take_pending_compose(const Call& call) {
  auto& pending = call_state<PendingCompose>(call, "pending");
  std::optional<ComposeRequest> request = std::exchange(*pending.slot.lock(), std::nullopt);
  if (!request) return reply_null();
  nlohmann::ordered_json out;
  out["to"] = request->to;
  out["cc"] = request->cc;
  out["bcc"] = request->bcc;
  out["subject"] = request->subject ? nlohmann::ordered_json(*request->subject) : nullptr;
  out["body"] = request->body ? nlohmann::ordered_json(*request->body) : nullptr;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace envelark::app
