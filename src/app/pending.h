// Requests parked for the page until it asks for them: a conversation to open and a message to
// compose, each a one-place slot that a newer request replaces.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/call.h"
#include "app/states.h"

namespace envelark::app {

// What a mail link asks to write.
struct ComposeRequest {
  std::vector<std::string> to, cc, bcc;
  std::optional<std::string> subject, body;
};

struct PendingOpen {
  Locked<std::optional<std::int64_t>> slot;
};

struct PendingCompose {
  Locked<std::optional<ComposeRequest>> slot;
};

// Empties the slot and answers its conversation id, or null.
std::string take_pending_open(const Call& call, PendingOpen& pending);
// Empties the slot and answers {"to","cc","bcc","subject","body"}, or null.
std::string take_pending_compose(const Call& call, PendingCompose& pending);

}  // namespace envelark::app
