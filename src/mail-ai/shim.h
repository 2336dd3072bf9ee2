// The adapter between the worker and the runtime's functions that take or return records by
// value: the records as byte blocks laid out like the runtime build in use, the few fields the
// worker writes, and the start-up check that the build's layout is the one known here.
//
// Stateless: every function takes the runtime addresses it calls. Only the worker's main thread
// calls them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace envelark::ai {

struct LlamaModel;
struct LlamaVocab;
struct LlamaContext;
struct LlamaSampler;
struct LlamaMemory;
struct GgmlDevice;
using Token = std::int32_t;

// Records as the x86-64 calling convention passes them: anything over 16 bytes goes in memory,
// so a block of the right size and alignment travels exactly like the runtime's own struct.
struct alignas(8) ModelParams {
  std::byte bytes[80];
};
struct alignas(8) ContextParams {
  std::byte bytes[160];
};
struct alignas(8) Batch {
  std::byte bytes[56];
};
struct SamplerChainParams {
  std::uint8_t no_perf;
};

using ModelDefaultsFn = ModelParams (*)();
using ModelLoadFn = LlamaModel* (*)(const char*, ModelParams);
using ContextDefaultsFn = ContextParams (*)();
using ContextInitFn = LlamaContext* (*)(LlamaModel*, ContextParams);
using BatchGetOneFn = Batch (*)(Token*, std::int32_t);
using BatchInitFn = Batch (*)(std::int32_t, std::int32_t, std::int32_t);
using BatchFreeFn = void (*)(Batch);
using DecodeFn = std::int32_t (*)(LlamaContext*, Batch);
using ChainDefaultsFn = SamplerChainParams (*)();
using ChainInitFn = LlamaSampler* (*)(SamplerChainParams);

// The worker's context settings.
struct ContextRequest {
  std::uint32_t context_length = 0;
  std::uint32_t batch_size = 0;
  std::uint32_t sequence_count = 0;
  std::int32_t thread_count = 0;
  std::int32_t pooling = 0;
  std::uint8_t embeddings = 0;
  std::uint8_t other_flag = 0;  // one key-value store shared by all sequences
};

std::size_t shim_context_request_size();

LlamaContext* shim_init_context(ContextDefaultsFn defaults, ContextInitFn init, LlamaModel* model,
                                const ContextRequest* request);
std::int32_t shim_decode_tokens(BatchGetOneFn get_one, DecodeFn decode, LlamaContext* context,
                                Token* tokens, std::int32_t count);
// Several token lists in one batch, list j as sequence j, every token an output.
std::int32_t shim_decode_sequences(BatchInitFn init, BatchFreeFn free, DecodeFn decode,
                                   LlamaContext* context, const Token* tokens,
                                   const std::int32_t* counts, std::int32_t lists);
LlamaModel* shim_load_model(ModelDefaultsFn defaults, ModelLoadFn load, const char* path,
                            std::int32_t layers, GgmlDevice** devices);
LlamaSampler* shim_init_sampler_chain(ChainDefaultsFn defaults, ChainInitFn init);

// Whether the build lays its records out as this shim writes them, judged from the defaults it
// returns (written into a larger block, so that a bigger record shows instead of overwriting
// the stack); a text saying what differs when it doesn't.
std::optional<std::string> check_record_layout(void* model_defaults, void* context_defaults,
                                               void* batch_get_one);

}  // namespace envelark::ai
