// Text generation for a "generate" request: the prompt decoded into a fresh context, tokens
// sampled one by one and streamed as "piece" replies, a leading thinking block kept out of them.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mail-ai/worker.h"

namespace envelark::ai {

// Hides a thinking block at the very start of the output.
struct ThinkFilter {
  enum Mode { kVisible = 0, kThinking = 1, kUndecided = 2 };
  std::string text;      // everything produced, thinking included
  std::size_t sent = 0;  // bytes of text handed out as visible
  Mode mode = kUndecided;
};

// Takes the whole characters from the front of a token's pending bytes, leaving a character whose
// bytes have not all arrived.
std::string take_characters(std::string& pending);

// Appends newly produced text and answers what of it has become visible.
std::string strip_think(ThinkFilter& filter, std::string_view produced);

// The context for the prompt, the tokens to generate and, without a grammar, 1024 spare places:
// at least 2048 and at most 16384 places; an error when even 16384 can't hold it.
std::expected<std::uint32_t, std::string> compute_context_size(std::uint64_t prompt_tokens,
                                                               std::uint32_t max_tokens,
                                                               bool has_grammar);

// The final text: what follows the thinking block, trimmed.
std::string final_text(std::string_view produced);

// Serves the request: zero or more "piece" replies, then one "done" or "failed".
void generate_text(const GenerateRequest& request, LoadedModels& models,
                   const std::atomic<std::uint64_t>& cancel_slot, const ReplySink& reply);

}  // namespace envelark::ai
