// The llama.cpp runtime the worker loads from a folder at start-up: its three libraries opened,
// the functions it calls looked up once, models loaded on the chosen device, and texts turned
// into tokens.
//
// Used only by the worker process (worker.h), from its main thread; the log callback may run on
// any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/shim.h"

namespace envelark::ai {

// A failed runtime step ("llama.cpp couldn't {}") or a failed load ("couldn't load llama.cpp: {}").
struct RuntimeError {
  enum class Kind { step, loading };
  Kind kind = Kind::step;
  std::string text;

  static RuntimeError step(std::string what) { return {Kind::step, std::move(what)}; }
  static RuntimeError loading(std::string why) { return {Kind::loading, std::move(why)}; }
};
std::string runtime_error_text(const RuntimeError& error);

// None: the processor. An empty card: any graphics device. Otherwise the card's description.
using DeviceChoice = std::optional<std::string>;

struct RuntimeFunctions {
  std::size_t (*ggml_backend_dev_count)();
  GgmlDevice* (*ggml_backend_dev_get)(std::size_t);
  const char* (*ggml_backend_dev_name)(GgmlDevice*);
  const char* (*ggml_backend_dev_description)(GgmlDevice*);
  std::int32_t (*ggml_backend_dev_type)(GgmlDevice*);
  void (*llama_backend_init)();
  void (*llama_log_set)(void (*)(std::int32_t, const char*, void*), void*);
  ModelDefaultsFn llama_model_default_params;
  ModelLoadFn llama_model_load_from_file;
  void (*llama_model_free)(LlamaModel*);
  const LlamaVocab* (*llama_model_get_vocab)(const LlamaModel*);
  std::int32_t (*llama_model_n_embd)(const LlamaModel*);
  std::int32_t (*llama_model_n_ctx_train)(const LlamaModel*);
  const char* (*llama_model_chat_template)(const LlamaModel*, const char*);
  ContextDefaultsFn llama_context_default_params;
  ContextInitFn llama_init_from_model;
  void (*llama_free)(LlamaContext*);
  std::uint32_t (*llama_n_ctx)(const LlamaContext*);
  LlamaMemory* (*llama_get_memory)(const LlamaContext*);
  void (*llama_memory_clear)(LlamaMemory*, bool);
  BatchGetOneFn llama_batch_get_one;
  BatchInitFn llama_batch_init;
  BatchFreeFn llama_batch_free;
  DecodeFn llama_decode;
  float* (*llama_get_embeddings_seq)(LlamaContext*, std::int32_t);
  std::int32_t (*llama_vocab_n_tokens)(const LlamaVocab*);
  bool (*llama_vocab_is_eog)(const LlamaVocab*, Token);
  std::int32_t (*llama_tokenize)(const LlamaVocab*, const char*, std::int32_t, Token*, std::int32_t,
                                 bool, bool);
  std::int32_t (*llama_token_to_piece)(const LlamaVocab*, Token, char*, std::int32_t, std::int32_t,
                                       bool);
  ChainDefaultsFn llama_sampler_chain_default_params;
  ChainInitFn llama_sampler_chain_init;
  void (*llama_sampler_chain_add)(LlamaSampler*, LlamaSampler*);
  void (*llama_sampler_free)(LlamaSampler*);
  Token (*llama_sampler_sample)(LlamaSampler*, LlamaContext*, std::int32_t);
  LlamaSampler* (*llama_sampler_init_top_k)(std::int32_t);
  LlamaSampler* (*llama_sampler_init_top_p)(float, std::size_t);
  LlamaSampler* (*llama_sampler_init_temp)(float);
  // This build's penalties sampler: vocabulary size, window, repeat, frequency, presence.
  LlamaSampler* (*llama_sampler_init_penalties)(std::int32_t, std::int32_t, float, float, float);
  LlamaSampler* (*llama_sampler_init_dist)(std::uint32_t);
  LlamaSampler* (*llama_sampler_init_greedy)();
  LlamaSampler* (*llama_sampler_init_grammar)(const LlamaVocab*, const char*, const char*);
};

// The opened runtime. The last holder (the worker, or a loaded model) closes its libraries.
class RuntimeBinding {
 public:
  RuntimeBinding(std::filesystem::path folder, RuntimeFunctions functions, void* llama, void* ggml,
                 void* ggml_base);
  ~RuntimeBinding();
  RuntimeBinding(const RuntimeBinding&) = delete;
  RuntimeBinding& operator=(const RuntimeBinding&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const RuntimeFunctions& fn() const { return functions_; }

 private:
  std::filesystem::path folder_;
  RuntimeFunctions functions_;
  void* llama_;
  void* ggml_;
  void* ggml_base_;
};

// Opens "ggml-base", "ggml" and "llama" from the folder, looks up every function, checks that
// the build's records are laid out as the shim knows them, and starts the runtime (log callback,
// device back ends from the folder, back-end start). Any failure is a loading failure, with the
// libraries opened so far closed again.
std::expected<std::shared_ptr<RuntimeBinding>, RuntimeError> open_runtime(
    const std::filesystem::path& folder);

// The library file of a runtime library in the folder: "lib{name}.so", or else the versioned
// "lib{name}.v{version}.so" the release ships.
std::filesystem::path runtime_library_path(const std::filesystem::path& folder,
                                           std::string_view name);

// A model loaded by the runtime; releasing it frees the model.
class LoadedModel {
 public:
  LoadedModel(std::shared_ptr<RuntimeBinding> binding, LlamaModel* model, const LlamaVocab* vocab)
      : binding_(std::move(binding)), model_(model), vocab_(vocab) {}
  ~LoadedModel();
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const RuntimeBinding& binding() const { return *binding_; }
  LlamaModel* model() const { return model_; }
  const LlamaVocab* vocab() const { return vocab_; }

 private:
  std::shared_ptr<RuntimeBinding> binding_;
  LlamaModel* model_;
  const LlamaVocab* vocab_;
};

std::expected<std::unique_ptr<LoadedModel>, RuntimeError> load_model(
    const std::shared_ptr<RuntimeBinding>& binding, const std::string& path,
    const DeviceChoice& device);

// The device's description, trimmed, invalid UTF-8 replaced; empty when there is none.
std::string describe_device(const RuntimeBinding& binding, GgmlDevice* device);
// Descriptions of the usable graphics devices: discrete ones first, then integrated ones, each
// in the runtime's order.
std::vector<std::string> list_gpu_devices(const RuntimeBinding& binding);
// The first discrete graphics device, else the first integrated one.
GgmlDevice* first_gpu_device(const RuntimeBinding& binding);

std::vector<Token> tokenize_text(const RuntimeBinding& binding, const LlamaVocab* vocab,
                                 std::string_view text, bool add_special, bool parse_special);

// The runtime's log: warnings and errors go to standard error as they are, the rest is dropped.
void forward_runtime_log(std::int32_t level, const char* text, void* user_data);

}  // namespace envelark::ai
