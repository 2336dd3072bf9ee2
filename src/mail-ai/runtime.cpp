// Opening the llama.cpp libraries with dlopen, resolving their functions, loading models.
#include "mail-ai/runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Builds one table of function pointers from three shared libraries and hands it out in a shared
// RuntimeBinding, through which the model, device and token functions make their calls.
// open_runtime has to succeed first, since it fills the table, checks the record layout and starts
// the runtime. Until the binding exists, open_runtime owns the handles, indexed by this enum, and
// closes them on failure; afterwards the binding does. Each LoadedModel holds a share of the
// binding, so the library code outlives the models that need it.
enum Library { kLlama = 0, kGgml = 1, kGgmlBase = 2 };

// Closes in the reverse of the order open_runtime opens in. Null handles are skipped, so this also
// serves an opening that stopped half way.
void close_libraries(void* llama, void* ggml, void* ggml_base) {
  if (llama) dlclose(llama);
  if (ggml) dlclose(ggml);
  if (ggml_base) dlclose(ggml_base);
}

// dlerror's text without the path it starts with, which the failure names already.
std::string loader_error(const std::string& path, const char* fallback) {
  // dlerror hands out its text once and then clears it, so this has to run right after the failed
  // call, with no other loader call between.
  const char* error = dlerror();
  if (!error) return std::string(fallback) + ", but system did not report the error";
  std::string_view text(error);
  if (text.starts_with(path + ": ")) text.remove_prefix(path.size() + 2);
  return std::string(fallback) + ": " + std::string(text);
}

std::expected<void*, std::string> open_runtime_library(const std::filesystem::path& path) {
  const std::string text = path.string();
  // c_str() ends at the first NUL, so without this check dlopen would look for a shortened path
  // instead of the one asked for.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(text + ": interior zero element in parameter");
  }
  // Local: the runtime's symbols stay out of the executable's namespace.
  void* handle = dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
  // With RTLD_NOW unresolved functions make the opening fail here, instead of ending the process
  // at a later call. The path is put in front once; loader_error removes the loader's own copy.
  if (!handle) return std::unexpected(text + ": " + loader_error(text, "dlopen failed"));
  return handle;
}

std::expected<void*, std::string> resolve_runtime_function(void* module, const char* name) {
  // Drops any older error, so that the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* address = dlsym(module, name);
  if (!address) return std::unexpected(std::string(name) + ": " + loader_error({}, "dlsym failed"));
  return address;
}

// F is deduced from the slot, so the address takes whatever signature the slot declares. Nothing
// compares that signature with the library's: a wrong declaration in RuntimeFunctions compiles and
// then misbehaves when called.
template <typename F>
void assign(F& slot, void* address) {
  slot = reinterpret_cast<F>(address);
}

constexpr std::int32_t kLogWarning = 3;
constexpr std::int32_t kLogError = 4;
// These two values double as a sort key in list_gpu_devices, where the smaller one puts discrete
// cards first.
constexpr std::int32_t kDiscreteGpu = 1;
constexpr std::int32_t kIntegratedGpu = 2;

}  // namespace

// A step's text must continue the words "llama.cpp couldn't": the step "load the model" gives
// "llama.cpp couldn't load the model".
std::string runtime_error_text(const RuntimeError& error) {
  if (error.kind == RuntimeError::Kind::loading) return "couldn't load llama.cpp: " + error.text;
  return "llama.cpp couldn't " + error.text;
}

RuntimeBinding::RuntimeBinding(std::filesystem::path folder, RuntimeFunctions functions,
                               void* llama, void* ggml, void* ggml_base)
    : folder_(std::move(folder)),
      functions_(functions),
      llama_(llama),
      ggml_(ggml),
      ggml_base_(ggml_base) {}

// Every pointer copied out of fn() is dead after this, so code that keeps one must also keep a
// share of the binding.
RuntimeBinding::~RuntimeBinding() { close_libraries(llama_, ggml_, ggml_base_); }

