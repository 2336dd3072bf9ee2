// Embeddings: texts tokenised, grouped, decoded as sequences of one batch, pooled and normalised.
#include "mail-ai/embed.h"

#include <cmath>

namespace envelark::ai {

namespace {

// Turns a request's texts into vectors of unit length. All texts are tokenised first, because
// group_texts needs every token count before it can split them. Each group then goes through one
// decode in which text k is sequence k, and its pooled vector is read back under that number,
// checked for infinities and NaN, and normalised. Vectors are collected in the order of the
// request's texts, and a failure at any step ends the work with a failed reply and no vectors.
constexpr std::size_t kGroupTexts = 32;
constexpr std::size_t kGroupTokens = 2048;
// Must not exceed kGroupTokens: group_texts puts a longer text in a group of its own instead of
// cutting it.
constexpr std::size_t kTextTokens = 1024;
constexpr float kLeastNorm = 1.1920929e-7f;

// Releases the context on every return of embed_texts, the early failures included. The pointer is
// null when the context could not be made.
struct ContextGuard {
  const RuntimeFunctions& f;
  LlamaContext* context;
  ~ContextGuard() {
    if (context) f.llama_free(context);
  }
};

}  // namespace

std::vector<std::size_t> group_texts(const std::vector<std::size_t>& token_counts) {
  std::vector<std::size_t> groups;
  std::size_t texts = 0;
  std::size_t tokens = 0;
  for (const std::size_t count : token_counts) {
    // A group closes before the text that would overflow it: with counts 1024, 1000 and 25, the
    // third would make 2049 tokens, so the sizes are 2 and 1. Asking for texts > 0 keeps an
    // oversized first text from producing an empty group.
    if (texts > 0 && (texts == kGroupTexts || tokens + count > kGroupTokens)) {
      groups.push_back(texts);
      texts = 0;
      tokens = 0;
    }
    ++texts;
    tokens += count;
  }
  if (texts > 0) groups.push_back(texts);
  return groups;
}

void normalise_vector(std::vector<float>& vector) {
  float sum = 0.0f;
  for (const float x : vector) sum += x * x;
  // The floor keeps a vector of zeros at zero instead of dividing by zero; 3 and 4 have norm 5 and
  // become 0.6 and 0.8.
  const float norm = std::max(std::sqrt(sum), kLeastNorm);
  for (float& x : vector) x /= norm;
}

void embed_texts(const EmbedRequest& request, LoadedModels& models, const ReplySink& reply) {
  const auto failed = [&](std::string reason) {
    reply(FailedReply{request.id, std::move(reason)});
  };
  auto loaded = get_or_load_model(models, request.model);
  if (!loaded) return failed(loaded.error());
  const LoadedModel& model = **loaded;
  const RuntimeFunctions& f = model.binding().fn();

  // The 2048s and the 32 match kGroupTokens and kGroupTexts, so change them together.
  const ContextRequest settings{2048, 2048, 32, request.threads, -1, 1, 1};
  ContextGuard guard{f, shim_init_context(f.llama_context_default_params, f.llama_init_from_model,
                                          model.model(), &settings)};
  if (!guard.context) return failed(runtime_error_text(RuntimeError::step("make a context")));

  std::vector<std::vector<Token>> tokens;
  std::vector<std::size_t> counts;
  for (const std::string& text : request.texts) {
    std::vector<Token> own = tokenize_text(model.binding(), model.vocab(), text, true, false);
    if (own.size() > kTextTokens) own.resize(kTextTokens);
    // Each text needs at least one token to own a sequence, or the vectors would no longer line up
    // with the texts.
    if (own.empty()) own = tokenize_text(model.binding(), model.vocab(), " ", true, false);
    counts.push_back(own.size());
    tokens.push_back(std::move(own));
  }

  std::vector<std::vector<float>> vectors;
  vectors.reserve(tokens.size());
  std::size_t first = 0;
  for (const std::size_t size : group_texts(counts)) {
    // Sequence numbers start at 0 again in each group, so what the previous group left must go
    // first.
    if (LlamaMemory* memory = f.llama_get_memory(guard.context)) f.llama_memory_clear(memory, true);
    std::vector<Token> all;
    std::vector<std::int32_t> lengths;
    for (std::size_t k = 0; k < size; ++k) {
      all.insert(all.end(), tokens[first + k].begin(), tokens[first + k].end());
      lengths.push_back(static_cast<std::int32_t>(tokens[first + k].size()));
    }
    if (shim_decode_sequences(f.llama_batch_init, f.llama_batch_free, f.llama_decode, guard.context,
                              all.data(), lengths.data(), static_cast<std::int32_t>(size)) != 0) {
      return failed(runtime_error_text(RuntimeError::step("read the texts")));
    }
    for (std::size_t k = 0; k < size; ++k) {
      const float* pooled = f.llama_get_embeddings_seq(guard.context, static_cast<std::int32_t>(k));
      if (!pooled) return failed("no vector came back");
      const std::int32_t width = f.llama_model_n_embd(model.model());
      // Copied out at once, since the pooled values belong to the context and the next decode may
      // overwrite them.
      std::vector<float> vector(pooled, pooled + std::max(width, 0));
      // Such a vector could not be written as numbers, and would leave the request unanswered.
      for (const float x : vector) {
        if (!std::isfinite(x)) {
          return failed(runtime_error_text(RuntimeError::step("make a vector of finite numbers")));
        }
      }
      normalise_vector(vector);
      vectors.push_back(std::move(vector));
    }
    first += size;
  }
  reply(VectorsReply{request.id, std::move(vectors)});
}

}  // namespace envelark::ai
