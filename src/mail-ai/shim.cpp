// The records of the runtime build the worker knows (llama.cpp 0.5, 160-byte context record).
#include "mail-ai/shim.h"

#include <array>
#include <cstring>
#include <vector>

namespace envelark::ai {

// Carries settings and tokens into runtime functions that take records by value, treating each
// record as a block of bytes with known offsets. The load and init functions fetch the runtime's
// own defaults, overwrite a few fields and pass the block on, so the other fields keep the values
// the runtime chose. The decode functions get their batch from the runtime in the same way. The
// offsets hold for one layout only, so check_record_layout has to succeed before the other
// functions are used.
static_assert(sizeof(ModelParams) == 80 && sizeof(ContextParams) == 160 && sizeof(Batch) == 56);
// One byte travels in a register, not through a hidden pointer, so the probing below doesn't apply
// to this record and check_record_layout doesn't cover it.
static_assert(sizeof(SamplerChainParams) == 1);
#if !defined(__x86_64__)
#error "the record layouts and the layout check are those of x86-64"
#endif

namespace {

// Offsets in the model record.
constexpr std::size_t kModelDevices = 0;
constexpr std::size_t kModelGpuLayers = 16;
// Only the layout check reads this offset; shim_load_model leaves the field at its default.
constexpr std::size_t kModelVocabOnly = 72;
constexpr std::size_t kModelCheckTensors = 73;
constexpr std::size_t kModelNoAlloc = 76;

// Offsets in the context record.
constexpr std::size_t kContextLength = 0;
constexpr std::size_t kBatchSize = 4;
constexpr std::size_t kMicroBatchSize = 8;
constexpr std::size_t kSequences = 12;
constexpr std::size_t kThreads = 28;
constexpr std::size_t kBatchThreads = 32;
constexpr std::size_t kPooling = 44;
constexpr std::size_t kEmbeddings = 128;
constexpr std::size_t kNoPerf = 130;
constexpr std::size_t kUnifiedCache = 133;
constexpr std::size_t kSamplers = 136;
// The last eight bytes of the 160, so a context record written in full ends exactly at its size.
constexpr std::size_t kTrailing = 152;

// Offsets in the batch record.
constexpr std::size_t kBatchTokens = 0;
constexpr std::size_t kBatchToken = 8;
constexpr std::size_t kBatchEmbd = 16;
constexpr std::size_t kBatchPos = 24;
constexpr std::size_t kBatchSeqCount = 32;
constexpr std::size_t kBatchSeqIds = 40;
constexpr std::size_t kBatchLogits = 48;

// The type of T sets how many bytes are written, so callers name it explicitly. memcpy avoids
// reading or writing the byte block through a pointer of another type.
template <typename T>
void put(std::byte* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}
template <typename T>
T get(const std::byte* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Room for any record the runtime might return: the callee writes through the pointer it is
// given, which is how the calling convention returns a record in memory.
constexpr std::size_t kProbeSize = 512;
using Probe = std::array<std::byte, kProbeSize>;

// Calls a defaults function with a hidden result pointer into a block filled with `fill`, and
// answers how far it wrote.
template <typename... Args>
std::size_t written_extent(void* function, Probe& block, std::byte fill, Args... args) {
  block.fill(fill);
  // The cast makes the hidden result pointer an ordinary first argument. That matches the calling
  // convention only for records returned in memory, which means those over 16 bytes.
  reinterpret_cast<void (*)(Probe*, Args...)>(function)(&block, args...);
  std::size_t extent = kProbeSize;
  while (extent > 0 && block[extent - 1] == fill) --extent;
  return extent;
}

// Both fills, so that a field that happens to hold the fill byte still counts as written.
template <typename... Args>
std::size_t probe(void* function, Probe& block, Args... args) {
  // A byte can equal one fill but not both, so the larger extent is the right one. The second call
  // writes into the caller's block, so the fields checked later come from the 0x5A pass, and a
  // byte the runtime left alone reads as 0x5A, not zero.
  Probe other;
  const std::size_t a = written_extent(function, other, std::byte{0xA5}, args...);
  const std::size_t b = written_extent(function, block, std::byte{0x5A}, args...);
  return a > b ? a : b;
}

}  // namespace

std::size_t shim_context_request_size() { return sizeof(ContextRequest); }

LlamaContext* shim_init_context(ContextDefaultsFn defaults, ContextInitFn init, LlamaModel* model,
                                const ContextRequest* request) {
  ContextParams params = defaults();
  std::byte* p = params.bytes;
  put<std::uint32_t>(p, kContextLength, request->context_length);
  put<std::uint32_t>(p, kBatchSize, request->batch_size);
  // The runtime splits a batch into micro-batches of at most this size. Setting both sizes equal
  // keeps a batch whole; the default the check expects is only 512.
  put<std::uint32_t>(p, kMicroBatchSize, request->batch_size);
  // A ContextRequest left at its defaults asks for 0 sequences, which becomes 1 here.
  put<std::uint32_t>(p, kSequences, request->sequence_count == 0 ? 1 : request->sequence_count);
  put<std::int32_t>(p, kThreads, request->thread_count);
  put<std::int32_t>(p, kBatchThreads, request->thread_count);
  put<std::int32_t>(p, kPooling, request->pooling);
  put<std::uint8_t>(p, kEmbeddings, request->embeddings);
  put<std::uint8_t>(p, kNoPerf, 1);
  put<std::uint8_t>(p, kUnifiedCache, request->other_flag);
  return init(model, params);
}

std::int32_t shim_decode_tokens(BatchGetOneFn get_one, DecodeFn decode, LlamaContext* context,
                                Token* tokens, std::int32_t count) {
  // The batch from get_one points at the caller's tokens, as the layout check confirms, so the
  // tokens must stay valid until decode returns. Nothing is allocated, so nothing is freed.
  return decode(context, get_one(tokens, count));
}

// The lists lie end to end in tokens, and counts gives their lengths. With counts {3, 2} the total
// is 5, the positions are 0 1 2 0 1 and the sequence ids 0 0 0 1 1. An empty list adds no entry
// but still uses up its number j.
std::int32_t shim_decode_sequences(BatchInitFn init, BatchFreeFn free, DecodeFn decode,
                                   LlamaContext* context, const Token* tokens,
                                   const std::int32_t* counts, std::int32_t lists) {
  std::int32_t total = 0;
  for (std::int32_t j = 0; j < lists; ++j) total += counts[j];
  // The 0 asks for token ids instead of embeddings, and the 1 gives each token room for one
  // sequence id.
  Batch batch = init(total, 0, 1);
  std::byte* b = batch.bytes;
  auto* token = get<Token*>(b, kBatchToken);
  auto* pos = get<std::int32_t*>(b, kBatchPos);
  auto* seq_count = get<std::int32_t*>(b, kBatchSeqCount);
  auto* seq_ids = get<std::int32_t**>(b, kBatchSeqIds);
  auto* logits = get<std::int8_t*>(b, kBatchLogits);
  std::int32_t i = 0;
  for (std::int32_t j = 0; j < lists; ++j) {
    for (std::int32_t k = 0; k < counts[j]; ++k, ++i) {
      token[i] = tokens[i];
      pos[i] = k;
      seq_count[i] = 1;
      // Writes into the array init allocated. Replacing the pointer would leave free with the
      // wrong memory to release.
      seq_ids[i][0] = j;
      logits[i] = 1;
    }
  }
  // init only makes room; decode reads from this field how many entries are filled.
  put<std::int32_t>(b, kBatchTokens, total);
  const std::int32_t status = decode(context, batch);
  // Runs whatever decode answered, which is why the status is stored first.
  free(batch);
  return status;
}

LlamaModel* shim_load_model(ModelDefaultsFn defaults, ModelLoadFn load, const char* path,
                            std::int32_t layers, GgmlDevice** devices) {
  ModelParams params = defaults();
  // With a null list the runtime's own choice of devices stays in place.
  if (devices) put<GgmlDevice**>(params.bytes, kModelDevices, devices);
  put<std::int32_t>(params.bytes, kModelGpuLayers, layers);
  // Weights are checked while loading: a model with broken (NaN) weights would otherwise abort
  // the process later, inside sampling.
  put<std::uint8_t>(params.bytes, kModelCheckTensors, 1);
  return load(path, params);
}

LlamaSampler* shim_init_sampler_chain(ChainDefaultsFn defaults, ChainInitFn init) {
  SamplerChainParams params = defaults();
  params.no_perf = 1;
  return init(params);
}

std::optional<std::string> check_record_layout(void* model_defaults, void* context_defaults,
                                               void* batch_get_one) {
  Probe block;
  // Greater than, not unequal: the last model field known here is at 76, so the bytes up to 80 may
  // be padding the runtime never writes.
  if (probe(model_defaults, block) > sizeof(ModelParams)) {
    return "the model record is larger than this worker knows";
  }
  const std::byte* m = block.data();
  // The -1 is the telling value: if the fields before it had moved, something else would stand at
  // offset 16.
  if (get<void*>(m, kModelDevices) != nullptr || get<std::int32_t>(m, kModelGpuLayers) != -1 ||
      get<std::uint8_t>(m, kModelVocabOnly) != 0 || get<std::uint8_t>(m, kModelCheckTensors) != 0 ||
      get<std::uint8_t>(m, kModelNoAlloc) != 0) {
    return "the model record is laid out differently from what this worker knows";
  }

  // This size must match exactly, because init takes the record by value and would read past a
  // shorter block.
  if (probe(context_defaults, block) != sizeof(ContextParams)) {
    return "the context record is not the size this worker knows";
  }
  const std::byte* c = block.data();
  // Thread counts may differ between machines, so they only have to be positive and equal. The
  // no_perf default may be 0 or 1, since shim_init_context overwrites it anyway.
  const bool context_known =
      get<std::uint32_t>(c, kContextLength) == 512 && get<std::uint32_t>(c, kBatchSize) == 2048 &&
      get<std::uint32_t>(c, kMicroBatchSize) == 512 && get<std::uint32_t>(c, kSequences) == 1 &&
      get<std::int32_t>(c, kThreads) > 0 &&
      get<std::int32_t>(c, kThreads) == get<std::int32_t>(c, kBatchThreads) &&
      get<std::int32_t>(c, kPooling) == -1 && get<std::uint8_t>(c, kEmbeddings) == 0 &&
      get<std::uint8_t>(c, kNoPerf) <= 1 && get<std::uint8_t>(c, kUnifiedCache) == 0 &&
      get<void*>(c, kSamplers) == nullptr && get<void*>(c, kTrailing) == nullptr;
  if (!context_known)
    return "the context record is laid out differently from what this worker knows";

  Token tokens[3] = {1, 2, 3};
  if (probe(batch_get_one, block, static_cast<Token*>(tokens), std::int32_t{3}) > sizeof(Batch)) {
    return "the batch record is larger than this worker knows";
  }
  const std::byte* b = block.data();
  // The address of the local array can't turn up at offset 8 by chance, so it proves where the
  // token pointer sits.
  if (get<std::int32_t>(b, kBatchTokens) != 3 || get<Token*>(b, kBatchToken) != tokens ||
      get<void*>(b, kBatchEmbd) != nullptr || get<void*>(b, kBatchPos) != nullptr ||
      get<void*>(b, kBatchSeqCount) != nullptr || get<void*>(b, kBatchSeqIds) != nullptr ||
      get<void*>(b, kBatchLogits) != nullptr) {
    return "the batch record is laid out differently from what this worker knows";
  }
  return std::nullopt;
}

}  // namespace envelark::ai