// The unversioned file wins whenever it exists, and the folder is scanned only without it. A
// folder that can't be opened gives an empty scan, not an exception.
std::filesystem::path runtime_library_path(const std::filesystem::path& folder,
                                           std::string_view name) {
  const std::string plain = "lib" + std::string(name) + ".so";
  std::filesystem::path path = folder / plain;
  std::error_code error;
  if (std::filesystem::exists(path, error)) return path;
  // A release names its libraries with their version: "libllama.v0.5.0.so".
  const std::string versioned = "lib" + std::string(name) + ".v";
  std::optional<std::filesystem::path> newest;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(versioned) && file.ends_with(".so") &&
        (!newest || entry.path() > *newest)) {
      newest = entry.path();
    }
  }
  // With no match the plain path is returned although it doesn't exist, so the failed dlopen that
  // follows names the file that was expected.
  return newest.value_or(path);
}

std::expected<std::shared_ptr<RuntimeBinding>, RuntimeError> open_runtime(
    const std::filesystem::path& folder) {
  void* handles[3] = {nullptr, nullptr, nullptr};
  // Closes whatever has been opened so far, as slots not yet filled are null. It may only be used
  // while the handles still belong to this function, that is, before the binding is made.
  const auto fail = [&](std::string why) {
    close_libraries(handles[kLlama], handles[kGgml], handles[kGgmlBase]);
    return std::unexpected(RuntimeError::loading(std::move(why)));
  };
  // Opened from the bottom up, so that a library's dependencies are already loaded when its own
  // turn comes.
  const std::pair<const char*, Library> libraries[] = {
      {"ggml-base", kGgmlBase}, {"ggml", kGgml}, {"llama", kLlama}};
  for (const auto& [name, library] : libraries) {
    auto opened = open_runtime_library(runtime_library_path(folder, name));
    if (!opened) return fail(opened.error());
    handles[library] = *opened;
  }

  RuntimeFunctions f{};
  // Needed only during opening, so it stays a local and is not part of the table.
  void (*load_all_from_path)(const char*) = nullptr;
  std::string missing;
  // After the first failure the remaining lookups do nothing, so the error names the first
  // function that is missing and a single check after the list is enough.
  const auto take = [&](auto& slot, const char* name, Library library) {
    if (!missing.empty()) return;
    auto address = resolve_runtime_function(handles[library], name);
    if (!address) {
      missing = address.error();
      return;
    }
    assign(slot, *address);
  };
// The name serves both as the table's field and as the symbol looked up, so a field must be
// spelled exactly like the exported function.
#define ENVELARK_TAKE(name, library) take(f.name, #name, library)
  ENVELARK_TAKE(ggml_backend_dev_count, kGgml);
  ENVELARK_TAKE(ggml_backend_dev_get, kGgml);
  ENVELARK_TAKE(ggml_backend_dev_name, kGgmlBase);
  ENVELARK_TAKE(ggml_backend_dev_description, kGgmlBase);
  ENVELARK_TAKE(ggml_backend_dev_type, kGgmlBase);
  ENVELARK_TAKE(llama_backend_init, kLlama);
  ENVELARK_TAKE(llama_log_set, kLlama);
  ENVELARK_TAKE(llama_model_default_params, kLlama);
  ENVELARK_TAKE(llama_model_load_from_file, kLlama);
  ENVELARK_TAKE(llama_model_free, kLlama);
  ENVELARK_TAKE(llama_model_get_vocab, kLlama);
  ENVELARK_TAKE(llama_model_n_embd, kLlama);
  ENVELARK_TAKE(llama_model_n_ctx_train, kLlama);
  ENVELARK_TAKE(llama_model_chat_template, kLlama);
  ENVELARK_TAKE(llama_context_default_params, kLlama);
  ENVELARK_TAKE(llama_init_from_model, kLlama);
  ENVELARK_TAKE(llama_free, kLlama);
  ENVELARK_TAKE(llama_n_ctx, kLlama);
  ENVELARK_TAKE(llama_get_memory, kLlama);
  ENVELARK_TAKE(llama_memory_clear, kLlama);
  ENVELARK_TAKE(llama_batch_get_one, kLlama);
  ENVELARK_TAKE(llama_batch_init, kLlama);
  ENVELARK_TAKE(llama_batch_free, kLlama);
  ENVELARK_TAKE(llama_decode, kLlama);
  ENVELARK_TAKE(llama_get_embeddings_seq, kLlama);
  ENVELARK_TAKE(llama_vocab_n_tokens, kLlama);
  ENVELARK_TAKE(llama_vocab_is_eog, kLlama);
  ENVELARK_TAKE(llama_tokenize, kLlama);
  ENVELARK_TAKE(llama_token_to_piece, kLlama);
  ENVELARK_TAKE(llama_sampler_chain_default_params, kLlama);
  ENVELARK_TAKE(llama_sampler_chain_init, kLlama);
  ENVELARK_TAKE(llama_sampler_chain_add, kLlama);
  ENVELARK_TAKE(llama_sampler_free, kLlama);
  ENVELARK_TAKE(llama_sampler_sample, kLlama);
  ENVELARK_TAKE(llama_sampler_init_top_k, kLlama);
  ENVELARK_TAKE(llama_sampler_init_top_p, kLlama);
  ENVELARK_TAKE(llama_sampler_init_temp, kLlama);
  ENVELARK_TAKE(llama_sampler_init_penalties, kLlama);
  ENVELARK_TAKE(llama_sampler_init_dist, kLlama);
  ENVELARK_TAKE(llama_sampler_init_greedy, kLlama);
  ENVELARK_TAKE(llama_sampler_init_grammar, kLlama);
#undef ENVELARK_TAKE
  take(load_all_from_path, "ggml_backend_load_all_from_path", kGgml);
  // Nothing in the table may be called before this point, since a failed lookup leaves its slot
  // and all later ones null.
  if (!missing.empty()) return fail(missing);

  const std::string folder_text = core::repair_utf8(folder.string());
  if (folder_text.find('\0') != std::string::npos) return fail("a NUL in the folder name");

  // Set before the back ends load, so that their warnings and errors already reach
  // forward_runtime_log.
  f.llama_log_set(forward_runtime_log, nullptr);
  // Records are written by offset: a build laid out otherwise is refused before any of them is
  // passed, rather than handed bytes in the wrong places.
  if (auto differs = check_record_layout(reinterpret_cast<void*>(f.llama_model_default_params),
                                         reinterpret_cast<void*>(f.llama_context_default_params),
                                         reinterpret_cast<void*>(f.llama_batch_get_one))) {
    return fail("this runtime build is not one the worker knows: " + *differs);
  }
  // Devices come from registered back ends, so this has to run before anything counts or chooses
  // devices.
  load_all_from_path(folder_text.c_str());
  f.llama_backend_init();
  // The handles pass to the binding here, and its destructor closes them from now on.
  return std::make_shared<RuntimeBinding>(folder, f, handles[kLlama], handles[kGgml],
                                          handles[kGgmlBase]);
}

