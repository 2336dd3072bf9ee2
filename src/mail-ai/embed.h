// Embeddings for an "embed" request: one unit-length vector per text, up to 32 texts sharing one
// decode of the runtime.
#pragma once
#include <cstddef>
#include <vector>

#include "mail-ai/worker.h"

namespace envelark::ai {

// Consecutive groups of texts, given each text's token count: at most 32 texts and 2048 tokens
// a group. Answers each group's size.
std::vector<std::size_t> group_texts(const std::vector<std::size_t>& token_counts);

// Divides by the norm (at least the single-precision epsilon), summing squares in order.
void normalise_vector(std::vector<float>& vector);

// Serves the request with one "vectors" or "failed" reply.
void embed_texts(const EmbedRequest& request, LoadedModels& models, const ReplySink& reply);

}  // namespace envelark::ai