// The body runs before binding_ is released, so the libraries are still open for this call even
// when this model is the last holder.
LoadedModel::~LoadedModel() { binding_->fn().llama_model_free(model_); }

// The result also identifies a card: load_model compares it with the chosen name. Names shown and
// names compared must therefore both come from here, or a saved choice would stop matching.
std::string describe_device(const RuntimeBinding& binding, GgmlDevice* device) {
  const char* description = binding.fn().ggml_backend_dev_description(device);
  if (!description) return {};
  return std::string(core::trim_white_space(core::repair_utf8(description)));
}

std::vector<std::string> list_gpu_devices(const RuntimeBinding& binding) {
  const RuntimeFunctions& f = binding.fn();
  std::vector<std::pair<std::int32_t, std::string>> found;
  const std::size_t count = f.ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    GgmlDevice* device = f.ggml_backend_dev_get(i);
    if (!device) continue;
    const std::int32_t type = f.ggml_backend_dev_type(device);
    if (type != kDiscreteGpu && type != kIntegratedGpu) continue;
    found.emplace_back(type, describe_device(binding, device));
  }
  // The sort must be stable to keep the runtime's order within a type. Integrated A, discrete B,
  // discrete C come out as B, C, A.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& [type, name] : found) names.push_back(std::move(name));
  return names;
}

GgmlDevice* first_gpu_device(const RuntimeBinding& binding) {
  const RuntimeFunctions& f = binding.fn();
  const std::size_t count = f.ggml_backend_dev_count();
  // Runs through all devices once per type, so a discrete card listed last still beats an
  // integrated one listed first.
  for (const std::int32_t wanted : {kDiscreteGpu, kIntegratedGpu}) {
    for (std::size_t i = 0; i < count; ++i) {
      GgmlDevice* device = f.ggml_backend_dev_get(i);
      if (device && f.ggml_backend_dev_type(device) == wanted) return device;
    }
  }
  return nullptr;
}

std::expected<std::unique_ptr<LoadedModel>, RuntimeError> load_model(
    const std::shared_ptr<RuntimeBinding>& binding, const std::string& path,
    const DeviceChoice& device) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(RuntimeError::step("read a path with a NUL in it"));
  }
  const RuntimeFunctions& f = binding->fn();
  GgmlDevice* chosen = nullptr;
  // No value leaves chosen null and the model on the processor. An empty string skips the search
  // by name and goes straight to the first graphics device.
  if (device) {
    if (!device->empty()) {
      const std::size_t count = f.ggml_backend_dev_count();
      for (std::size_t i = 0; i < count && !chosen; ++i) {
        GgmlDevice* candidate = f.ggml_backend_dev_get(i);
        if (!candidate) continue;
        const std::int32_t type = f.ggml_backend_dev_type(candidate);
        // The first match ends the search, so of two cards with the same description the earlier
        // one is taken.
        if ((type == kDiscreteGpu || type == kIntegratedGpu) &&
            describe_device(*binding, candidate) == *device) {
          chosen = candidate;
        }
      }
    }
    // A named card that is no longer present falls back to another graphics device without an
    // error. If there is none at all, loading goes on as if no device had been asked for.
    if (!chosen) chosen = first_gpu_device(*binding);
  }
  // The runtime reads the device list up to a null entry, hence the second element.
  GgmlDevice* devices[2] = {chosen, nullptr};
  LlamaModel* model = shim_load_model(f.llama_model_default_params, f.llama_model_load_from_file,
                                      path.c_str(), chosen ? 999 : 0, chosen ? devices : nullptr);
  if (!model) return std::unexpected(RuntimeError::step("load the model"));
  return std::make_unique<LoadedModel>(binding, model, f.llama_model_get_vocab(model));
}

std::vector<Token> tokenize_text(const RuntimeBinding& binding, const LlamaVocab* vocab,
                                 std::string_view text, bool add_special, bool parse_special) {
  // The runtime takes a 32-bit length, so text beyond that limit is cut off rather than passed
  // with a wrapped length.
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
  // A first guess at the room needed. The extra 8 leave space for special tokens even when the
  // text is empty.
  std::vector<Token> tokens(static_cast<std::size_t>(length) + 8, 0);
  const auto call = [&] {
    return binding.fn().llama_tokenize(vocab, text.data(), length, tokens.data(),
                                       static_cast<std::int32_t>(tokens.size()), add_special,
                                       parse_special);
  };
  std::int32_t got = call();
  // A negative result is the needed count with its sign turned: -20 means the buffer was too small
  // and 20 tokens are required. The list grows to that size for one more try, and a second failure
  // gives an empty list.
  if (got < 0) {
    // Widened before the sign is turned, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(got)), 0);
    got = call();
    if (got < 0) return {};
  }
  // Cuts the unused tail off, and never grows the list beyond what the runtime was given to fill.
  tokens.resize(std::min(tokens.size(), static_cast<std::size_t>(got)));
  return tokens;
}

void forward_runtime_log(std::int32_t level, const char* text, void*) {
  if (!text || (level != kLogWarning && level != kLogError)) return;
  const std::string message = core::repair_utf8(text);
  // The lock spans both the write and the flush, so messages from two threads come out one after
  // the other.
  flockfile(stderr);
  (void)std::fwrite(message.data(), 1, message.size(), stderr);
  (void)std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace envelark::ai
